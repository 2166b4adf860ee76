// The processor description table and the feature words of the running core.
#pragma once

#define CPU_FTR_DOZE_NAP 0x00000420 // cores that can doze and nap
#define CPU_FTR_COHERENT_ICACHE 0x00000001 // instruction fetch sees data stores
#define CPU_FTR_LWSYNC 0x08000000 // has the lightweight sync
#define CPU_FTR_SPE 0x02000000 // signal-processing engine
#define CPU_FTR_UNIFIED_ID_CACHE 0x01000000 // one L1 cache for instructions and data
#define CPU_FTR_NOEXECUTE 0x10000000 // honours a no-execute right

// User-visible feature bits, reported as the hardware-capability word.
#define PPC_FEATURE_32 0x80000000
#define PPC_FEATURE_HAS_MMU 0x04000000
#define PPC_FEATURE_HAS_FPU 0x08000000
#define PPC_FEATURE_UNIFIED_CACHE 0x01000000
#define PPC_FEATURE_TRUE_LE 0x00000002

#ifndef __ASSEMBLY__
#include <xumel/types.h>

struct cpu_description;
typedef void (*cpu_setup_fn)(unsigned long offset, const cpu_description *entry);
typedef void (*cpu_restore_fn)(void);
struct exception_frame;
typedef int (*cpu_mcheck_fn)(exception_frame *frame);

struct cpu_description {
    u32 pvr_mask;
    u32 pvr_value;
    const char *cpu_name;
    u32 cpu_features;
    u32 cpu_user_features;
    u32 mmu_features;
    u32 icache_bsize;
    u32 dcache_bsize;
    u32 num_pmcs;
    u32 pmc_type;
    cpu_setup_fn cpu_setup;
    cpu_restore_fn cpu_restore;
    const char *oprofile_cpu_type;
    u32 oprofile_type;
    u32 oprofile_mmcra_sihv;
    u32 oprofile_mmcra_sipr;
    u32 oprofile_mmcra_clear;
    const char *platform;
    cpu_mcheck_fn machine_check;
};
static_assert(sizeof(cpu_description) == 19 * 4);

extern "C" {
extern cpu_description *cur_cpu_spec;
// The platform name of the base processor, for the auxiliary vector.
extern const char *cpu_base_platform;
}

static inline bool cpu_has_feature(u32 f) { return cur_cpu_spec->cpu_features & f; }
static inline bool mmu_has_feature(u32 f) { return cur_cpu_spec->mmu_features & f; }
#endif
