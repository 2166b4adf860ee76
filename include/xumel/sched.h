// The task record, its run states and flag words, the scheduler's shared
// records (runqueue entities, scheduling classes) and the entry points of
// kernel/sched/core.cpp and its classes.
#pragma once

#include <asm/current.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <xumel/bottom_half.h>
#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/pid.h>
#include <xumel/plist.h>
#include <xumel/proportions.h>
#include <xumel/rbtree.h>
#include <xumel/signal.h>
#include <xumel/time.h>
#include <xumel/types.h>

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 2
#define TASK_UNINTERRUPTIBLE 4
#define TASK_KILLABLE_FLAG 0x100
#define TASK_COMM_LEN 16

// Run states (run_state; 32 and 64 are exit_phase values).
enum : long {
    RS_RUNNING = 0,
    RS_RUNNING_MUTEX = 0x1, // running, blocked on a sleeping spin lock: stays queued
    RS_INTERRUPTIBLE = 0x2,
    RS_UNINTERRUPTIBLE = 0x4,
    RS_STOPPED = 0x8,
    RS_TRACED = 0x10,
    RS_DEAD = 0x80,
    RS_WAKEKILL = 0x100,
    RS_WAKING = 0x200,
    RS_NORMAL = RS_INTERRUPTIBLE | RS_UNINTERRUPTIBLE,
    RS_ALL = 0x1e,
    RS_KILLABLE = RS_WAKEKILL | RS_UNINTERRUPTIBLE,
};
#define EXIT_ZOMBIE 32
#define EXIT_DEAD 64

// task_flags
enum : unsigned {
    PF_STARTING = 0x2,
    PF_EXITING = 0x4,
    PF_EXITPIDONE = 0x8,
    PF_VCPU = 0x10,      // system time counts as guest time
    PF_FORKNOEXEC = 0x40,
    PF_SUPERPRIV = 0x100,
    PF_DUMPCORE = 0x200,
    PF_SIGNALED = 0x400,
    PF_MEMALLOC = 0x800, // reclaiming
    PF_FLUSHER = 0x1000, // writes back dirty data
    PF_FREEZING = 0x4000, // not counted in the load average
    PF_NOFREEZE = 0x8000,
    PF_KSWAPD = 0x40000, // the reclaim thread
    PF_OOM_ORIGIN = 0x80000, // switching a swap area off: the first to kill
    PF_LESS_THROTTLE = 0x100000, // dirty limits a quarter higher
    PF_KTHREAD = 0x200000,
    PF_RANDOMIZE = 0x400000,
    PF_SWAPWRITE = 0x800000, // may write to congested queues
    PF_THREAD_BOUND = 0x04000000,
    PF_MCE_PROCESS = 0x80,       // the task chose its own machine-check policy
    PF_MCE_EARLY = 0x08000000,   // early kill on machine-check errors
    PF_FREEZER_SKIP = 0x40000000,  // the freezer does not wait for it
    PF_FREEZER_NOSIG = 0x80000000, // the freezer does not signal it
};

// aux_flags
enum : unsigned {
    AUX_SOFTIRQ_THREAD = 0x1,
    AUX_IRQ_THREAD = 0x2,
    AUX_LIVEDUMP_FROZEN = 0x1000,
};

// exec_bits, from the most significant bit.
enum : u32 {
    EXEC_DID_EXEC = 0x80000000,
    EXEC_IN_EXECVE = 0x40000000,
    EXEC_IN_IOWAIT = 0x20000000,
    EXEC_RESET_ON_FORK = 0x10000000,
};

// Wake flags.
#define WAKE_SYNC 0x1 // the waker is about to sleep
#define WAKE_FORK 0x2 // first wake-up of a new task

