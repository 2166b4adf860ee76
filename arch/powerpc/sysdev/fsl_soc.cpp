// Small services of the SoC: where its register block is, the bus
// frequency, the USB controllers' settings and the warm restart through the
// reset control register.
#include <asm/fsl_soc.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/irq.h>
#include <asm/pgtable.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/of_fdt.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "fsl_soc_internal.h"

extern "C" {
// Kernel address of the global-utilities reset control register, or null.
// Until soc_rstcr_init maps it, the early window's copy serves.
u32 *soc_rstcr;
}

static phys_addr_t immrbase = ~0ull;
static u32 sys_freq = ~0u;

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

// The settings of one USB platform device; registering it waits for the
// platform bus, so the description is built and kept.
static soc_usb_device soc_usb_devices[SOC_USB_MAX_DEVICES];
static unsigned int soc_usb_device_count;

extern "C" const soc_usb_device *soc_usb_device_get(unsigned int i) {
    return i < soc_usb_device_count ? &soc_usb_devices[i] : nullptr;
}

static int soc_usb_device_add(const char *name, int instance, const resource *res,
                              const fsl_usb2_platform_data *data) {
    if (soc_usb_device_count == SOC_USB_MAX_DEVICES)
        return -ENOMEM;
    soc_usb_device *d = &soc_usb_devices[soc_usb_device_count++];
    d->name = name;
    d->id = instance;
    d->res[0] = res[0];
    d->res[1] = res[1];
    d->dma_mask = 0xffffffffull;
    d->coherent_dma_mask = 0xffffffffull;
    d->data = *data;
    // platform_device_register_simple(name, instance, res, 2) and
    // platform_device_add_data(dev, data, sizeof(*data)) once the bus exists.
    return 0;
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
    soc_usb_device_count = 0;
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
        ret = soc_usb_device_add("fsl-ehci", instance, r, &d);
        if (ret) {
            of_node_put(np);
            return ret;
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
        unsigned int before = soc_usb_device_count;
        ret = 0;
        if (host)
            ret = soc_usb_device_add("fsl-ehci", instance, r, &d);
        if (!ret && udc)
            ret = soc_usb_device_add("fsl-usb2-udc", instance, r, &d);
        if (ret) {
            soc_usb_device_count = before; // the devices of this node go again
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
