// Signals: numbers, sets and classes, the signal-information record, the
// pending sets and queue entries, actions, and the entry points of sending
// (kernel/signal.cpp), delivery (kernel/signal_deliver.cpp) and the action,
// mask and wait calls (kernel/signal_calls.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/list.h>
#include <xumel/types.h>

enum : int {
    SIGHUP = 1,
    SIGINT = 2,
    SIGQUIT = 3,
    SIGILL = 4,
    SIGTRAP = 5,
    SIGABRT = 6,
    SIGBUS = 7,
    SIGFPE = 8,
    SIGKILL = 9,
    SIGUSR1 = 10,
    SIGSEGV = 11,
    SIGUSR2 = 12,
    SIGPIPE = 13,
    SIGALRM = 14,
    SIGTERM = 15,
    SIGSTKFLT = 16,
    SIGCHLD = 17,
    SIGCONT = 18,
    SIGSTOP = 19,
    SIGTSTP = 20,
    SIGTTIN = 21,
    SIGTTOU = 22,
    SIGURG = 23,
    SIGXCPU = 24,
    SIGXFSZ = 25,
    SIGVTALRM = 26,
    SIGPROF = 27,
    SIGWINCH = 28,
    SIGIO = 29,
    SIGPWR = 30,
    SIGSYS = 31,
    SIGRTMIN = 32,
    SIGRTMAX = 64,
};

#define _NSIG 64
#define _NSIG_WORDS 2

// Code classes in the upper 16 bits of si_code; delivery to user space
// strips them.
#define __SI_KILL (0 << 16)
#define __SI_TIMER (1 << 16)
#define __SI_POLL (2 << 16)
#define __SI_FAULT (3 << 16)
#define __SI_CHLD (4 << 16)
#define __SI_RT (5 << 16)
#define __SI_MESGQ (6 << 16)
#define __SI_CLASS(code) ((code) & 0xffff0000)

// A code of 0 or below was sent from user space.
enum : int {
    SI_USER = 0,
    SI_BY_KERNEL = 0x80,
    SI_QUEUE = -1,
    SI_THREAD_KILL = -6,
    SI_TIMER = __SI_TIMER | 0xfffe,
};

enum : int {
    ILL_ILLOPC = __SI_FAULT | 1,
    ILL_PRVOPC = __SI_FAULT | 5,
    TRAP_BRKPT = __SI_FAULT | 1,
    TRAP_TRACE = __SI_FAULT | 2,
    TRAP_HWBKPT = __SI_FAULT | 4,
    BUS_ADRALN = __SI_FAULT | 1,
    BUS_ADRERR = __SI_FAULT | 2,
    FPE_FLTDIV = __SI_FAULT | 3,
    FPE_FLTOVF = __SI_FAULT | 4,
    FPE_FLTUND = __SI_FAULT | 5,
    FPE_FLTRES = __SI_FAULT | 6,
    FPE_FLTINV = __SI_FAULT | 7,
    SEGV_MAPERR = __SI_FAULT | 1,
    SEGV_ACCERR = __SI_FAULT | 2,
    CLD_EXITED = __SI_CHLD | 1,
    CLD_KILLED = __SI_CHLD | 2,
    CLD_DUMPED = __SI_CHLD | 3,
    CLD_TRAPPED = __SI_CHLD | 4,
    CLD_STOPPED = __SI_CHLD | 5,
    CLD_CONTINUED = __SI_CHLD | 6,
};

// Signal n is bit n - 1: word 0 holds signals 1 to 32.
struct sigset_t {
    unsigned long sig[_NSIG_WORDS];
};
static_assert(sizeof(sigset_t) == 8);

static constexpr unsigned long sigmask(int sig) { return 1UL << ((sig - 1) % 32); }

// Signal numbers start at 1: the bit's index is never negative.
static inline void sigaddset(sigset_t *set, int sig) {
    set->sig[(unsigned)(sig - 1) / 32] |= 1UL << ((unsigned)(sig - 1) % 32);
}
static inline void sigdelset(sigset_t *set, int sig) {
    set->sig[(unsigned)(sig - 1) / 32] &= ~(1UL << ((unsigned)(sig - 1) % 32));
}
static inline bool sigismember(const sigset_t *set, int sig) {
    return (set->sig[(unsigned)(sig - 1) / 32] >> ((unsigned)(sig - 1) % 32)) & 1;
}
static inline void sigemptyset(sigset_t *set) { set->sig[0] = set->sig[1] = 0; }
static inline void sigfillset(sigset_t *set) { set->sig[0] = set->sig[1] = ~0UL; }
static inline bool sigisemptyset(const sigset_t *set) { return !(set->sig[0] | set->sig[1]); }
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b) {
    r->sig[0] = a->sig[0] | b->sig[0];
    r->sig[1] = a->sig[1] | b->sig[1];
}
static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b) {
    r->sig[0] = a->sig[0] & b->sig[0];
    r->sig[1] = a->sig[1] & b->sig[1];
}
static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b) {
    r->sig[0] = a->sig[0] & ~b->sig[0];
    r->sig[1] = a->sig[1] & ~b->sig[1];
}
static inline void signotset(sigset_t *set) {
    set->sig[0] = ~set->sig[0];
    set->sig[1] = ~set->sig[1];
}
// Masks over word 0.
static inline void sigaddsetmask(sigset_t *set, unsigned long mask) { set->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t *set, unsigned long mask) { set->sig[0] &= ~mask; }
static inline bool sigtestsetmask(const sigset_t *set, unsigned long mask) {
    return set->sig[0] & mask;
}

