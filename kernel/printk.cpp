// The kernel log ring and printk: formatting, levels and time stamps, the
// syslog actions, the shared log rate limits and the boot options that size
// or bypass the ring. The consoles that read it are kernel/console.cpp.
#include <xumel/export.h>
#include <asm/uaccess.h>
#include <xumel/bootmem.h>
#include <xumel/capability.h>
#include <xumel/cmdline.h>
#include <xumel/console.h>
#include <xumel/delay.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/moduleparam.h>
#include <xumel/kexec.h>
#include <xumel/math64.h>
#include <xumel/ratelimit.h>
#include <xumel/sched.h>
#include <xumel/sched_clock.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/wait.h>

#include "printk_internal.h"
#include "kernel_internal.h"

#define __LOG_BUF_LEN 65536u
#define LOG_BUF(idx) (log_buf[(idx) & (log_buf_len - 1)])

// Kept from the first instruction, so that nothing printed before the first
// console is lost.
static char __log_buf[__LOG_BUF_LEN];

extern "C" {
int console_printk[4] = { 7, 4, 1, 7 };
EXPORT_KSYM(console_printk);

DEFINE_SPINLOCK(logbuf_lock);
char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;
u32 log_end;
u32 log_reader_pos;
u32 log_console_pos;
u32 logged_chars;
int log_at_line_start = 1;
int printk_owner_cpu = -1;

int ignore_loglevel;
int printk_time;
module_param_prefixed_bool("printk.", time, printk_time, 0644);
int printk_delay_msec;
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);
}

static int console_level_saved = -1; // -1: nothing saved

// Staging buffer of vprintk.
static char printk_format_buffer[1024] GUARDED_BY(logbuf_lock);
static int printk_recursion_seen;
static unsigned long printk_lock_reset_time;
static const char printk_recursion_msg[] = "<2>BUG: recent printk recursion!\n";
static_assert(sizeof(printk_recursion_msg) - 1 == 33);

DECLARE_WAIT_QUEUE_HEAD(log_wait_queue);
static int log_wakeup_pending;

static DEFINE_SPINLOCK(warn_report_lock);

// True while now lies in [start, start + len].
static bool jiffies_in_window(unsigned long now, unsigned long start, unsigned long len) {
    return time_after_eq(now, start) && time_before_eq(now, start + len);
}

// Appends one byte; the consumers are pulled forward when the writer laps them.
static void log_emit_char(char c) REQUIRES(logbuf_lock) {
    LOG_BUF(log_end) = c;
    log_end++;
    if (log_end - log_reader_pos > log_buf_len)
        log_reader_pos = log_end - log_buf_len;
    if (log_end - log_console_pos > log_buf_len)
        log_console_pos = log_end - log_buf_len;
    if (logged_chars < log_buf_len)
        logged_chars++;
}

// The line prefix: level and, with printk.time, the time stamp. Returns the
// bytes appended.
static int log_emit_line_prefix(int level) REQUIRES(logbuf_lock) {
    log_emit_char('<');
    log_emit_char('0' + level);
    log_emit_char('>');
    int len = 3;
    if (printk_time) {
        u64 t = cpu_clock(0);
        unsigned long nanosec_rem = do_div(t, 1000000000);
        char tbuf[32];
        int tlen = scnprintf(tbuf, sizeof(tbuf), "[%5lu.%06lu] ", (unsigned long)t,
                             nanosec_rem / 1000);
        for (int i = 0; i < tlen; i++)
            log_emit_char(tbuf[i]);
        len += tlen;
    }
    return len;
}

static void printk_delay_wait(void) {
    for (int m = printk_delay_msec; m > 0; m--) {
        udelay(1000);
        touch_softlockup_watchdog();
    }
}

