// CPU-time clocks and timers: the processor time of a thread or a whole
// process sampled as a clock, POSIX timers and nanosleeps on it, and the
// per-tick check of the current task's CPU-time timers, the process's CPU
// interval timers, RLIMIT_CPU and the real-time watchdog RLIMIT_RTTIME.
// Lists and expiry caches are guarded by the owning process's
// signal-handler lock.
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/pid.h>
#include <xumel/posix-timers.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/string.h>

#include "posix_timers_internal.h"
#include "tick_internal.h"
#include "../hrtimer_internal.h"
#include "../sched/sched_internal.h"

// Rounding errors of interval timers carry over at this size: once cpu_itimer_check has gathered a
// full tick of error, it takes one tick off the expiry. User and system times count in the same
// millisecond ticks.
#define ONE_TICK_NS NSEC_PER_MSEC
// Timers fired per list and tick, at most one less than this.
#define CPU_TIMER_MAXFIRE 20

// Pid 0 in the encoded id stands for the caller, so neither of these two clocks needs a lookup by
// pid.
#define PROCESS_CLOCK make_process_cpuclock(0, CPUCLOCK_SCHED)
#define THREAD_CLOCK make_thread_cpuclock(0, CPUCLOCK_SCHED)

// Samples, expiries and periods of one timer share its clock's unit: nanoseconds for
// CPUCLOCK_SCHED, ticks for the other two. Values of different clocks must not be compared
// directly.
static u64 timespec_to_sample(clockid_t which, const timespec *tp) {
    if (cpuclock_which(which) == CPUCLOCK_SCHED)
        return (u64)timespec_to_ns(tp);
    return timespec_to_jiffies(tp);
}

static void sample_to_timespec(clockid_t which, u64 sample, timespec *tp) {
    if (cpuclock_which(which) == CPUCLOCK_SCHED)
        *tp = ns_to_timespec((s64)sample);
    else
        jiffies_to_timespec((unsigned long)sample, tp);
}

static inline bool same_group(const task_struct *a, const task_struct *b) {
    return a->group_sig == b->group_sig;
}

// It will run no more: past the end of its exit.
static inline bool task_has_exited(const task_struct *p) {
    return p->exit_phase || (p->task_flags & PF_EXITPIDONE);
}

