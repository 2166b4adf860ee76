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

// Kernel memory that may not be mapped, copied without an oops: 0, or
// -EFAULT when any byte could not be copied (mm/maccess.cpp).
extern "C" {
long probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);
}