extern "C" int vprintk(const char *fmt, va_list args) {
    printk_delay_wait();

    int level = message_level_default;
    const int this_cpu = 0;
    unsigned long flags;
    local_irq_save(flags);

    if (unlikely(printk_owner_cpu == this_cpu)) {
        // A message from inside vprintk. Outside an oops it is dropped and
        // noted. During an oops the locks may be held by the interrupted
        // call: free them, at most once in 30 seconds; inside that window
        // the locks may still be held, so the message is dropped too.
        if (!oops_in_progress || jiffies_in_window(jiffies, printk_lock_reset_time, 30 * HZ)) {
            printk_recursion_seen = 1;
            local_irq_restore(flags);
            return 0;
        }
        printk_lock_reset_time = jiffies;
        spin_lock_init(&logbuf_lock);
        mutex_init(&console_mutex);
    }

    spin_lock(&logbuf_lock);
    printk_owner_cpu = this_cpu;

    char *buf = printk_format_buffer;
    int printed_len;
    if (unlikely(printk_recursion_seen)) {
        printk_recursion_seen = 0;
        const size_t n = sizeof(printk_recursion_msg) - 1;
        memcpy(buf, printk_recursion_msg, n);
        printed_len = n + vscnprintf(buf + n, sizeof(printk_format_buffer) - n, fmt, args);
    } else {
        printed_len = vscnprintf(buf, sizeof(printk_format_buffer), fmt, args);
    }

    const char *p = buf;
    if (p[0] == '<' && p[1] && p[2] == '>') {
        char c = p[1];
        if ((c >= '0' && c <= '7') || c == 'd') {
            if (c != 'd')
                level = c - '0';
            if (!log_at_line_start) {
                log_emit_char('\n');
                log_at_line_start = 1;
            }
            p += 3;
        } else if (c == 'c') {
            p += 3;
        }
    }

    for (; *p; p++) {
        if (log_at_line_start) {
            printed_len += log_emit_line_prefix(level);
            log_at_line_start = 0;
        }
        log_emit_char(*p);
        if (*p == '\n')
            log_at_line_start = 1;
    }

    // Whoever holds the console mutex writes the new text when releasing it.
    bool got_console = try_acquire_console_mutex() == 0;
    printk_owner_cpu = -1;
    spin_unlock(&logbuf_lock);
    local_irq_restore(flags);
    if (got_console)
        release_console_mutex();
    return printed_len;
}

extern "C" int printk(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = vprintk(fmt, args);
    va_end(args);
    return r;
}
EXPORT_KSYM(printk);

extern "C" int printk_ratelimit(void) { return __ratelimit(&printk_ratelimit_state); }

extern "C" bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs) {
    unsigned long now = jiffies;
    if (*caller_jiffies == 0 ||
        !jiffies_in_window(now, *caller_jiffies, msecs_to_jiffies(interval_msecs))) {
        *caller_jiffies = now;
        return true;
    }
    return false;
}

extern "C" void __WARN_ON(const char *func, const char *file, int line) {
    irq_spin_guard g(&warn_report_lock);
    printk("%s/%d[CPU#%d]: BUG in %s at %s:%d\n", current->comm, current->pid, 0, func, file,
           line);
    dump_stack();
}

// The sleep's test, without the lock: a reader that finds bytes takes it.
static bool log_unread_unlocked(void) NO_THREAD_SAFETY_ANALYSIS {
    return READ_ONCE(log_reader_pos) != READ_ONCE(log_end);
}

// Moves unread bytes to the user buffer, sleeping until there are some.
static int syslog_read(char *buf, int len) {
    int error = wait_event_interruptible(log_wait_queue, log_unread_unlocked());
    if (error)
        return error;
    int i = 0;
    spin_lock_irq(&logbuf_lock);
    while (!error && log_reader_pos != log_end && i < len) {
        char c = LOG_BUF(log_reader_pos);
        log_reader_pos++;
        spin_unlock_irq(&logbuf_lock);
        error = __put_user(c, buf);
        buf++;
        i++;
        cond_resched();
        spin_lock_irq(&logbuf_lock);
    }
    spin_unlock_irq(&logbuf_lock);
    return error ? -EFAULT : i;
}

// Copies the newest logged bytes, newest first from the end of the count
// down; bytes overwritten meanwhile end the walk.
static int syslog_read_all(char *buf, int len, bool clear) {
    int error = 0;
    spin_lock_irq(&logbuf_lock);
    u32 count = min<u32>(len, min(logged_chars, log_buf_len));
    if (clear)
        logged_chars = 0;
    u32 limit = log_end;
    u32 i;
    for (i = 0; i < count && !error; i++) {
        u32 j = limit - 1 - i;
        if (log_end - j > log_buf_len)
            break;
        char c = LOG_BUF(j);
        spin_unlock_irq(&logbuf_lock);
        error = __put_user(c, &buf[count - 1 - i]);
        cond_resched();
        spin_lock_irq(&logbuf_lock);
    }
    spin_unlock_irq(&logbuf_lock);
    if (error)
        return -EFAULT;
    if (i != count) {
        u32 offset = count - i;
        for (u32 j = 0; j < i; j++) {
            char c;
            if (__get_user(c, &buf[j + offset]) || __put_user(c, &buf[j]))
                return -EFAULT;
        }
    }
    return i;
}