// SIGEV_THREAD_ID is masked out first, as it may be combined with SIGEV_NONE. Such a timer is
// never linked for the tick; its expiry only moves on when it is read or set.
static inline bool cpu_timer_notify_none(const posix_timer *timer) {
    return (timer->pt_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE;
}

// The task a clock id names for this caller, or null (task-list lock held).
static task_struct *cpu_clock_task(clockid_t which) {
    // A per-thread id reaches only threads of the caller's own group. A process id may name
    // another process, but the pid must be that of a group leader. Pid 0 gives the caller or its
    // leader.
    pid_t pid = cpuclock_pid(which);
    task_struct *p;
    if (cpuclock_perthread(which)) {
        p = pid ? find_task_by_vpid(pid) : current;
        return p && same_group(p, current) ? p : nullptr;
    }
    p = pid ? find_task_by_vpid(pid) : current->group_head;
    return p && thread_group_leader(p) ? p : nullptr;
}

extern "C" int cpu_clock_check(clockid_t which) {
    if (cpuclock_which(which) >= CPUCLOCK_MAX)
        return -EINVAL;
    // Pid 0 is the caller itself, which exists, so the task-list lock is taken only for a real
    // lookup.
    if (!cpuclock_pid(which))
        return 0;
    read_guard g(&tasklist_lock);
    return cpu_clock_task(which) ? 0 : -EINVAL;
}

extern "C" int cpu_clock_getres(clockid_t which, timespec *tp) {
    int err = cpu_clock_check(which);
    if (!err)
        *tp = { 0, cpuclock_which(which) == CPUCLOCK_SCHED ? 1 : (s32)NSEC_PER_MSEC };
    return err;
}

// A valid clock answers -EPERM and an invalid one -EINVAL, so a caller can tell a refused set from
// a bad id.
extern "C" int cpu_clock_set_refuse(clockid_t which, timespec *tp) {
    int err = cpu_clock_check(which);
    return err ? err : -EPERM;
}

// The default case serves CPUCLOCK_SCHED alone: callers must have checked that `which` is below
// CPUCLOCK_MAX.
static u64 thread_clock_sample(int which, task_struct *p) {
    switch (which) {
    case CPUCLOCK_PROF:
        return p->user_time + p->sys_time;
    case CPUCLOCK_VIRT:
        return p->user_time;
    default:
        return sched_task_runtime(p);
    }
}

// The times of the group's threads, exited and live; with `uncharged`, the
// running thread's uncharged run time too. Charging held off.
static void group_times_held(task_struct *t, task_cputime *times, bool uncharged) {
    // The group record holds the times of threads that have gone; the loop adds those still
    // linked. It is a do-while that starts at t, so t itself is counted too.
    thread_group_signal *sig = t->group_sig;
    times->utime = sig->utime;
    times->stime = sig->stime;
    times->sum_exec_runtime = sig->sum_sched_runtime;
    rcu_read_lock();
    task_struct *p = t;
    do {
        times->utime += p->user_time;
        times->stime += p->sys_time;
        times->sum_exec_runtime += p->se.sum_exec_runtime;
        if (uncharged)
            times->sum_exec_runtime += sched_task_uncharged_runtime(p);
    } while_each_thread(t, p);
    rcu_read_unlock();
}

// The hold spans the whole sum: a slice charged halfway through could otherwise be missed or
// counted twice between a thread's charged and uncharged time.
extern "C" void task_group_cpu_times_total(task_struct *t, task_cputime *times) {
    unsigned long flags = sched_charging_hold();
    group_times_held(t, times, true);
    sched_charging_release(flags);
}

static u64 cputime_pick(int which, const task_cputime *c) {
    switch (which) {
    case CPUCLOCK_PROF:
        return c->utime + c->stime;
    case CPUCLOCK_VIRT:
        return c->utime;
    default:
        return c->sum_exec_runtime;
    }
}

// The totals hold charged time only: each slice is added when it is
// charged, so they start from the threads' charged times. Charging held
// off.
static void group_cputimer_read_held(task_struct *t, task_cputime *times) {
    thread_group_cputimer *ct = &t->group_sig->cputimer;
    spin_guard g(&ct->lock);
    // The first reader starts the totals, and from then on charging keeps them up to date. Later
    // readers copy them without walking the threads. The scheduler's count of running groups must
    // change together with this flag.
    if (!ct->running) {
        ct->running = 1;
        runqueue.fair_q.group_timers_running++;
        // The totals never go back: raise each to the sum where it is less.
        task_cputime sum;
        // Uncharged time is left out on purpose: the running slice is added to the totals when it
        // is charged, so including it here would count it twice.
        group_times_held(t, &sum, false);
        if (sum.utime > ct->totals.utime)
            ct->totals.utime = sum.utime;
        if (sum.stime > ct->totals.stime)
            ct->totals.stime = sum.stime;
        // Totals kept from an earlier run may exceed a new sum: with 500 in the totals and a sum
        // of 480, 500 stays, and a timer armed against the old value sees no step back.
        if (sum.sum_exec_runtime > ct->totals.sum_exec_runtime)
            ct->totals.sum_exec_runtime = sum.sum_exec_runtime;
    }
    *times = ct->totals;
}

extern "C" void group_cputimer_read(task_struct *t, task_cputime *times) {
    unsigned long flags = sched_charging_hold();
    group_cputimer_read_held(t, times);
    sched_charging_release(flags);
}

// The totals and the current thread's uncharged time under one hold: a
// slice charged between two reads would be in neither or in both.
static u64 group_timer_sample(int which, task_struct *t) {
    task_cputime c;
    unsigned long flags = sched_charging_hold();
    group_cputimer_read_held(t, &c);
    u64 v = cputime_pick(which, &c);
    // The totals lack the slice now running, so it is added when the caller belongs to the sampled
    // group. The tick compares charged time only, so it may see a slightly smaller value than this
    // one.
    if (which == CPUCLOCK_SCHED && current->group_sig == t->group_sig)
        v += sched_task_uncharged_runtime(current);
    sched_charging_release(flags);
    return v;
}

extern "C" int cpu_clock_get(clockid_t which, timespec *tp) {
    int w = cpuclock_which(which);
    if (w >= CPUCLOCK_MAX)
        return -EINVAL;
    u64 sample;
    if (cpuclock_perthread(which)) {
        task_struct *p = current;
        if (cpuclock_pid(which)) {
            // The lock covers both the lookup and the sample, so the task found cannot be released
            // in between. The caller's own thread, in the other branch, needs no such lock.
            read_guard g(&tasklist_lock);
            p = cpu_clock_task(which);
            if (!p)
                return -EINVAL;
            sample = thread_clock_sample(w, p);
        } else {
            sample = thread_clock_sample(w, p);
        }
    } else {
        read_guard g(&tasklist_lock);
        task_struct *p = cpu_clock_task(which);
        // A null group_sig marks a task that has been reaped: there is no group record left to
        // sum.
        if (!p || !p->group_sig)
            return -EINVAL;
        task_cputime c;
        task_group_cpu_times_total(p, &c);
        sample = cputime_pick(w, &c);
    }
    sample_to_timespec(which, sample, tp);
    return 0;
}

extern "C" int cpu_timer_create(posix_timer *timer) {
    if (cpuclock_which(timer->pt_clock) >= CPUCLOCK_MAX)
        return -EINVAL;
    // An initialised link lets set and delete unlink the timer whether or not it was ever armed.
    INIT_LIST_HEAD(&timer->it.cpu.ct_link);
    read_guard g(&tasklist_lock);
    task_struct *p = cpu_clock_task(timer->pt_clock);
    if (!p)
        return -EINVAL;
    // The reference is taken while the task-list lock still pins the task. It belongs to ct_task:
    // whichever function drops it also clears ct_task, so it is dropped once.
    get_task_struct(p);
    timer->it.cpu.ct_task = p;
    return 0;
}

static list_head *cpu_timer_list(posix_timer *timer) {
    task_struct *p = timer->it.cpu.ct_task;
    int w = cpuclock_which(timer->pt_clock);
    return cpuclock_perthread(timer->pt_clock) ? &p->cpu_timer_lists[w]
                                               : &p->group_sig->cpu_timer_lists[w];
}

// Links the timer by expiry and updates the expiry cache when it is the
// first; interrupts disabled, task-list lock held.
static void cpu_timer_arm(posix_timer *timer) {
    task_struct *p = timer->it.cpu.ct_task;
    int w = cpuclock_which(timer->pt_clock);
    u64 exp = timer->it.cpu.ct_expires;
    list_head *head = cpu_timer_list(timer);
    // This lock guards both the list and the expiry cache, so the tick never sees a new first
    // entry with an old cache.
    spin_guard g(&p->handlers->siglock);
    list_head *pos = head;
    posix_timer *next;
    // The list stays sorted by expiry, as collecting stops at the first timer not yet due. Equal
    // expiries keep their arming order: a new 20 in 10, 20, 30 goes between 20 and 30.
    list_for_each_entry(next, head, it.cpu.ct_link) {
        if (next->it.cpu.ct_expires > exp)
            break;
        pos = &next->it.cpu.ct_link;
    }
    list_add(&timer->it.cpu.ct_link, pos);
    // When an earlier or equal timer stands in front, the cache already covers this one.
    if (head->next != &timer->it.cpu.ct_link)
        return;
    if (cpuclock_perthread(timer->pt_clock)) {
        u64 *cache = &p->cpu_expiry[w];
        // Zero in the cache means that nothing is armed, so it has to be tested apart from the
        // comparison, where it would pass for the earliest expiry.
        if (!*cache || *cache > exp)
            *cache = exp;
        return;
    }
    thread_group_signal *sig = p->group_sig;
    switch (w) {
    case CPUCLOCK_VIRT:
        // The group's cache entry is shared with the interval timer. If that one expires no later,
        // the cache must keep its earlier value.
        if (sig->it[CPUCLOCK_VIRT].expires && sig->it[CPUCLOCK_VIRT].expires <= exp)
            break;
        sig->cpu_expiry[CPUCLOCK_VIRT] = exp;
        break;
    case CPUCLOCK_PROF: {
        if (sig->it[CPUCLOCK_PROF].expires && sig->it[CPUCLOCK_PROF].expires <= exp)
            break;
        unsigned long lim = sig->rlim[RLIMIT_CPU].rlim_cur;
        // The limit is in seconds and the expiry in milliseconds. With a limit of 5, an expiry of
        // 5300 gives 5 and leaves the cache to the limit, while 4900 gives 4 and is stored.
        if (lim != RLIM_INFINITY && lim <= exp / 1000)
            break;
        sig->cpu_expiry[CPUCLOCK_PROF] = exp;
        break;
    }
    default:
        sig->cpu_expiry[CPUCLOCK_SCHED] = exp;
    }
}

// Moves a periodic timer's expiry past now, counting the periods skipped.
static void cpu_timer_bump(posix_timer *timer, u64 now) {
    cpu_timer_part *ct = &timer->it.cpu;
    if (!ct->ct_incr || now < ct->ct_expires)
        return;
    u64 incr = ct->ct_incr, delta = now + incr - ct->ct_expires;
    int i = 0;
    // Written with a subtraction so that doubling the period cannot overflow in the test. As now
    // is at least the expiry, delta is at least one period and the subtraction cannot wrap.
    while (incr < delta - incr) {
        incr <<= 1;
        i++;
    }
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        ct->ct_expires += incr;
        timer->pt_overrun = (int)((u32)timer->pt_overrun + (1u << i));
        delta -= incr;
    }
}

