// Early start-up in C: clearing the zero-initialised data, identifying the
// processor, the code fix-ups, and the hand-off from the device-tree scan to
// the machine description.
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/machdep.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/sections.h>
#include <xumel/string.h>

#include "setup_internal.h"
#include "cputable_internal.h"
#include "idle_internal.h"
#include "prom_internal.h"
#include "../lib/feature_fixups_internal.h"


// The image runs where it is linked: physical 0 behind 0xc0000000.
extern "C" unsigned long image_relocation_offset(void) { return 0; }

extern "C" unsigned long image_relocate_address(unsigned long addr) {
    return addr + image_relocation_offset();
}

extern "C" unsigned long boot_early_setup(void) {
    unsigned long offset = image_relocation_offset();
    memset((void *)image_relocate_address((unsigned long)__bss_start), 0,
           __bss_stop - __bss_start);
    const cpu_description *spec = cpu_identify(offset, mfspr(SPRN_PVR));
    feature_sections_patch(spec->cpu_features, __start___ftr_fixup, __stop___ftr_fixup);
    feature_sections_patch(spec->mmu_features, __start___mmu_ftr_fixup, __stop___mmu_ftr_fixup);
    lwsync_sites_patch(spec->cpu_features, __start___lwsync_fixup, __stop___lwsync_fixup);
    return offset + KERNELBASE;
}

extern "C" void machine_probe(void) {
    for (machdep_calls *md = __machine_desc_start; md < __machine_desc_end; md++) {
        ppc_md = *md;
        if (ppc_md.probe && ppc_md.probe()) {
            machine_id = md;
            printk(KERN_INFO "Using %s machine description\n", ppc_md.name);
            return;
        }
    }
    // No description accepts this board: nothing can be reported yet.
    for (;;)
        asm volatile("");
}

extern "C" void boot_machine_setup(unsigned long dt_phys, unsigned long a1, unsigned long a2,
                                   unsigned long a3, unsigned long a4) {
    early_init_devtree((void *)(dt_phys + KERNELBASE));
    machine_probe();
    if (cur_cpu_spec->cpu_features & CPU_FTR_DOZE_NAP)
        ppc_md.power_save = e500_idle_wait;
    if (ppc_md.progress)
        ppc_md.progress("id mach(): done", 0x200);
}
