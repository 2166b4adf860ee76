// Small services of the SoC: where its register block is and the warm
// restart through the reset control register.
#include <asm/fsl_soc.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/of_fdt.h>
#include <xumel/string.h>

extern "C" {
// Kernel address of the global-utilities reset control register, or null.
u32 *soc_rstcr;
}

extern "C" __noreturn void soc_rstcr_restart(char *cmd) {
    local_irq_disable();
    if (soc_rstcr)
        out_be32(soc_rstcr, 2); // reset request
    for (;;)
        asm volatile("");
}

// The physical base of the SoC registers from the flat tree: the parent
// address of the first range of the node of device type "soc".
struct soc_scan {
    u64 base;
    bool found;
};

static int soc_scan_node(unsigned long node, const char *uname, int depth, void *data) {
    soc_scan *s = (soc_scan *)data;
    const char *type = (const char *)fdt_get_node_property(node, "device_type", nullptr);
    if (depth != 1 || !type || strcmp(type, "soc"))
        return 0;
    unsigned long len;
    const u32 *ranges = (const u32 *)fdt_get_node_property(node, "ranges", &len);
    unsigned long cells_len;
    const u32 *ac = (const u32 *)fdt_get_node_property(node, "#address-cells", &cells_len);
    int child_cells = (ac && cells_len == 4) ? *ac : 2;
    int parent_cells = fdt_root_addr_cells;
    if (!ranges || len < (unsigned long)(child_cells + parent_cells) * 4)
        return 1;
    u64 base = 0;
    for (int i = 0; i < parent_cells; i++)
        base = (base << 32) | ranges[child_cells + i];
    s->base = base;
    s->found = true;
    return 1;
}

extern "C" u64 soc_early_ccsr_phys(void) {
    soc_scan s = { ~0ull, false };
    fdt_scan_nodes(soc_scan_node, &s);
    return s.base;
}

// Maps the SoC's 1 MB register block through the last TLB1 entry; returns
// its virtual base, or 0 when the tree names no SoC.
extern "C" unsigned long soc_early_ccsr_map(void) {
    static unsigned long mapped;
    if (mapped)
        return mapped;
    u64 phys = soc_early_ccsr_phys();
    if (phys == ~0ull)
        return 0;
    unsigned index = tlb1_entry_count - 1;
    mtspr(SPRN_MAS0, MAS0_TLBSEL_1 | MAS0_ESEL(index));
    mtspr(SPRN_MAS1, MAS1_VALID | MAS1_IPROT | MAS1_TSIZE(BOOK3E_PAGESZ_1M));
    mtspr(SPRN_MAS2, CCSR_EARLY_VIRT | MAS2_I | MAS2_G);
    mtspr(SPRN_MAS3, ((u32)phys & 0xfffff000) | MAS3_SW | MAS3_SR);
    mtspr(SPRN_MAS7, (u32)(phys >> 32));
    isync();
    asm volatile("tlbwe" ::: "memory");
    isync();
    mapped = CCSR_EARLY_VIRT;
    soc_rstcr = (u32 *)(mapped + 0xe00b0);
    return mapped;
}