// The caller holds pt_lock, or owns the timer as a nanosleep does. The timer is on no list here; a
// periodic one whose signal was queued stays off until cpu_timer_reschedule links it again.
static void cpu_timer_fire_one(posix_timer *timer) {
    cpu_timer_part *ct = &timer->it.cpu;
    if (!timer->pt_sigq) {
        // A nanosleep: wake the sleeper.
        rcu_read_lock();
        task_struct *t = pid_task(timer->pt_target, PIDTYPE_PID);
        if (t)
            wake_up_process(t);
        rcu_read_unlock();
        // Zero tells the sleeper that the timer fired. It comes after the wake-up, but the sleeper
        // tests it under pt_lock and so cannot see the one without the other.
        ct->ct_expires = 0;
    } else if (!ct->ct_incr) {
        posix_timer_event(timer, 0);
        ct->ct_expires = 0;
    } else if (posix_timer_event(timer, (int)++timer->pt_requeue_seq)) {
        // Ignored: no dequeue will re-arm it, so it runs on from here.
        cpu_timer_reschedule(timer);
    }
}

// The task has exited: the timer keeps the time it had left and never
// fires again. It leaves the task's or group's list here, while both are
// still there: the reap walks those lists, and once the task is let go a
// delete no longer finds the timer on them.
static void cpu_timer_drop_dead_task(posix_timer *timer, u64 now) {
    cpu_timer_part *ct = &timer->it.cpu;
    {
        irq_spin_guard g(&ct->ct_task->handlers->siglock);
        list_del_init(&ct->ct_link);
    }
    // From here on ct_expires is a time left, not a point on the clock: expiry 450 at now 300
    // becomes 150. A null ct_task tells cpu_timer_get to read it that way.
    ct->ct_expires = now < ct->ct_expires ? ct->ct_expires - now : 0;
    put_task_struct(ct->ct_task);
    ct->ct_task = nullptr;
}

