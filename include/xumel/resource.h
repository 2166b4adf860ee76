// Resource usage and process times as user space reads them, and the
// usage fill shared with wait4 (kernel/sys.cpp).
#pragma once

#include <xumel/jiffies.h>
#include <xumel/time.h>
#include <xumel/types.h>

struct task_struct;

// Whose usage: the caller's group, its reaped children, the calling
// thread; both is the wait4 form.
enum : int {
    RUSAGE_SELF = 0,
    RUSAGE_CHILDREN = -1,
    RUSAGE_BOTH = -2,
    RUSAGE_THREAD = 1,
};

struct rusage {
    timeval ru_utime, ru_stime;
    long ru_maxrss; // KB
    long ru_ixrss, ru_idrss, ru_isrss;
    long ru_minflt, ru_majflt;
    long ru_nswap;
    long ru_inblock, ru_oublock;
    long ru_msgsnd, ru_msgrcv, ru_nsignals;
    long ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(rusage) == 72);

// times(2): clock ticks, 100 a second.
struct tms {
    clock_t tms_utime, tms_stime, tms_cutime, tms_cstime;
};
static_assert(sizeof(tms) == 16);

extern "C" {
// Fills the usage of p's group (or thread) for who and copies it to the
// user record: 0 or -EFAULT.
int getrusage_fill(task_struct *p, int who, rusage *ru);
}
