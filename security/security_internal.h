// The capability checks only the security code calls.
#pragma once

#include <xumel/capability.h>

extern "C" {
int cap_ptrace_traceme_check(task_struct *parent);

int cap_inode_needs_priv_clear(dentry *d);

int cap_inode_clear_priv(dentry *d);

int cap_task_ioprio_check(task_struct *p);

void mmap_min_addr_update(void);
}
