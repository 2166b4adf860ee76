// Small services of the SoC: where its register block is, the bus
// frequency, the USB controllers' settings and the warm restart through the
// reset control register.
#include <asm/fsl_soc.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/udbg.h>
#include <asm/irq.h>
#include <asm/pgtable.h>
#include <xumel/bug.h>
#include <xumel/ctype.h>
#include <xumel/delay.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/ioport.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/of_fdt.h>
#include <xumel/platform_device.h>
#include <xumel/printk.h>
#include <xumel/reboot.h>
#include <xumel/string.h>

#include "fsl_soc_internal.h"
#include "../kernel/udbg_internal.h"

extern "C" {
// Kernel address of the global-utilities reset control register, or null.
// Until soc_rstcr_init maps it, the early window's copy serves.
u32 *soc_rstcr;
}

extern "C" {
phys_addr_t immrbase = ~0ull;
u32 sys_freq = ~0u;
}

extern "C" phys_addr_t get_immrbase(void) {
    if (immrbase != ~0ull)
        return immrbase;
    of_node *soc = of_find_node_by_type(nullptr, "soc");
    if (!soc)
        return immrbase;
    int size;
    const u32 *ac = (const u32 *)of_get_property(soc, "#address-cells", &size);
    int naddr = (ac && size == 4) ? (int)of_read_cell(ac) : 2;
    const u32 *ranges = (const u32 *)of_get_property(soc, "ranges", &size);
    if (ranges && size >= naddr * 4)
        immrbase = of_translate_address(soc, ranges + naddr);
    of_node_put(soc);
    return immrbase;
}
EXPORT_KSYM(get_immrbase);

// The register block as a window of the memory tree, named after the SoC's
// node, so that the regions drivers claim in it nest below it.
static resource soc_ccsr_resource = {.flags = RESOURCE_MEM};

static int soc_ccsr_resource_init(void) {
    of_node *soc = of_find_node_by_type(nullptr, "soc");
    if (!soc)
        return 0;
    int len;
    const u32 *ranges = (const u32 *)of_get_property(soc, "ranges", &len);
    // A range: the SoC's own address, its parent's, then the size.
    u32 na = 2, ns = 1;
    of_property_read_u32_array(soc, "#address-cells", &na, 1);
    of_property_read_u32_array(soc, "#size-cells", &ns, 1);
    int pna = of_n_addr_cells(soc);
    // Translated here rather than through get_immrbase, which caches it.
    u64 base = ranges ? of_translate_address(soc, ranges + na) : OF_BAD_ADDR;
    if (ranges && len >= (int)(na + pna + ns) * 4 && base != OF_BAD_ADDR) {
        soc_ccsr_resource.name = soc->full_name;
        soc_ccsr_resource.start = base;
        soc_ccsr_resource.end = base + of_read_number(ranges + na + pna, ns) - 1;
        WARN_ON(resource_insert(&iomem_resource, &soc_ccsr_resource));
    }
    of_node_put(soc);
    return 0;
}
arch_initcall(soc_ccsr_resource_init);

extern "C" u32 fsl_get_sys_freq(void) {
    if (sys_freq != ~0u)
        return sys_freq;
    of_node *soc = of_find_node_by_type(nullptr, "soc");
    if (!soc)
        return sys_freq;
    int size;
    const u32 *prop = (const u32 *)of_get_property(soc, "clock-frequency", &size);
    if (!prop || size != 4 || of_read_cell(prop) == 0)
        prop = (const u32 *)of_get_property(soc, "bus-frequency", &size);
    if (prop && size == 4)
        sys_freq = of_read_cell(prop);
    of_node_put(soc);
    return sys_freq;
}
EXPORT_KSYM(fsl_get_sys_freq);

extern "C" int soc_usb_phy_mode(const char *phy_type) {
    static const struct {
        const char *name;
        int mode;
    } modes[] = {
        { "ulpi", FSL_USB2_PHY_ULPI },
        { "utmi", FSL_USB2_PHY_UTMI },
        { "utmi_wide", FSL_USB2_PHY_UTMI_WIDE },
        { "serial", FSL_USB2_PHY_SERIAL },
    };
    if (!phy_type)
        return FSL_USB2_PHY_NONE;
    for (const auto &m : modes)
        if (!strcasecmp(phy_type, m.name))
            return m.mode;
    return FSL_USB2_PHY_NONE;
}

