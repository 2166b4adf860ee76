// Consoles: the output devices that receive the kernel log, their list and
// the console mutex that serialises writing to them (kernel/console.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

struct tty_driver;

enum : u16 {
    CONSOLE_REPLAY = 1,    // gets the unread log when registered
    CONSOLE_PREFERRED = 2, // the system console; first in the list
    CONSOLE_ENABLED = 4,
    CONSOLE_BOOT = 8,      // early port, retired once a real console arrives
};

struct console {
    char name[16];
    void (*write)(console *con, const char *text, unsigned int len);
    int (*read)(console *con, char *buf, unsigned int len);
    tty_driver *(*device)(console *con, int *index);
    void (*unblank)(void);
    int (*setup)(console *con, char *options);
    void (*early_setup)(console *con);
    u16 flags;
    s16 index; // -1: any line, chosen at registration
    unsigned long cflag; // the two words belong to the driver
    void *data;
    console *next;
};
static_assert(sizeof(console) == 56);
static_assert(offsetof(console, flags) == 40);

extern "C" {
extern console *console_drivers;
extern console *emergency_console;
extern int dump_stack_in_progress;
extern int console_suspend_enabled;
extern int console_set_on_cmdline;

void register_console(console *con);
int unregister_console(console *con);
void acquire_console_mutex(void);
[[nodiscard]] int try_acquire_console_mutex(void);
void release_console_mutex(void);
int console_mutex_is_held(void);
// Gives up the processor only when the mutex holder may sleep.
void console_conditional_schedule(void);
void console_start(console *con);
void console_stop(console *con);
// The terminal driver behind the first listed console that has one; its
// line goes to *index.
tty_driver *console_find_tty_driver(int *index);
// Calls the unblank operation of every enabled console.
void console_unblank(void);
// Stops and restarts console output; the text meanwhile stays in the ring.
void suspend_console(void);
void resume_console(void);
// Asks for console name with line index; 0, or -E2BIG with all 8 slots taken.
int console_cmdline_add(const char *name, int index, char *options);
// Renames the slot of name with line index; its slot number, or -1.
int console_cmdline_replace(const char *name, int index, const char *new_name, int new_index,
                            char *options);
// Runs the console initcalls (start-up).
void console_init(void);
}
