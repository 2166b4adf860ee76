// The boot-time allocator.
//
// Stand-in until the memory-block allocator and the boot bitmap exist: a
// bump allocator over the RAM that follows the kernel image. Nothing is
// ever given back.
#include <asm/page.h>
#include <xumel/bootmem.h>
#include <xumel/kernel.h>
#include <xumel/string.h>

extern "C" char _end[];

static unsigned long bootmem_next;
static const unsigned long bootmem_window = 8ul << 20;

extern "C" void *bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal) {
    unsigned long base = ALIGN((unsigned long)_end, PAGE_SIZE);
    if (!bootmem_next)
        bootmem_next = base;
    if (align < 8)
        align = 8;
    unsigned long p = ALIGN(bootmem_next, align);
    unsigned long goal_va = goal + PAGE_OFFSET;
    if (goal && goal_va > p && goal_va < base + bootmem_window)
        p = ALIGN(goal_va, align);
    if (size > base + bootmem_window - p)
        panic("bootmem_alloc: out of boot memory for %lu bytes", size);
    bootmem_next = p + size;
    memset((void *)p, 0, size);
    return (void *)p;
}