extern "C" int cpu_timer_set(posix_timer *timer, int flags, itimerspec *nval, itimerspec *oval) {
    cpu_timer_part *ct = &timer->it.cpu;
    task_struct *p = ct->ct_task;
    if (!p)
        return -ESRCH;
    clockid_t which = timer->pt_clock;
    int w = cpuclock_which(which);
    u64 new_exp = timespec_to_sample(which, &nval->it_value);

    read_guard lg(&tasklist_lock);
    // The task was reaped since the timer was made. With the reference dropped and ct_task
    // cleared, later sets fail at the first test.
    if (!p->group_sig) {
        lg.unlock();
        put_task_struct(p);
        ct->ct_task = nullptr;
        return -ESRCH;
    }
    // Saved now because the bump below may move ct_expires; zero means that the timer was not
    // armed.
    u64 old_exp = ct->ct_expires, old_incr;
    int ret = 0;
    {
        // A plain lock is enough because interrupts are already off, as cpu_timer_arm needs too.
        // It is released before the clock is sampled and is taken again to arm.
        spin_guard g(&p->handlers->siglock);
        old_incr = ct->ct_incr;
        if (ct->ct_firing) {
            // On a firing list: the tick counts it as an overrun.
            ct->ct_firing = -1;
            ret = TIMER_RETRY;
        } else {
            list_del_init(&ct->ct_link);
        }
    }
    u64 now = cpuclock_perthread(which) ? thread_clock_sample(w, p) : group_timer_sample(w, p);
    if (oval) {
        if (!old_exp) {
            oval->it_value = { 0, 0 };
        } else {
            cpu_timer_bump(timer, now);
            // A timer that is due but has not fired reports one nanosecond, since a value of zero
            // would read as disarmed.
            if (now < ct->ct_expires)
                sample_to_timespec(which, ct->ct_expires - now, &oval->it_value);
            else
                oval->it_value = { 0, 1 };
        }
    }
    // The new setting has not been stored. The tick clears ct_firing only under pt_lock, so a
    // caller that holds it must let it go before trying again.
    if (ret) {
        lg.unlock();
        if (oval)
            sample_to_timespec(which, old_incr, &oval->it_interval);
        return ret;
    }
    // Expiries are kept as absolute values of the clock. A zero value is left alone, as it disarms
    // the timer even when now is not zero.
    if (new_exp && !(flags & TIMER_ABSTIME))
        new_exp += now;
    ct->ct_expires = new_exp;
    bool arm = new_exp && !cpu_timer_notify_none(timer);
    // An expiry that has already passed is not linked; it is fired further down, once the
    // task-list lock is dropped, as firing may take that lock itself through cpu_timer_reschedule.
    if (arm && now < new_exp)
        cpu_timer_arm(timer);
    lg.unlock();

    // Storing the period after arming is in order: collecting looks only at ct_expires, and the
    // tick reads the period under pt_lock.
    ct->ct_incr = timespec_to_sample(which, &nval->it_interval);
    // Gives a new even number: both 4 and 5 become 6. Firing a periodic timer makes it odd and
    // rescheduling makes it even again, so a signal from the old setting carries a different
    // number.
    timer->pt_requeue_seq = (timer->pt_requeue_seq + 2) & ~1u;
    timer->pt_overrun_last = 0;
    // The bump counts each period passed, including the one that fired, so the count starts one
    // low: a timer serviced on time ends at 0.
    timer->pt_overrun = -1;
    if (arm && !(now < new_exp))
        cpu_timer_fire_one(timer); // already due: an absolute time in the past
    if (oval)
        sample_to_timespec(which, old_incr, &oval->it_interval);
    return 0;
}

extern "C" void cpu_timer_get(posix_timer *timer, itimerspec *cur) {
    cpu_timer_part *ct = &timer->it.cpu;
    clockid_t which = timer->pt_clock;
    int w = cpuclock_which(which);
    task_struct *p = ct->ct_task;
    sample_to_timespec(which, ct->ct_incr, &cur->it_interval);
    if (!ct->ct_expires) {
        cur->it_value = { 0, 0 };
        return;
    }
    if (!p) {
        // The task is gone: the time it had left.
        sample_to_timespec(which, ct->ct_expires, &cur->it_value);
        return;
    }
    u64 now;
    bool dead;
    if (cpuclock_perthread(which)) {
        if (!p->group_sig) {
            // Reaped: its exit already turned the expiry into the time left.
            put_task_struct(p);
            ct->ct_task = nullptr;
            sample_to_timespec(which, ct->ct_expires, &cur->it_value);
            return;
        }
        // For a thread clock one exited thread is enough to freeze the timer; a process clock runs
        // on until the last thread of the group is gone.
        now = thread_clock_sample(w, p);
        dead = task_has_exited(p);
    } else {
        read_guard g(&tasklist_lock);
        if (!p->group_sig) {
            // Reaped: no sample any more.
            put_task_struct(p);
            ct->ct_task = nullptr;
            ct->ct_expires = 0;
            cur->it_value = { 0, 0 };
            return;
        }
        now = group_timer_sample(w, p);
        dead = task_has_exited(p) && thread_group_empty(p);
    }
    // No tick moves these timers on, so the read does it: a due one-shot is cleared and a periodic
    // one is moved past now.
    if (cpu_timer_notify_none(timer)) {
        if (!ct->ct_incr && now >= ct->ct_expires) {
            ct->ct_expires = 0; // a due one-shot reads as never set
            cur->it_value = { 0, 0 };
            return;
        }
        cpu_timer_bump(timer, now);
    }
    if (dead) {
        cpu_timer_drop_dead_task(timer, now);
        sample_to_timespec(which, ct->ct_expires, &cur->it_value);
        return;
    }
    if (now < ct->ct_expires)
        sample_to_timespec(which, ct->ct_expires - now, &cur->it_value);
    else
        cur->it_value = { 0, 1 };
}

// On TIMER_RETRY the timer still holds its task and may still be on the tick's firing list, so its
// memory must not be freed. The caller repeats the call until it returns 0.
extern "C" int cpu_timer_del(posix_timer *timer) {
    cpu_timer_part *ct = &timer->it.cpu;
    task_struct *p = ct->ct_task;
    if (!p)
        return 0;
    int ret = 0;
    {
        read_guard g(&tasklist_lock);
        if (p->group_sig) {
            // As the tick's other users take it: the tick takes it too.
            irq_spin_guard s(&p->handlers->siglock);
            if (ct->ct_firing)
                ret = TIMER_RETRY;
            else
                list_del_init(&ct->ct_link);
        }
    }
    if (!ret) {
        put_task_struct(p);
        ct->ct_task = nullptr;
    }
    return ret;
}