// Creation flags of fork, clone and the kernel's own threads; the low byte
// is the signal the child sends its parent at death.
enum : unsigned long {
    SPAWN_SIGNAL_MASK = 0xff,
    SPAWN_SHARE_VM = 0x100,
    SPAWN_SHARE_FS = 0x200,
    SPAWN_SHARE_FILES = 0x400,
    SPAWN_SHARE_SIGHAND = 0x800,
    SPAWN_SNAPSHOT = 0x1000,
    SPAWN_TRACE = 0x2000,
    SPAWN_VFORK = 0x4000,
    SPAWN_PARENT = 0x8000,
    SPAWN_THREAD = 0x10000,
    SPAWN_NEW_MNTNS = 0x20000,
    SPAWN_SYSVSEM = 0x40000,
    SPAWN_SETTLS = 0x80000,
    SPAWN_PARENT_SETTID = 0x100000,
    SPAWN_CHILD_CLEARTID = 0x200000,
    SPAWN_DETACHED = 0x400000,
    SPAWN_UNTRACED = 0x800000,
    SPAWN_CHILD_SETTID = 0x1000000,
    SPAWN_STOPPED = 0x2000000,
    SPAWN_NEW_UTSNS = 0x4000000,
    SPAWN_NEW_IPCNS = 0x8000000,
    SPAWN_NEW_USERNS = 0x10000000,
    SPAWN_NEW_PIDNS = 0x20000000,
    SPAWN_NEW_NETNS = 0x40000000,
    SPAWN_IO = 0x80000000,
};

// Policies.
enum : unsigned {
    SCHED_NORMAL = 0,
    SCHED_FIFO = 1,
    SCHED_RR = 2,
    SCHED_BATCH = 3,
    SCHED_IDLE = 5,
    SCHED_RESET_ON_FORK = 0x40000000,
};

#define MAX_RT_PRIO 100
#define MAX_PRIO 140
#define NICE_TO_PRIO(nice) (120 + (nice))
#define PRIO_TO_NICE(prio) ((prio) - 120)

struct exception_frame;
struct pipe_info;
struct mm_struct;
struct rq;
struct policy_class;
struct thread_group_signal;
struct sighand;
struct irq_action;
struct cred;
struct nsproxy;
struct fs_struct;
struct livedump_request;
struct rt_mutex_waiter;
struct robust_list_head;
struct futex_pi_state;
struct sem_undo_list;
struct files_struct;
struct backing_dev_info;
struct reclaim_state;
struct completion;
struct bio;
struct io_context;

struct load_weight {
    unsigned long weight;
    unsigned long weight_inverse; // 0: not computed
};

// The fair-class entity of every task; real-time and idle tasks use its
// time statistics too.
struct fair_entity {
    // A new task's reset keeps these four, at the head, and clears the rest.
    load_weight load;
    u64 vruntime;
    u64 iowait_count, iowait_sum;
    rb_tree_node tree_node;
    list_head queue_link;
    u32 queued; // on the runqueue
    u64 exec_start;
    u64 sum_exec_runtime;
    u64 sum_at_pick;
    u64 last_wakeup_sum;
    u64 avg_overlap;
    u64 nr_migrations;
    u64 sum_at_enqueue;
    u64 avg_wakeup;
    u64 avg_running;

    u64 wait_start, wait_max, wait_count, wait_sum;
    u64 sleep_start, sleep_max, sleep_sum;
    u64 block_start, block_max;
    u64 exec_max, slice_max;
    u64 nr_migrations_cold, nr_failed_migrations_affine, nr_failed_migrations_running,
        nr_failed_migrations_hot, nr_forced_migrations, nr_forced2_migrations;
    u64 nr_wakeups, nr_wakeups_sync, nr_wakeups_migrate, nr_wakeups_local, nr_wakeups_remote,
        nr_wakeups_affine, nr_wakeups_affine_attempts, nr_wakeups_passive, nr_wakeups_idle;
};

struct rt_entity {
    list_head prio_link; // linked to itself when not queued
    unsigned long rt_ticks;
    u32 slice_left; // round-robin ticks left
    int allowed_cpu_count;
    rt_entity *stack_back;
    unsigned long unused;
};

// Run-delay statistics: of a task, and of the runqueue for all tasks.
struct sched_delay_info {
    unsigned long run_count; // switched in
    u64 delay_total;         // ns runnable but waiting
    u64 arrived_at;          // runqueue clock when last switched in
    u64 queued_at;           // when it started waiting; 0 when not waiting
    u32 bkl_count;           // switches away holding the big kernel lock
};

