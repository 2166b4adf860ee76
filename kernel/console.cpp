// Consoles and the console mutex: the list of registered consoles, the
// choice of the preferred one from the "console=" slots, the hand-over from
// boot consoles, and the writing of the log ring to them, line by line and
// filtered by level, whenever the console mutex is released.
#include <asm/thread_info.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/console.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#include "printk_internal.h"

extern "C" {
console *console_drivers;
EXPORT_KSYM(console_drivers);
DEFINE_MUTEX(console_mutex);
console *emergency_console;
int dump_stack_in_progress;
EXPORT_KSYM(dump_stack_in_progress);
int oops_in_progress;
EXPORT_KSYM(oops_in_progress);
int console_suspend_enabled = 1;
EXPORT_KSYM(console_suspend_enabled);
int console_set_on_cmdline;
EXPORT_KSYM(console_set_on_cmdline);

console_cmdline_entry console_cmdline[MAX_CMDLINECONSOLES];
// Slot of the entry added last, and the slot that became preferred (0 for a
// console enabled without one); -1 while none.
int console_selected_slot = -1;
int console_preferred_slot = -1;

int console_mutex_held;     // the holder may write to consoles
int console_may_reschedule; // ... and give up the processor between writes
int consoles_suspended;
}

// Level of the line being written, -1 between lines; kept across releases
// so that a line split over two keeps its level.
static int console_line_level = -1;

static bool console_dumping(void) { return dump_stack_in_progress || oops_in_progress; }

static void console_write_range(const char *text, u32 len) {
    for (console *con = console_drivers; con; con = con->next)
        if ((con->flags & CONSOLE_ENABLED) && con->write)
            con->write(con, text, len);
    if (console_dumping() && emergency_console && emergency_console->write)
        emergency_console->write(emergency_console, text, len);
}

// Writes ring bytes [start, end) when their level lets them through; a
// line that wraps around the end of the storage goes out in two calls.
static void console_write_line(u32 start, u32 end, int level) {
    if (start == end)
        return;
    bool shown = (level < console_level_current || ignore_loglevel) && console_drivers;
    if (!shown && !(emergency_console && console_dumping()))
        return;
    u32 len = end - start;
    u32 pos = start & (log_buf_len - 1);
    u32 first = min(len, log_buf_len - pos);
    console_write_range(&log_buf[pos], first);
    if (len > first)
        console_write_range(&log_buf[0], len - first);
}

static char log_byte(u32 idx) { return log_buf[idx & (log_buf_len - 1)]; }

// Splits [start, end) into lines; a line's "<N>" prefix sets its level and
// is not written.
static void console_write_stretch(u32 start, u32 end) {
    u32 cur = start;
    while (cur != end) {
        if (console_line_level < 0 && end - cur >= 3 && log_byte(cur) == '<' &&
            log_byte(cur + 1) >= '0' && log_byte(cur + 1) <= '7' && log_byte(cur + 2) == '>') {
            console_line_level = log_byte(cur + 1) - '0';
            cur += 3;
        }
        u32 p = cur;
        bool newline = false;
        while (p != end && !newline)
            newline = log_byte(p++) == '\n';
        if (newline) {
            int level = console_line_level < 0 ? message_level_default : console_line_level;
            console_write_line(cur, p, level);
            console_line_level = -1;
        } else {
            console_write_line(cur, p, console_line_level);
        }
        cur = p;
    }
}

// Any of the interrupt-nesting counts of the preemption counter.
static bool in_interrupt_context(void) {
    return current_thread_info()->preempt_count & 0x07ffff00;
}

// The console lock pair, unchecked: console_mutex is this file's, which the
// callers' declarations cannot name.
extern "C" void acquire_console_mutex(void) NO_THREAD_SAFETY_ANALYSIS {
    BUG_ON(in_interrupt_context());
    mutex_lock(&console_mutex);
    if (consoles_suspended)
        return;
    console_mutex_held = 1;
    console_may_reschedule = 1;
}
EXPORT_KSYM(acquire_console_mutex);

// 0 with console_mutex held, as acquire_console_mutex.
extern "C" int try_acquire_console_mutex(void) NO_THREAD_SAFETY_ANALYSIS {
    if (!mutex_trylock(&console_mutex))
        return -1;
    if (consoles_suspended) {
        mutex_unlock(&console_mutex);
        return -1;
    }
    console_may_reschedule = 0;
    console_mutex_held = 1;
    return 0;
}
EXPORT_KSYM(try_acquire_console_mutex);

extern "C" int console_mutex_is_held(void) { return console_mutex_held; }
EXPORT_KSYM(console_mutex_is_held);

