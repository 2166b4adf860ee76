// POSIX clocks and timers: the table of clocks and the clock calls
// dispatched through it, and per-process timers that queue a preallocated
// signal on expiry, re-arm when it is taken and count the periods missed
// meanwhile. Timers on the ordinary clocks run on high-resolution timers;
// those on CPU-time clocks go to posix-cpu-timers.cpp.
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/hrtimer.h>
#include <xumel/idr.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/pid.h>
#include <xumel/posix-timers.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "posix_timers_internal.h"
#include "../hrtimer_internal.h"
#include "../signal_internal.h"
#include "tick_internal.h"

// Each call on a clock goes to the CPU-time code, else to the clock's table hook, else to a
// default working on the wall clock or an hrtimer. A new timer gets an id, a preallocated signal
// and a target pid, and lookups accept it only once its owner is set. Expiry stamps the signal
// with the timer's generation and leaves a periodic timer stopped; the dequeue looks the timer up
// by id, compares generations and starts it again. pt_lock guards a timer's state; it nests inside
// posix_timer_ids_lock, and siglock nests inside it.
static posix_clock_ops posix_clock_table[MAX_CLOCKS];
static kmem_cache *posix_timers_cache;
static idr posix_timer_ids;
static DEFINE_SPINLOCK(posix_timer_ids_lock);

// Signals a sigevent may not ask for (bit n for signal n + 1): the ones
// the kernel raises for faults and job control, SIGKILL and SIGALRM.
#define SIGEV_REFUSED_MASK 0x418425fcu

