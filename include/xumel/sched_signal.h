// The records a thread group shares: its signal actions (sighand) and its
// signal and accounting record (thread_group_signal), the resource limits,
// the task list and its lock, and the walkers over thread groups.
#pragma once

#include <xumel/atomic.h>
#include <xumel/hrtimer.h>
#include <xumel/list.h>
#include <xumel/posix-timers.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/spinlock.h>
#include <xumel/wait.h>

struct tty;

struct rlimit {
    unsigned long rlim_cur, rlim_max;
};
#define RLIM_NLIMITS 16
#define RLIM_INFINITY (~0UL)
enum : int {
    RLIMIT_CPU = 0, // seconds
    RLIMIT_FSIZE = 1, // bytes of one file
    RLIMIT_DATA = 2,
    RLIMIT_STACK = 3,
    RLIMIT_CORE = 4,
    RLIMIT_RSS = 5,
    RLIMIT_NPROC = 6, // processes of the user
    RLIMIT_NOFILE = 7, // descriptors
    RLIMIT_MEMLOCK = 8, // bytes of locked memory
    RLIMIT_AS = 9,
    RLIMIT_LOCKS = 10,
    RLIMIT_SIGPENDING = 11,
    RLIMIT_MSGQUEUE = 12,
    RLIMIT_NICE = 13,   // 20 - nice a task may reach
    RLIMIT_RTPRIO = 14, // real-time priority a task may take
    RLIMIT_RTTIME = 15, // us of real-time CPU time without sleeping
};

// The initial task's limits; the process and queued-signal limits are set
// from the memory size at boot.
#define INIT_RLIMITS                                                            \
    {                                                                           \
        { RLIM_INFINITY, RLIM_INFINITY }, { RLIM_INFINITY, RLIM_INFINITY },     \
        { RLIM_INFINITY, RLIM_INFINITY }, { 8 * 1024 * 1024, RLIM_INFINITY },   \
        { 0, RLIM_INFINITY }, { RLIM_INFINITY, RLIM_INFINITY }, { 0, 0 },       \
        { 1024, 1024 }, { 32768, 32768 }, { RLIM_INFINITY, RLIM_INFINITY },     \
        { RLIM_INFINITY, RLIM_INFINITY }, { 0, 0 }, { 819200, 819200 },         \
        { 0, 0 }, { 0, 0 }, { RLIM_INFINITY, RLIM_INFINITY },                   \
    }

// The actions of a thread group; threads created with shared handlers
// share it. Freed after an RCU grace period.
struct sighand {
    atomic_t count;
    k_sigaction action[_NSIG];
    spinlock_t siglock;
    waitqueue_head signalfd_wqh; // readers of signal descriptors
    rcu_head rcu;
};

// Group flags.
enum : unsigned {
    GSF_STOPPED = 0x01,
    GSF_STOP_DEQUEUED = 0x02,
    GSF_STOP_CONTINUED = 0x04,
    GSF_GROUP_EXIT = 0x08,
    GSF_NOTIFY_STOPPED = 0x10,
    GSF_NOTIFY_CONTINUED = 0x20,
    GSF_UNKILLABLE = 0x40, // the init process's group
};

struct thread_group_signal {
    atomic_t count;
    atomic_t live;
    waitqueue_head wait_chldexit;
    task_struct *curr_target; // the thread last chosen for a group signal
    sigpending shared_pending;
    int group_exit_code;
    task_struct *group_exit_task;
    int notify_count;
    int group_stop_count; // threads that still have to stop
    unsigned int flags;
    hrtimer real_timer; // sends SIGALRM
    pid *leader_pid;
    ktime it_real_incr; // its reload interval
    // POSIX timers, the CPU interval timers (profiling, virtual), the
    // running CPU-time totals, the group's CPU-time timers per clock and
    // their earliest expiries (kernel/time/).
    list_head posix_timers;
    cpu_itimer it[2];
    thread_group_cputimer cputimer;
    u64 cpu_expiry[3];
    list_head cpu_timer_lists[3];
    u64 utime, stime;   // of reaped threads
    rlimit rlim[RLIM_NLIMITS];
    // Usage of reaped threads, and (c*) of reaped children with their
    // own children; times in ticks, resident sizes in pages.
    u64 gtime, cutime, cstime, cgtime, sum_sched_runtime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;
    int oom_adj; // -17: never killed; -16..15 weigh the score
    // The session leader's flag, the controlling terminal (a counted
    // reference) and the foreground group remembered at a hang-up.
    int leader;
    tty *tty;
    pid *tty_old_pgrp;
};

