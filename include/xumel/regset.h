// Register sets: the views through which tracers and core dumps read and
// write a stopped task's registers. Each architecture supplies its view
// (task_user_regset_view).
#pragma once

#include <xumel/types.h>

struct task_struct;
struct user_regset;

// Entries the set holds for the task now (0: not in use).
typedef int user_regset_active_fn(task_struct *target, const user_regset *regset);
// pos and count are in bytes within the set; the data goes to (from) kbuf
// in the kernel, or ubuf in user memory when kbuf is null. 0, -EIO for a
// range outside the set, -EFAULT when user memory is not accessible.
typedef int user_regset_get_fn(task_struct *target, const user_regset *regset, unsigned int pos,
                               unsigned int count, void *kbuf, void *ubuf);
typedef int user_regset_set_fn(task_struct *target, const user_regset *regset, unsigned int pos,
                               unsigned int count, const void *kbuf, const void *ubuf);

struct user_regset {
    user_regset_get_fn *get;
    user_regset_set_fn *set;
    user_regset_active_fn *active; // none: always n entries
    unsigned int n;                // entries
    unsigned int size;             // bytes per entry
    unsigned int align;
    unsigned int core_note_type;   // 0: never in a core dump
};

struct user_regset_view {
    const char *name;
    const user_regset *regsets;
    unsigned int n;
    u16 e_machine;
};

extern "C" const user_regset_view *task_user_regset_view(task_struct *task);

// Copies count bytes from the start of set number setno to user memory at
// data, or back.
static inline int copy_regset_to_user(task_struct *target, const user_regset_view *view,
                                      unsigned int setno, unsigned int count, void *data) {
    const user_regset *r = &view->regsets[setno];
    return r->get(target, r, 0, count, nullptr, data);
}
static inline int copy_regset_from_user(task_struct *target, const user_regset_view *view,
                                        unsigned int setno, unsigned int count,
                                        const void *data) {
    const user_regset *r = &view->regsets[setno];
    return r->set(target, r, 0, count, nullptr, data);
}
