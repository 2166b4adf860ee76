// The idle loop and the power-save wait, and the single-owner reservation
// of the performance-monitor counters.
#include <asm/machdep.h>
#include <asm/pmc.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/thread_info.h>
#include <asm/time.h>
#include <kernel/panic_internal.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/hrtimer.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/panic.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>
#include <kernel/hrtimer_internal.h>
#include <arch/powerpc/kernel/idle_internal.h>
#include <arch/powerpc/kernel/pmc_internal.h>


// The wait returns only through an interruption: the decrementer, armed
// for a short count, brings it back to its caller.
static void power_save_wait_returns(xtest *t) {
    stack_thread_info *ti = current_thread_info();
    unsigned long msr = mfmsr();
    unsigned long tcr = mfspr(SPRN_TCR);
    int saved_nap = powersave_nap;
    for (int nap = 0; nap <= 1; nap++) {
        powersave_nap = nap;
        local_irq_disable();
        mtspr(SPRN_TSR, TSR_DIS);
        mtspr(SPRN_DEC, 4000);
        mtspr(SPRN_TCR, tcr | TCR_DIE);
        e500_idle_wait();
        bool on = !irqs_disabled();
        local_irq_disable();
        mtspr(SPRN_TCR, tcr);
        XT_EXPECT(t, on); // the wait ran with interrupts on
        XT_EXPECT_EQ(t, ti->thread_local_flags & (1u << TLF_NAPPING), 0u);
        XT_EXPECT(t, (long)mfspr(SPRN_DEC) <= 0); // it ran out
        XT_EXPECT_EQ(t, mfspr(SPRN_TSR) & TSR_DIS, 0ul); // the vector acknowledged it
        XT_EXPECT_EQ(t, mfspr(SPRN_HID0) & 0x00e00000, 0ul);
    }
    powersave_nap = saved_nap;
    arch_local_irq_restore(msr);
}

// Calls the power-save wait with external interrupts already on and gives
// the stack pointer's change across the call (0 when it came back intact).
extern "C" long idle_wait_sp_change(void);
asm(".text\n"
    ".globl idle_wait_sp_change\n"
    "idle_wait_sp_change:\n"
    "\tmflr 0\n"
    "\tstwu 1,-32(1)\n"
    "\tstw 0,36(1)\n"
    "\tstw 31,28(1)\n"
    "\tmr 31,1\n"
    "\twrteei 1\n"
    "\tbl e500_idle_wait\n"
    "\twrteei 0\n"
    "\tsubf 3,31,1\n"
    "\tmr 1,31\n"
    "\tlwz 31,28(1)\n"
    "\tlwz 0,36(1)\n"
    "\tmtlr 0\n"
    "\taddi 1,1,32\n"
    "\tblr\n");

// Entered with interrupts on, the wait may be interrupted at any of its
// instructions: a decrementer armed a little later each round walks the
// interruption through the routine, and every round comes back to the
// caller with its own stack pointer.
static void power_save_wait_interrupts_on(xtest *t) {
    unsigned long msr = mfmsr();
    int saved_nap = powersave_nap;
    powersave_nap = 0;
    for (unsigned long dec = 1; dec <= 48; dec++) {
        local_irq_disable();
        mtspr(SPRN_TSR, TSR_DIS);
        mtspr(SPRN_DEC, dec);
        long change = idle_wait_sp_change();
        if (change) {
            xtest_fail(t, __FILE__, __LINE__, "decrementer %lu: stack pointer moved by %ld", dec,
                       change);
            break; // the routine's later instructions would not come back at all
        }
    }
    stack_thread_info *ti = current_thread_info();
    XT_EXPECT_EQ(t, ti->thread_local_flags & (1u << TLF_NAPPING), 0u);
    // The ticks taken meanwhile may have asked for a switch: done here.
    if (ti_flags_test(ti, _TIF_NEED_RESCHED))
        schedule();
    powersave_nap = saved_nap;
    arch_local_irq_restore(msr);
}

// A thread that sleeps n times for pseudo-random spans of 1 us to 3 ms and
// keeps the worst lateness of its wake-ups.
struct idle_sleeper {
    u32 seed;
    unsigned long n;
    s64 worst_late_ns;
    volatile int done;
};