// Whatever became of the task, the last three lines run: they keep the overrun count for the
// signal being delivered, start a new count and make the sequence number even again.
extern "C" void cpu_timer_reschedule(posix_timer *timer) {
    cpu_timer_part *ct = &timer->it.cpu;
    task_struct *p = ct->ct_task;
    clockid_t which = timer->pt_clock;
    int w = cpuclock_which(which);
    if (p) {
        read_guard g(&tasklist_lock);
        if (cpuclock_perthread(which) && !p->group_sig) {
            put_task_struct(p);
            ct->ct_task = nullptr;
        } else if (cpuclock_perthread(which)) {
            u64 now = thread_clock_sample(w, p);
            // The bump comes before arming, or the timer would be linked with an expiry already
            // passed and fire again at the next tick.
            cpu_timer_bump(timer, now);
            if (task_has_exited(p))
                cpu_timer_drop_dead_task(timer, now);
            else
                cpu_timer_arm(timer);
        } else if (!p->group_sig) {
            put_task_struct(p);
            ct->ct_task = nullptr;
            ct->ct_expires = 0;
        } else if (task_has_exited(p) && thread_group_empty(p)) {
            cpu_timer_drop_dead_task(timer, group_timer_sample(w, p));
        } else {
            cpu_timer_bump(timer, group_timer_sample(w, p));
            cpu_timer_arm(timer);
        }
    }
    timer->pt_overrun_last = timer->pt_overrun;
    timer->pt_overrun = -1;
    ++timer->pt_requeue_seq;
}

// The tick.

// Moves the due timers of a list (at most 19) to firing; the expiry of the
// first one left, or 0.
static u64 cpu_timers_collect(list_head *head, u64 now, list_head *firing) {
    int maxfire = CPU_TIMER_MAXFIRE;
    while (!list_empty(head)) {
        posix_timer *t = list_first_entry(head, posix_timer, it.cpu.ct_link);
        // The twentieth look ends the loop, due or not. Its expiry becomes the new cache value, so
        // the timers left over are due again at the next tick and are served then.
        if (!--maxfire || now < t->it.cpu.ct_expires)
            return t->it.cpu.ct_expires;
        // Set under the signal-handler lock: from here the link belongs to the tick's private
        // list, and set and delete must not touch it.
        t->it.cpu.ct_firing = 1;
        list_move_tail(&t->it.cpu.ct_link, firing);
    }
    return 0;
}

static void cpu_timers_check_thread(task_struct *t, list_head *firing) {
    // The order is that of the clock numbers (PROF, VIRT, SCHED), because the loop uses them as
    // the index.
    u64 now[3] = { t->user_time + t->sys_time, t->user_time, t->se.sum_exec_runtime };
    for (int w = 0; w < CPUCLOCK_MAX; w++)
        t->cpu_expiry[w] = cpu_timers_collect(&t->cpu_timer_lists[w], now[w], firing);

    // The real-time watchdog: SIGXCPU past the soft limit, once a second
    // more while below the hard one, SIGKILL past the hard one.
    rlimit *rt = &t->group_sig->rlim[RLIMIT_RTTIME];
    if (rt->rlim_cur == RLIM_INFINITY)
        return;
    unsigned long ticks = t->rt_ent.rt_ticks;
    // The hard limit is tested first and returns, so a task past both limits gets SIGKILL alone.
    if (rt->rlim_max != RLIM_INFINITY && ticks > rttime_limit_ticks(rt->rlim_max)) {
        signal_send_group_locked(SIGKILL, SEND_SIG_PRIV, t);
        return;
    }
    if (ticks > rttime_limit_ticks(rt->rlim_cur)) {
        // A second more, but never past the hard limit (nor around 32 bits).
        if (rt->rlim_cur < rt->rlim_max)
            rt->rlim_cur = rt->rlim_max - rt->rlim_cur > USEC_PER_SEC ? rt->rlim_cur + USEC_PER_SEC
                                                                     : rt->rlim_max;
        printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", t->cmd_name, t->pid);
        signal_send_group_locked(SIGXCPU, SEND_SIG_PRIV, t);
    }
}

static void cpu_itimer_check(task_struct *t, cpu_itimer *it, u64 *next, u64 now, int signo) {
    if (!it->expires)
        return;
    if (now >= it->expires) {
        if (it->incr) {
            // The period is added to the old expiry, not to now, so a late tick causes no drift.
            // With period 34 and error 333333, the fourth firing reaches 1333332: that period is
            // cut to 33 and 333332 is carried on.
            it->expires += it->incr;
            it->error += it->incr_error;
            if (it->error >= ONE_TICK_NS) {
                it->expires -= 1;
                it->error -= ONE_TICK_NS;
            }
        } else {
            it->expires = 0;
        }
        signal_send_group_locked(signo, SEND_SIG_PRIV, t);
    }
    // Lowers the caller's earliest expiry, where zero means that none has been found yet.
    if (it->expires && (!*next || it->expires < *next))
        *next = it->expires;
}

// The totals stop following the group's threads; charging held off, as
// the count of running groups is the scheduler's.
static void group_cputimer_stop(thread_group_signal *sig) {
    unsigned long flags = sched_charging_hold();
    {
        spin_guard g(&sig->cputimer.lock);
        if (sig->cputimer.running) {
            sig->cputimer.running = 0;
            runqueue.fair_q.group_timers_running--;
        }
    }
    sched_charging_release(flags);
}

