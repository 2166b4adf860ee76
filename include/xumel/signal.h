// Signals: their numbers and codes, the signal-information record, and the
// forced delivery that exceptions use (kernel/signal.cpp).
#pragma once

#include <xumel/compiler.h>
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
};

#define _NSIG 64
#define _NSIG_WORDS 2

// Codes raised for exceptions carry the fault class in their upper 16 bits;
// delivery strips it.
#define __SI_FAULT (3 << 16)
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
};

// Signal n is bit n - 1.
struct sigset_t {
    unsigned long sig[_NSIG_WORDS];
};

static inline void sigaddset(sigset_t *set, int sig) {
    set->sig[(sig - 1) / 32] |= 1UL << ((sig - 1) % 32);
}
static inline void sigdelset(sigset_t *set, int sig) {
    set->sig[(sig - 1) / 32] &= ~(1UL << ((sig - 1) % 32));
}
static inline bool sigismember(const sigset_t *set, int sig) {
    return (set->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
}

// The 128-byte signal-information record; exceptions fill in the faulting
// address.
struct siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        int pad[29];
        struct {
            void *addr;
        } fault;
    };
};
static_assert(sizeof(siginfo) == 128);
#define si_addr fault.addr

struct task_struct;

extern "C" {
// Delivers a signal the task can neither block nor ignore.
void force_sig(int sig, task_struct *t);
int force_signal_with_info(int sig, siginfo *info, task_struct *t);
// True when the signal would end the task without a handler running
// (process 1 always counts as unhandled).
bool signal_is_unhandled(task_struct *t, int sig);
// True when the task's handler for sig is the default action.
bool signal_handler_is_default(task_struct *t, int sig);
// Takes the lowest pending signal off the task with its record; 0 when none.
int dequeue_signal(task_struct *t, siginfo *info);
}
