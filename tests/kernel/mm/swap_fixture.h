// What the swap suites share.
#pragma once

#include <xumel/sched.h>
#include <asm/uaccess.h>

// Path arguments from kernel memory for a scope.
struct kernel_paths {
    unsigned long saved = current->thread.addr_limit;
    kernel_paths() { current->thread.addr_limit = KERNEL_ADDR_LIMIT; }
    ~kernel_paths() { current->thread.addr_limit = saved; }
};