struct task_struct {
    // The short names stay as aliases for the code that came first.
    union { volatile long run_state; volatile long state; };
    union { void *kernel_stack; void *stack; };
    union { atomic_t ref_count; atomic_t usage; };
    union { unsigned int task_flags; unsigned int flags; };
    unsigned int aux_flags;
    unsigned int trace_flags;
    int big_lock_depth; // -1: big kernel lock not held
    u32 locks_held;     // spin_locks_held (xumel/spinlock.h) while running
    int prio, prio_static, prio_normal;
    unsigned int rt_level;
    const policy_class *sched_ops;
    fair_entity se;
    rt_entity rt_ent;
    unsigned int policy;
    unsigned long cpu_mask;
    sched_delay_info sched_info;
    list_head task_link; // in the list of all thread-group leaders (head: init_task)
    mm_struct *addr_space;        // none for kernel threads
    mm_struct *active_addr_space; // in use (borrowed by kernel threads)
    int exit_phase;
    int exit_status;         // wait status; the stop signal while stopped
    int death_signal;        // sent to the parent at death; -1 for threads
    int parent_death_signal; // sent to this task when its parent dies
    unsigned int personality; // upper bits: behaviour flags (READ_IMPLIES_EXEC)
    u32 exec_bits;
    union { pid_t task_id; pid_t pid; };
    union { pid_t group_id; pid_t tgid; };
    task_struct *birth_parent;  // creator, or its reaper after reparenting
    task_struct *report_parent; // receives death and stop reports
    list_head child_list, child_link;
    task_struct *group_head;    // thread-group leader
    pid_link id_links[PIDTYPE_MAX];
    list_head group_threads;    // ring of the group's threads
    completion *vfork_wait;     // a vfork parent's, or a kernel thread's stop record
    unsigned long tid_store_addr, tid_clear_addr;
    u64 user_time, sys_time, user_time_scaled, sys_time_scaled, guest_time, prev_user_time,
        prev_sys_time;
    unsigned long voluntary_switches, involuntary_switches;
    timespec start_mono, start_boot; // creation time, monotonic and boot-based
    unsigned long hung_check_switches; // switch count seen by the hung-task watchdog
    // CPU-time timers per clock (profiling, virtual, scheduler) and the
    // earliest expiry of each, 0 for none (kernel/time/posix-cpu-timers.cpp).
    u64 cpu_expiry[3];
    list_head cpu_timer_lists[3];
    const cred *own_cred; // objective: what others see and check
    const cred *act_cred; // subjective: what the task acts with
    mutex cred_guard_mutex;
    const cred *keyring_swap;
    union { char cmd_name[TASK_COMM_LEN]; char comm[TASK_COMM_LEN]; };
    // 16-byte aligned, as are the register images' offsets in it, so that
    // start_thread clears them by dcbz.
    union alignas(16) { thread_arch_state arch_state; thread_arch_state thread; };
    u32 switch_gprs[19]; // r13-r31 while switched away (the register switch's)
    nsproxy *ns_set;
    thread_group_signal *group_sig;
    sighand *handlers;
    sigqueue *sigqueue_spare; // one cached queue entry
    struct mutex_waiter *mutex_blocked_on; // the mutex waiter while waiting
    sigset_t blocked_mask, prev_blocked_mask, saved_mask;
    sigpending private_pending;
    unsigned long altstack_base;
    size_t altstack_size;
    int (*stop_notifier)(void *data);
    void *stop_notifier_data;
    sigset_t *stop_notifier_mask;
    u32 seccomp_mode;
    unsigned long utrace_events; // events attached tracing engines want
    spinlock_t alloc_lock;
    irq_action *irq_thread_action; // the action an interrupt thread serves (kernel/irq/manage.cpp)
    spinlock_t pi_lock;                // guards the priority-inheritance fields
    plist_head pi_waiter_list;         // top waiters of the rt mutexes this task owns
    rt_mutex_waiter *pi_waiting_on;    // the rt-mutex waiter this task is blocked in
    robust_list_head *robust_head;     // user address of the robust-futex list
    list_head futex_pi_list;           // priority-inheriting futex states owned
    futex_pi_state *futex_pi_spare;    // one cached state
    sem_undo_list *sem_undo;           // System V semaphore undo list
    int pagefault_disabled;         // non-zero: faults take the fix-up path
    int kmap_accounted;             // persistent mappings held that were accounted (mm/highmem.cpp)
    unsigned long min_flt, maj_flt; // faults resolved without and with I/O
    short syspage_slot; // 1..127: the task's time slot in the system page
    unsigned long slack_ns, slack_reset_ns; // timer slack, and the value a reset restores
    u8 fault_notify; // gets SIGUSR1 before a child dies of a fatal signal
    livedump_request *livedump_ctx;
    list_head *scm_work; // passed-descriptor lists this task is releasing (net/core/scm.cpp)
    files_struct *files; // descriptor table
    fs_struct *fs;       // root, working directory and creation mask
    int link_count, total_link_count; // path walk: links nested, links followed
    backing_dev_info *backing_dev_info; // the device a buffered write goes to
    proportion_local_single dirties;    // share of recent page dirtying
    int fs_excl; // exclusive file-system locks held
    pipe_info *splice_pipe; // the private pipe of file-to-file splices
    u32 parent_exec_gen, self_exec_gen; // the parent's exec count at creation; our own
    rcu_head rcu_link;                  // the release after the last reaper's look
    reclaim_state *reclaim_state;       // while reclaiming: the slab pages freed
    // Bios submitted while a make-request runs in this task, and the last
    // link of that list; the tail is null while none runs.
    bio *bio_list, **bio_tail;
    io_context *io_context; // guarded by alloc_lock
    // The journal handle the task holds (fs/jbd), or null.
    void *journal_info;
};
static_assert(__builtin_offsetof(task_struct, locks_held) == TASK_LOCKS_HELD);
static_assert(__builtin_offsetof(task_struct, thread) % 16 == 0);

