// I/O priorities (fs/ioprio.cpp): a 16-bit value, the class in the top 3
// bits and the level below.
#pragma once

#include <xumel/types.h>

#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_MASK ((1u << IOPRIO_CLASS_SHIFT) - 1)
#define IOPRIO_PRIO_CLASS(v) ((unsigned)(v) >> IOPRIO_CLASS_SHIFT)
#define IOPRIO_PRIO_DATA(v) ((unsigned)(v) & IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_VALUE(c, d) (((c) << IOPRIO_CLASS_SHIFT) | (d))

enum : unsigned { IOPRIO_CLASS_NONE, IOPRIO_CLASS_RT, IOPRIO_CLASS_BE, IOPRIO_CLASS_IDLE };

struct task_struct;

extern "C" {
int get_task_ioprio(task_struct *p);
// 0, -EPERM (not the caller's task, without CAP_SYS_NICE) or -ENOMEM.
int set_task_ioprio(task_struct *p, int ioprio);
long sys_ioprio_set(int which, int who, int ioprio);
long sys_ioprio_get(int which, int who);
// The higher of two priorities: class none counts as best-effort, a lower
// class wins, and within a class the smaller value.
int ioprio_pick_higher(unsigned short a, unsigned short b);
}

static inline int __ioprio_pick_higher(unsigned short a, unsigned short b) {
    unsigned aclass = IOPRIO_PRIO_CLASS(a), bclass = IOPRIO_PRIO_CLASS(b);
    if (aclass == IOPRIO_CLASS_NONE)
        aclass = IOPRIO_CLASS_BE;
    if (bclass == IOPRIO_CLASS_NONE)
        bclass = IOPRIO_CLASS_BE;
    if (aclass == bclass)
        return a < b ? a : b;
    return aclass > bclass ? b : a;
}