static void cpu_timers_check_process(task_struct *t, list_head *firing) {
    thread_group_signal *sig = t->group_sig;
    rlimit *cpu = &sig->rlim[RLIMIT_CPU];
    if (list_empty(&sig->cpu_timer_lists[CPUCLOCK_PROF]) &&
        list_empty(&sig->cpu_timer_lists[CPUCLOCK_VIRT]) &&
        list_empty(&sig->cpu_timer_lists[CPUCLOCK_SCHED]) && !sig->it[CPUCLOCK_PROF].expires &&
        !sig->it[CPUCLOCK_VIRT].expires && cpu->rlim_cur == RLIM_INFINITY) {
        // Disarming a timer does not stop the totals; they stop here, at the first check that
        // finds nothing left to watch.
        group_cputimer_stop(sig);
        return;
    }
    task_cputime c;
    group_cputimer_read(t, &c);
    u64 ptime = c.utime + c.stime;
    u64 next[3] = {
        cpu_timers_collect(&sig->cpu_timer_lists[CPUCLOCK_PROF], ptime, firing),
        cpu_timers_collect(&sig->cpu_timer_lists[CPUCLOCK_VIRT], c.utime, firing),
        cpu_timers_collect(&sig->cpu_timer_lists[CPUCLOCK_SCHED], c.sum_exec_runtime, firing),
    };
    cpu_itimer_check(t, &sig->it[CPUCLOCK_PROF], &next[CPUCLOCK_PROF], ptime, SIGPROF);
    cpu_itimer_check(t, &sig->it[CPUCLOCK_VIRT], &next[CPUCLOCK_VIRT], c.utime, SIGVTALRM);

    if (cpu->rlim_cur != RLIM_INFINITY) {
        unsigned long secs = (unsigned long)(ptime / 1000);
        // CPU time in milliseconds is cut to whole seconds before it meets the limits.
        if (secs >= cpu->rlim_max) {
            signal_send_group_locked(SIGKILL, SEND_SIG_PRIV, t);
            return;
        }
        // With soft limit 10 and hard limit 12, SIGXCPU comes at 10 and 11 seconds, each time
        // raising the soft limit by one, and SIGKILL comes at 12.
        if (secs >= cpu->rlim_cur) {
            signal_send_group_locked(SIGXCPU, SEND_SIG_PRIV, t);
            if (cpu->rlim_cur < cpu->rlim_max)
                cpu->rlim_cur++; // once a second more of CPU time
        }
        // Uses the soft limit as just raised, so the cache waits for the next second. It goes in
        // the PROF entry because the limit counts user and system time together.
        u64 limit = (u64)cpu->rlim_cur * 1000;
        if (!next[CPUCLOCK_PROF] || limit < next[CPUCLOCK_PROF])
            next[CPUCLOCK_PROF] = limit;
    }
    // Rebuilt from what is still armed, so that a fired expiry does not
    // keep the tick on the slow path.
    for (int w = 0; w < CPUCLOCK_MAX; w++)
        sig->cpu_expiry[w] = next[w];
}

// A zero entry means nothing armed and is tested first; any sample would otherwise count as past
// it.
static bool cputime_due(const u64 *cache, u64 prof, u64 virt, u64 sched) {
    return (cache[CPUCLOCK_VIRT] && virt >= cache[CPUCLOCK_VIRT]) ||
           (cache[CPUCLOCK_PROF] && prof >= cache[CPUCLOCK_PROF]) ||
           (cache[CPUCLOCK_SCHED] && sched >= cache[CPUCLOCK_SCHED]);
}

// Looks only at the caches, without the signal-handler lock, so a tick with nothing due stays
// cheap. The thread's own times come first, as the group's need the totals. A finite CPU limit
// always leads to the full check.
static bool cpu_timers_fast_path_idle(task_struct *t) {
    if (cputime_due(t->cpu_expiry, t->user_time + t->sys_time, t->user_time,
                    t->se.sum_exec_runtime))
        return false;
    thread_group_signal *sig = t->group_sig;
    const u64 *gc = sig->cpu_expiry;
    if (gc[0] | gc[1] | gc[2]) {
        task_cputime c;
        group_cputimer_read(t, &c);
        if (cputime_due(gc, c.utime + c.stime, c.utime, c.sum_exec_runtime))
            return false;
    }
    return sig->rlim[RLIMIT_CPU].rlim_cur == RLIM_INFINITY;
}

extern "C" void cpu_timers_tick(task_struct *t) {
    if ((t->task_flags & PF_EXITING) || !t->group_sig || cpu_timers_fast_path_idle(t))
        return;
    // Due timers are collected under the signal-handler lock but fired after it is released. Set
    // takes pt_lock first and that lock second, and firing can arm the timer again, which takes it
    // too, so holding it here could deadlock.
    LIST_HEAD(firing);
    {
        spin_guard g(&t->handlers->siglock);
        cpu_timers_check_thread(t, &firing);
        if (t->group_sig->cputimer.running)
            cpu_timers_check_process(t, &firing);
    }
    posix_timer *timer, *next;
    list_for_each_entry_safe(timer, next, &firing, it.cpu.ct_link) {
        spin_guard g(&timer->pt_lock);
        list_del_init(&timer->it.cpu.ct_link);
        int firing_mark = timer->it.cpu.ct_firing;
        timer->it.cpu.ct_firing = 0;
        // -1: a concurrent set already counted it as an overrun.
        if (firing_mark >= 0)
            cpu_timer_fire_one(timer);
    }
}

