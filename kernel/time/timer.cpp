// The tick counter and the timer wheel: five levels of lists hashed by
// distance from the wheel time, cascaded down by the TIMER softirq; the
// per-tick work, sleeping with a timeout and rounding.
#include <asm/leaf_branch.h>
#include <asm/time.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/cred.h>
#include <xumel/hrtimer.h>
#include <xumel/interrupt.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/pid.h>
#include <xumel/posix-timers.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/rcupdate.h>
#include <xumel/softirq.h>
#include <xumel/softlockup.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/syspage.h>
#include <xumel/time.h>
#include <xumel/timer.h>
#include <xumel/vmstat.h>
#include <xumel/swapfile.h>
#include <xumel/wait.h>

#include "tick_internal.h"
#include "../hrtimer_internal.h"
#include "../softirq_internal.h"
#include "../softlockup_internal.h"
#include "../kernel_internal.h"
#include "../sched/sched_internal.h"

extern "C" {
__attribute__((aligned(8))) volatile u64 jiffies_64 = INITIAL_JIFFIES;
}

// Every list of the boot wheel links to itself at compile time, so that
// timers work before start-up reaches init_timers. Only addresses are
// taken, which the self-initialisation warning does not tell apart.
#define WL1(tv, i) { &boot_timer_wheel.lists.tv[i], &boot_timer_wheel.lists.tv[i] }
#define WL4(tv, i) WL1(tv, i), WL1(tv, (i) + 1), WL1(tv, (i) + 2), WL1(tv, (i) + 3)
#define WL16(tv, i) WL4(tv, i), WL4(tv, (i) + 4), WL4(tv, (i) + 8), WL4(tv, (i) + 12)
#define WL64(tv, i) WL16(tv, i), WL16(tv, (i) + 16), WL16(tv, (i) + 32), WL16(tv, (i) + 48)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wuninitialized"
extern "C" {
__attribute__((aligned(8))) timer_wheel boot_timer_wheel = {
    __SPIN_LOCK_UNLOCKED(boot_timer_wheel.lock),
    nullptr,
    { __SPIN_LOCK_UNLOCKED(boot_timer_wheel.wait_for_running_timer.lock),
      { &boot_timer_wheel.wait_for_running_timer.waiters,
        &boot_timer_wheel.wait_for_running_timer.waiters } },
    INITIAL_JIFFIES,
    INITIAL_JIFFIES,
    { { WL64(tv1, 0), WL64(tv1, 64), WL64(tv1, 128), WL64(tv1, 192) },
      { WL64(tv2, 0) }, { WL64(tv3, 0) }, { WL64(tv4, 0) }, { WL64(tv5, 0) } },
};
}
#pragma clang diagnostic pop

static inline timer_wheel *this_cpu_wheel() { return &boot_timer_wheel; }

static inline timer_wheel *tbase_get_base(timer_wheel *base) {
    return (timer_wheel *)((unsigned long)base & ~TIMER_DEFERRABLE_FLAG);
}
static inline bool tbase_get_deferrable(timer_wheel *base) {
    return (unsigned long)base & TIMER_DEFERRABLE_FLAG;
}
static inline void timer_set_base(timer_list *timer, timer_wheel *base) {
    timer->base = (timer_wheel *)((unsigned long)base |
                                  ((unsigned long)timer->base & TIMER_DEFERRABLE_FLAG));
}

static void internal_add_timer(timer_wheel *base, timer_list *timer) REQUIRES(base->lock) {
    unsigned long expires = timer->expires;
    unsigned long idx = expires - base->timer_jiffies;
    list_head *vec;

    if (idx < TVR_SIZE) {
        vec = base->lists.tv1 + (expires & TVR_MASK);
    } else if (idx < 1UL << (TVR_BITS + TVN_BITS)) {
        vec = base->lists.tv2 + ((expires >> TVR_BITS) & TVN_MASK);
    } else if (idx < 1UL << (TVR_BITS + 2 * TVN_BITS)) {
        vec = base->lists.tv3 + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
    } else if (idx < 1UL << (TVR_BITS + 3 * TVN_BITS)) {
        vec = base->lists.tv4 + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
    } else if ((long)idx < 0) {
        // Already due: the slot processed next.
        vec = base->lists.tv1 + (base->timer_jiffies & TVR_MASK);
    } else {
        vec = base->lists.tv5 + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
    }
    list_add_tail(&timer->entry, vec);
}

