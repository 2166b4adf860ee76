// The two-level page table of the e500 kernel: 64-bit entries, their bits
// and protections, the kernel virtual layout, and the TLB words a refill
// derives from an entry (arch/powerpc/mm/pgtable_32.cpp).
#pragma once

// Entry flags: the low word of an entry. The frame number sits in bits 63..24.
#define _PAGE_PRESENT 0x000001
#define _PAGE_FILE 0x000002 // not present: a nonlinear file offset
#define _PAGE_SR 0x000004
#define _PAGE_UR 0x000008
#define _PAGE_SW 0x000010
#define _PAGE_UW 0x000020
#define _PAGE_SX 0x000040
#define _PAGE_UX 0x000080 // also: an executable page whose data cache was cleaned
#define _PAGE_PSIZE_MASK 0x000f00
#define _PAGE_PSIZE_4K 0x000200
#define _PAGE_DIRTY 0x001000
#define _PAGE_SPECIAL 0x002000
#define _PAGE_ACCESSED 0x040000
#define _PAGE_E 0x080000
#define _PAGE_G 0x100000
#define _PAGE_M 0x200000
#define _PAGE_I 0x400000
#define _PAGE_W 0x800000

#define _PAGE_RW (_PAGE_SW | _PAGE_UW)
#define _PAGE_USER (_PAGE_UR | _PAGE_SR)
#define _PAGE_CACHE_CTL (_PAGE_W | _PAGE_I | _PAGE_M | _PAGE_G)
#define _PAGE_NORMAL_MASK (_PAGE_I | _PAGE_SPECIAL | _PAGE_USER | _PAGE_PRESENT)
#define _PAGE_NORMAL_VALUE (_PAGE_USER | _PAGE_PRESENT)
#define _PAGE_WIDEN_MASK (_PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_RW | _PAGE_UX)

#define PTE_FRAME_SHIFT 24

// Kernel protections.
#define PAGE_KERNEL 0x41215      // data: present, SR, SW, 4 KB, dirty, accessed
#define PAGE_KERNEL_TEXT 0x40245 // present, SR, SX, 4 KB, accessed
#define PAGE_KERNEL_RWX 0x41255  // the low-memory CAM entries
#define PAGE_KERNEL_NOCACHE (PAGE_KERNEL | _PAGE_I | _PAGE_G)
#define PAGE_KERNEL_RO (PAGE_KERNEL & ~_PAGE_SW)

// User protections, the rows of protection_map.
#define PAGE_NONE 0x40201
#define PAGE_READONLY 0x4020d // read, or private write (copy-on-write)
#define PAGE_READONLY_X 0x4028d
#define PAGE_SHARED 0x4023d
#define PAGE_SHARED_X 0x402bd

// Directory and table geometry.
#define PGDIR_SHIFT 21
#define PGDIR_SIZE (1UL << PGDIR_SHIFT)
#define PTRS_PER_PGD 2048
#define PTRS_PER_PTE 512
#define PGD_TABLE_ORDER 1

// Kernel virtual layout, top down.
#define FIXADDR_TOP 0xfffff000UL
#define PKMAP_BASE 0xffc00000UL
#define LAST_PKMAP 512
#define PKMAP_END (PKMAP_BASE + LAST_PKMAP * 4096UL)
#define IOREMAP_TOP 0xffc00000UL
#define VMALLOC_OFFSET 0x1000000UL
#define VMALLOC_START ((((unsigned long)high_memory + VMALLOC_OFFSET) & ~(VMALLOC_OFFSET - 1)))
#define VMALLOC_END ioremap_bot

// Where an ISA memory address is looked for: below 16 MB.
#define ISA_MEM_LIMIT 0x1000000UL

#ifndef __ASSEMBLY__
#include <asm/page.h>
#include <xumel/types.h>

struct mm_struct;
struct vm_area_struct;
struct page;

typedef u64 pte_t;
typedef unsigned long pgd_t; // kernel address of a page-table page, or 0

