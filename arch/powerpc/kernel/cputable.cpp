// The processor description table and identification of the running core.
#include <asm/cputable.h>
#include <asm/reg.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/string.h>

#include "setup_internal.h"
#include "cpu_setup_fsl_booke_internal.h"
#include "cputable_internal.h"
#include "traps_internal.h"

extern "C" {
// Matches the processor version register against a table of core descriptions and copies the
// winner into one writable record, which cur_cpu_spec points to. Feature tests elsewhere read the
// core's properties through that pointer, which is null until cpu_identify has run. The core's
// set-up hook runs last, once the record is in place. A repeated identification overwrites the
// record but keeps the first platform name.
cpu_description cpu_description_current;
cpu_description *cur_cpu_spec;
EXPORT_KSYM(cur_cpu_spec);
const char *cpu_base_platform;

// Searched from the top, first match wins. The entry with a zero mask must stay last: it ends the
// search and would hide whatever followed it. It has no cpu_setup, so choosing it does not turn on
// the L1 caches.
const cpu_description cpu_description_table[4] = {
    {
        .pvr_mask = 0xffff0000,
        .pvr_value = 0x80200000,
        .cpu_name = "e500",
        .cpu_features = 0x12100460,
        .cpu_user_features = 0x84c08000,
        .mmu_features = 0x00000010,
        .icache_bsize = 32,
        .dcache_bsize = 32,
        .num_pmcs = 4,
        .pmc_type = 0,
        .cpu_setup = cpu_setup_e500,
        .cpu_restore = nullptr,
        .oprofile_cpu_type = "ppc/e500",
        .oprofile_type = 4,
        .platform = "ppc8540",
        .machine_check = mcheck_decode_e500,
    },
    {
        .pvr_mask = 0xffff0000,
        .pvr_value = 0x80210000,
        .cpu_name = "e500v2",
        .cpu_features = 0x12100460,
        .cpu_user_features = 0x84e08000,
        .mmu_features = 0x00020010,
        .icache_bsize = 32,
        .dcache_bsize = 32,
        .num_pmcs = 4,
        .pmc_type = 0,
        .cpu_setup = cpu_setup_e500,
        .cpu_restore = nullptr,
        .oprofile_cpu_type = "ppc/e500",
        .oprofile_type = 4,
        .platform = "ppc8548",
        .machine_check = mcheck_decode_e500,
    },
    {
        .pvr_mask = 0xffff0000,
        .pvr_value = 0x80230000,
        .cpu_name = "e500mc",
        .cpu_features = 0x181006e0,
        .cpu_user_features = 0x8c008000,
        .mmu_features = 0x000a0010,
        .icache_bsize = 64,
        .dcache_bsize = 64,
        .num_pmcs = 4,
        .pmc_type = 0,
        .cpu_setup = cpu_setup_e500mc,
        .cpu_restore = nullptr,
        .oprofile_cpu_type = "ppc/e500",
        .oprofile_type = 4,
        .platform = "ppce500mc",
        .machine_check = mcheck_decode_e500,
    },
    {
        .pvr_mask = 0,
        .pvr_value = 0,
        .cpu_name = "(generic E500 PPC)",
        .cpu_features = 0x12100460,
        .cpu_user_features = 0x84c08000,
        .mmu_features = 0x00000010,
        .icache_bsize = 32,
        .dcache_bsize = 32,
        .num_pmcs = 0,
        .pmc_type = 0,
        .cpu_setup = nullptr,
        .cpu_restore = nullptr,
        .oprofile_cpu_type = nullptr,
        .oprofile_type = 0,
        .platform = "powerpc",
        .machine_check = mcheck_decode_e500,
    },
};
}

extern "C" const cpu_description *cpu_identify(unsigned long offset, unsigned long pvr) {
    const cpu_description *s = cpu_description_table;
    // For a pvr of 0x80210030 the masked value is 0x80210000: the first entry wants 0x80200000 and
    // fails, the second matches, giving e500v2.
    while ((pvr & s->pvr_mask) != s->pvr_value)
        s++; // the last entry matches anything

    cpu_description *t = &cpu_description_current;
    cpu_description old = *t;
    *t = *s;
    // A later identification never loses the profiler data of an earlier one.
    if (old.num_pmcs && !t->num_pmcs) {
        // An e500 identified first and the generic entry second ends with 4 counters, not 0. On
        // the first call the old record is all zero, so nothing is carried over.
        t->num_pmcs = old.num_pmcs;
        t->pmc_type = old.pmc_type;
        t->oprofile_type = old.oprofile_type;
        t->oprofile_mmcra_sihv = old.oprofile_mmcra_sihv;
        t->oprofile_mmcra_sipr = old.oprofile_mmcra_sipr;
        t->oprofile_mmcra_clear = old.oprofile_mmcra_clear;
        // A null name leaves the new entry's own in place.
        if (old.oprofile_cpu_type)
            t->oprofile_cpu_type = old.oprofile_cpu_type;
    }
    cur_cpu_spec = t;
    if (!cpu_base_platform)
        cpu_base_platform = t->platform;
    // The hook and the caller get the constant table entry, not the merged record.
    if (s->cpu_setup)
        s->cpu_setup(offset, s);
    return s;
}