static void detach_timer(timer_list *timer, bool clear_pending) {
    list_head *entry = &timer->entry;
    __list_del(entry->prev, entry->next);
    if (clear_pending)
        entry->next = nullptr;
    entry->prev = TIMER_LIST_POISON;
}

// A removed timer that set the hint gives it back as the wheel time.
static void timer_hint_removed(timer_wheel *base, timer_list *timer) REQUIRES(base->lock) {
    if (timer->expires == base->next_timer && !tbase_get_deferrable(timer->base))
        base->next_timer = base->timer_jiffies;
}

// Takes a pending timer off the wheel (under the wheel's lock); 1 when it
// was pending.
static int detach_if_pending(timer_list *timer, timer_wheel *base, bool clear_pending)
    REQUIRES(base->lock) {
    if (!timer_pending(timer))
        return 0;
    detach_timer(timer, clear_pending);
    timer_hint_removed(base, timer);
    return 1;
}

// Locks the wheel the timer is on; the pointer may change until the lock
// is held. The first try is in line in the callers; a timer without a
// wheel, or moved before the lock was held, goes round again here.
static __noinline timer_wheel *lock_timer_base_retry(timer_list *timer, unsigned long *flags)
    NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        timer_wheel *prelock = timer->base;
        timer_wheel *base = tbase_get_base(prelock);
        if (base) {
            *flags = __spin_lock_irqsave(&base->lock);
            if (timer->base == prelock)
                return base;
            spin_unlock_irqrestore(&base->lock, *flags);
        }
    }
}

static __always_inline timer_wheel *lock_timer_base(timer_list *timer, unsigned long *flags)
    NO_THREAD_SAFETY_ANALYSIS {
    timer_wheel *prelock = timer->base;
    timer_wheel *base = tbase_get_base(prelock);
    if (likely(base)) {
        *flags = __spin_lock_irqsave(&base->lock);
        if (likely(timer->base == prelock))
            return base;
        spin_unlock_irqrestore(&base->lock, *flags);
    }
    return lock_timer_base_retry(timer, flags);
}

extern "C" void init_timer_key(timer_list *timer, const char *name, lock_class_key *key) {
    timer->entry.next = nullptr;
    timer->base = this_cpu_wheel();
}

extern "C" void init_timer_deferrable_key(timer_list *timer, const char *name,
                                          lock_class_key *key) {
    init_timer_key(timer, name, key);
    timer->base = (timer_wheel *)((unsigned long)timer->base | TIMER_DEFERRABLE_FLAG);
}

// A pending timer taken off its wheel under the wheel's lock; next is the
// wheel's hint, kept in a register: a removed timer that set it gives it
// back as the wheel time.
static __always_inline unsigned long timer_detach_hinted(timer_wheel *base, timer_list *timer,
                                                         bool deferrable, unsigned long next)
    REQUIRES(base->lock) {
    detach_timer(timer, false);
    if (timer->expires == next && !deferrable)
        next = base->timer_jiffies;
    return next;
}

// The timer put on its wheel at its new expiry, and the hint stored; one
// CPU: the timer stays on the wheel it was on.
static __always_inline void timer_add_hinted(timer_wheel *base, timer_list *timer, unsigned long expires,
                                             bool deferrable, unsigned long next)
    REQUIRES(base->lock) {
    timer->expires = expires;
    if (!deferrable) {
        if (time_before(expires, next))
            next = expires;
        base->next_timer = next;
    }
    internal_add_timer(base, timer);
}

