// Live dumps: a core file of a running process, written by a snapshot of
// it while the process goes on (kernel/livedump.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/completion.h>
#include <xumel/types.h>

struct task_struct;

enum : u32 {
    LIVEDUMP_STARTING = 0,
    LIVEDUMP_COLLECTING = 1, // the other threads report
    LIVEDUMP_COLLECTED = 2,
};

struct livedump_request {
    atomic_t refs;
    task_struct *target;
    task_struct *snapshot;
    atomic_t pending;
    completion taken;
    completion done;
    completion helper_done;
    int args[4];
    u32 state;
    int result;
};