static int idle_sleeper_main(void *data) {
    idle_sleeper *s = (idle_sleeper *)data;
    for (unsigned long i = 0; i < s->n; i++) {
        s->seed = s->seed * 1103515245 + 12345;
        ktime span = ktime_set(0, (s->seed >> 8) % 3000000 + 1000);
        ktime due = ktime_add(ktime_get(), span);
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule_hrtimeout(&span, HRTIMER_MODE_REL);
        s64 late = ktime_to_ns(ktime_sub(ktime_get(), due));
        if (late > s->worst_late_ns)
            s->worst_late_ns = late;
    }
    s->done = 1;
    return 0;
}

// Seconds of idle time through the power-save hook as the idle loop calls
// it, while three threads sleep on high-resolution timers: every wake-up
// comes from a decrementer interrupt that ends the wait, none is missed or
// late, and the tick keeps time meanwhile. The run's time-out is also
// what catches a wait that lets the emulator crawl through idle time.
static void power_save_idle_seconds(xtest *t) {
    XT_ASSERT(t, ppc_md.power_save == e500_idle_wait);
    local_irq_enable();
    u64 limit = get_tb() + tb_ticks_per_sec;
    while (!hrtimer_hres_active() && get_tb() < limit)
        barrier();
    XT_ASSERT(t, hrtimer_hres_active());

    static idle_sleeper sl[3];
    const u32 seeds[3] = { 1, 7, 99 };
    for (int i = 0; i < 3; i++) {
        sl[i] = { seeds[i], 3000, 0, 0 };
        task_struct *p = kthread_create(idle_sleeper_main, &sl[i], "idle_sleeper%d", i);
        XT_ASSERT(t, !IS_ERR(p));
        wake_up_process(p);
    }
    stack_thread_info *ti = current_thread_info();
    u64 j0 = jiffies_64, tb0 = get_tb();
    limit = tb0 + 30 * tb_ticks_per_sec;
    unsigned long waits = 0;
    auto all_done = [] { return sl[0].done && sl[1].done && sl[2].done; };
    while (!all_done() && get_tb() < limit) {
        yield();
        local_irq_disable();
        if (!all_done() && !sched_nr_running() && !ti_flags_test(ti, _TIF_NEED_RESCHED)) {
            ppc_md.power_save();
            waits++;
        }
        local_irq_enable();
    }
    u64 ticks = jiffies_64 - j0, span = get_tb() - tb0;
    local_irq_disable();
    XT_ASSERT(t, all_done());
    for (auto &s : sl)
        if (s.worst_late_ns > 100000)
            xtest_fail(t, __FILE__, __LINE__, "a wake-up came %lld ns late", s.worst_late_ns);
    // About 4.5 s of sleeps each; the tick counted them all.
    XT_EXPECT(t, span > 4 * tb_ticks_per_sec);
    s64 drift = (s64)ticks - (s64)(span / tb_ticks_per_jiffy);
    XT_EXPECT(t, drift >= -1 && drift <= 1);
    XT_EXPECT(t, waits > 9000);
}

static int hook_calls, hook_calls_irqs_on, hook_calls_polling;

static void counting_power_save(void) {
    stack_thread_info *ti = current_thread_info();
    hook_calls++;
    hook_calls_irqs_on += !irqs_disabled();
    hook_calls_polling += ti_flags_test(ti, _TIF_POLLING_NRFLAG);
    if (hook_calls == 3)
        ti_flags_set(ti, _TIF_NEED_RESCHED);
}

