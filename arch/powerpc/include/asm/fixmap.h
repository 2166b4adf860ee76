// Fixed-address slots at the top of the kernel address space: one page each,
// slot i at FIXADDR_TOP - i pages; slot 0 is a hole, slots 1 to 15 serve the
// atomic high-memory mappings (arch/powerpc/mm/pgtable_32.cpp).
#pragma once

#include <asm/pgtable.h>

enum fixed_addresses : unsigned {
    FIX_HOLE = 0,
    FIX_KMAP_BEGIN = 1, // atomic mapping type t uses slot FIX_KMAP_BEGIN + t
    FIX_KMAP_END = 15,
    __end_of_fixed_addresses = 16,
};

#define KM_TYPE_NR 15
#define FIXADDR_SIZE (__end_of_fixed_addresses * 4096UL)
#define FIXADDR_START (FIXADDR_TOP - FIXADDR_SIZE)

static constexpr unsigned long fix_to_virt(unsigned slot) { return FIXADDR_TOP - slot * 4096UL; }

extern "C" {
extern u32 kmap_prot;
}