// A USB platform device with its two resources, 32-bit DMA masks and a
// copy of its settings.
static platform_device *soc_usb_device_add(const char *name, int instance, const resource *res,
                                           const fsl_usb2_platform_data *data) {
    platform_device *pd = platform_device_register_simple(name, instance, res, 2);
    if (IS_ERR(pd))
        return pd;
    pd->archdata.dma_mask = 0xffffffffull;
    pd->dev.dma_mask = &pd->archdata.dma_mask;
    pd->dev.coherent_dma_mask = 0xffffffffull;
    int ret = platform_device_add_data(pd, data, sizeof(*data));
    if (ret) {
        platform_device_unregister(pd);
        return (platform_device *)ERR_PTR(ret);
    }
    return pd;
}

static int soc_usb_resources(of_node *np, resource *r) {
    memset(r, 0, 2 * sizeof(*r));
    int ret = of_address_to_resource(np, 0, &r[0]);
    if (ret)
        return ret;
    unsigned int irq = irq_of_parse_and_map(np, 0);
    r[1].start = r[1].end = irq;
    r[1].flags = IORESOURCE_IRQ;
    return 0;
}

extern "C" int soc_usb_devices_init(void) {
    int instance = 0;
    resource r[2];
    of_node *np = nullptr;
    while ((np = of_find_compatible_node(np, nullptr, "fsl-usb2-mph"))) {
        int ret = soc_usb_resources(np, r);
        if (ret) {
            of_node_put(np);
            return ret;
        }
        fsl_usb2_platform_data d = {};
        d.operating_mode = FSL_USB2_MPH_HOST;
        d.phy_mode = soc_usb_phy_mode((const char *)of_get_property(np, "phy_type", nullptr));
        if (of_get_property(np, "port0", nullptr))
            d.port_enables |= FSL_USB2_PORT0_ENABLED;
        if (of_get_property(np, "port1", nullptr))
            d.port_enables |= FSL_USB2_PORT1_ENABLED;
        platform_device *pd = soc_usb_device_add("fsl-ehci", instance, r, &d);
        if (IS_ERR(pd)) {
            of_node_put(np);
            return PTR_ERR(pd);
        }
        instance++;
    }
    while ((np = of_find_compatible_node(np, nullptr, "fsl-usb2-dr"))) {
        if (!of_device_is_available(np))
            continue;
        int ret = soc_usb_resources(np, r);
        if (ret) {
            of_node_put(np);
            return ret;
        }
        const char *mode = (const char *)of_get_property(np, "dr_mode", nullptr);
        fsl_usb2_platform_data d = {};
        bool host = false, udc = false;
        if (!mode || !strcmp(mode, "host")) {
            d.operating_mode = FSL_USB2_DR_HOST;
            host = true;
        } else if (!strcmp(mode, "peripheral")) {
            d.operating_mode = FSL_USB2_DR_DEVICE;
            udc = true;
        } else if (!strcmp(mode, "otg")) {
            d.operating_mode = FSL_USB2_DR_OTG;
            host = udc = true;
        } else {
            of_node_put(np);
            return -EINVAL;
        }
        d.phy_mode = soc_usb_phy_mode((const char *)of_get_property(np, "phy_type", nullptr));
        platform_device *ehci = nullptr, *udc_dev = nullptr;
        if (host)
            ehci = soc_usb_device_add("fsl-ehci", instance, r, &d);
        if (!IS_ERR(ehci) && udc)
            udc_dev = soc_usb_device_add("fsl-usb2-udc", instance, r, &d);
        if (IS_ERR(ehci) || IS_ERR(udc_dev)) {
            // The devices of this node go again.
            ret = IS_ERR(ehci) ? PTR_ERR(ehci) : PTR_ERR(udc_dev);
            if (!IS_ERR(ehci))
                platform_device_unregister(ehci);
            of_node_put(np);
            return ret;
        }
        instance++;
    }
    return 0;
}
arch_initcall(soc_usb_devices_init);