// The fixed classes, over word 0.
#define SIG_KERNEL_ONLY_MASK 0x00040100UL     // SIGKILL, SIGSTOP
#define SIG_KERNEL_STOP_MASK 0x003C0000UL     // SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU
#define SIG_KERNEL_IGNORE_MASK 0x08430000UL   // SIGCHLD, SIGCONT, SIGURG, SIGWINCH
#define SIG_KERNEL_NOT_FATAL_MASK 0x087F0000UL
#define SIG_KERNEL_COREDUMP_MASK 0x418024FCUL

static inline bool sig_in_class(int sig, unsigned long mask) {
    return sig < SIGRTMIN && (mask & sigmask(sig));
}
static inline bool sig_kernel_only(int sig) { return sig_in_class(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in_class(sig, SIG_KERNEL_STOP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return sig_in_class(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_coredump(int sig) {
    return sig_in_class(sig, SIG_KERNEL_COREDUMP_MASK);
}
static inline bool sig_fatal_by_default(int sig) {
    return !sig_in_class(sig, SIG_KERNEL_NOT_FATAL_MASK);
}

// The 128-byte signal-information record of the user ABI.
struct siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        int pad[29];
        struct {
            pid_t pid;
            uid_t uid;
            int value; // real-time class
        } kill;
        struct {
            int tid;
            int overrun;
            int value;
            int sys_private;
        } timer;
        struct {
            pid_t pid;
            uid_t uid;
            int status;
            long utime, stime; // clock ticks
        } child;
        struct {
            void *addr;
        } fault;
        struct {
            long band;
            int fd;
        } poll;
    };
};
static_assert(sizeof(siginfo) == 128);
static_assert(offsetof(siginfo, kill.pid) == 12 && offsetof(siginfo, kill.value) == 20);
static_assert(offsetof(siginfo, child.stime) == 28 && offsetof(siginfo, poll.fd) == 16);
#define si_pid kill.pid
#define si_uid kill.uid
#define si_value kill.value
#define si_status child.status
#define si_utime child.utime
#define si_stime child.stime
#define si_addr fault.addr
#define si_tid timer.tid
#define si_overrun timer.overrun
#define si_sys_private timer.sys_private
#define si_band poll.band
#define si_fd poll.fd

// Markers a sender passes instead of a record.
#define SEND_SIG_NOINFO ((siginfo *)0) // SI_USER from the sender
#define SEND_SIG_PRIV ((siginfo *)1)   // SI_BY_KERNEL, pid and uid 0
#define SEND_SIG_FORCED ((siginfo *)2) // nothing queued, only the bit
static inline bool is_si_special(const siginfo *info) { return info <= SEND_SIG_FORCED; }
static inline bool si_fromuser(const siginfo *info) {
    return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

struct uid_account;

// One queued signal.
struct sigqueue {
    list_head list;
    int flags;
    siginfo info;
    uid_account *user; // charged for it
};
#define SIGQUEUE_PREALLOC 1 // owned by a POSIX timer

// Queued entries in arrival order and the set of pending numbers.
struct sigpending {
    list_head list;
    sigset_t signal;
};

static inline void init_sigpending(sigpending *p) {
    INIT_LIST_HEAD(&p->list);
    sigemptyset(&p->signal);
}

// An action: also the 20-byte record of rt_sigaction.
struct k_sigaction {
    unsigned long sa_handler; // SIG_DFL, SIG_IGN or a user address
    unsigned long sa_flags;
    unsigned long sa_restorer;
    sigset_t sa_mask;
};
static_assert(sizeof(k_sigaction) == 20);

#define SIG_DFL 0UL
#define SIG_IGN 1UL

enum : unsigned long {
    SA_NOCLDSTOP = 0x00000001,
    SA_NOCLDWAIT = 0x00000002,
    SA_SIGINFO = 0x00000004,
    SA_ONSTACK = 0x08000000,
    SA_RESTART = 0x10000000,
    SA_NODEFER = 0x40000000,
    SA_RESETHAND = 0x80000000,
};

// sigprocmask how values.
enum : int { SIG_BLOCK = 0, SIG_UNBLOCK = 1, SIG_SETMASK = 2 };

// The alternate-stack record of sigaltstack.
struct stack_t {
    unsigned long ss_sp;
    int ss_flags;
    size_t ss_size;
};
static_assert(sizeof(stack_t) == 12);
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define MINSIGSTKSZ 2048

struct task_struct;
struct exception_frame;
struct pid;
struct sighand;
struct restart_block;
struct kmem_cache;

extern "C" {
extern kmem_cache *sigqueue_cachep;
extern int print_fatal_signals;

// Queue entries.
sigqueue *sigqueue_prealloc(void);
void sigqueue_release(sigqueue *q);
void sigqueue_cache_init(void);

// Sending.
int signal_send_group_locked(int sig, siginfo *info, task_struct *t);
int signal_deliver_to_task(int sig, siginfo *info, task_struct *t, int group);
sighand *task_sighand_lock(task_struct *t, unsigned long *flags);
void task_sighand_unlock(task_struct *t, unsigned long flags);
int send_sig_info(int sig, siginfo *info, task_struct *t);
int send_sig(int sig, task_struct *t, int priv);
int kill_pid(pid *pid, int sig, int priv);
int kill_pgrp(pid *pgrp, int sig, int priv);
int kill_pid_info_as_uid(int sig, siginfo *info, pid *pid, uid_t uid, uid_t euid, u32 secid);
int force_signal_with_info(int sig, siginfo *info, task_struct *t);
void force_sig(int sig, task_struct *t);
int signal_force_segv(int sig, task_struct *t);

// Housekeeping.
void flush_signals(task_struct *t);
void thread_group_kill_others(task_struct *t);

// Delivery.
int dequeue_signal(task_struct *t, const sigset_t *mask, siginfo *info);
void recalc_sigpending(void);
void block_all_signals(int (*notifier)(void *data), void *data, sigset_t *set);
void unblock_all_signals(void);
int signal_get_next_to_deliver(siginfo *info, k_sigaction *action, exception_frame *regs,
                               void *cookie);
bool signal_is_unhandled(task_struct *t, int sig);
bool signal_handler_is_default(task_struct *t, int sig);

// Actions, masks and waits.
int sigprocmask(int how, const sigset_t *set, sigset_t *oldset);
int signal_set_action(int sig, const k_sigaction *act, k_sigaction *oldact);
int signal_altstack_update(const stack_t *unew, stack_t *uold, unsigned long sp);
int siginfo_copy_to_user(siginfo *to, const siginfo *info);
void signal_handlers_reset(task_struct *t, int force_default);
long syscall_restart_refuse(restart_block *restart);
void signal_set_blocked(const sigset_t *set);
// Waits with mask as the blocked set until a signal comes; the return
// path puts the old set back (-ERESTART_NO_HANDLER).
long signal_suspend(const sigset_t *mask);

long sys_restart_syscall(void);
long sys_pause(void);
long sys_signal(int sig, unsigned long handler);
long sys_sgetmask(void);
long sys_ssetmask(int mask);
long sys_sigpending(unsigned long *set);
long sys_sigprocmask(int how, unsigned long *set, unsigned long *oldset);
long sys_rt_sigaction(int sig, const k_sigaction *act, k_sigaction *oact, size_t sigsetsize);
long sys_rt_sigprocmask(int how, sigset_t *set, sigset_t *oset, size_t sigsetsize);
long sys_rt_sigpending(sigset_t *set, size_t sigsetsize);
long sys_rt_sigtimedwait(const sigset_t *uthese, siginfo *uinfo, const void *uts,
                         size_t sigsetsize);
long sys_rt_sigsuspend(sigset_t *unewset, size_t sigsetsize);
long sys_kill(pid_t pid, int sig);
long sys_tkill(pid_t pid, int sig);
long sys_tgkill(pid_t tgid, pid_t pid, int sig);
long sys_rt_sigqueueinfo(pid_t pid, int sig, siginfo *uinfo);
long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, siginfo *uinfo);
}

// Zeroes a whole record before it is filled: every path that builds one
// does, so that no byte of it carries what was there before (kill's, with
// a code of 0, zeroes the 32 bytes a copy takes: siginfo_clear_head). Word
// stores in line (32 of them, fewer where the fields follow), no call.
static inline void siginfo_clear(siginfo *info) {
    info->si_signo = info->si_errno = info->si_code = 0;
    for (int &w : info->pad)
        w = 0;
}

// The record of a signal a trap or fault raises: code, and the faulting
// address; everything else zero.
static inline void siginfo_fault_fill(siginfo *info, int sig, int code, unsigned long addr) {
    __builtin_memset(info, 0, sizeof(*info));
    info->si_signo = sig;
    info->si_code = code;
    info->si_addr = (void *)addr;
}

// Forces sig on t as a trap or fault reports it.
static inline int force_fault_signal(int sig, int code, unsigned long addr, task_struct *t) {
    siginfo info;
    siginfo_fault_fill(&info, sig, code, addr);
    return force_signal_with_info(sig, &info, t);
}
