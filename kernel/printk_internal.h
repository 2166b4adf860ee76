// What the log ring and the console layer share: the ring and its
// positions, the console mutex and the "console=" slots.
#pragma once

#include <xumel/console.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/ratelimit.h>
#include <xumel/spinlock.h>

// Calls this directory's files make of each other, beside those of <xumel/printk.h>.
extern "C" {
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);
void __WARN_ON(const char *func, const char *file, int line);
void log_wakeup_request(void);
void log_readers_wake_pending(void);
void log_vmcoreinfo_append(void);
}


// The log ring, guarded by logbuf_lock. The indices run free and are only
// compared by difference; the byte of index i is log_buf[i & (log_buf_len - 1)].
extern "C" {
extern raw_spinlock logbuf_lock;
extern char *log_buf;
extern u32 log_buf_len;
extern u32 log_end GUARDED_BY(logbuf_lock);         // one past the last byte written
extern u32 log_reader_pos GUARDED_BY(logbuf_lock);  // next byte for the syslog readers
extern u32 log_console_pos GUARDED_BY(logbuf_lock); // next byte for the consoles
extern u32 logged_chars GUARDED_BY(logbuf_lock);    // bytes the read-all action may return
extern int log_at_line_start GUARDED_BY(logbuf_lock);
extern int printk_owner_cpu; // processor inside vprintk, or -1
extern int ignore_loglevel;
extern int printk_time;
extern int printk_delay_msec;
extern ratelimit_state printk_ratelimit_state;
int log_buf_len_setup(char *str);
}

// Consoles asked for by "console=" or by the boot code; slots fill from 0
// without gaps, an empty name marks a free one.
struct console_cmdline_entry {
    char name[8];
    int index;
    char *options; // after the first comma of the option, or null
};
#define MAX_CMDLINECONSOLES 8

extern "C" {
extern mutex console_mutex;
// Guarded by the console mutex.
extern console_cmdline_entry console_cmdline[MAX_CMDLINECONSOLES];
extern int console_selected_slot;  // slot of the console added last, or -1
extern int console_preferred_slot; // slot that became preferred, or -1
extern int consoles_suspended;
extern int console_mutex_held;
extern int console_may_reschedule;

// The boot options "console=" and "no_console_suspend", and the late
// initcall that retires the boot consoles.
int console_setup(char *str);
int console_suspend_disable(char *str);
int console_boot_retire(void);
}