extern "C" {
extern sighand init_sighand;
extern thread_group_signal init_signals;
extern rwlock_t tasklist_lock;
}

extern "C" {
// Signal records of new tasks (kernel/fork.cpp).
sighand *sighand_alloc_copy(const sighand *from);
void sighand_put(sighand *sh);
}

static inline bool thread_group_leader(const task_struct *p) { return p->group_head == p; }
static inline task_struct *next_thread(const task_struct *p) {
    return list_entry(READ_ONCE(p->group_threads.next), task_struct, group_threads);
}
static inline bool thread_group_empty(const task_struct *p) {
    return list_empty(&p->group_threads);
}
static inline task_struct *next_task(const task_struct *p) {
    return list_entry(READ_ONCE(p->task_link.next), task_struct, task_link);
}

// Every thread-group leader, from the initial task on.
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task;)
// Every thread of t's group, t first: do { ... } while_each_thread(t, p);
#define while_each_thread(g, t) while ((t = next_thread(t)) != (g))

static inline pid *task_pid(const task_struct *t) { return t->id_links[PIDTYPE_PID].pid; }
static inline pid *task_tgid(const task_struct *t) {
    return t->group_head->id_links[PIDTYPE_PID].pid;
}
static inline pid *task_pgrp(const task_struct *t) {
    return t->group_head->id_links[PIDTYPE_PGID].pid;
}
static inline pid *task_session(const task_struct *t) {
    return t->group_head->id_links[PIDTYPE_SID].pid;
}
// The numbers in the caller's namespace. A caller at level 0 (as every
// task is but those of a new namespace's tree) reads t's number there in
// line, with no call: every pid has one at level 0, the root's.
static inline pid_t task_pid_vnr(task_struct *t) {
    rcu_read_lock();
    const pid *p = task_pid(t), *cp = task_pid(get_current());
    bool root = p && (!cp || cp->level == 0);
    pid_t nr = root ? p->numbers[0].nr : 0;
    rcu_read_unlock();
    return root ? nr : task_pid_vnr_of(t);
}
static inline pid_t task_tgid_vnr(task_struct *t) { return pid_vnr(task_tgid(t)); }
static inline pid_t task_pgrp_vnr(task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_PGID, nullptr); }
static inline pid_t task_session_vnr(task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_SID, nullptr); }
static inline bool pid_alive(const task_struct *t) { return t->id_links[PIDTYPE_PID].pid != nullptr; }

static inline unsigned long task_rlimit(const task_struct *t, int limit) {
    return READ_ONCE(t->group_sig->rlim[limit].rlim_cur);
}

// An RLIMIT_RTTIME value (µs) in whole ticks, rounded up; 64 bits, as a
// limit near the top of 32 bits would wrap in them.
static inline u64 rttime_limit_ticks(unsigned long us) { return ((u64)us + 999) / 1000; }

static inline bool signal_pending(task_struct *p) {
    return ti_flags_test(task_stack_info(p), _TIF_SIGPENDING);
}
static inline bool fatal_signal_pending(task_struct *p) {
    return signal_pending(p) && sigismember(&p->private_pending.signal, SIGKILL);
}
static inline bool signal_group_exit(const thread_group_signal *sig) {
    return (sig->flags & GSF_GROUP_EXIT) || sig->group_exit_task;
}
static inline bool on_sig_stack(const task_struct *t, unsigned long sp) {
    return sp > t->altstack_base && sp - t->altstack_base <= t->altstack_size;
}
static inline int sas_ss_flags(const task_struct *t, unsigned long sp) {
    return t->altstack_size == 0 ? SS_DISABLE : on_sig_stack(t, sp) ? SS_ONSTACK : 0;
}
