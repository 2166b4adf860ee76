// The lowest address a mapping may start at without PRIV_RAW_IO: the
// "mmap_min_addr" setting, and the copy of it the mapping code enforces.
#include <xumel/capability.h>
#include <xumel/init.h>

extern "C" {
unsigned long mmap_min_addr_setting = 4096;
unsigned long mmap_min_addr = 4096;
}

extern "C" void mmap_min_addr_update(void) { mmap_min_addr = mmap_min_addr_setting; }

static int __init mmap_min_addr_init(void) {
    mmap_min_addr_update();
    return 0;
}
core_initcall(mmap_min_addr_init);
