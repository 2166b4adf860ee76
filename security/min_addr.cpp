// The lowest address a mapping may start at without PRIV_RAW_IO: the
// "mmap_min_addr" setting, and the copy of it the mapping code enforces.
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/sysctl.h>
#include "security_internal.h"

extern "C" {
unsigned long mmap_min_addr_setting = 4096;
unsigned long mmap_min_addr = 4096;
}

extern "C" void mmap_min_addr_update(void) { mmap_min_addr = mmap_min_addr_setting; }

// Reads and writes alike leave the enforced copy equal to the setting.
extern "C" int mmap_min_addr_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                     loff_t *ppos) {
    if (write && !capable(PRIV_RAW_IO))
        return -EPERM;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    mmap_min_addr_update();
    return ret;
}

static int __init mmap_min_addr_init(void) {
    mmap_min_addr_update();
    return 0;
}
core_initcall(mmap_min_addr_init);