extern "C" int soc_rstcr_init(void) {
    of_node *np = of_find_node_by_name(nullptr, "global-utilities");
    bool found = false;
    if (np && of_get_property(np, "fsl,has-rstcr", nullptr)) {
        found = true;
        u8 *regs = (u8 *)of_iomap(np, 0);
        if (!regs) {
            printk(KERN_EMERG "Error: reset control register not mapped!\n");
            soc_rstcr = nullptr;
        } else {
            soc_rstcr = (u32 *)(regs + 0xb0);
        }
    }
    if (!found && ppc_md.restart == soc_rstcr_restart)
        printk(KERN_ERR "No RSTCR register, warm reboot won't work\n");
    of_node_put(np);
    return 0;
}
arch_initcall(soc_rstcr_init);

// The power-off line: a GPIO controller line that the tree names with
// "xumel,power-off-line" (the emulated board's GPIO 0); none, no power-off.
static u32 *soc_gpio_regs;
static u32 soc_power_off_mask;

extern "C" int soc_power_off_init(void) {
    of_node *np = of_find_compatible_node(nullptr, nullptr, "fsl,mpc8572-gpio");
    const u32 *line = np ? (const u32 *)of_get_property(np, "xumel,power-off-line", nullptr) : nullptr;
    if (line && *line < 32) {
        soc_gpio_regs = (u32 *)of_iomap(np, 0);
        if (soc_gpio_regs) {
            soc_power_off_mask = 0x80000000u >> *line;
            pm_power_off = soc_gpio_power_off;
        }
    }
    of_node_put(np);
    return 0;
}
arch_initcall(soc_power_off_init);

// The line as an output driven high.
extern "C" void soc_gpio_power_off(void) {
    if (!soc_gpio_regs)
        return;
    out_be32(soc_gpio_regs + 0, in_be32(soc_gpio_regs + 0) | soc_power_off_mask); // GPDIR
    out_be32(soc_gpio_regs + 2, in_be32(soc_gpio_regs + 2) | soc_power_off_mask); // GPDAT
    // The supply takes a moment to drop; a board that stays up reports it.
    udelay(100000);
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
static unsigned long soc_early_ccsr_mapped;
static bool soc_early_ccsr_released;

extern "C" unsigned long soc_early_ccsr_map(void) {
    unsigned long &mapped = soc_early_ccsr_mapped;
    if (mapped || soc_early_ccsr_released)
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

// The window lies in user space, where a program's access would meet the
// kernel's entry and fault for good: its users move to an I/O mapping of
// the block and the entry is cleared.
static int __init soc_early_ccsr_release(void) {
    unsigned long window = soc_early_ccsr_mapped;
    if (!window)
        return 0;
    u8 *regs = (u8 *)ioremap((phys_addr_t)soc_early_ccsr_phys(), CCSR_EARLY_SIZE);
    if (!regs) {
        printk(KERN_ERR "fsl_soc: cannot map the SoC registers; the early window stays\n");
        return 0;
    }
    unsigned long rstcr = (unsigned long)soc_rstcr;
    if (rstcr >= window && rstcr - window < CCSR_EARLY_SIZE)
        soc_rstcr = (u32 *)(regs + (rstcr - window));
    udbg_uart_remap(window, CCSR_EARLY_SIZE, (unsigned long)regs);
    unsigned long flags;
    local_irq_save(flags);
    mtspr(SPRN_MAS0, MAS0_TLBSEL_1 | MAS0_ESEL(tlb1_entry_count - 1));
    mtspr(SPRN_MAS1, 0);
    mtspr(SPRN_MAS2, window);
    isync();
    asm volatile("tlbwe" ::: "memory");
    isync();
    local_irq_restore(flags);
    soc_early_ccsr_mapped = 0;
    soc_early_ccsr_released = true;
    return 0;
}
subsys_initcall(soc_early_ccsr_release);
