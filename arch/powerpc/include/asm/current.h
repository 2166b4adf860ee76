// The running task: general register 2 holds it in the kernel (the entry
// code loads it from SPRG3; the compiler never allocates r2).
#pragma once

struct task_struct;

static inline task_struct *get_current() {
    task_struct *t;
    asm("mr %0,2" : "=r"(t));
    return t;
}
#define current get_current()