// One pass of the idle loop: the hook runs with interrupts off and without
// the polling mark until a reschedule is due; then the switch clears it.
// Without a hook (powersave=off) nothing is called.
static void idle_loop_uses_hook(xtest *t) {
    stack_thread_info *ti = current_thread_info();
    void (*saved)(void) = ppc_md.power_save;
    unsigned long msr = mfmsr();
    // Start just after a tick, with what it woke run, so that no tick
    // falls in the pass and asks for a switch of its own.
    local_irq_enable();
    u64 j = jiffies_64;
    while (jiffies_64 == j)
        cpu_relax();
    cond_resched();
    ti_flags_set(ti, _TIF_POLLING_NRFLAG);
    ti_flags_clear(ti, _TIF_NEED_RESCHED); // no switch due from earlier cases

    ppc_md.power_save = counting_power_save;
    hook_calls = hook_calls_irqs_on = hook_calls_polling = 0;
    idle_loop_pass(ti);
    XT_EXPECT_EQ(t, hook_calls, 3);
    XT_EXPECT_EQ(t, hook_calls_irqs_on, 0);
    XT_EXPECT_EQ(t, hook_calls_polling, 0);
    XT_EXPECT(t, ti_flags_test(ti, _TIF_POLLING_NRFLAG));
    XT_EXPECT(t, !ti_flags_test(ti, _TIF_NEED_RESCHED));
    XT_EXPECT(t, !irqs_disabled());

    // A reschedule already due: the hook is not called at all.
    hook_calls = 0;
    ti_flags_set(ti, _TIF_NEED_RESCHED);
    idle_loop_pass(ti);
    XT_EXPECT_EQ(t, hook_calls, 0);

    ppc_md.power_save = nullptr;
    ti_flags_set(ti, _TIF_NEED_RESCHED);
    idle_loop_pass(ti);
    XT_EXPECT(t, !ti_flags_test(ti, _TIF_NEED_RESCHED));

    ppc_md.power_save = saved;
    ti_flags_clear(ti, _TIF_POLLING_NRFLAG);
    arch_local_irq_restore(msr);
}

// "powersave=off" is an ordinary start-up option: its handler takes the
// hook the machine set-up installed away.
static void powersave_option(xtest *t) {
    const obs_kernel_param *opt = nullptr;
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++)
        if (!strcmp(p->str, "powersave=off"))
            opt = p;
    XT_ASSERT(t, opt);
    XT_EXPECT_EQ(t, opt->early, 0);
    void (*saved)(void) = ppc_md.power_save;
    XT_EXPECT(t, saved == e500_idle_wait);
    char none[] = "";
    XT_EXPECT_EQ(t, opt->setup_func(none), 1);
    XT_EXPECT(t, ppc_md.power_save == nullptr);
    ppc_md.power_save = saved;
}

static int perf_hook_calls;
static exception_frame *perf_hook_frame;
static void counting_perf_irq(exception_frame *regs) {
    perf_hook_calls++;
    perf_hook_frame = regs;
}

__noinline static int reserve_here(perf_irq_t hook) {
    int r = reserve_pmc_hardware(hook);
    asm volatile("" ::: "memory");
    return r;
}

static void pmc_single_owner(xtest *t) {
    static char log[2048];
    exception_frame f = {};

    XT_EXPECT_EQ(t, reserve_here(counting_perf_irq), 0);
    perf_hook_calls = 0;
    perfmon_exception(&f);
    XT_EXPECT_EQ(t, perf_hook_calls, 1);
    XT_EXPECT(t, perf_hook_frame == &f);

    // A second owner is refused and told who holds the counters.
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, reserve_pmc_hardware(nullptr), -EBUSY);
    log_since(mark, log, sizeof(log));
    const char *prefix = "<4>reserve_pmc_hardware: PMC hardware busy (reserved by caller ";
    const char *line = strstr(log, prefix);
    XT_ASSERT(t, line);
    unsigned long caller = 0;
    for (const char *p = line + strlen(prefix); *p != ')'; p++)
        caller = caller * 16 + (*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
    XT_EXPECT(t, caller > (unsigned long)reserve_here &&
                     caller < (unsigned long)reserve_here + 64);

    // Released, the counters can be reserved again. (The dummy handler is
    // not called here: the emulator has no performance-monitor registers.)
    release_pmc_hardware();
    XT_EXPECT_EQ(t, reserve_pmc_hardware(counting_perf_irq), 0);
    perf_hook_calls = 0;
    perfmon_exception(&f);
    XT_EXPECT_EQ(t, perf_hook_calls, 1);
    release_pmc_hardware();

    // Releasing what nobody holds is a warning.
    unsigned long saved_taint = taint_flags;
    mark = log_mark();
    release_pmc_hardware();
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)), "Badness at "));
    taint_flags = saved_taint;
}

XTEST_SUITE_BOOT(idle,
            XTEST_CASE(power_save_wait_returns),
            XTEST_CASE(power_save_wait_interrupts_on),
            XTEST_CASE(power_save_idle_seconds),
            XTEST_CASE(idle_loop_uses_hook),
            XTEST_CASE(powersave_option),
            XTEST_CASE(pmc_single_owner));