// Works in two ways. With oldval, the values belong to an interval timer: the old expiry is turned
// into time left and the new one into an absolute expiry. Without it, newval is already absolute.
// The caller holds the signal-handler lock.
extern "C" void group_cpu_expiry_set(task_struct *t, int which, u64 *newval, u64 *oldval) {
    BUG_ON(which == CPUCLOCK_SCHED);
    thread_group_signal *sig = t->group_sig;
    // Taking the sample also starts the group's totals, without which the tick would skip the
    // process check.
    u64 now = group_timer_sample(which, t);
    if (oldval) {
        // An expiry of 1500 at now 1000 reads as 500. One already passed reads as 1, because 0
        // would mean that the timer was not armed.
        if (*oldval)
            *oldval = *oldval <= now ? 1 : *oldval - now;
        if (!*newval)
            return;
        *newval += now;
        // The CPU limit comes first: nothing more to watch.
        if (sig->rlim[RLIMIT_CPU].rlim_cur < *newval / 1000)
            return;
    }
    // The cache must hold the earliest expiry, so it changes only if no armed timer on this clock
    // comes before the new value.
    list_head *head = &sig->cpu_timer_lists[which];
    if (list_empty(head) ||
        list_first_entry(head, posix_timer, it.cpu.ct_link)->it.cpu.ct_expires >= *newval)
        sig->cpu_expiry[which] = *newval;
}

extern "C" void cpu_limit_timer_update(unsigned long seconds) {
    // Widened before multiplying: a limit of 5000000 seconds would not fit in 32 bits as
    // milliseconds.
    u64 limit = (u64)seconds * 1000;
    thread_group_signal *sig = current->group_sig;
    irq_spin_guard g(&current->handlers->siglock);
    if (sig->it[CPUCLOCK_PROF].expires && sig->it[CPUCLOCK_PROF].expires <= limit)
        return;
    group_cpu_expiry_set(current, CPUCLOCK_PROF, &limit, nullptr);
}

// Exit: every timer keeps the time it had left.
static __noinline void cpu_timers_orphan(list_head *lists, u64 prof, u64 virt, u64 sched) {
    u64 now[3] = { prof, virt, sched };
    for (int w = 0; w < CPUCLOCK_MAX; w++) {
        posix_timer *timer, *next;
        list_for_each_entry_safe(timer, next, &lists[w], it.cpu.ct_link) {
            list_del_init(&timer->it.cpu.ct_link);
            // Turns the expiry into time left: 900 at now 650 becomes 250. The timer keeps its
            // task reference, which is dropped by the next call that finds group_sig null.
            u64 &e = timer->it.cpu.ct_expires;
            e = e > now[w] ? e - now[w] : 0;
        }
    }
}

static inline bool cpu_timer_lists_empty(const list_head *lists) {
    return list_empty(&lists[CPUCLOCK_PROF]) && list_empty(&lists[CPUCLOCK_VIRT]) &&
           list_empty(&lists[CPUCLOCK_SCHED]);
}

extern "C" void cpu_timers_release_thread(task_struct *t) {
    if (likely(cpu_timer_lists_empty(t->cpu_timer_lists)))
        return;
    cpu_timers_orphan(t->cpu_timer_lists, t->user_time + t->sys_time, t->user_time,
                      t->se.sum_exec_runtime);
}

// The last thread's times are not in the group record yet. The totals are
// started only by the group's own threads and by callers holding the
// task-list lock, which the release holds for writing: their running flag
// is read without the locks.
extern "C" void cpu_timers_release_group(task_struct *t) {
    thread_group_signal *sig = t->group_sig;
    if (unlikely(!cpu_timer_lists_empty(sig->cpu_timer_lists))) {
        // Without the last thread's own share, the timers would seem to have more time left than
        // they do.
        u64 utime = sig->utime + t->user_time, stime = sig->stime + t->sys_time;
        cpu_timers_orphan(sig->cpu_timer_lists, utime + stime, utime,
                          sig->sum_sched_runtime + t->se.sum_exec_runtime);
    }
    if (unlikely(sig->cputimer.running))
        group_cputimer_stop(sig);
}

// Nanosleep on a CPU-time clock.

static const itimerspec zero_it = {};

static int cpu_nanosleep_wait(clockid_t which, int flags, timespec *req, itimerspec *left) {
    posix_timer timer;
    // Clearing leaves pt_sigq null, which is how cpu_timer_fire_one knows to wake a sleeper
    // instead of sending a signal.
    memset(&timer, 0, sizeof(timer));
    spin_lock_init(&timer.pt_lock);
    timer.pt_clock = which;
    timer.pt_overrun = -1;
    int err = cpu_timer_create(&timer);
    if (err)
        return err;
    timer.pt_target = get_pid(task_pid(current));
    itimerspec it = { { 0, 0 }, *req };
    _raw_spin_lock_irq(&timer.pt_lock);
    err = cpu_timer_set(&timer, flags, &it, nullptr);
    if (!err) {
        for (;;) {
            if (signal_pending(current))
                break;
            if (!timer.it.cpu.ct_expires) // fired
                break;
            // The state is set before pt_lock is dropped. The tick needs that lock to fire, so a
            // wake-up between the unlock and schedule() makes the task runnable again instead of
            // being lost.
            set_current_state(TASK_INTERRUPTIBLE);
            _raw_spin_unlock_irq(&timer.pt_lock);
            schedule();
            _raw_spin_lock_irq(&timer.pt_lock);
        }
        __set_current_state(TASK_RUNNING);
        if (timer.it.cpu.ct_expires) {
            // Interrupted: the absolute expiry for the restart, and what
            // was left.
            sample_to_timespec(which, timer.it.cpu.ct_expires, req);
            // Setting zero disarms the timer and reports the time left. If nothing is left, the
            // sleep counts as complete and returns 0.
            cpu_timer_set(&timer, 0, const_cast<itimerspec *>(&zero_it), left);
            if (left->it_value.tv_sec || left->it_value.tv_nsec)
                err = -ERESTART_RESTARTBLOCK;
        }
    }
    _raw_spin_unlock_irq(&timer.pt_lock);
    // The timer lives on this stack: it lets its task go here.
    while (cpu_timer_del(&timer) == TIMER_RETRY)
        ;
    // Dropped only after the delete has succeeded, since a tick still firing the timer looks the
    // sleeper up through this pid.
    put_pid(timer.pt_target);
    return err;
}

