// POSIX clocks and timers (kernel/time/posix-timers.cpp), CPU-time clocks
// and timers (kernel/time/posix-cpu-timers.cpp) and the interval timers
// (kernel/time/itimer.cpp): the records they keep in tasks and thread
// groups, and what signal delivery, the scheduler, fork, exit and the
// resource limits call.
#pragma once

#include <xumel/hrtimer.h>
#include <xumel/list.h>
#include <xumel/spinlock.h>
#include <xumel/time.h>
#include <xumel/types.h>

struct siginfo;
struct sigqueue;
struct task_struct;
struct thread_group_signal;
struct pid;

typedef int clockid_t;
typedef int timer_t;

enum : int {
    CLOCK_PROCESS_CPUTIME_ID = 2,
    CLOCK_THREAD_CPUTIME_ID = 3,
    CLOCK_MONOTONIC_RAW = 4,
    CLOCK_REALTIME_COARSE = 5,
    CLOCK_MONOTONIC_COARSE = 6,
};
#define MAX_CLOCKS 16
#define TIMER_ABSTIME 0x01

enum : int {
    SIGEV_SIGNAL = 0,
    SIGEV_NONE = 1,
    SIGEV_THREAD = 2,
    SIGEV_THREAD_ID = 4,
};

struct itimerspec {
    timespec it_interval;
    timespec it_value;
};
struct itimerval {
    timeval it_interval;
    timeval it_value;
};
static_assert(sizeof(itimerspec) == 16 && sizeof(itimerval) == 16);

// The user's sigevent: 64 bytes.
struct sigevent {
    int sigev_value;
    int sigev_signo;
    int sigev_notify;
    int sigev_notify_thread_id;
    int pad[12];
};
static_assert(sizeof(sigevent) == 64);

// CPU-time clocks: which clock in bits 0-1, per-thread in bit 2, the
// complement of the pid above.
enum : int {
    CPUCLOCK_PROF = 0,  // user + system ticks
    CPUCLOCK_VIRT = 1,  // user ticks
    CPUCLOCK_SCHED = 2, // scheduler run time in ns
    CPUCLOCK_MAX = 3,
    CPUCLOCK_CLOCK_MASK = 3,
    CPUCLOCK_PERTHREAD_MASK = 4,
};
static inline bool clock_is_cpu(clockid_t c) { return c < 0; }
static inline int cpuclock_which(clockid_t c) { return c & CPUCLOCK_CLOCK_MASK; }
static inline bool cpuclock_perthread(clockid_t c) { return c & CPUCLOCK_PERTHREAD_MASK; }
static inline int cpuclock_pid(clockid_t c) { return ~(c >> 3); }
static inline clockid_t make_process_cpuclock(int pid, int which) {
    return (clockid_t)((~(unsigned)pid << 3) | (unsigned)which);
}
static inline clockid_t make_thread_cpuclock(int pid, int which) {
    return make_process_cpuclock(pid, which | CPUCLOCK_PERTHREAD_MASK);
}

// User, system and scheduler time: ticks, ticks, ns.
struct task_cputime {
    u64 utime;
    u64 stime;
    u64 sum_exec_runtime;
};

// The running totals of a thread group that timers sample; the scheduler
// adds to them while running is set.
struct thread_group_cputimer {
    task_cputime totals;
    int running;
    spinlock_t lock;
};

// A CPU interval timer (ITIMER_PROF, ITIMER_VIRTUAL): ticks, and the
// rounding errors in ns.
struct cpu_itimer {
    u64 expires;
    u64 incr;
    u32 error;
    u32 incr_error;
};

// The CPU-time part of a POSIX timer.
struct cpu_timer_part {
    list_head ct_link;
    u64 ct_expires; // sample; 0 = disarmed
    u64 ct_incr;
    task_struct *ct_task; // referenced; null once the task is gone
    int ct_firing;
};

// A per-process POSIX timer.
struct posix_timer {
    list_head pt_link;
    spinlock_t pt_lock;
    clockid_t pt_clock;
    timer_t pt_id;
    int pt_overrun;      // since the last delivery; -1 none
    int pt_overrun_last; // reported with the last delivered signal
    unsigned int pt_requeue_seq; // bit 0: a re-arm waits for the signal
    int pt_notify;
    thread_group_signal *pt_owner; // null once deleted
    pid *pt_target;
    sigqueue *pt_sigq;
    union {
        struct {
            hrtimer pt_hrtimer;
            ktime pt_interval;
        } real;
        cpu_timer_part cpu;
    } it;
};

// A clock's operations; an empty hook is the default.
struct posix_clock_ops {
    s32 res;
    int (*clock_getres)(clockid_t which, timespec *tp);
    int (*clock_set)(clockid_t which, timespec *tp);
    int (*clock_get)(clockid_t which, timespec *tp);
    int (*timer_create)(posix_timer *timer);
    int (*nsleep)(clockid_t which, int flags, timespec *req, timespec *rem);
    long (*nsleep_restart)(restart_block *restart);
    int (*timer_set)(posix_timer *timer, int flags, itimerspec *nval, itimerspec *oval);
    int (*timer_del)(posix_timer *timer);
    void (*timer_get)(posix_timer *timer, itimerspec *cur);
};

extern "C" {
void register_posix_clock(clockid_t id, const posix_clock_ops *ops);
int do_posix_clock_nosettime(clockid_t which, timespec *tp);
int do_posix_clock_nonanosleep(clockid_t which, int flags, timespec *req, timespec *rem);

// Queues the timer's signal; 1 when it was not queued because it is
// ignored.
int posix_timer_event(posix_timer *timer, int si_private);
// Group exit and exec: every timer of the process is deleted.
void posix_timers_release_all(thread_group_signal *sig);
// Sums over all threads of the group, the reaped ones included.
void task_group_cpu_times_total(task_struct *t, task_cputime *times);

long sys_timer_create(clockid_t which, sigevent *ev, timer_t *created);
long sys_timer_settime(timer_t id, int flags, const itimerspec *nval, itimerspec *oval);
long sys_timer_gettime(timer_t id, itimerspec *setting);
long sys_timer_getoverrun(timer_t id);
long sys_timer_delete(timer_t id);
long sys_clock_settime(clockid_t which, const timespec *tp);
long sys_clock_gettime(clockid_t which, timespec *tp);
long sys_clock_getres(clockid_t which, timespec *tp);
long sys_clock_nanosleep(clockid_t which, int flags, const timespec *rqtp, timespec *rmtp);
long sys_setitimer(int which, itimerval *value, itimerval *ovalue);
long sys_getitimer(int which, itimerval *value);
long sys_alarm(unsigned int seconds);
}

// The scheduler's additions to a group's running totals.
static inline void group_cputimer_add(thread_group_cputimer *ct, u64 utime, u64 stime, u64 ns) {
    if (!ct->running)
        return;
    _raw_spin_lock(&ct->lock);
    ct->totals.utime += utime;
    ct->totals.stime += stime;
    ct->totals.sum_exec_runtime += ns;
    _raw_spin_unlock(&ct->lock);
}
