// The SoC glue over the device tree: the register-block base and bus
// frequency, the USB controllers' settings and the reset control register.
#include <arch/powerpc/sysdev/fsl_soc_internal.h>
#include <asm/fsl_soc.h>
#include <asm/machdep.h>
#include <xumel/errno.h>
#include <xumel/platform_device.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/fdt_blob.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/arch/powerpc/kernel/irq_fixture.h>

// A root with a "soc" bus holding USB controllers; the caller adds them.
static void soc_tree_begin(fdt_blob &b, bool with_soc) {
    b.start(17);
    b.begin("");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    if (!with_soc)
        return;
    b.begin("soc@e0000000");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    b.prop_str("device_type", "soc");
    static const u32 ranges[] = { 0, 0xe0000000, 0x100000 };
    b.prop_cells("ranges", ranges, 3);
}

static void usb_node(fdt_blob &b, const char *unit, const char *compat, u32 reg,
                     const char *dr_mode, const char *phy, bool port0, bool port1,
                     const char *status) {
    b.begin(unit);
    b.prop_str("compatible", compat);
    const u32 r[] = { reg, 0x1000 };
    b.prop_cells("reg", r, 2);
    if (dr_mode)
        b.prop_str("dr_mode", dr_mode);
    if (phy)
        b.prop_str("phy_type", phy);
    if (port0)
        b.prop_empty("port0");
    if (port1)
        b.prop_empty("port1");
    if (status)
        b.prop_str("status", status);
    b.end();
}

// Found once, from the tree in place at the first call.
static void soc_base_and_frequency(xtest *t) {
    immrbase = ~0ull;
    sys_freq = ~0u;
    {
        static fdt_blob b;
        soc_tree_begin(b, false);
        b.end();
        live_tree_swap swap(b.finish());
        for (int i = 0; i < 2; i++) {
            XT_EXPECT_EQ(t, get_immrbase(), ~0ull);
            XT_EXPECT_EQ(t, fsl_get_sys_freq(), ~0u);
        }
    }
    XT_EXPECT_EQ(t, get_immrbase(), 0xfe0000000ull);
    XT_EXPECT_EQ(t, fsl_get_sys_freq(), 400000000u);
}

static void soc_usb_phy_modes(xtest *t) {
    static const struct {
        const char *text;
        int mode;
    } cases[] = {
        { nullptr, 0 }, { "ulpi", 1 }, { "UTMI", 2 }, { "utmi_wide", 3 },
        { "UTMI_WIDE", 3 }, { "serial", 4 }, { "utmi-wide", 0 }, { "", 0 },
    };
    for (auto &c : cases)
        XT_EXPECT_EQ(t, soc_usb_phy_mode(c.text), c.mode);
}

static void soc_usb_devices(xtest *t) {
    static fdt_blob b;
    soc_tree_begin(b, true);
    usb_node(b, "usb@22000", "fsl-usb2-mph", 0x22000, nullptr, "UTMI_WIDE", true, true, nullptr);
    usb_node(b, "usb@23000", "fsl-usb2-dr", 0x23000, "otg", "ulpi", false, false, nullptr);
    usb_node(b, "usb@24000", "fsl-usb2-dr", 0x24000, "host", nullptr, false, false, "disabled");
    usb_node(b, "usb@25000", "fsl-usb2-dr", 0x25000, "peripheral", "serial", false, false, nullptr);
    b.end();
    b.end();
    {
        live_tree_swap swap(b.finish());
        XT_EXPECT_EQ(t, soc_usb_devices_init(), 0);
    }
    static const struct {
        const char *name;
        int id;
        u64 start;
        u32 mode, phy, ports;
    } want[] = {
        { "fsl-ehci", 0, 0xe0022000, 0, 3, 3 },
        { "fsl-ehci", 1, 0xe0023000, 3, 1, 0 },
        { "fsl-usb2-udc", 1, 0xe0023000, 3, 1, 0 },
        { "fsl-usb2-udc", 2, 0xe0025000, 2, 4, 0 },
    };
    for (auto &w : want) {
        char name[32];
        snprintf(name, sizeof(name), "%s.%d", w.name, w.id);
        device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
        XT_ASSERT(t, dev);
        platform_device *d = to_platform_device(dev);
        XT_EXPECT_EQ(t, (u64)d->resource[0].start, w.start);
        XT_EXPECT_EQ(t, (u64)d->resource[0].end, w.start + 0xfff);
        XT_EXPECT_EQ(t, d->resource[1].flags, (unsigned long)IORESOURCE_IRQ);
        XT_EXPECT(t, *d->dev.dma_mask == 0xffffffffull);
        XT_EXPECT_EQ(t, d->dev.coherent_dma_mask, 0xffffffffull);
        auto *data = (const fsl_usb2_platform_data *)d->dev.platform_data;
        XT_ASSERT(t, data);
        XT_EXPECT_EQ(t, data->operating_mode, w.mode);
        XT_EXPECT_EQ(t, data->phy_mode, w.phy);
        XT_EXPECT_EQ(t, data->port_enables, w.ports);
        put_device(dev);
        platform_device_unregister(d);
    }
    // The disabled controller made none.
    XT_EXPECT(t, !bus_find_device_by_name(&platform_bus_type, nullptr, "fsl-ehci.2"));

    // An unknown role is refused.
    static fdt_blob bad;
    soc_tree_begin(bad, true);
    usb_node(bad, "usb@22000", "fsl-usb2-dr", 0x22000, "both", nullptr, false, false, nullptr);
    bad.end();
    bad.end();
    live_tree_swap swap(bad.finish());
    XT_EXPECT_EQ(t, soc_usb_devices_init(), -EINVAL);
    XT_EXPECT(t, !bus_find_device_by_name(&platform_bus_type, nullptr, "fsl-ehci.0"));
}

static void soc_reset_register(xtest *t) {
    u32 *early = soc_rstcr;
    {
        static fdt_blob b;
        soc_tree_begin(b, true);
        b.end();
        b.end();
        live_tree_swap swap(b.finish());
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, soc_rstcr_init(), 0);
        XT_EXPECT(t, log_contains(mark, "No RSTCR register, warm reboot won't work\n"));
        XT_EXPECT(t, soc_rstcr == early);
    }
    // The board's tree: the register through its own mapping, which the
    // restart at the end of this run uses.
    XT_EXPECT_EQ(t, soc_rstcr_init(), 0);
    XT_ASSERT(t, soc_rstcr);
    XT_EXPECT(t, soc_rstcr != early);
    XT_EXPECT_EQ(t, ((unsigned long)soc_rstcr & 0xfff), 0xb0ul);
}

XTEST_SUITE(soc,
            XTEST_CASE(soc_base_and_frequency),
            XTEST_CASE(soc_usb_phy_modes),
            XTEST_CASE(soc_usb_devices),
            XTEST_CASE(soc_reset_register));
