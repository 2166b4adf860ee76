// User-memory access as the core sees it: the architecture's copies and
// the page-fault-disable count, under which a fault resolves nothing and
// takes the fix-up path at once.
#pragma once

#include <asm/uaccess.h>
#include <xumel/compiler.h>
#include <xumel/sched.h>

static inline void pagefault_disable(void) {
    current->pagefault_disabled++;
    barrier();
}

static inline void pagefault_enable(void) {
    barrier();
    current->pagefault_disabled--;
}

static inline bool pagefaults_disabled(void) { return current->pagefault_disabled != 0; }