extern "C" long cpu_nanosleep_restart(restart_block *restart) {
    clockid_t which = (clockid_t)restart->arg[0];
    timespec *rem = (timespec *)restart->arg[1];
    // The saved time is the absolute expiry, so the wait goes on towards the original end, however
    // often signals interrupt it.
    timespec t = { (s32)restart->arg[2], (s32)restart->arg[3] };
    restart->fn = syscall_restart_refuse;
    itimerspec left;
    int err = cpu_nanosleep_wait(which, TIMER_ABSTIME, &t, &left);
    if (err == -ERESTART_RESTARTBLOCK) {
        if (rem && copy_to_user(rem, &left.it_value, sizeof(*rem)))
            return -EFAULT;
        restart->fn = cpu_nanosleep_restart;
        restart->arg[2] = (unsigned long)t.tv_sec;
        restart->arg[3] = (unsigned long)t.tv_nsec;
    }
    return err;
}

extern "C" int cpu_nanosleep(clockid_t which, int flags, timespec *req, timespec *rem) {
    // A thread uses no CPU time while it sleeps, so waiting on its own clock would never end.
    if (cpuclock_perthread(which) &&
        (!cpuclock_pid(which) || cpuclock_pid(which) == current->pid))
        return -EINVAL;
    itimerspec left;
    int err = cpu_nanosleep_wait(which, flags, req, &left);
    if (err != -ERESTART_RESTARTBLOCK)
        return err;
    // An absolute request can simply be issued again with the same arguments, so it needs no
    // restart record and leaves rem untouched.
    if (flags & TIMER_ABSTIME)
        return -ERESTARTNOHAND;
    if (rem && copy_to_user(rem, &left.it_value, sizeof(*rem)))
        return -EFAULT;
    restart_block *restart = &current_thread_info()->restart;
    restart->fn = cpu_nanosleep_restart;
    restart->arg[0] = (unsigned long)which;
    restart->arg[1] = (unsigned long)rem;
    restart->arg[2] = (unsigned long)req->tv_sec;
    restart->arg[3] = (unsigned long)req->tv_nsec;
    return err;
}

// CLOCK_PROCESS_CPUTIME_ID and CLOCK_THREAD_CPUTIME_ID.

static int process_clock_getres(clockid_t, timespec *tp) { return cpu_clock_getres(PROCESS_CLOCK, tp); }
static int process_clock_get(clockid_t, timespec *tp) { return cpu_clock_get(PROCESS_CLOCK, tp); }
static int process_clock_timer_create(posix_timer *timer) {
    // The fixed clock id is replaced by the encoded one, because the timer functions read the
    // clock kind and pid out of pt_clock.
    timer->pt_clock = PROCESS_CLOCK;
    return cpu_timer_create(timer);
}
static int process_clock_nanosleep(clockid_t, int flags, timespec *req, timespec *rem) {
    return cpu_nanosleep(PROCESS_CLOCK, flags, req, rem);
}
// An interrupted sleep is resumed through cpu_nanosleep_restart, which cpu_nanosleep stores in the
// restart block itself, not through this entry.
static long cpu_clock_nsleep_restart_refuse(restart_block *) { return -EINVAL; }
static int thread_clock_getres(clockid_t, timespec *tp) { return cpu_clock_getres(THREAD_CLOCK, tp); }
static int thread_clock_get(clockid_t, timespec *tp) { return cpu_clock_get(THREAD_CLOCK, tp); }
static int thread_clock_timer_create(posix_timer *timer) {
    timer->pt_clock = THREAD_CLOCK;
    return cpu_timer_create(timer);
}
// The clock is always the calling thread's own, the case that cpu_nanosleep refuses too.
static int thread_clock_nanosleep(clockid_t, int, timespec *, timespec *) { return -EINVAL; }

extern "C" void posix_cpu_clocks_register(void) {
    static const posix_clock_ops process = {
        .clock_getres = process_clock_getres,
        .clock_set = do_posix_clock_nosettime,
        .clock_get = process_clock_get,
        .timer_create = process_clock_timer_create,
        .nsleep = process_clock_nanosleep,
        .nsleep_restart = cpu_clock_nsleep_restart_refuse,
    };
    static const posix_clock_ops thread = {
        .clock_getres = thread_clock_getres,
        .clock_set = do_posix_clock_nosettime,
        .clock_get = thread_clock_get,
        .timer_create = thread_clock_timer_create,
        .nsleep = thread_clock_nanosleep,
        .nsleep_restart = cpu_clock_nsleep_restart_refuse,
    };
    // Both fixed ids get their own table, whose functions pass the encoded ids on to the shared
    // code; setting either clock goes to the common refusal.
    register_posix_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
    register_posix_clock(CLOCK_THREAD_CPUTIME_ID, &thread);
}

