// Small arithmetic and address helpers: the high half of a 64 x 64-bit
// product, link-time addresses of the running image, and the empty table walk.
#include <asm/misc.h>

#include "setup_internal.h"
#include "misc_internal.h"

extern "C" u64 mul_high64(u64 a, u64 b) {
    u64 al = (u32)a, ah = a >> 32;
    u64 bl = (u32)b, bh = b >> 32;
    u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    u64 mid = (ll >> 32) + (u32)lh + (u32)hl;
    return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// Run-time minus link-time address of this code: the label's address as the
// branch sees it, less the one the linker wrote into the instructions.
static unsigned long image_run_offset(void) {
    unsigned long run, link;
    asm volatile("bcl 20,31,1f\n"
                 "1:\tmflr %0\n"
                 "\tlis %1,1b@ha\n"
                 "\taddi %1,%1,1b@l"
                 : "=r"(run), "=&b"(link)
                 :
                 : "lr");
    return run - link;
}

extern "C" unsigned long image_unrelocate_address(unsigned long addr) {
    return addr - image_run_offset();
}

// Nothing in this build places entries between the two symbols.
asm(".section .rodata\n"
    "\t.balign 4\n"
    "\t.globl empty_table_start\n"
    "empty_table_start:\n"
    "\t.globl empty_table_end\n"
    "empty_table_end:\n"
    "\t.previous\n");

extern "C" void empty_table_walk(void) {
    for (const u32 *p = empty_table_start; p < empty_table_end; p++)
        ;
}
