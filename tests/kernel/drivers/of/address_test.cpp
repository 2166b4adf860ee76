// Device-tree register addresses: entries of "reg" and "assigned-addresses",
// translation through each level's "ranges", and resources built from them;
// on the board's own tree and on a small one with the bus kinds.
#include <drivers/of/of_internal.h>
#include <xumel/errno.h>
#include <xumel/ioport.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/fdt_blob.h>

static char log[1024];

static void of_address_board_uart(xtest *t) {
    of_node *np = of_find_node_by_path("/soc@fe0000000/serial@4500");
    XT_ASSERT(t, np);
    u64 size = 0;
    unsigned int flags = 0;
    const u32 *reg = of_get_address(np, 0, &size, &flags);
    XT_ASSERT(t, reg);
    XT_EXPECT_EQ(t, of_read_cell(reg), 0x4500u);
    XT_EXPECT_EQ(t, size, 0x100ull);
    XT_EXPECT_EQ(t, flags, (unsigned int)IORESOURCE_MEM);
    XT_EXPECT_EQ(t, of_translate_address(np, reg), 0xfe0004500ull);
    XT_EXPECT(t, of_get_address(np, 1, nullptr, nullptr) == nullptr);

    resource r;
    XT_EXPECT_EQ(t, of_address_to_resource(np, 0, &r), 0);
    XT_EXPECT_EQ(t, r.start, 0xfe0004500ull);
    XT_EXPECT_EQ(t, r.end, 0xfe00045ffull);
    XT_EXPECT_EQ(t, r.flags, (unsigned long)IORESOURCE_MEM);
    XT_EXPECT_STREQ(t, r.name, "/soc@fe0000000/serial@4500");
    XT_EXPECT_EQ(t, of_address_to_resource(np, 1, &r), -EINVAL);

    // The mapping reaches the UART: its line status shows an idle transmitter.
    volatile u8 *regs = (volatile u8 *)of_iomap(np, 0);
    XT_ASSERT(t, regs);
    XT_EXPECT(t, regs[5] & 0x20);
    of_node_put(np);

    np = of_find_node_by_path("/cpus");
    XT_EXPECT(t, np && of_iomap(np, 0) == nullptr);
    of_node_put(np);
}

// Root: 1 address cell. "bus" maps child 0..0xff to 0x900; "flat" has no
// ranges; "hole" has ranges that miss; "wide" has 2+1 cells; "pci" is a PCI
// bus towards a 1-cell root; "bad" declares 5 address cells.
static boot_param_header *address_tree(fdt_blob &b) {
    b.start(17);
    b.begin("");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);

    b.begin("bus");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    static const u32 ranges[] = { 0x0, 0x900, 0x100 };
    b.prop_cells("ranges", ranges, 3);
    b.begin("dev@45");
    static const u32 reg45[] = { 0x45, 0x10, 0x100, 0x10 };
    b.prop_cells("reg", reg45, 4);
    b.end();
    b.end();

    b.begin("flat");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    b.begin("dev@1234");
    static const u32 reg1234[] = { 0x1234, 0x4 };
    b.prop_cells("reg", reg1234, 2);
    b.end();
    b.end();

    b.begin("empty-ranges");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    b.prop("ranges", nullptr, 0);
    b.begin("dev@20");
    static const u32 reg20[] = { 0x20, 0x4 };
    b.prop_cells("reg", reg20, 2);
    b.end();
    b.end();

    b.begin("hole");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    static const u32 miss[] = { 0x1000, 0x5000, 0x100 };
    b.prop_cells("ranges", miss, 3);
    b.begin("dev@10");
    static const u32 reg10[] = { 0x10, 0x4 };
    b.prop_cells("reg", reg10, 2);
    b.end();
    b.end();

    b.begin("wide");
    b.prop_u32("#address-cells", 2);
    b.prop_u32("#size-cells", 1);
    b.begin("dev");
    static const u32 reg5[] = { 0, 0x10, 0x20, 0, 0x30 }; // one whole entry
    b.prop_cells("reg", reg5, 5);
    b.end();
    b.end();

    b.begin("pci@8000");
    b.prop_str("device_type", "pci");
    b.prop_u32("#address-cells", 3);
    b.prop_u32("#size-cells", 2);
    // Memory: bus 0xe0000000 at 0x80000000 (256 MB); I/O: bus 0 at 0xe1000000 (64 KB).
    static const u32 pranges[] = { 0x02000000, 0, 0xe0000000, 0x80000000, 0, 0x10000000,
                                   0x01000000, 0, 0x00000000, 0xe1000000, 0, 0x00010000 };
    b.prop_cells("ranges", pranges, ARRAY_SIZE(pranges));
    b.begin("eth@1");
    // BAR 0 memory, prefetchable; BAR 1 I/O; config space.
    static const u32 assigned[] = { 0x42000810, 0, 0xe0001000, 0, 0x1000,
                                    0x01000814, 0, 0x00000100, 0, 0x100,
                                    0x00000800, 0, 0x00000000, 0, 0x100 };
    b.prop_cells("assigned-addresses", assigned, ARRAY_SIZE(assigned));
    b.end();
    b.begin("io@2");
    // An I/O address that a memory range would cover by its numbers alone.
    static const u32 io[] = { 0x01001010, 0, 0xe0002000, 0, 0x100 };
    b.prop_cells("assigned-addresses", io, ARRAY_SIZE(io));
    b.end();
    b.end();

    b.begin("isa");
    b.prop_u32("#address-cells", 2);
    b.prop_u32("#size-cells", 1);
    b.begin("kbd@i60");
    static const u32 isa_reg[] = { 1, 0x60, 1, 0, 0x1000, 0x10 };
    b.prop_cells("reg", isa_reg, 6);
    b.end();
    b.end();

    b.begin("bad");
    b.prop_u32("#address-cells", 5);
    b.prop_u32("#size-cells", 1);
    b.begin("dev");
    static const u32 badreg[] = { 0, 0, 0, 0, 1, 1 };
    b.prop_cells("reg", badreg, 6);
    b.end();
    b.end();
    b.end();
    return b.finish();
}