static inline bool timer_notify_none(const posix_timer *timer) {
    return (timer->pt_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE;
}

// The clock table.

extern "C" void register_posix_clock(clockid_t id, const posix_clock_ops *ops) {
    // The cast turns a negative id into a huge number (-1 becomes 4294967295), so one comparison
    // rejects both ends of the range.
    if ((unsigned)id >= MAX_CLOCKS) {
        printk("POSIX clock register failed for clock_id %d\n", id);
        return;
    }
    // The hooks are copied, so the caller's structure need not outlive the call. Registering the
    // same id again replaces the whole entry.
    posix_clock_table[id] = *ops;
}
EXPORT_KSYM(register_posix_clock);

// A clock that cannot be set needs this hook: with clock_set left null, sys_clock_settime falls
// back to setting the wall clock.
extern "C" int do_posix_clock_nosettime(clockid_t which, timespec *tp) { return -EINVAL; }
EXPORT_KSYM(do_posix_clock_nosettime);

extern "C" int do_posix_clock_nonanosleep(clockid_t which, int flags, timespec *req,
                                          timespec *rem) {
    return -EOPNOTSUPP;
}
EXPORT_KSYM(do_posix_clock_nonanosleep);

// Ids below 0 are CPU-time clocks, checked by their own code.
static bool clock_id_invalid(clockid_t which) {
    if (which < 0)
        return false;
    if (which >= MAX_CLOCKS)
        return true;
    const posix_clock_ops *c = &posix_clock_table[which];
    // An unregistered slot is all zeros and has neither field, which is how it is told from a real
    // clock. Each registered clock must therefore supply a resolution one way or the other, or its
    // id is refused.
    return !c->clock_getres && !c->res;
}

static int posix_get_hrtimer_res(clockid_t which, timespec *tp) { return hrtimer_get_res(which, tp); }
static int posix_get_realtime(clockid_t which, timespec *tp) {
    getnstimeofday(tp);
    return 0;
}
static int posix_get_monotonic(clockid_t which, timespec *tp) {
    ktime_get_ts(tp);
    return 0;
}
static int posix_get_monotonic_raw(clockid_t which, timespec *tp) {
    getrawmonotonic(tp);
    return 0;
}
static int posix_get_coarse_res(clockid_t which, timespec *tp) {
    *tp = { 0, (s32)NSEC_PER_MSEC };
    return 0;
}
static int posix_get_realtime_coarse(clockid_t which, timespec *tp) {
    *tp = current_kernel_time();
    return 0;
}
static int posix_get_monotonic_coarse(clockid_t which, timespec *tp) {
    coarse_monotonic_read(tp);
    return 0;
}
static int posix_set_realtime(clockid_t which, timespec *tp) { return settimeofday_apply(tp, nullptr); }
// Refusing creation also keeps such a clock away from the default set, get and delete paths, which
// assume an initialised hrtimer.
static int no_timer_create(posix_timer *timer) { return -EOPNOTSUPP; }

// Timers on high-resolution timers.

static int common_timer_create(posix_timer *timer) {
    // The mode here does not bind later calls, since common_timer_set initialises the hrtimer
    // again with the mode of each arming. It must still be set up now, because a get or delete may
    // come before any set and uses its base and state.
    hrtimer_init(&timer->it.real.pt_hrtimer, timer->pt_clock, HRTIMER_MODE_ABS);
    return 0;
}

static int common_nsleep(clockid_t which, int flags, timespec *req, timespec *rem) {
    return (int)hrtimer_nanosleep(req, rem, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
                                  which);
}

static void common_timer_get(posix_timer *timer, itimerspec *cur) {
    hrtimer *h = &timer->it.real.pt_hrtimer;
    ktime iv = timer->it.real.pt_interval;
    // Clearing first makes the early return below report a disarmed timer, and leaves no stale
    // stack bytes for sys_timer_gettime to copy out.
    memset(cur, 0, sizeof(*cur));
    if (iv.tv64)
        cur->it_interval = ktime_to_timespec(iv);
    else if (!hrtimer_is_queued(h) && !timer_notify_none(timer))
        return;
    ktime now = h->base->get_time();
    // A periodic timer waiting for its signal to be taken, or one nobody
    // is told about, is moved past now.
    if (iv.tv64 && ((timer->pt_requeue_seq & 1) || timer_notify_none(timer)))
        timer->pt_overrun += (u32)hrtimer_forward(h, now, iv);
    // A timer that is due but not yet handled would come out as zero, which means disarmed, so 1
    // ns is reported instead. With no notification there is nothing left to wait for, and zero
    // stands.
    ktime remaining = ktime_sub(hrtimer_get_expires(h), now);
    if (remaining.tv64 > 0)
        cur->it_value = ktime_to_timespec(remaining);
    else if (!timer_notify_none(timer))
        cur->it_value = { 0, 1 };
}

static hrtimer_restart posix_timer_expired(hrtimer *h) {
    posix_timer *timer = container_of(h, posix_timer, it.real.pt_hrtimer);
    hrtimer_restart ret = HRTIMER_NORESTART;
    // Set and delete hold this same lock while they cancel, so an expiry that has already begun
    // waits here and then sees the interval they have cleared.
    irq_spin_guard g(&timer->pt_lock);
    ktime iv = timer->it.real.pt_interval;
    // The generation turns odd while a periodic timer's signal is outstanding, and even again once
    // the timer is re-armed. A one-shot timer has nothing to re-arm and sends 0.
    int si_private = iv.tv64 ? (int)++timer->pt_requeue_seq : 0;
    // Queued, or one-shot: the timer stops; the signal's dequeue re-arms.
    if (posix_timer_event(timer, si_private) && iv.tv64) {
        // Ignored: run on, but at most once a tick.
        ktime now = h->base->get_time();
        // Pushing now one tick ahead limits the rate while the signal is ignored. With a 0.1 ms
        // interval and an expiry handled on time at 0, the timer moves to 1.1 ms and 11 periods
        // are added to the count, instead of an interrupt every 0.1 ms.
        if (iv.tv64 < ktime_set(0, (s32)NSEC_PER_MSEC).tv64)
            now = ktime_add_ns(now, NSEC_PER_MSEC);
        timer->pt_overrun += (u32)hrtimer_forward(h, now, iv);
        ret = HRTIMER_RESTART;
        // No signal is outstanding, so the generation goes back to even.
        ++timer->pt_requeue_seq;
    }
    return ret;
}

static int common_timer_set(posix_timer *timer, int flags, itimerspec *nval, itimerspec *oval) {
    hrtimer *h = &timer->it.real.pt_hrtimer;
    if (oval)
        common_timer_get(timer, oval);
    // Cleared before the cancel, so that an expiry already running finds no interval and does not
    // restart the timer. The old setting has to be read before this point.
    timer->it.real.pt_interval = ktime_set(0, 0);
    // A cancel that waited for the running expiry would deadlock, since that expiry needs the
    // pt_lock held here. The caller is told to unlock and retry instead.
    if (hrtimer_try_to_cancel(h) < 0)
        return TIMER_RETRY;
    // Moves on to the next even generation: 4 becomes 6, and so does 5. A signal still pending
    // from the old setting, stamped 5, then no longer matches and cannot re-arm the timer.
    timer->pt_requeue_seq = (timer->pt_requeue_seq + 2) & ~1u;
    timer->pt_overrun_last = 0;
    // A zero it_value disarms the timer, whatever the interval says; the cancel above has already
    // done the work.
    if (!nval->it_value.tv_sec && !nval->it_value.tv_nsec)
        return 0;

    hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    hrtimer_init(h, timer->pt_clock, mode);
    h->function = posix_timer_expired;
    h->irqsafe = 1;
    ktime value = timespec_to_ktime(nval->it_value);
    hrtimer_set_expires(h, value);
    timer->it.real.pt_interval = timespec_to_ktime(nval->it_interval);
    // The expiry is stored as an absolute time because common_timer_get subtracts the current time
    // from it. ktime_add_safe keeps a very long relative time from wrapping into the past.
    if (timer_notify_none(timer)) {
        // Not started, but it counts down for timer_gettime.
        if (mode == HRTIMER_MODE_REL)
            hrtimer_set_expires(h, ktime_add_safe(value, h->base->get_time()));
        return 0;
    }
    hrtimer_start_range_ns(h, value, 0, mode);
    return 0;
}

static int common_timer_del(posix_timer *timer) {
    // As in common_timer_set, the interval goes first so that an expiry in progress cannot restart
    // the timer.
    timer->it.real.pt_interval = ktime_set(0, 0);
    if (hrtimer_try_to_cancel(&timer->it.real.pt_hrtimer) < 0)
        return TIMER_RETRY;
    return 0;
}

// Dispatch: CPU-time clocks, then the clock's hook, then the default.

static int clock_timer_set(posix_timer *timer, int flags, itimerspec *nval, itimerspec *oval) {
    if (clock_is_cpu(timer->pt_clock))
        return cpu_timer_set(timer, flags, nval, oval);
    // pt_clock was checked by sys_timer_create before the timer existed, so it can index the table
    // directly.
    auto hook = posix_clock_table[timer->pt_clock].timer_set;
    return hook ? hook(timer, flags, nval, oval) : common_timer_set(timer, flags, nval, oval);
}

static void clock_timer_get(posix_timer *timer, itimerspec *cur) {
    if (clock_is_cpu(timer->pt_clock))
        return cpu_timer_get(timer, cur);
    auto hook = posix_clock_table[timer->pt_clock].timer_get;
    hook ? hook(timer, cur) : common_timer_get(timer, cur);
}

static int clock_timer_del(posix_timer *timer) {
    if (clock_is_cpu(timer->pt_clock))
        return cpu_timer_del(timer);
    auto hook = posix_clock_table[timer->pt_clock].timer_del;
    return hook ? hook(timer) : common_timer_del(timer);
}

// A timer whose expiry is running cannot change: the caller lets it end.
static void posix_timer_wait_expiry(posix_timer *timer) {
    // Must be called without pt_lock, which the running expiry may be waiting for. For a CPU-time
    // clock it returns at once and the caller simply tries again.
    if (!clock_is_cpu(timer->pt_clock))
        while (hrtimer_callback_running(&timer->it.real.pt_hrtimer))
            yield();
}

// Timer records and their ids.

static void posix_timer_release(posix_timer *timer, bool has_id) {
    if (has_id) {
        // A lookup keeps the id lock until it has either locked the timer or given up, so once the
        // id is removed no lookup is still examining the record about to be freed.
        irq_spin_guard g(&posix_timer_ids_lock);
        idr_remove(&posix_timer_ids, timer->pt_id);
    }
    put_pid(timer->pt_target);
    if (timer->pt_sigq)
        sigqueue_release(timer->pt_sigq);
    kmem_cache_free(posix_timers_cache, timer);
}

// The caller's timer id, returned with its pt_lock held and interrupts
// saved in flags: the lock of the record returned, which no attribute can
// name (posix_timer_unlock).
extern "C" posix_timer *posix_timer_lock_by_id(timer_t id, unsigned long *flags)
    NO_THREAD_SAFETY_ANALYSIS {
    *flags = _raw_spin_lock_irqsave(&posix_timer_ids_lock);
    posix_timer *timer = (posix_timer *)idr_find(&posix_timer_ids, id);
    if (timer) {
        _raw_spin_lock(&timer->pt_lock);
        // The owner stays null until sys_timer_create finishes and is null again once deletion is
        // under way, so in both phases the id looks unknown, as it does to another process.
        if (timer->pt_owner == current->group_sig) {
            // The inner lock outlives the outer one: the plain unlock leaves interrupts disabled,
            // and the saved flags are restored only when pt_lock is released.
            _raw_spin_unlock(&posix_timer_ids_lock); // interrupts stay off
            return timer;
        }
        _raw_spin_unlock(&timer->pt_lock);
    }
    _raw_spin_unlock_irqrestore(&posix_timer_ids_lock, *flags);
    return nullptr;
}

// Lets go of what posix_timer_lock_by_id handed out.
static void posix_timer_unlock(posix_timer *timer, unsigned long flags) NO_THREAD_SAFETY_ANALYSIS {
    _raw_spin_unlock_irqrestore(&timer->pt_lock, flags);
}

extern "C" int posix_timer_event(posix_timer *timer, int si_private) {
    timer->pt_sigq->info.si_sys_private = si_private;
    rcu_read_lock();
    // The timer holds a reference to the pid, not the task, so the target thread may have exited.
    // The result is then 0, the same as for a queued signal, and a periodic timer stays stopped.
    task_struct *t = pid_task(timer->pt_target, PIDTYPE_PID);
    int ret = 0;
    // Returns 1 only when sigqueue_send gives a positive result, which posix_timer_expired takes
    // to mean ignored. Without SIGEV_THREAD_ID the signal goes to the whole process.
    if (t)
        ret = sigqueue_send(timer->pt_sigq, t, !(timer->pt_notify & SIGEV_THREAD_ID)) > 0;
    rcu_read_unlock();
    return ret;
}
EXPORT_KSYM(posix_timer_event);

extern "C" void posix_timer_rearm_on_dequeue(siginfo *info) {
    unsigned long flags;
    posix_timer *timer = posix_timer_lock_by_id(info->si_tid, &flags);
    if (!timer)
        return;
    // A mismatch means the timer was set again after this signal was queued; it then keeps its new
    // schedule and si_overrun is left alone.
    if (timer->pt_requeue_seq == (unsigned)info->si_sys_private) {
        if (clock_is_cpu(timer->pt_clock)) {
            cpu_timer_reschedule(timer);
        } else if (timer->it.real.pt_interval.tv64) {
            hrtimer *h = &timer->it.real.pt_hrtimer;
            // hrtimer_forward moves the expiry past now and returns the periods stepped over,
            // including the one this signal stands for; starting pt_overrun at -1 takes that one
            // off. With a 10 ms interval, an expiry at 100 ms and a dequeue at 135 ms, the next
            // expiry is 140 ms, skipped is 4 and the overrun is 3.
            u32 skipped = (u32)hrtimer_forward(h, h->base->get_time(), timer->it.real.pt_interval);
            // Added as unsigned so that a very large count wraps instead of overflowing a signed
            // int.
            timer->pt_overrun_last = (int)((u32)timer->pt_overrun + skipped);
            timer->pt_overrun = -1;
            // Back to even: the signal has been taken and the timer runs again.
            ++timer->pt_requeue_seq;
            hrtimer_start_range_ns(h, hrtimer_get_expires(h), 0, HRTIMER_MODE_ABS);
        }
        info->si_overrun = (int)((u32)info->si_overrun + (u32)timer->pt_overrun_last);
    }
    posix_timer_unlock(timer, flags);
}

// The target of a sigevent, or null when the event is refused.
static task_struct *sigevent_target(const sigevent *ev) {
    task_struct *t = current->group_head;
    int notify = ev->sigev_notify;
    if (notify & SIGEV_THREAD_ID) {
        t = find_task_by_vpid(ev->sigev_notify_thread_id);
        // A named thread must belong to the caller's own process, and SIGEV_THREAD_ID combines
        // only with SIGEV_SIGNAL.
        if (!t || t->group_sig != current->group_sig ||
            (notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL)
            return nullptr;
    }
    if ((notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) {
        int sig = ev->sigev_signo;
        if (sig < 1 || sig > _NSIG)
            return nullptr;
        // Signal n is tested as bit n - 1, so SIGKILL (9) tests bit 8, which is set. Signals above
        // 31 skip the test, which also keeps the shift within the mask's width.
        if (sig <= 31 && (SIGEV_REFUSED_MASK & (1u << (sig - 1))))
            return nullptr;
    }
    return t;
}

extern "C" long sys_timer_create(clockid_t which, sigevent *ev, timer_t *created) {
    if (clock_id_invalid(which))
        return -EINVAL;
    posix_timer *timer = (posix_timer *)kmem_cache_alloc(posix_timers_cache, GFP_KERNEL | __GFP_ZERO);
    if (!timer)
        return -EAGAIN;
    // Allocated now because expiry runs in interrupt context and must not depend on finding memory
    // then.
    timer->pt_sigq = sigqueue_prealloc();
    if (!timer->pt_sigq) {
        kmem_cache_free(posix_timers_cache, timer);
        return -EAGAIN;
    }
    memset(&timer->pt_sigq->info, 0, sizeof(siginfo));
    spin_lock_init(&timer->pt_lock);

    int id, err;
    do {
        // This may sleep for memory, so it runs outside the spinlock. Another caller can use up
        // the reserve before the lock is taken; idr_get_new then returns -EAGAIN and the loop
        // refills it.
        if (!idr_pre_get(&posix_timer_ids, GFP_KERNEL)) {
            posix_timer_release(timer, false);
            return -EAGAIN;
        }
        irq_spin_guard g(&posix_timer_ids_lock);
        err = idr_get_new(&posix_timer_ids, timer, &id);
    } while (err == -EAGAIN);
    if (err) {
        posix_timer_release(timer, false);
        return -EAGAIN;
    }
    // The id can be found from here on, but pt_owner is still zero from the allocation, so lookups
    // refuse the half-built timer.
    timer->pt_id = id;
    timer->pt_clock = which;
    timer->pt_overrun = -1;

    long ret = 0;
    sigevent event;
    task_struct *target;
    if (put_user(id, created)) {
        ret = -EFAULT;
        goto fail;
    }
    if (ev) {
        if (copy_from_user(&event, ev, sizeof(event))) {
            ret = -EFAULT;
            goto fail;
        }
        rcu_read_lock();
        target = sigevent_target(&event);
        if (target)
            timer->pt_target = get_pid(task_pid(target));
        rcu_read_unlock();
        // A null target covers both a refused event and a thread that does not exist.
        if (!timer->pt_target) {
            ret = -EINVAL;
            goto fail;
        }
    } else {
        // Without a sigevent the process gets SIGALRM carrying the timer id as its value. This
        // default does not pass through sigevent_target, which would refuse that signal.
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        event.sigev_value = id;
        timer->pt_target = get_pid(task_pid(current->group_head));
    }
    timer->pt_notify = event.sigev_notify;
    timer->pt_sigq->info.si_signo = event.sigev_signo;
    timer->pt_sigq->info.si_code = SI_TIMER;
    timer->pt_sigq->info.si_tid = id;
    timer->pt_sigq->info.si_value = event.sigev_value;

    if (clock_is_cpu(which)) {
        ret = cpu_timer_create(timer);
    } else {
        auto hook = posix_clock_table[which].timer_create;
        ret = hook ? hook(timer) : common_timer_create(timer);
    }
    if (ret)
        goto fail;

    {
        irq_spin_guard g(&current->handlers->siglock);
        // Comes last, after every step that can fail, because setting the owner is what opens the
        // timer to the other calls.
        timer->pt_owner = current->group_sig;
        list_add(&timer->pt_link, &current->group_sig->posix_timers);
    }
    return 0;
fail:
    posix_timer_release(timer, true);
    return ret;
}

extern "C" long sys_timer_settime(timer_t id, int flags, const itimerspec *nval, itimerspec *oval) {
    if (!nval)
        return -EINVAL;
    itimerspec nv, ov;
    if (copy_from_user(&nv, nval, sizeof(nv)))
        return -EFAULT;
    if (!timespec_valid(&nv.it_interval) || !timespec_valid(&nv.it_value))
        return -EINVAL;
    itimerspec *want_old = oval ? &ov : nullptr;
    int r;
    for (;;) {
        unsigned long f;
        posix_timer *timer = posix_timer_lock_by_id(id, &f);
        if (!timer)
            return -EINVAL;
        r = clock_timer_set(timer, flags, &nv, want_old);
        posix_timer_unlock(timer, f);
        if (r != TIMER_RETRY)
            break;
        posix_timer_wait_expiry(timer);
        // A second read would also find the interval already cleared by the first attempt and
        // report a periodic timer as one-shot.
        want_old = nullptr; // the first pass filled it
    }
    if (r)
        return r;
    if (oval && copy_to_user(oval, &ov, sizeof(ov)))
        return -EFAULT;
    return 0;
}

extern "C" long sys_timer_gettime(timer_t id, itimerspec *setting) {
    itimerspec cur;
    unsigned long f;
    posix_timer *timer = posix_timer_lock_by_id(id, &f);
    if (!timer)
        return -EINVAL;
    clock_timer_get(timer, &cur);
    posix_timer_unlock(timer, f);
    if (copy_to_user(setting, &cur, sizeof(cur)))
        return -EFAULT;
    return 0;
}

extern "C" long sys_timer_getoverrun(timer_t id) {
    unsigned long f;
    posix_timer *timer = posix_timer_lock_by_id(id, &f);
    if (!timer)
        return -EINVAL;
    // This is the count fixed when the last signal was taken, not the periods missed since then.
    int overrun = timer->pt_overrun_last;
    posix_timer_unlock(timer, f);
    return overrun;
}

// With the timer locked: stops it (waiting for a running expiry), takes it
// out of its process and gives its lock back.
static void posix_timer_delete_locked(posix_timer *timer, unsigned long f)
    NO_THREAD_SAFETY_ANALYSIS {
    while (clock_timer_del(timer) == TIMER_RETRY) {
        posix_timer_unlock(timer, f);
        posix_timer_wait_expiry(timer);
        f = _raw_spin_lock_irqsave(&timer->pt_lock);
    }
    {
        // The plain guard is enough, as interrupts are already off from taking pt_lock.
        spin_guard g(&current->handlers->siglock);
        list_del(&timer->pt_link);
    }
    // From here until posix_timer_release removes the id, lookups find the record but refuse it.
    timer->pt_owner = nullptr;
    posix_timer_unlock(timer, f);
}

extern "C" long sys_timer_delete(timer_t id) {
    unsigned long f;
    posix_timer *timer = posix_timer_lock_by_id(id, &f);
    if (!timer)
        return -EINVAL;
    posix_timer_delete_locked(timer, f);
    posix_timer_release(timer, true);
    return 0;
}

// The list head is read without siglock, and the delete uses the current task's lock, so this must
// run in the owning process with no other thread creating or deleting timers. Each pass unlinks
// the first entry, which ends the loop.
extern "C" void posix_timers_release_all(thread_group_signal *sig) NO_THREAD_SAFETY_ANALYSIS {
    while (!list_empty(&sig->posix_timers)) {
        posix_timer *timer = list_entry(sig->posix_timers.next, posix_timer, pt_link);
        unsigned long f = _raw_spin_lock_irqsave(&timer->pt_lock);
        posix_timer_delete_locked(timer, f);
        posix_timer_release(timer, true);
    }
}

// Clock calls.

extern "C" long sys_clock_settime(clockid_t which, const timespec *tp) {
    if (clock_id_invalid(which))
        return -EINVAL;
    timespec ts;
    if (copy_from_user(&ts, tp, sizeof(ts)))
        return -EFAULT;
    if (clock_is_cpu(which))
        return cpu_clock_set_refuse(which, &ts);
    // Only a clock meant to set the wall time may leave this hook null.
    auto hook = posix_clock_table[which].clock_set;
    return hook ? hook(which, &ts) : posix_set_realtime(which, &ts);
}

extern "C" long sys_clock_gettime(clockid_t which, timespec *tp) {
    timespec ts;
    int err;
    if (clock_is_cpu(which)) {
        err = cpu_clock_get(which, &ts);
    } else {
        if (clock_id_invalid(which))
            return -EINVAL;
        auto hook = posix_clock_table[which].clock_get;
        err = hook ? hook(which, &ts) : posix_get_realtime(which, &ts);
    }
    // Two words: cheaper than the general copy.
    if (!err && (!access_ok(tp, sizeof(*tp)) || __put_user(ts.tv_sec, &tp->tv_sec) ||
                 __put_user(ts.tv_nsec, &tp->tv_nsec)))
        err = -EFAULT;
    return err;
}

extern "C" long sys_clock_getres(clockid_t which, timespec *tp) {
    timespec ts;
    int err;
    if (clock_is_cpu(which)) {
        err = cpu_clock_getres(which, &ts);
    } else {
        if (which >= MAX_CLOCKS)
            return -EINVAL;
        const posix_clock_ops *c = &posix_clock_table[which];
        if (c->clock_getres)
            err = c->clock_getres(which, &ts);
        else if (c->res) {
            ts = { 0, c->res };
            err = 0;
        } else {
            err = -EINVAL;
        }
    }
    // A null tp is allowed and merely asks whether the clock exists.
    if (!err && tp && copy_to_user(tp, &ts, sizeof(ts)))
        err = -EFAULT;
    return err;
}

extern "C" long posix_nanosleep_restart(restart_block *restart) {
    // sys_clock_nanosleep stores the clock in this slot so that the resumed sleep can be sent to
    // the right handler.
    clockid_t which = (clockid_t)restart->arg[5];
    if (clock_is_cpu(which))
        return cpu_nanosleep_restart(restart);
    auto hook = posix_clock_table[which].nsleep_restart;
    return hook ? hook(restart) : hrtimer_nanosleep_resume(restart);
}

extern "C" long sys_clock_nanosleep(clockid_t which, int flags, const timespec *rqtp,
                                    timespec *rmtp) {
    if (clock_id_invalid(which))
        return -EINVAL;
    timespec t;
    if (copy_from_user(&t, rqtp, sizeof(t)))
        return -EFAULT;
    if (!timespec_valid(&t))
        return -EINVAL;
    if (clock_is_cpu(which))
        return cpu_nanosleep(which, flags, &t, rmtp);
    auto hook = posix_clock_table[which].nsleep;
    if (hook)
        return hook(which, flags, &t, rmtp);
    long ret = common_nsleep(which, flags, &t, rmtp);
    // Only the default sleep is redirected through posix_nanosleep_restart. A clock with its own
    // nsleep hook has returned above and must fill in the restart block itself.
    if (ret == -ERESTART_RESTARTBLOCK) {
        restart_block *restart = &current_thread_info()->restart;
        restart->fn = posix_nanosleep_restart;
        restart->arg[5] = (unsigned long)which;
    }
    return ret;
}

static int __init posix_timers_init(void) {
    // The null hooks are deliberate: the defaults for getting and setting time act on this very
    // clock.
    static const posix_clock_ops realtime = {
        .clock_getres = posix_get_hrtimer_res,
    };
    static const posix_clock_ops monotonic = {
        .clock_getres = posix_get_hrtimer_res,
        .clock_set = do_posix_clock_nosettime,
        .clock_get = posix_get_monotonic,
    };
    static const posix_clock_ops monotonic_raw = {
        .clock_getres = posix_get_hrtimer_res,
        .clock_set = do_posix_clock_nosettime,
        .clock_get = posix_get_monotonic_raw,
        .timer_create = no_timer_create,
        .nsleep = do_posix_clock_nonanosleep,
    };
    static const posix_clock_ops realtime_coarse = {
        .clock_getres = posix_get_coarse_res,
        .clock_set = do_posix_clock_nosettime,
        .clock_get = posix_get_realtime_coarse,
        .timer_create = no_timer_create,
        .nsleep = do_posix_clock_nonanosleep,
    };
    static const posix_clock_ops monotonic_coarse = {
        .clock_getres = posix_get_coarse_res,
        .clock_set = do_posix_clock_nosettime,
        .clock_get = posix_get_monotonic_coarse,
        .timer_create = no_timer_create,
        .nsleep = do_posix_clock_nonanosleep,
    };
    register_posix_clock(CLOCK_REALTIME, &realtime);
    register_posix_clock(CLOCK_MONOTONIC, &monotonic);
    register_posix_clock(CLOCK_MONOTONIC_RAW, &monotonic_raw);
    register_posix_clock(CLOCK_REALTIME_COARSE, &realtime_coarse);
    register_posix_clock(CLOCK_MONOTONIC_COARSE, &monotonic_coarse);
    posix_cpu_clocks_register();
    posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(posix_timer), 0,
                                           CACHE_PANIC, nullptr);
    idr_init(&posix_timer_ids);
    return 0;
}
core_initcall(posix_timers_init);