static inline stack_thread_info *task_stack_info(const task_struct *p) {
    return (stack_thread_info *)p->kernel_stack;
}

// A scheduling class: 14 slots in this order; an empty slot is null.
struct policy_class {
    const policy_class *next_class;
    void (*enqueue)(rq *rq, task_struct *p, int wakeup, int head);
    void (*dequeue)(rq *rq, task_struct *p, int sleep);
    void (*yield_current)(rq *rq);
    void (*check_wakeup_preempt)(rq *rq, task_struct *p, int wake_flags);
    task_struct *(*pick_next)(rq *rq);
    void (*put_previous)(rq *rq, task_struct *p);
    void (*set_current)(rq *rq);
    void (*tick)(rq *rq, task_struct *p, int queued);
    void (*fork_placement)(task_struct *p);
    void (*class_left)(rq *rq, task_struct *p, int running);
    void (*class_entered)(rq *rq, task_struct *p, int running);
    void (*priority_changed)(rq *rq, task_struct *p, int old_prio, int running);
    unsigned int (*rr_interval)(task_struct *p);
};

// Scheduler and sleeping-primitive code: stack walkers skip it when they
// look for where a sleeping task waits.
#define __sched __attribute__((section(".sched.text")))

extern "C" {
extern task_struct init_task;
extern thread_stack init_stack_area;
extern const policy_class fair_policy_class;

// Switching.
void schedule(void);
void schedule_core_entry(void);
void sched_new_task_tail(void);

int wake_up_process(task_struct *p);
int wake_up_process_sync(task_struct *p);

// Voluntary reschedule points: 1 when they switched.
int _cond_resched(void);
struct raw_spinlock;
int __cond_resched_lock(raw_spinlock *lock) REQUIRES(lock);
int __cond_resched_softirq(void);
void io_schedule(void);
long io_schedule_timeout_counted(long ticks);

// Fork and program loading (kernel/fork.cpp, fs/exec.cpp): the copy of
// the calling task behind fork, vfork and clone; running a program in the
// caller.
long fork_task(unsigned long clone_flags, unsigned long stack_start, exception_frame *regs,
               unsigned long stack_size, int *parent_tidptr, int *child_tidptr);
int exec_program(char *filename, const char *const *argv, const char *const *envp,
                 exception_frame *regs);

void sched_init_boot(void);
void sched_set_idle_class(task_struct *idle);

// Policy changes: sched_setscheduler with the checks of a user request,
// the kernel form without them; a negative policy keeps the task's.
int sched_setscheduler(task_struct *p, int policy, int rt_prio);
void set_user_nice(task_struct *p, long nice);
int task_nice(const task_struct *p);
int task_priority_value(const task_struct *p);
struct timespec;
// System calls; a pid of 0 names the caller.
long sys_nice(int increment);
long sys_sched_setparam(pid_t pid, const int *param);
long sys_sched_getparam(pid_t pid, int *param);
long sched_setscheduler_by_pid(pid_t pid, int policy, const int *param);
long sys_sched_getscheduler(pid_t pid);
long sys_sched_yield(void);
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(pid_t pid, timespec *interval);
long sys_sched_setaffinity(pid_t pid, unsigned int len, const unsigned long *user_mask);
long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask);
void synchronize_sched_expedited(void);
void yield(void);

