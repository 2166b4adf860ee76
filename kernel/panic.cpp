// panic, the taint mask, the bracket around an oops report (pause, end
// marker with the report id) and the switch that turns lock debugging off
// after the first failure.
#include <asm/reg.h>
#include <xumel/console.h>
#include <xumel/delay.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/kexec.h>
#include <xumel/notifier.h>
#include <xumel/panic.h>
#include <xumel/random.h>
#include <xumel/reboot.h>
#include <xumel/moduleparam.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/vt_kern.h>

#include "panic_internal.h"
#include "printk_internal.h"

// The "panic" and "pause_on_oops" parameters (0644) and the sysctl "panic".
extern "C" {
int panic_timeout = 1;
int pause_on_oops;

int lock_debug_enabled = 1;
int lock_debug_silent;
unsigned long taint_flags; // only grows during a boot
long (*panic_blink)(long time); // indicator hook while panicked
EXPORT_KSYM(panic_blink);
}
core_param(panic, panic_timeout, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);

extern "C" long panic_blink_none(long time) { return 0; }

static DEFINE_SPINLOCK(oops_pause_lock);
static int oops_pause_active;
static int oops_pause_countdown;
static u64 oops_id;

// One processor: an operation with interrupts off is atomic.
static int atomic_xchg_int(int *p, int v) {
    irq_off_guard g;
    int old = *p;
    *p = v;
    return old;
}

extern "C" void add_taint(unsigned flag) {
    if (flag != TAINT_WARN && flag != TAINT_CRAP && atomic_xchg_int(&lock_debug_enabled, 0))
        printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
    irq_off_guard g;
    taint_flags |= 1UL << flag;
}

extern "C" int test_taint(unsigned flag) { return (READ_ONCE(taint_flags) >> flag) & 1; }

extern "C" unsigned long taint_mask_read(void) { return READ_ONCE(taint_flags); }

struct taint_letter {
    u8 bit;
    char set, clear;
};

static constexpr taint_letter taint_letters[] = {
    { TAINT_PROPRIETARY_MODULE, 'P', 'G' },
    { TAINT_FORCED_MODULE, 'F', ' ' },
    { TAINT_UNSAFE_SMP, 'S', ' ' },
    { TAINT_FORCED_RMMOD, 'R', ' ' },
    { TAINT_MACHINE_CHECK, 'M', ' ' },
    { TAINT_BAD_PAGE, 'B', ' ' },
    { TAINT_USER, 'U', ' ' },
    { TAINT_DIE, 'D', ' ' },
    { TAINT_OVERRIDDEN_ACPI, 'A', ' ' },
    { TAINT_WARN, 'W', ' ' },
    { TAINT_CRAP, 'C', ' ' },
};

// "Tainted: " and one letter a bit; the same buffer is returned each time.
extern "C" const char *taint_flags_format(void) {
    static char buf[22];
    static_assert(sizeof("Tainted: ") + ARRAY_SIZE(taint_letters) <= sizeof(buf));
    unsigned long mask = READ_ONCE(taint_flags);
    if (!mask) {
        snprintf(buf, sizeof(buf), "Not tainted");
        return buf;
    }
    char *s = buf + snprintf(buf, sizeof(buf), "Tainted: ");
    for (const taint_letter &t : taint_letters)
        *s++ = (mask >> t.bit) & 1 ? t.set : t.clear;
    *s = '\0';
    return buf;
}

extern "C" int lock_debugging_disable(void) {
    if (!atomic_xchg_int(&lock_debug_enabled, 0))
        return 0;
    if (lock_debug_silent)
        return 0;
    oops_in_progress = 1;
    if (console_loglevel)
        console_loglevel = 15;
    return 1;
}

static void oops_spin_msec(int msecs) {
    while (msecs--) {
        touch_softlockup_watchdog();
        udelay(1000);
    }
}

// Runs at the start and at the end of every oops. The first report to
// start marks the pause active; at its end the system waits pause_on_oops
// seconds, and a report that ends meanwhile waits for that countdown.
static void oops_pause_step(void) {
    if (!pause_on_oops)
        return;
    unsigned long flags;
    spin_lock_irqsave(&oops_pause_lock, flags);
    if (!oops_pause_active) {
        oops_pause_active = 1;
    } else if (!oops_pause_countdown) {
        oops_pause_countdown = pause_on_oops;
        for (;;) {
            spin_unlock_irqrestore(&oops_pause_lock, flags);
            oops_spin_msec(1000);
            spin_lock_irqsave(&oops_pause_lock, flags);
            if (--oops_pause_countdown == 0)
                break;
        }
        oops_pause_active = 0;
    } else {
        while (oops_pause_countdown) {
            spin_unlock_irqrestore(&oops_pause_lock, flags);
            oops_spin_msec(1);
            spin_lock_irqsave(&oops_pause_lock, flags);
        }
    }
    spin_unlock_irqrestore(&oops_pause_lock, flags);
}

extern "C" int oops_may_print(void) { return READ_ONCE(oops_pause_active) == 0; }

extern "C" void oops_start(void) {
    tracing_off();
    lock_debugging_disable();
    oops_pause_step();
}

extern "C" void oops_id_advance(void) {
    if (!oops_id)
        get_random_bytes(&oops_id, sizeof(oops_id));
    else
        oops_id++;
}

// The first report of a boot already carries a random id.
static int __init oops_id_init(void) {
    oops_id_advance();
    return 0;
}
late_initcall(oops_id_init);

extern "C" void oops_finish(void) {
    oops_pause_step();
    oops_id_advance();
    printk(KERN_WARNING "---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

extern "C" void oops_console_override(int on) {
    if (on) {
        oops_in_progress++;
        return;
    }
    vt_unblank_screen();
    console_unblank();
    if (--oops_in_progress == 0)
        log_wakeup_request();
}

static long panic_blink_step(long i) {
    touch_softlockup_watchdog();
    i += panic_blink(i);
    udelay(1000);
    return i + 1;
}

extern "C" void panic(const char *fmt, ...) {
    static char buf[1024];
    oops_console_override(1);
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
    atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
    oops_console_override(0);

    // Starts the crash kernel when one is loaded; returns otherwise.
    crash_kexec(nullptr);

    if (!panic_blink)
        panic_blink = panic_blink_none;

    long i = 0;
    if (panic_timeout > 0) {
        printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
        while (i < panic_timeout * 1000L)
            i = panic_blink_step(i);
        emergency_restart();
    }
    local_irq_enable();
    for (;;)
        i = panic_blink_step(i);
}
