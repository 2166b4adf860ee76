// What the sysctl engine (kernel/sysctl.cpp) and the kernel's own tables
// (kernel/sysctl_kernel.cpp) share: the root table and its header, the tree
// lock, and the integer transfers that key handlers run on local copies.
#pragma once

#include <xumel/spinlock.h>
#include <xumel/sysctl.h>

// Validates and stores (write) or splits into sign and magnitude (read)
// one element; non-zero refuses it, which ends the transfer.
typedef int intvec_conv_t(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

extern "C" {
extern spinlock_t sysctl_tree_lock;
extern sysctl_table sysctl_root_table[];
extern sysctl_table_header sysctl_root_header;

// The integer-vector transfer over data (max_length / 4 elements of the
// entry); conv null means the plain signed conversion.
int intvec_transfer(void *data, sysctl_table *table, int write, void *buffer, size_t *lenp,
                    loff_t *ppos, intvec_conv_t *conv, void *conv_data);
intvec_conv_t intvec_conv_plain;
// The unsigned-long transfer: values times convmul over convdiv.
int ulongvec_transfer(void *data, sysctl_table *table, int write, void *buffer, size_t *lenp,
                      loff_t *ppos, unsigned long convmul, unsigned long convdiv);
}