// Unchecked: lock_timer_base hands out the timer's wheel locked, a lock
// of the record returned, which no attribute can name. In line in each
// entry point, so that the mode is a constant and no second frame is made.
static __always_inline int __mod_timer(timer_list *timer, unsigned long expires, bool pending_only)
    NO_THREAD_SAFETY_ANALYSIS {
    if (timer_pending(timer) && timer->expires == expires)
        return 1;
    BUG_ON(!timer->function);

    unsigned long flags;
    timer_wheel *base = lock_timer_base(timer, &flags);
    // The hint kept in a register through both of its steps, and the
    // deferrable bit, which decides both, read once.
    bool deferrable = tbase_get_deferrable(timer->base);
    unsigned long next = base->next_timer;
    int ret = 0;
    if (timer_pending(timer)) {
        next = timer_detach_hinted(base, timer, deferrable, next);
        ret = 1;
    } else if (pending_only) {
        spin_unlock_irqrestore(&base->lock, flags);
        return 0;
    }
    timer_add_hinted(base, timer, expires, deferrable, next);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

extern "C" int mod_timer(timer_list *timer, unsigned long expires) {
    return __mod_timer(timer, expires, false);
}
extern "C" int mod_timer_pinned(timer_list *timer, unsigned long expires) {
    return __mod_timer(timer, expires, false);
}
// The general way of mod_timer_pending: a timer without a wheel, or moved
// before the lock was held.
extern "C" __attribute__((used, noinline)) int mod_timer_pending_retry(timer_list *timer,
                                                                      unsigned long expires) {
    return __mod_timer(timer, expires, true);
}

// __mod_timer's steps for a pending-only change as a leaf with no frame:
// the wheel's flags stay in a register, and a wheel that is not the one
// the timer was on when the lock was taken goes on to the retry by a
// branch.
extern "C" __noinline int mod_timer_pending(timer_list *timer, unsigned long expires)
    NO_THREAD_SAFETY_ANALYSIS {
    if (timer_pending(timer) && timer->expires == expires)
        return 1;
    BUG_ON(!timer->function);

    timer_wheel *prelock = timer->base;
    timer_wheel *base = tbase_get_base(prelock);
    if (unlikely(!base))
        LEAF_BRANCH2(mod_timer_pending_retry, timer, expires);
    unsigned long flags = __spin_lock_irqsave(&base->lock);
    if (unlikely(timer->base != prelock)) {
        spin_unlock_irqrestore(&base->lock, flags);
        LEAF_BRANCH2(mod_timer_pending_retry, timer, expires);
    }
    if (!timer_pending(timer)) {
        spin_unlock_irqrestore(&base->lock, flags);
        return 0;
    }
    bool deferrable = tbase_get_deferrable(prelock);
    unsigned long next = timer_detach_hinted(base, timer, deferrable, base->next_timer);
    timer_add_hinted(base, timer, expires, deferrable, next);
    spin_unlock_irqrestore(&base->lock, flags);
    return 1;
}

extern "C" void add_timer(timer_list *timer) {
    BUG_ON(timer_pending(timer));
    mod_timer(timer, timer->expires);
}

extern "C" void add_timer_on(timer_list *timer, int cpu) {
    timer_wheel *base = this_cpu_wheel(); // the only CPU
    BUG_ON(timer_pending(timer) || !timer->function);
    unsigned long flags = __spin_lock_irqsave(&base->lock);
    timer_set_base(timer, base);
    if (time_before(timer->expires, base->next_timer) && !tbase_get_deferrable(timer->base))
        base->next_timer = timer->expires;
    internal_add_timer(base, timer);
    spin_unlock_irqrestore(&base->lock, flags);
}

// Unchecked as __mod_timer: the wheel comes locked from lock_timer_base.
extern "C" int del_timer(timer_list *timer) NO_THREAD_SAFETY_ANALYSIS {
    if (!timer_pending(timer))
        return 0;
    unsigned long flags;
    timer_wheel *base = lock_timer_base(timer, &flags);
    int ret = detach_if_pending(timer, base, true);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

// Unchecked as __mod_timer: the wheel comes locked from lock_timer_base.
extern "C" int try_to_del_timer_sync(timer_list *timer) NO_THREAD_SAFETY_ANALYSIS {
    unsigned long flags;
    timer_wheel *base = lock_timer_base(timer, &flags);
    int ret = -1;
    if (base->running_timer != timer)
        ret = detach_if_pending(timer, base, true);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

extern "C" int del_timer_sync(timer_list *timer) {
    for (;;) {
        int ret = try_to_del_timer_sync(timer);
        if (ret >= 0)
            return ret;
    }
}

// Takes a whole list of a higher level and places its timers again; the
// index, so that the caller knows whether the next level is due too.
static int cascade(timer_wheel *base, list_head *tv, int index) REQUIRES(base->lock) {
    list_head work;
    list_head *head = tv + index;
    if (list_empty(head))
        return index;
    list_replace_init(head, &work);
    while (!list_empty(&work)) {
        timer_list *timer = container_of(work.next, timer_list, entry);
        list_del(&timer->entry);
        BUG_ON(tbase_get_base(timer->base) != base);
        internal_add_timer(base, timer);
    }
    return index;
}

#define WHEEL_INDEX(base, n) (int)(((base)->timer_jiffies >> (TVR_BITS + (n) * TVN_BITS)) & TVN_MASK)

static bool in_timer_softirq_thread() {
    return softirq_preemption && current == softirq_threads[TIMER_SOFTIRQ].tsk;
}

static void call_timer_fn(timer_list *timer, void (*fn)(unsigned long), unsigned long data) {
    s32 &pc = current_thread_info()->preempt_count;
    s32 before = pc;
    fn(data);
    if (pc != before) {
        printk(KERN_ERR "BUG: unbalanced timer-handler preempt count in %pS!\n", (void *)fn);
        printk(KERN_ERR "entered with %08x, exited with %08x.\n", (u32)before, (u32)pc);
        pc = before;
    }
}

// The wheel's time and its running timer touched without the lock: the
// time as a hint that may be stale, the running timer cleared by the one
// processor that set it.
static unsigned long wheel_time_unlocked(const timer_wheel *base) NO_THREAD_SAFETY_ANALYSIS {
    return base->timer_jiffies;
}
static void wheel_running_clear(timer_wheel *base) NO_THREAD_SAFETY_ANALYSIS {
    base->running_timer = nullptr;
}

static void run_timers(timer_wheel *base) {
    if (time_before(jiffies, wheel_time_unlocked(base)))
        return;
    spin_lock_irq(&base->lock);
    while (time_after_eq(jiffies, base->timer_jiffies)) {
        if (in_timer_softirq_thread() && test_tsk_need_resched(current)) {
            spin_unlock_irq(&base->lock);
            wake_up(&base->wait_for_running_timer);
            cond_resched_softirq_context();
            spin_lock_irq(&base->lock);
        }
        int index = base->timer_jiffies & TVR_MASK;
        if (!index && !cascade(base, base->lists.tv2, WHEEL_INDEX(base, 0)) &&
            !cascade(base, base->lists.tv3, WHEEL_INDEX(base, 1)) &&
            !cascade(base, base->lists.tv4, WHEEL_INDEX(base, 2)))
            cascade(base, base->lists.tv5, WHEEL_INDEX(base, 3));
        base->timer_jiffies++;

        list_head work;
        INIT_LIST_HEAD(&work);
        list_splice_tail_init(base->lists.tv1 + index, &work);
        while (!list_empty(&work)) {
            timer_list *timer = container_of(work.next, timer_list, entry);
            void (*fn)(unsigned long) = timer->function;
            unsigned long data = timer->data;
            base->running_timer = timer;
            detach_timer(timer, true);
            spin_unlock_irq(&base->lock);
            call_timer_fn(timer, fn, data);
            wheel_running_clear(base);
            cond_resched_softirq_context();
            spin_lock_irq(&base->lock);
        }
    }
    wake_up(&base->wait_for_running_timer);
    spin_unlock_irq(&base->lock);
}

extern "C" void run_timer_softirq(softirq_action *h) {
    hrtimer_tick_pending();
    run_timers(this_cpu_wheel());
}

extern "C" void init_timers(void) {
    softirq_set_action(TIMER_SOFTIRQ, run_timer_softirq);
    hrtimers_init();
}

// Per-tick work.

extern "C" void jiffies_advance(unsigned long ticks) {
    jiffies_64 = jiffies_64 + ticks;
    wall_time_advance();
    syspage_uptime_update();
    avenrun_update();
}

extern "C" void process_tick_work(int user_tick) {
    sched_account_tick(current, user_tick);
    syspage_task_times_update(current);
    sched_tick();
    hrtimer_tick_run();
    softirq_raise(TIMER_SOFTIRQ);
    softlockup_tick_check();
    rcu_tick_check(0, user_tick);
    perf_run_pending_work();
    cpu_timers_tick(current);
}

// Rounding to whole seconds.

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up) {
    unsigned long original = j;
    j += cpu * 3;
    unsigned long rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j = j - rem;
    else
        j = j - rem + HZ;
    j -= cpu * 3;
    if (j <= jiffies)
        return original;
    return j;
}

extern "C" unsigned long __round_jiffies(unsigned long j, int cpu) {
    return round_jiffies_common(j, cpu, false);
}
extern "C" unsigned long __round_jiffies_relative(unsigned long j, int cpu) {
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, false) - j0;
}
extern "C" unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, 0, false); }
extern "C" unsigned long round_jiffies_relative(unsigned long j) {
    return __round_jiffies_relative(j, 0);
}
extern "C" unsigned long __round_jiffies_up(unsigned long j, int cpu) {
    return round_jiffies_common(j, cpu, true);
}
extern "C" unsigned long __round_jiffies_up_relative(unsigned long j, int cpu) {
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, true) - j0;
}
extern "C" unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, 0, true); }
extern "C" unsigned long round_jiffies_up_relative(unsigned long j) {
    return __round_jiffies_up_relative(j, 0);
}

