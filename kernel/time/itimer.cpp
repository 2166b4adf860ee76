// The interval timers of a process: ITIMER_REAL on a high-resolution timer
// that sends SIGALRM, ITIMER_VIRTUAL and ITIMER_PROF on the process's CPU
// time (the CPU-timer check sends SIGVTALRM and SIGPROF), and alarm.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/hrtimer.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/posix-timers.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>

#include "posix_timers_internal.h"
#include "../hrtimer_internal.h"
#include "../signal_internal.h"
#include "tick_internal.h"

// Serves setitimer, getitimer and alarm from state shared by the whole thread group: an hrtimer
// for real time, and one cpu_itimer per CPU clock counted in jiffies. That state is read and
// changed under siglock, while copies to and from user space are made outside it. The real timer
// fires once per start, with its period kept in it_real_incr. For the CPU timers an absolute
// expiry is stored and the remaining time is worked out on reading.
enum : int { ITIMER_REAL = 0, ITIMER_VIRTUAL = 1, ITIMER_PROF = 2 };

static timeval ktime_to_timeval(ktime k) { return timeval{ k.tv.sec, k.tv.nsec / 1000 }; }
static ktime timeval_to_ktime(timeval tv) { return ktime_set(tv.tv_sec, tv.tv_usec * 1000); }

// The timer is embedded in the thread group's signal state, so container_of finds the group
// without a separate pointer. The signal goes to the leader's pid.
extern "C" hrtimer_restart itimer_real_expired(hrtimer *timer) {
    thread_group_signal *sig = container_of(timer, thread_group_signal, real_timer);
    signal_kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
    // The dequeue of the signal re-arms a periodic timer.
    return HRTIMER_NORESTART;
}

// An expired timer whose signal is on its way still runs: 1 µs.
static timeval itimer_real_remaining(hrtimer *timer) {
    ktime rem = hrtimer_get_remaining(timer);
    if (!hrtimer_active(timer))
        return timeval{ 0, 0 };
    if (rem.tv64 <= 0)
        return timeval{ 0, 1 };
    return ktime_to_timeval(rem);
}

static void itimer_real_set(const itimerval *value, itimerval *ovalue) {
    task_struct *tsk = current;
    thread_group_signal *sig = tsk->group_sig;
    hrtimer *timer = &sig->real_timer;
    spin_irq_guard g(&tsk->handlers->siglock);
    // Each pass reads the old values again, because the timer may have fired while the lock was
    // dropped.
    for (;;) {
        if (ovalue) {
            ovalue->it_value = itimer_real_remaining(timer);
            ovalue->it_interval = ktime_to_timeval(sig->it_real_incr);
        }
        // A negative result means the callback is running on another CPU.
        if (hrtimer_try_to_cancel(timer) >= 0)
            break;
        // Waiting with siglock held could deadlock against a callback that needs it to send its
        // signal.
        g.unlock();
        while (hrtimer_callback_running(timer))
            yield();
        g.relock();
    }
    ktime expires = timeval_to_ktime(value->it_value);
    // A zero it_value disarms the timer. The interval is then cleared too, whatever the caller
    // passed, so no period is left for a re-arm.
    if (expires.tv64) {
        // The interval is stored before the start, so it is in place when the timer fires.
        sig->it_real_incr = timeval_to_ktime(value->it_interval);
        hrtimer_start(timer, expires, HRTIMER_MODE_REL);
    } else {
        sig->it_real_incr = ktime_set(0, 0);
    }
}

// The nanoseconds a conversion to jiffies rounded up.
static u32 itimer_rounding_error(unsigned long j, const timeval *tv) {
    // For a request of 1500 µs rounded to 2 jiffies, the error is 2,000,000 - 1,500,000 = 500,000
    // ns.
    s64 exact = (s64)tv->tv_sec * NSEC_PER_SEC + (s64)tv->tv_usec * NSEC_PER_USEC;
    s64 err = (s64)j * NSEC_PER_MSEC - exact;
    return err > 0 ? (u32)err : 0;
}

static void itimer_cpu_set(task_struct *tsk, int clock, const itimerval *value, itimerval *ovalue) {
    u64 nval = timeval_to_jiffies(&value->it_value);
    u64 ival = timeval_to_jiffies(&value->it_interval);
    u32 error = itimer_rounding_error((unsigned long)nval, &value->it_value);
    u32 incr_error = itimer_rounding_error((unsigned long)ival, &value->it_interval);
    cpu_itimer *it = &tsk->group_sig->it[clock];
    u64 oval, ointerval;
    {
        irq_spin_guard g(&tsk->handlers->siglock);
        oval = it->expires;
        ointerval = it->incr;
        // With no old timer and no new one there is no expiry to change. A zero nval against a
        // running timer still goes through, to stop it.
        if (oval || nval) {
            if (nval)
                nval += 1; // a whole jiffy beyond the request
            // Both values are passed by address because the caller's times are relative, while the
            // stored expiry is absolute CPU time.
            group_cpu_expiry_set(tsk, clock, &nval, &oval);
        }
        it->expires = nval;
        it->incr = ival;
        it->error = error;
        it->incr_error = incr_error;
    }
    if (ovalue) {
        jiffies_to_timeval((unsigned long)oval, &ovalue->it_value);
        jiffies_to_timeval((unsigned long)ointerval, &ovalue->it_interval);
    }
}

