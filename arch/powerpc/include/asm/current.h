// The running task: general register 2 holds it in the kernel (the entry
// code loads it from SPRG3; the compiler never allocates r2).
#pragma once

struct task_struct;

// The asm names r2 as its output, so a use addresses through r2 itself
// where a copy made by "mr" cost an instruction a function.
static inline task_struct *get_current() {
    register task_struct *t asm("r2");
    asm("" : "=r"(t));
    return t;
}
#define current get_current()