// Sleeping with a timeout.

static void timeout_wake_task(unsigned long data) { wake_up_process((task_struct *)data); }

extern "C" long schedule_timeout(long timeout) {
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
        dump_stack();
        current->state = TASK_RUNNING;
        return 0;
    }
    unsigned long expire = jiffies + timeout;
    timer_list timer;
    setup_timer(&timer, timeout_wake_task, (unsigned long)current);
    __mod_timer(&timer, expire, false);
    schedule();
    del_timer_sync(&timer);
    // Woken tasks are running already; the boot task, which cannot sleep,
    // comes back from schedule in its sleeping state.
    __set_current_state(TASK_RUNNING);
    long left = (long)(expire - jiffies);
    return left < 0 ? 0 : left;
}

extern "C" long schedule_timeout_interruptible(long timeout) {
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}
extern "C" long schedule_timeout_killable(long timeout) {
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}
extern "C" long schedule_timeout_uninterruptible(long timeout) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

extern "C" void msleep(unsigned int msecs) {
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout)
        timeout = schedule_timeout_uninterruptible(timeout);
}

extern "C" unsigned long msleep_interruptible(unsigned int msecs) {
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout && !task_sigpending_flag(current))
        timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs(timeout);
}

// The identity calls served here, and sysinfo.