static void itimer_cpu_get(task_struct *tsk, int clock, itimerval *value) {
    cpu_itimer *it = &tsk->group_sig->it[clock];
    u64 cval, cinterval;
    {
        irq_spin_guard g(&tsk->handlers->siglock);
        cval = it->expires;
        cinterval = it->incr;
        // Zero marks a timer that is not set, and is reported as it is.
        if (cval) {
            task_cputime c;
            group_cputimer_read(tsk, &c);
            // ITIMER_VIRTUAL counts user time only; ITIMER_PROF adds system time.
            u64 t = clock == CPUCLOCK_VIRT ? c.utime : c.utime + c.stime;
            // An expiry of 500 with 480 used leaves 20 jiffies. With 510 used the result is 1,
            // since 0 would read as a disarmed timer.
            cval = cval <= t ? 1 : cval - t;
        }
    }
    jiffies_to_timeval((unsigned long)cval, &value->it_value);
    jiffies_to_timeval((unsigned long)cinterval, &value->it_interval);
}

static int itimer_set(int which, const itimerval *value, itimerval *ovalue) {
    switch (which) {
    case ITIMER_REAL:
        itimer_real_set(value, ovalue);
        return 0;
    case ITIMER_VIRTUAL:
        itimer_cpu_set(current, CPUCLOCK_VIRT, value, ovalue);
        return 0;
    case ITIMER_PROF:
        itimer_cpu_set(current, CPUCLOCK_PROF, value, ovalue);
        return 0;
    default:
        return -EINVAL;
    }
}

static bool itimerval_valid(const itimerval *v) {
    // The unsigned cast lets one comparison check both ends: -1 µs becomes 4294967295 and fails.
    return v->it_value.tv_sec >= 0 && (u32)v->it_value.tv_usec < USEC_PER_SEC &&
           v->it_interval.tv_sec >= 0 && (u32)v->it_interval.tv_usec < USEC_PER_SEC;
}

extern "C" long sys_setitimer(int which, itimerval *value, itimerval *ovalue) {
    // The zeroed set means that a null value disarms the timer, just as a zero it_value does.
    itimerval set = {}, old;
    if (value && copy_from_user(&set, value, sizeof(set)))
        return -EFAULT;
    if (!itimerval_valid(&set))
        return -EINVAL;
    int err = itimer_set(which, &set, ovalue ? &old : nullptr);
    // On an unknown timer old was not filled in, so it must not be copied out.
    if (err)
        return err;
    // The new timer is already running here, so this -EFAULT does not mean that nothing changed.
    if (ovalue && copy_to_user(ovalue, &old, sizeof(old)))
        return -EFAULT;
    return 0;
}

extern "C" long sys_getitimer(int which, itimerval *value) {
    if (!value)
        return -EFAULT;
    itimerval cur;
    task_struct *tsk = current;
    switch (which) {
    case ITIMER_REAL: {
        // One hold of the lock covers both reads, so the value and the interval belong to the same
        // setting.
        irq_spin_guard g(&tsk->handlers->siglock);
        cur.it_value = itimer_real_remaining(&tsk->group_sig->real_timer);
        cur.it_interval = ktime_to_timeval(tsk->group_sig->it_real_incr);
        break;
    }
    case ITIMER_VIRTUAL:
        itimer_cpu_get(tsk, CPUCLOCK_VIRT, &cur);
        break;
    case ITIMER_PROF:
        itimer_cpu_get(tsk, CPUCLOCK_PROF, &cur);
        break;
    default:
        return -EINVAL;
    }
    return copy_to_user(value, &cur, sizeof(cur)) ? -EFAULT : 0;
}

extern "C" long sys_alarm(unsigned int seconds) {
    // tv_sec is a signed 32-bit value, so 3,000,000,000 seconds is cut to 2,147,483,647 instead of
    // turning negative.
    if ((int)seconds < 0)
        seconds = 0x7fffffff;
    // The first pair is the interval; zero makes the alarm fire once.
    itimerval it_new = { { 0, 0 }, { (s32)seconds, 0 } }, it_old;
    itimer_real_set(&it_new, &it_old);
    long old = it_old.it_value.tv_sec;
    // Rounded, and an active alarm never reports 0.
    if ((!old && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
        old++;
    // With 2.4 s left this returns 2, with 2.5 s it returns 3, and with 0.2 s it returns 1.
    return old;
}