// Prints what the consoles have not had yet and lets go of console_mutex.
extern "C" void release_console_mutex(void) NO_THREAD_SAFETY_ANALYSIS {
    if (consoles_suspended) {
        mutex_unlock(&console_mutex);
        return;
    }
    console_may_reschedule = 0;
    u32 readers_news = 0;
    unsigned long flags;
    for (;;) {
        spin_lock_irqsave(&logbuf_lock, flags);
        u32 end = log_end, start = log_console_pos;
        readers_news |= log_reader_pos - end;
        if (start == end)
            break;
        log_console_pos = end;
        spin_unlock(&logbuf_lock); // interrupts stay off while writing
        BUG_ON((s32)(end - start) < 0);
        console_write_stretch(start, end);
        local_irq_restore(flags);
    }
    console_mutex_held = 0;
    spin_unlock_irqrestore(&logbuf_lock, flags);
    mutex_unlock(&console_mutex);
    if (readers_news)
        log_wakeup_request();
}
EXPORT_KSYM(release_console_mutex);

// Unchecked: console_mutex is only tried during an oops.
extern "C" void console_unblank(void) NO_THREAD_SAFETY_ANALYSIS {
    // During an oops the holder may be the code that crashed: never wait for it.
    if (oops_in_progress) {
        if (!mutex_trylock(&console_mutex))
            return;
    } else {
        acquire_console_mutex();
    }
    console_mutex_held = 1;
    console_may_reschedule = 0;
    for (console *c = console_drivers; c; c = c->next)
        if ((c->flags & CONSOLE_ENABLED) && c->unblank)
            c->unblank();
    release_console_mutex();
}
EXPORT_KSYM(console_unblank);

extern "C" void console_conditional_schedule(void) {
    if (console_may_reschedule)
        cond_resched();
}
EXPORT_KSYM(console_conditional_schedule);

extern "C" void console_stop(console *con) {
    acquire_console_mutex();
    con->flags &= ~CONSOLE_ENABLED;
    release_console_mutex();
}

extern "C" void console_start(console *con) {
    acquire_console_mutex();
    con->flags |= CONSOLE_ENABLED;
    release_console_mutex();
}

extern "C" tty_driver *console_find_tty_driver(int *index) {
    tty_driver *driver = nullptr;
    acquire_console_mutex();
    for (console *c = console_drivers; c && !driver; c = c->next)
        if (c->device)
            driver = c->device(c, index);
    release_console_mutex();
    return driver;
}

// The mutex is left free but nothing is written until resume_console.
extern "C" void suspend_console(void) NO_THREAD_SAFETY_ANALYSIS {
    if (!console_suspend_enabled)
        return;
    printk("Suspending console(s) (use no_console_suspend to debug)\n");
    acquire_console_mutex();
    consoles_suspended = 1;
    mutex_unlock(&console_mutex);
}
EXPORT_KSYM(suspend_console);

// Takes console_mutex and lets go of it through release_console_mutex.
extern "C" void resume_console(void) NO_THREAD_SAFETY_ANALYSIS {
    if (!console_suspend_enabled)
        return;
    mutex_lock(&console_mutex);
    consoles_suspended = 0;
    release_console_mutex();
}
EXPORT_KSYM(resume_console);

extern "C" int console_cmdline_add(const char *name, int index, char *options) {
    int i;
    for (i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
        if (!strcmp(console_cmdline[i].name, name) && console_cmdline[i].index == index) {
            console_selected_slot = i;
            return 0;
        }
    }
    if (i == MAX_CMDLINECONSOLES)
        return -E2BIG;
    console_cmdline_entry *c = &console_cmdline[i];
    strlcpy(c->name, name, sizeof(c->name));
    c->index = index;
    c->options = options;
    console_selected_slot = i;
    return 0;
}

extern "C" int console_cmdline_replace(const char *name, int index, const char *new_name,
                                       int new_index, char *options) {
    for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
        console_cmdline_entry *c = &console_cmdline[i];
        if (!strcmp(c->name, name) && c->index == index) {
            strlcpy(c->name, new_name, sizeof(c->name));
            c->index = new_index;
            c->options = options;
            return i;
        }
    }
    return -1;
}