extern "C" long sys_getpid(void) { return task_tgid_vnr(current); }

// The real parent may change under us, by reparenting.
extern "C" long sys_getppid(void) {
    rcu_read_lock();
    pid_t pid = task_tgid_nr_ns(READ_ONCE(current->birth_parent), task_active_pid_ns(current));
    rcu_read_unlock();
    return pid;
}

extern "C" long sys_gettid(void) { return task_pid_vnr(current); }
extern "C" long sys_getuid(void) { return current_uid(); }
extern "C" long sys_geteuid(void) { return current_euid(); }
extern "C" long sys_getgid(void) { return current_gid(); }
extern "C" long sys_getegid(void) { return current_egid(); }

extern "C" long sys_sysinfo(sysinfo *info) {
    sysinfo val;
    memset(&val, 0, sizeof(val));
    timespec tp;
    ktime_get_ts(&tp);
    monotonic_to_bootbased(&tp);
    val.uptime = tp.tv_sec + (tp.tv_nsec ? 1 : 0);
    val.loads[0] = avenrun[0] << (16 - 11);
    val.loads[1] = avenrun[1] << (16 - 11);
    val.loads[2] = avenrun[2] << (16 - 11);
    val.procs = (unsigned short)task_count;
    si_meminfo(&val);
    swap_fill_sysinfo(&val);
    if (copy_to_user(info, &val, sizeof(val)))
        return -EFAULT;
    return 0;
}
