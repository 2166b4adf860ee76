// Code sections chosen at start-up by the processor's feature words.
//
// A feature section holds the default code; its alternative (possibly empty)
// replaces it when (features & mask) != value. Each section leaves a six-word
// entry in "__ftr_fixup" (CPU features) or "__mmu_ftr_fixup" (MMU features);
// the four addresses are signed offsets from the entry itself, so the table
// needs no relocation. The alternative code sits in ".text.ftr_alt".
//
//	BEGIN_FTR_SECTION
//		default code
//	FTR_SECTION_ELSE
//		alternative code
//	ALT_FTR_SECTION_END(mask, value)
//
// END_FTR_SECTION(mask, value) ends a section whose alternative is empty
// (the default code becomes no-operations); _IFSET keeps the code on cores
// with the feature, _IFCLR on cores without it.
#pragma once

#ifdef __ASSEMBLY__

// Labels 95-99 are taken inside a section; sections do not nest.
#define FTR_ENTRY_LIST(list, msk, val, alt_start, alt_end)      \
	.pushsection list, "a";                                 \
	.balign 4;                                              \
95:	.long msk, val;                                         \
	.long 97b - 95b, 98b - 95b, alt_start - 95b, alt_end - 95b; \
	.popsection

#define BEGIN_FTR_SECTION 97:
#define BEGIN_MMU_FTR_SECTION 97:

#define FTR_SECTION_ELSE                                        \
98:	.pushsection .text.ftr_alt, "ax";                       \
	.balign 4;                                              \
99:

#define MMU_FTR_SECTION_ELSE FTR_SECTION_ELSE

#define ALT_FTR_SECTION_END(msk, val)                           \
96:	.popsection;                                            \
	FTR_ENTRY_LIST(__ftr_fixup, msk, val, 99b, 96b)

#define ALT_MMU_FTR_SECTION_END(msk, val)                       \
96:	.popsection;                                            \
	FTR_ENTRY_LIST(__mmu_ftr_fixup, msk, val, 99b, 96b)

#define END_FTR_SECTION(msk, val)                               \
98:	FTR_ENTRY_LIST(__ftr_fixup, msk, val, 98b, 98b)

#define END_MMU_FTR_SECTION(msk, val)                           \
98:	FTR_ENTRY_LIST(__mmu_ftr_fixup, msk, val, 98b, 98b)

#define END_FTR_SECTION_IFSET(msk) END_FTR_SECTION(msk, msk)
#define END_FTR_SECTION_IFCLR(msk) END_FTR_SECTION(msk, 0)
#define END_MMU_FTR_SECTION_IFSET(msk) END_MMU_FTR_SECTION(msk, msk)
#define END_MMU_FTR_SECTION_IFCLR(msk) END_MMU_FTR_SECTION(msk, 0)

#else

#include <xumel/types.h>

struct fixup_entry {
    unsigned long mask;
    unsigned long value;
    long start_off;     // the default code, from this entry's address
    long end_off;
    long alt_start_off; // the alternative, from this entry's address
    long alt_end_off;
};
static_assert(sizeof(fixup_entry) == 24);

extern "C" {
// The fix-up tables of the image, placed by the linker script.
extern char __start___ftr_fixup[], __stop___ftr_fixup[];
extern char __start___mmu_ftr_fixup[], __stop___mmu_ftr_fixup[];
extern char __start___lwsync_fixup[], __stop___lwsync_fixup[];
}

#endif
