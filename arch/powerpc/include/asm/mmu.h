// e500 MMU assist register fields.
#pragma once

#define MAS0_TLBSEL_1 0x10000000
#define MAS0_ESEL(x) (((x) & 0xfff) << 16)
#define MAS0_NV(x) ((x) & 0xfff)

#define MAS1_VALID 0x80000000
#define MAS1_IPROT 0x40000000
#define MAS1_TID(x) (((x) & 0xff) << 16)
#define MAS1_TS 0x00001000
#define MAS1_TSIZE(x) (((x) & 0xf) << 8)
#define MAS1_TSIZE_MASK 0x00000f00

#define BOOK3E_PAGESZ_4K 1
#define BOOK3E_PAGESZ_1M 5
#define BOOK3E_PAGESZ_16M 7
#define BOOK3E_PAGESZ_64M 8
#define BOOK3E_PAGESZ_256M 9
#define BOOK3E_PAGESZ_1GB 10

#define MAS2_W 0x10
#define MAS2_I 0x08
#define MAS2_M 0x04
#define MAS2_G 0x02
#define MAS2_E 0x01

#define MAS3_UX 0x20
#define MAS3_SX 0x10
#define MAS3_UW 0x08
#define MAS3_SW 0x04
#define MAS3_UR 0x02
#define MAS3_SR 0x01

#define MAS6_SPID(x) (((x) & 0xff) << 16)
#define MAS6_SAS 0x1

#define MMUCSR0_TLB1FI 0x2
#define MMUCSR0_TLB0FI 0x4

#define TLBnCFG_N_ENTRY 0xfff
#define MMUCFG_NPIDS_SHIFT 6
#define MMUCFG_NPIDS_MASK 0x7c0

// Feature word bits of the MMU.
#define MMU_FTR_TYPE_FSL_E 0x00000010
#define MMU_FTR_BIG_PHYS 0x00020000
#define MMU_FTR_USE_TLBILX 0x00080000

#define MMUCSR0_TLB2FI 0x20
#define MMUCSR0_TLB3FI 0x40
#define MMUCSR0_TLBFI (MMUCSR0_TLB0FI | MMUCSR0_TLB1FI | MMUCSR0_TLB2FI | MMUCSR0_TLB3FI)

#define MAS6_ISIZE_4K 0x100
#define TLBnCFG_MAXSIZE_SHIFT 16
#define TLBnCFG_MAXSIZE_MASK 0xf

#define MMU_FTR_16_CONTEXTS 0x00000002

#ifndef __ASSEMBLY__
#include <xumel/types.h>

// The fixed TLB1 entries that map low memory (arch/powerpc/mm/fsl_booke_mmu.cpp).
#define CAM_LOWMEM_ENTRIES 3

struct cam_entry_regs {
    u32 mas0, mas1, mas2, mas3, mas7; // the loader writes the first four
};
static_assert(sizeof(cam_entry_regs) == 20);

struct cam_range_rec {
    unsigned long start, limit; // virtual; limit = start + size - 1
    phys_addr_t phys;
};

extern "C" {
// Memory sizes, physical.
extern u64 memstart_addr;
extern u64 total_memory;
extern u64 lowmem_end;
extern u64 lowmem_max;
extern u64 early_alloc_limit;
// TLB1 entries that map low memory, from entry 0.
extern int cam_index;

}
#endif