static void of_address_translation(xtest *t) {
    static fdt_blob b;
    live_tree_swap swap(address_tree(b));
    static const struct {
        const char *path;
        int index;
        u64 want; // OF_BAD_ADDR: does not translate
        u64 size;
    } cases[] = {
        { "/bus/dev@45", 0, 0x945, 0x10 },
        { "/bus/dev@45", 1, OF_BAD_ADDR, 0x10 }, // 0x100 is past the range
        { "/flat/dev@1234", 0, 0x1234, 4 },      // no ranges: one to one
        { "/empty-ranges/dev@20", 0, 0x20, 4 },
        { "/hole/dev@10", 0, OF_BAD_ADDR, 4 },
        { "/wide/dev", 0, 0x10, 0x20 },
        { "/pci@8000/eth@1", 0, 0x80001000, 0x1000 },
        { "/pci@8000/eth@1", 1, 0xe1000100, 0x100 },
        { "/pci@8000/io@2", 0, OF_BAD_ADDR, 0x100 }, // I/O never matches a memory range
        { "/isa/kbd@i60", 0, 0x60, 1 },
    };
    for (auto &c : cases) {
        of_node *np = of_find_node_by_path(c.path);
        if (!np) {
            xtest_fail(t, __FILE__, __LINE__, "%s missing", c.path);
            continue;
        }
        u64 size = 0;
        const u32 *addr = of_get_address(np, c.index, &size, nullptr);
        u64 got = addr ? of_translate_address(np, addr) : 0;
        if (!addr || got != c.want || size != c.size)
            xtest_fail(t, __FILE__, __LINE__, "%s[%d]: 0x%llx size 0x%llx", c.path, c.index, got,
                       size);
        of_node_put(np);
    }

    of_node *wide = of_find_node_by_path("/wide/dev");
    XT_EXPECT(t, wide && of_get_address(wide, 1, nullptr, nullptr) == nullptr);
    of_node_put(wide);

    // Flags by bus kind, and the PCI entries by base-address register.
    of_node *eth = of_find_node_by_path("/pci@8000/eth@1");
    of_node *kbd = of_find_node_by_path("/isa/kbd@i60");
    XT_ASSERT(t, eth && kbd);
    unsigned int flags = 0;
    u64 size = 0;
    XT_EXPECT(t, of_get_address(eth, 0, nullptr, &flags));
    XT_EXPECT_EQ(t, flags, (unsigned int)(IORESOURCE_MEM | 0x1000));
    XT_EXPECT(t, of_get_address(eth, 1, nullptr, &flags));
    XT_EXPECT_EQ(t, flags, (unsigned int)IORESOURCE_IO);
    XT_EXPECT(t, of_get_address(eth, 2, nullptr, &flags));
    XT_EXPECT_EQ(t, flags, 0u);
    XT_EXPECT(t, of_get_address(kbd, 0, nullptr, &flags));
    XT_EXPECT_EQ(t, flags, (unsigned int)IORESOURCE_IO);
    XT_EXPECT(t, of_get_address(kbd, 1, nullptr, &flags));
    XT_EXPECT_EQ(t, flags, (unsigned int)IORESOURCE_MEM);

    const u32 *bar1 = of_get_pci_address(eth, 1, &size, &flags);
    XT_EXPECT(t, bar1 && of_read_cell(bar1) == 0x01000814u && size == 0x100);
    XT_EXPECT(t, of_get_pci_address(eth, 2, nullptr, nullptr) == nullptr);
    XT_EXPECT(t, of_get_pci_address(kbd, 0, nullptr, nullptr) == nullptr); // not on PCI

    resource r;
    XT_EXPECT_EQ(t, of_pci_address_to_resource(eth, 0, &r), 0);
    XT_EXPECT_EQ(t, r.start, 0x80001000ull);
    XT_EXPECT_EQ(t, r.end, 0x80001fffull);
    XT_EXPECT_EQ(t, of_address_to_resource(eth, 2, &r), -EINVAL); // configuration space
    of_node_put(eth);
    of_node_put(kbd);

    of_node *hole = of_find_node_by_path("/hole/dev@10");
    XT_EXPECT_EQ(t, of_address_to_resource(hole, 0, &r), -EINVAL);
    of_node_put(hole);

    // Bad cell counts: no address entry, and translation is refused with a message.
    of_node *bad = of_find_node_by_path("/bad/dev");
    XT_ASSERT(t, bad);
    XT_EXPECT(t, of_get_address(bad, 0, nullptr, nullptr) == nullptr);
    static const u32 cells[5] = {};
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, of_translate_address(bad, cells), OF_BAD_ADDR);
    const char *text = log_since(mark, log, sizeof(log));
    XT_EXPECT(t, strstr(text, "prom_parse: Bad cell count for /bad/dev"));
    XT_EXPECT_EQ(t, bad->refcount.counter, 2);
    of_node_put(bad);

    // The root has no parent bus: nothing to translate.
    XT_EXPECT_EQ(t, of_translate_address(of_all_nodes, cells), OF_BAD_ADDR);
}

XTEST_SUITE(of_address,
    XTEST_CASE(of_address_board_uart),
    XTEST_CASE(of_address_translation));