// Queries.
bool sched_text_contains(unsigned long addr);
unsigned long sched_nr_running(void);
u64 sched_nr_switches_total(void);
unsigned long sched_nr_iowait(void);
// The processor's time in ticks by kind: user, nice, system, idle, iowait,
// irq, softirq, steal and guest.
void sched_cpu_time_totals(u64 out[9]);

u64 task_guest_time(const task_struct *p);
// The thread group's totals, scaled to its run time (under its signal lock).
void thread_group_scaled_times(task_struct *p, u64 *ut, u64 *st);

// Load average: fixed point with 11 fraction bits.
// The load averages: fixed point with FSHIFT fraction bits.
#define FSHIFT 11
#define FIXED_1 (1UL << FSHIFT)
extern unsigned long avenrun[3];
void avenrun_copy(unsigned long *loads, unsigned long offset, int shift);

void touch_softlockup_watchdog(void);

// Wait options, and waitid's kinds.
enum : int {
    WNOHANG = 0x1,
    WUNTRACED = 0x2, // also WSTOPPED
    WEXITED = 0x4,
    WCONTINUED = 0x8,
    WNOWAIT = 0x1000000,
    WAIT_THIS_THREAD_ONLY = 0x20000000,
    WAIT_ALL_CHILDREN = 0x40000000,
    WAIT_CLONE_CHILDREN = (int)0x80000000,
};
enum : int { P_ALL = 0, P_PID = 1, P_PGID = 2 };

// Exit, reaping and waiting (kernel/exit.cpp).
__noreturn void do_exit(long code);
__noreturn void complete_and_exit(completion *comp, long code);
void task_reap_release(task_struct *p);
long process_wait4(pid_t upid, int *stat_addr, int options, void *ru);
__printf(1, 2) void daemonize(const char *name, ...);
int allow_signal(int sig);
int disallow_signal(int sig);
bool current_pgrp_is_orphaned(void);
pid *session_of_process_group(pid *pgrp);
long sys_exit(int code);
long sys_exit_group(int code);
long sys_waitpid(pid_t upid, int *stat_addr, int options);
long sys_waitid(int which, pid_t upid, siginfo *infop, int options, void *ru);

// Creation (kernel/fork.cpp).
extern int task_count, max_task_count;
extern unsigned long total_forks;
extern int process_count;
void free_task(task_struct *p);
mm_struct *get_task_mm(task_struct *task);
void mm_release_notify(task_struct *tsk, mm_struct *mm);
long sys_unshare(unsigned long unshare_flags);
long sys_set_tid_address(int *tidptr);
void fork_init_caches(unsigned long mempages);
void process_caches_init(void);
void desched_threads_start(void);
}

// The flag test inline: the call only when a switch may be due.
#define cond_resched() (unlikely(test_tsk_need_resched(current)) ? _cond_resched() : 0)
#define cond_resched_lock(l) __cond_resched_lock(l)

// References to a task record; the last put releases it (kernel/fork.cpp).
extern "C" void __put_task_struct(task_struct *t);
static inline void get_task_struct(task_struct *t) { atomic_inc(&t->ref_count); }
static inline void put_task_struct(task_struct *t) {
    if (atomic_dec_and_test(&t->ref_count))
        __put_task_struct(t);
}

static inline void set_tsk_need_resched(task_struct *p) {
    ti_flags_set(task_stack_info(p), _TIF_NEED_RESCHED);
}
static inline void clear_tsk_need_resched(task_struct *p) {
    ti_flags_clear(task_stack_info(p), _TIF_NEED_RESCHED);
}
static inline bool test_tsk_need_resched(const task_struct *p) {
    return ti_flags_test(task_stack_info(p), _TIF_NEED_RESCHED);
}
static inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
static inline bool rt_task(const task_struct *p) { return rt_prio(p->prio); }