extern "C" void register_console(console *con) {
    // A boot console heading the list gives way to the first real preferred one.
    console *bootcon = nullptr;
    if (console_drivers && (console_drivers->flags & CONSOLE_BOOT))
        bootcon = console_drivers;
    if (con->flags & CONSOLE_BOOT) {
        for (console *c = console_drivers; c; c = c->next) {
            if (!(c->flags & CONSOLE_BOOT)) {
                printk(KERN_INFO "Too late to register bootconsole %s%d\n", con->name, con->index);
                return;
            }
        }
    }

    if (console_preferred_slot < 0 || bootcon || !console_drivers)
        console_preferred_slot = console_selected_slot;

    if (con->early_setup)
        con->early_setup(con);

    // Without a "console=" choice the first console with a terminal behind
    // it becomes the system console.
    if (console_preferred_slot < 0) {
        if (con->index < 0)
            con->index = 0;
        if (!con->setup || con->setup(con, nullptr) == 0) {
            con->flags |= CONSOLE_ENABLED;
            if (con->device) {
                con->flags |= CONSOLE_PREFERRED;
                console_preferred_slot = 0;
            }
        }
    }

    // The first slot naming this console enables it, with the slot's line.
    for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
        console_cmdline_entry *c = &console_cmdline[i];
        if (strcmp(c->name, con->name) || (con->index >= 0 && con->index != c->index))
            continue;
        if (con->index < 0)
            con->index = c->index;
        if (con->setup && con->setup(con, c->options) != 0)
            break;
        con->flags |= CONSOLE_ENABLED;
        con->index = c->index;
        if (i == console_selected_slot) {
            con->flags |= CONSOLE_PREFERRED;
            console_preferred_slot = i;
        }
        break;
    }

    if (!(con->flags & CONSOLE_ENABLED))
        return;

    // The boot console has already shown the old text, usually on the same device.
    bool replaces_bootcon =
        bootcon && (con->flags & (CONSOLE_PREFERRED | CONSOLE_BOOT)) == CONSOLE_PREFERRED;
    if (replaces_bootcon)
        con->flags &= ~CONSOLE_REPLAY;

    acquire_console_mutex();
    if ((con->flags & CONSOLE_PREFERRED) || !console_drivers) {
        con->next = console_drivers;
        console_drivers = con;
        if (con->next)
            con->next->flags &= ~CONSOLE_PREFERRED;
    } else {
        con->next = console_drivers->next;
        console_drivers->next = con;
    }
    if (con->flags & CONSOLE_REPLAY) {
        // The whole unread log goes out again, to every console.
        irq_spin_guard g(&logbuf_lock);
        log_console_pos = log_reader_pos;
    }
    release_console_mutex();

    if (replaces_bootcon) {
        // The boot consoles go first: they usually drive the same port, and
        // the line would appear on it twice.
        console *next;
        for (console *c = console_drivers; c; c = next) {
            next = c->next;
            if (c->flags & CONSOLE_BOOT)
                unregister_console(c);
        }
        printk(KERN_INFO "console [%s%d] enabled, bootconsole disabled\n", con->name, con->index);
    } else {
        printk(KERN_INFO "%sconsole [%s%d] enabled\n", (con->flags & CONSOLE_BOOT) ? "boot" : "",
               con->name, con->index);
    }
}

extern "C" int unregister_console(console *con) {
    int res = 1;
    acquire_console_mutex();
    if (console_drivers == con) {
        console_drivers = con->next;
        res = 0;
    } else {
        for (console *c = console_drivers; c && c->next; c = c->next) {
            if (c->next == con) {
                c->next = con->next;
                res = 0;
                break;
            }
        }
    }
    // The next console in line takes over as the system console.
    if (console_drivers && (con->flags & CONSOLE_PREFERRED))
        console_drivers->flags |= CONSOLE_PREFERRED;
    release_console_mutex();
    return res;
}

// "console=": a name with a line number, then optional settings after a
// comma ("ttyS1,115200n8"); a bare number n stands for "ttyS" line n.
extern "C" int __init console_setup(char *str) {
    static char no_value[1];
    char buf[12];
    if (!str)
        str = no_value;
    if (isdigit(*str)) {
        strcpy(buf, "ttyS");
        strlcpy(buf + 4, str, sizeof(buf) - 4);
    } else {
        strlcpy(buf, str, sizeof(buf));
    }

    char *options = strchr(str, ',');
    if (options)
        *options++ = '\0';

    char *s = buf;
    while (*s && *s != ',' && !isdigit(*s))
        s++;
    int index = simple_strtoul(s, nullptr, 10);
    *s = '\0';

    // An empty name would read as a free slot and hide the ones after it.
    if (!buf[0]) {
        printk(KERN_WARNING "console=: no console name given, option ignored\n");
        return 1;
    }
    if (console_cmdline_add(buf, index, options) == -E2BIG)
        printk(KERN_WARNING "console=%s: more than %d consoles asked for, option ignored\n", str,
               MAX_CMDLINECONSOLES);
    console_set_on_cmdline = 1;
    return 1;
}
__setup("console=", console_setup);

extern "C" int __init console_suspend_disable(char *str) {
    console_suspend_enabled = 0;
    return 1;
}
__setup("no_console_suspend", console_suspend_disable);

static bool console_listed(const console_cmdline_entry *c) {
    for (console *con = console_drivers; con; con = con->next)
        if (!strcmp(con->name, c->name) && con->index == c->index)
            return true;
    return false;
}

// Start-up is over: every console built in has registered. Slots that no
// console took are named while the boot consoles still show it, then the
// boot consoles go, even when no real console replaced them.
extern "C" int __init console_boot_retire(void) {
    for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++)
        if (!console_listed(&console_cmdline[i]))
            printk(KERN_WARNING "console [%s%d] not found: no such console registered\n",
                   console_cmdline[i].name, console_cmdline[i].index);

    console *next;
    for (console *con = console_drivers; con; con = next) {
        next = con->next;
        if (con->flags & CONSOLE_BOOT) {
            printk(KERN_INFO "turn off boot console %s%d\n", con->name, con->index);
            unregister_console(con);
        }
    }
    return 0;
}
late_initcall(console_boot_retire);