extern "C" {
// The user protections by read, write, execute and shared bits.
extern const u32 protection_map[16];
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
extern unsigned long ioremap_bot;
extern void *high_memory;
extern phys_addr_t isa_mem_base;

int kernel_page_map(unsigned long va, phys_addr_t pa, unsigned long flags);
int mm_pte_lookup(mm_struct *mm, unsigned long va, pte_t **ptep, pgd_t **dir_entry);
void pte_install_filtered(mm_struct *mm, unsigned long va, pte_t *ptep, pte_t pte);

void *ioremap(phys_addr_t pa, unsigned long size);
void *ioremap_flags(phys_addr_t pa, unsigned long size, unsigned long flags);
void iounmap(volatile void *addr);
}

static constexpr unsigned long pgd_index(unsigned long va) { return va >> PGDIR_SHIFT; }
static constexpr unsigned long pte_index(unsigned long va) { return (va >> 12) & (PTRS_PER_PTE - 1); }

// A directory entry is present when it holds a table address.
static constexpr bool pgd_present(pgd_t e) { return (e & PAGE_MASK) != 0; }
static inline pte_t *pgd_table(pgd_t e) { return (pte_t *)(e & PAGE_MASK); }
// A directory entry with bits in its low 12 bits is corrupt.
static constexpr bool pgd_bad(pgd_t e) { return (e & ~PAGE_MASK) != 0; }
// The end of the directory entry's 2 MB that addr lies in, or end when
// that comes first (end 0 stands for the top of the address space).
static constexpr unsigned long pgd_addr_end(unsigned long addr, unsigned long end) {
    unsigned long boundary = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    return boundary - 1 < end - 1 ? boundary : end;
}

static constexpr u32 pte_low(pte_t pte) { return (u32)pte; }
static constexpr u32 pte_high(pte_t pte) { return (u32)(pte >> 32); }
static constexpr unsigned long pte_pfn(pte_t pte) { return (unsigned long)(pte >> PTE_FRAME_SHIFT); }
static constexpr pte_t pfn_pte(unsigned long pfn, unsigned long flags) {
    return ((pte_t)pfn << PTE_FRAME_SHIFT) | (u32)flags;
}
static constexpr bool pte_present(pte_t pte) { return pte_low(pte) & _PAGE_PRESENT; }
static constexpr bool pte_none(pte_t pte) { return pte_low(pte) == 0; }
// Present, readable by user and kernel, neither special nor cache-inhibited.
static constexpr bool pte_looks_normal(pte_t pte) {
    return (pte_low(pte) & _PAGE_NORMAL_MASK) == _PAGE_NORMAL_VALUE;
}

// A nonlinear file entry: not present, the file page offset above the
// FILE bit.
static constexpr bool pte_file(pte_t pte) { return !pte_present(pte) && (pte_low(pte) & _PAGE_FILE); }
static constexpr unsigned long pte_to_pgoff(pte_t pte) { return pte_low(pte) >> 3; }
static constexpr pte_t pgoff_to_pte(unsigned long off) { return (pte_t)(u32)(off << 3 | _PAGE_FILE); }

// The refill handler may see an entry at any moment: the frame (high word)
// goes out before the flags that make the entry present.
static inline void pte_store(pte_t *ptep, pte_t pte) {
    volatile u32 *w = (volatile u32 *)ptep;
    w[0] = pte_high(pte);
    asm volatile("eieio" ::: "memory");
    w[1] = pte_low(pte);
}
// Clearing takes the flags (low word) first, then the frame, so that a table
// whose entries are all cleared is all zero again.
static inline void pte_clear(pte_t *ptep) {
    volatile u32 *w = (volatile u32 *)ptep;
    w[1] = 0;
    w[0] = 0;
}

// The words a TLB refill loads for an entry at va: MAS2 (page and WIMGE),
// MAS3 (real page and permissions; no write without DIRTY) and MAS7 (the
// physical address bits above 32).
struct pte_tlb_words {
    u32 mas2, mas3, mas7;
};

static constexpr pte_tlb_words pte_tlb_words_of(pte_t pte, unsigned long va) {
    u32 lo = pte_low(pte);
    u32 perms = (lo >> 2) & 0x3f;
    if (!(lo & _PAGE_DIRTY))
        perms &= ~0xcu; // UW, SW
    return {
        .mas2 = (u32)(va & PAGE_MASK) | ((lo >> 19) & 0x1f),
        .mas3 = (u32)((pte >> PTE_FRAME_SHIFT) & 0xfffff) << 12 | perms,
        .mas7 = (u32)(pte >> 44) & 0xf,
    };
}
#endif