extern "C" int syslog_do_action(int type, char *buf, int len) {
    int error = cap_syslog_check(type);
    if (error)
        return error;

    switch (type) {
    case 0: // close
    case 1: // open
        return 0;
    case 2: // read
    case 3: // read all
    case 4: // read all and clear
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(buf, len))
            return -EFAULT;
        return type == 2 ? syslog_read(buf, len) : syslog_read_all(buf, len, type == 4);
    case 5: { // clear
        irq_spin_guard g(&logbuf_lock);
        logged_chars = 0;
        return 0;
    }
    case 6: // console off
        if (console_level_saved == -1)
            console_level_saved = console_level_current;
        console_level_current = console_level_minimum;
        return 0;
    case 7: // console on
        if (console_level_saved != -1) {
            console_level_current = console_level_saved;
            console_level_saved = -1;
        }
        return 0;
    case 8: // set console level
        if (len < 1 || len > 8)
            return -EINVAL;
        console_level_current = max(len, console_level_minimum);
        console_level_saved = -1;
        return 0;
    case 9: { // unread count
        irq_spin_guard g(&logbuf_lock);
        return log_end - log_reader_pos;
    }
    case 10: // buffer size
        return log_buf_len;
    default:
        return -EINVAL;
    }
}

extern "C" long sys_syslog(int type, char *buf, int len) { return syslog_do_action(type, buf, len); }

// Readers are woken from the timer tick, never from the append path.
extern "C" void log_wakeup_request(void) {
    if (waitqueue_active(&log_wait_queue))
        log_wakeup_pending = 1;
}

extern "C" void log_readers_wake_pending(void) {
    if (log_wakeup_pending) {
        log_wakeup_pending = 0;
        wake_up_interruptible(&log_wait_queue);
    }
}

extern "C" void log_vmcoreinfo_append(void) {
    vmcoreinfo_append("SYMBOL(%s)=%lx\n", "log_buf", (unsigned long)&log_buf);
    vmcoreinfo_append("SYMBOL(%s)=%lx\n", "log_end", (unsigned long)&log_end);
    vmcoreinfo_append("SYMBOL(%s)=%lx\n", "log_buf_len", (unsigned long)&log_buf_len);
    vmcoreinfo_append("SYMBOL(%s)=%lx\n", "logged_chars", (unsigned long)&logged_chars);
}

// "log_buf_len=": moves the ring to larger boot memory, keeping its text.
extern "C" int __init log_buf_len_setup(char *str) {
    if (!str)
        return 0;
    u64 value = memparse(str, &str);
    // The indices are 32-bit: 2 GB is the largest ring they can address.
    char *new_log_buf = nullptr;
    if (value <= 0x80000000ull) {
        u32 size = value;
        if (size > 1)
            size = 1u << (32 - __builtin_clz(size - 1));
        if (size <= log_buf_len)
            return 0;
        new_log_buf = (char *)bootmem_alloc(size, 32, 0);
        value = size;
    }
    if (!new_log_buf) {
        printk(KERN_WARNING "log_buf_len: allocation failed\n");
        return 0;
    }

    {
        irq_spin_guard g(&logbuf_lock);
        // The consumer further behind decides what is kept.
        u32 offset = log_end - log_console_pos > log_end - log_reader_pos ? log_console_pos
                                                                          : log_reader_pos;
        // Copy from the present ring (the static one, unless the option was
        // given more than once).
        for (u32 i = offset, dest = 0; i != log_end; i++, dest++)
            new_log_buf[dest] = LOG_BUF(i);
        log_buf = new_log_buf;
        log_buf_len = value;
        log_end -= offset;
        log_reader_pos -= offset;
        log_console_pos -= offset;
    }
    printk(KERN_NOTICE "log_buf_len: %d\n", (int)log_buf_len);
    return 0;
}
early_param("log_buf_len", log_buf_len_setup);

static int __init ignore_loglevel_setup(char *str) {
    ignore_loglevel = 1;
    printk(KERN_INFO "debug: ignoring loglevel setting.\n");
    return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);
