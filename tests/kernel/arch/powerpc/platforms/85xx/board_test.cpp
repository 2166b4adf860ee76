// The product board: identification and the reset sequence of every board
// type against the board-logic model, the board boot options, the
// reservation tables, the flash window, the punt region, the interrupt
// sources, the PCI exclusion, the HyperTransport host and the device-tree
// fix-ups.
#include <arch/powerpc/platforms/85xx/board_internal.h>
#include <asm/irq.h>
#include <asm/machdep.h>
#include <asm/mpic.h>
#include <asm/page.h>
#include <asm/pci-bridge.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <arch/powerpc/sysdev/mpic_internal.h>
#include <xumel/irq.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/mm.h>
#include <xumel/mtd/partitions.h>
#include <xumel/mtd/physmap.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/fdt_blob.h>
#include <tests/kernel/framework/log_text.h>
#include <arch/powerpc/platforms/85xx/bdinfo_internal.h>
#include <arch/powerpc/platforms/85xx/mpc85xx_ads_internal.h>

// The board words a test changes, put back when it ends.
struct board_guard {
    u32 bdtype = brov_bdtype, subtype = brov_subtype, gbdtype = brov_gbdtype;
    u32 svr = brov_svr, phy = brov_phy_mask, btp = brov_btp_setup;
    volatile u32 *cpldp = brov_cpldp;
    board_logic_model *model = board_model;
    tovra_params recs[2] = { tovra_param_recs[0], tovra_param_recs[1] };
    u32 boot_flags = board_info_word(BI_BOOT_FLAGS);
    ~board_guard() {
        brov_bdtype = bdtype;
        brov_subtype = subtype;
        brov_gbdtype = gbdtype;
        brov_svr = svr;
        brov_phy_mask = phy;
        brov_btp_setup = btp;
        board_model = model;
        brov_cpldp = cpldp;
        tovra_param_recs[0] = recs[0];
        tovra_param_recs[1] = recs[1];
        set_boot_flags(boot_flags);
    }
    static void set_boot_flags(u32 v) {
        u8 *p = board_info + BI_BOOT_FLAGS;
        p[0] = v >> 24;
        p[1] = v >> 16;
        p[2] = v >> 8;
        p[3] = v;
    }
};

struct reg_value {
    u32 offset, value;
};

static board_logic_model test_model;

static void model_start(u32 por, const reg_value *init, int n) {
    memset(&test_model, 0, sizeof(test_model));
    test_model.por = por;
    for (int i = 0; i < n && init[i].offset; i++)
        test_model.regs[init[i].offset / 4] = init[i].value;
    board_logic_model_use(&test_model);
}

static void board_types_and_resets(xtest *t) {
    static const struct {
        const char *name;
        u32 por, svr, phy, boot_flags;
        reg_value init[2];
        u32 bdtype, gbdtype, subtype;
        u32 nwrites;
        reg_value writes[5];
        const char *line;
    } cases[] = {
        // Later silicon: the switch comes out of reset, then the devices
        // with 0x8b23, and bits 0x140000 are cleared.
        { "rp", 0x10, 0x20, 0, 0, { { 0x310, 0x141000 } }, 16, 16, 0, 5,
          { { 0x310, 0x141c00 }, { 0x310, 0x140000 }, { 0x310, 0x148b23 }, { 0x310, 0x140000 },
            { 0x310, 0 } },
          "qel: RP RpDevRstCntrl reset to 0\n" },
        // Major revision 1: mask 0x8b20, bits 0x140000 kept; the switch
        // already runs.
        { "rp rev1", 0x10, 0x10, 0, 0, { { 0x310, 0x140000 } }, 16, 16, 0, 2,
          { { 0x310, 0x148b20 }, { 0x310, 0x140000 } },
          "qel: qel_rp_reset() switch out of reset. Nothing done.\n" },
        { "fp", 0x20, 0, 0, 0, { { 0x100, 0x301 } }, 32, 32, 0, 3,
          { { 0x100, 0x001 }, { 0x100, 0x701 }, { 0x100, 0x001 } },
          "qel: FP FpRstCntrl reset gorvash \n" },
        { "fp no pkt_rdy", 0x20, 0, 0, BI_FLAG_NO_PKT_RDY, { { 0x100, 0x301 } }, 32, 32, 0, 4,
          { { 0x100, 0x001 }, { 0x100, 0x701 }, { 0x100, 0x001 }, { 0x100, 0 } },
          "Ost: vosk FP, no PKT_RDY\n" },
        { "cc", 0x30, 0, 0, 0, { { 0x200, 0x61 } }, 48, 48, 0, 1, { { 0x200, 0x40 } },
          "qel_ccfp_reset() removed\n" },
        { "cc4 without 0x20", 0x34, 0, 0, 0, { { 0x200, 0x1 } }, 48, 48, 4, 0, {}, nullptr },
        { "sibling rp", 0x41, 0, 0, 0, { { 0x310, 0x1000 } }, 64, 16, 1, 4,
          { { 0x310, 0x1c00 }, { 0x310, 0 }, { 0x310, 0x8300 }, { 0x310, 0 } },
          "brov: RP RpDevRstCntrl reset to 0\n" },
        // brovPHY=1f pulses only lines 0x8 and 0x10 of register 0x18.
        { "sibling fp", 0x42, 0, 0x1f, 0, { { 0x18, 0x2 } }, 64, 32, 2, 5,
          { { 0x18, 0x1a }, { 0x18, 0x2 }, { 0x100, 0 }, { 0x100, 0x300 }, { 0x100, 0 } },
          "brov: FP FpRstCntrl reset gorvash \n" },
        { "sibling cc", 0x43, 0, 0, 0, {}, 64, 48, 3, 2, { { 0x200, 0xff }, { 0x200, 0 } },
          "brov: CC only 1 i2c device(hacked). CcRstCntrl = 0\n" },
        { "sibling subtype 5", 0x45, 0, 0x18, 0, {}, 64, 80, 5, 0, {}, nullptr },
        { "no pins", 0x00, 0, 0, 0, {}, 0, 0, 0, 0, {}, nullptr },
    };
    for (const auto &c : cases) {
        board_guard g;
        model_start(c.por, c.init, ARRAY_SIZE(c.init));
        brov_svr = c.svr;
        brov_phy_mask = c.phy;
        board_guard::set_boot_flags(c.boot_flags);
        u32 mark = log_mark();
        board_type_latch(board_por_config());
        board_reset_run();
        if (brov_bdtype != c.bdtype || brov_gbdtype != c.gbdtype || brov_subtype != c.subtype)
            xtest_fail(t, __FILE__, __LINE__, "%s: type %u/%u/%u, want %u/%u/%u", c.name,
                       brov_bdtype, brov_gbdtype, brov_subtype, c.bdtype, c.gbdtype, c.subtype);
        if (test_model.nwrites != c.nwrites) {
            xtest_fail(t, __FILE__, __LINE__, "%s: %u writes, want %u", c.name,
                       test_model.nwrites, c.nwrites);
            continue;
        }
        for (u32 i = 0; i < c.nwrites; i++) {
            const board_logic_write &w = test_model.writes[i];
            if (w.offset != c.writes[i].offset || w.value != c.writes[i].value)
                xtest_fail(t, __FILE__, __LINE__, "%s: write %u is 0x%x <- 0x%x, want 0x%x <- 0x%x",
                           c.name, i, w.offset, w.value, c.writes[i].offset, c.writes[i].value);
        }
        if (c.line && !log_contains(mark, c.line))
            xtest_fail(t, __FILE__, __LINE__, "%s: no line \"%s\"", c.name, c.line);
        // The RP holds its devices in reset for 100 ms.
        if (c.bdtype == 16 && c.nwrites >= 4) {
            u64 held = test_model.writes[c.nwrites == 5 ? 3 : 1].tb -
                       test_model.writes[c.nwrites == 5 ? 2 : 0].tb;
            XT_EXPECT(t, held >= 100000ull * tb_ticks_per_usec);
        }
    }
}

static void board_boot_identity(xtest *t) {
    // The emulated board: the model answers as an RP whose switch was held
    // in reset; the SoC's own version words are kept.
    XT_EXPECT(t, board_model != nullptr);
    XT_EXPECT_EQ(t, brov_bdtype, 16u);
    XT_EXPECT_EQ(t, brov_gbdtype, 16u);
    XT_EXPECT_EQ(t, brov_subtype, 0u);
    XT_EXPECT_EQ(t, brov_pvr, (u32)mfspr(SPRN_PVR));
    XT_EXPECT_EQ(t, brov_svr, (u32)mfspr(SPRN_SVR));
    XT_EXPECT(t, log_contains("Ost:bdtype 10 10 subtype 0 brov_svr 0 mask  f0  != 10\n"));
    XT_EXPECT(t, log_contains("qel: qel_rp_reset() enabling phy's/switch.\n"));
    XT_EXPECT_EQ(t, board_cpld_read(CPLD_RP_DEV_RST_CNTRL), 0u);
    XT_EXPECT(t, brov_guts != nullptr);
    XT_EXPECT(t, OpenPIC_Addr != nullptr);
}

static void board_boot_options(xtest *t) {
    static const tovra_params defaults = tovra_param_recs[0];
    static const struct {
        const char *line;
        u32 btp, phy;
        tovra_params rec; // record 1 afterwards
    } cases[] = {
        { "quiet brovbtp=1f", 0x1f, 0, defaults },
        { "xbrovbtp=1f", 0, 0, defaults },
        { "brovbtp=1 brovbtp=2", 2, 0, defaults },
        { "brovbtp=10k brovPHY=18", 0x10, 0x18, defaults },
        // Inside another word the value does not count, but the option acts.
        { "xbt_RXTX=1", 0, 0,
          { 1, 0, 0, 0x652000, 0, 0, 512, 1, 1, 2, 26, 26, 14, 14 } },
        { "bt_RXTX=12345678 bt_BHOR=02001234", 0, 0,
          { 1, 0, 0, 0x652000, 0x1234, 0x5678, 0x200, 2, 3, 4, 26, 26, 14, 14 } },
        // bt_RDTD= leaves the flags alone.
        { "console=ttyS0 bt_RDTD=1a1b0e0f", 0, 0,
          { 0, 0, 0, 0x652000, 0x2002, 0x1002, 512, 1, 1, 2, 0x1a, 0x1b, 0x0e, 0x0f } },
    };
    static char saved[COMMAND_LINE_SIZE];
    strlcpy(saved, cmd_line, sizeof(saved));
    for (const auto &c : cases) {
        board_guard g;
        tovra_param_recs[1] = defaults;
        tovra_param_recs[1].phys = tovra_param_recs[1].virt = 0;
        strlcpy(cmd_line, c.line, COMMAND_LINE_SIZE);
        board_bootparams_parse();
        const tovra_params &r = tovra_param_recs[1];
        bool same = r.flags == c.rec.flags && r.rxtx_hi == c.rec.rxtx_hi &&
                    r.rxtx_lo == c.rec.rxtx_lo && r.bsize == c.rec.bsize && r.hdrp == c.rec.hdrp &&
                    r.ohdrp == c.rec.ohdrp && r.redzp == c.rec.redzp && r.rxring == c.rec.rxring &&
                    r.rxdone == c.rec.rxdone && r.txring == c.rec.txring &&
                    r.txdone == c.rec.txdone;
        if (brov_btp_setup != c.btp || brov_phy_mask != c.phy || !same)
            xtest_fail(t, __FILE__, __LINE__, "\"%s\": btp %x phy %x flags %x rxtx %x/%x "
                       "bhor %x/%x/%x/%x rdtd %x/%x/%x/%x", c.line, brov_btp_setup,
                       brov_phy_mask, r.flags, r.rxtx_hi, r.rxtx_lo, r.bsize, r.hdrp, r.ohdrp,
                       r.redzp, r.rxring, r.rxdone, r.txring, r.txdone);
    }
    strlcpy(cmd_line, saved, COMMAND_LINE_SIZE);
}

// Reservations over 5 GB of RAM, probed at the table's edges and in its gaps.
static void board_reservation_tables(xtest *t) {
    struct probe {
        u64 addr;
        bool reserved;
    };
    static const probe common[] = {
        { 0x7ffff000, false }, { 0x80000000, true }, { 0x87fff000, true }, { 0x88000000, false },
        { 0x90000000, true }, { 0x9000f000, true }, { 0x90010000, false }, { 0xa8000000, true },
        { 0xfbeff000, false }, { 0xfbf00000, true }, { 0x100000000, true },
        { 0x100001000, false },
    };
    static const struct {
        const char *name;
        u32 type, subtype;
        probe edges[4];
        const char *line;
    } cases[] = {
        { "rp", 16, 0,
          { { 0xa8fff000, true }, { 0xc0200000, true }, { 0xc0201000, false }, { 0xfffff000, true } },
          nullptr },
        { "fp", 32, 0,
          { { 0xa8ffe000, true }, { 0xa8fff000, false }, { 0xc0000000, false }, { 0xfffff000, false } },
          "Ostrel: using qel_memrsv_fp\n" },
        { "cc", 48, 0,
          { { 0xa8fff000, true }, { 0xc0200000, true }, { 0xc0201000, false }, { 0xfffff000, true } },
          "Ostrel: ERROR. Too much mem in CC?\n" },
        { "cc4", 48, 4,
          { { 0xc0201000, true }, { 0xcffff000, true }, { 0xd0000000, false }, { 0xfffff000, true } },
          "Ostrel: ERROR. Too much mem in CC?\n" },
        { "sibling", 64, 2,
          { { 0xa8fff000, true }, { 0xc0200000, true }, { 0xc0201000, false }, { 0xfffff000, true } },
          nullptr },
    };
    static lmb_state saved_lmb;
    saved_lmb = lmb;
    unsigned long saved_mapnr = max_mapnr;
    for (const auto &c : cases) {
        board_guard g;
        brov_bdtype = c.type;
        brov_subtype = c.subtype;
        lmb_setup();
        lmb_add_memory(0, 5ull << 30);
        max_mapnr = (unsigned long)((5ull << 30) >> PAGE_SHIFT);
        u32 mark = log_mark();
        board_memrsv();
        for (const probe &p : common)
            if ((bool)lmb_address_is_reserved(p.addr) != p.reserved)
                xtest_fail(t, __FILE__, __LINE__, "%s: 0x%llx reserved %d", c.name, p.addr,
                           !p.reserved);
        for (const probe &p : c.edges)
            if ((bool)lmb_address_is_reserved(p.addr) != p.reserved)
                xtest_fail(t, __FILE__, __LINE__, "%s: 0x%llx reserved %d", c.name, p.addr,
                           !p.reserved);
        if (c.line)
            XT_EXPECT(t, log_contains(mark, c.line));
        XT_EXPECT(t, log_contains(mark, "Ostrel: resv 0x80000000 - 0x88000000 \n"));
    }
    // With 1 GB every range starts above RAM.
    lmb_setup();
    lmb_add_memory(0, 1ull << 30);
    max_mapnr = (unsigned long)((1ull << 30) >> PAGE_SHIFT);
    board_memrsv();
    XT_EXPECT_EQ(t, lmb.reserved.cnt, 1u);
    XT_EXPECT_EQ(t, lmb.reserved.region[0].size, 0ull);
    max_mapnr = saved_mapnr;
    lmb = saved_lmb;
}

static void board_flash_window(xtest *t) {
    XT_EXPECT_EQ(t, physmap_flash_resource.start, 0xff000000ull);
    XT_EXPECT_EQ(t, physmap_flash_resource.end, 0xffffffffull);
    XT_EXPECT_EQ(t, physmap_flash_data.bank_width, 2u);
    XT_EXPECT(t, physmap_flash_data.vpp_switch == board_flash_set_vpp);
    XT_ASSERT(t, physmap_flash_data.part_count == 6);
    const mtd_partition *p = physmap_flash_data.part_table;
    u64 next = 0;
    for (u32 i = 0; i < 6; i++) {
        XT_EXPECT_EQ(t, p[i].part_offset, next);
        next = p[i].part_offset + p[i].part_size;
        XT_EXPECT_EQ(t, p[i].clear_flags, i == 5 ? (u32)MTD_FLAG_WRITABLE : 0u);
    }
    XT_EXPECT_EQ(t, next, 0x1000000ull);
    XT_EXPECT_STREQ(t, p[0].part_name, "Crashdump");
    XT_EXPECT_STREQ(t, p[5].part_name, "Running Boot Rom");

    // Programming enable clears the protection bit and keeps the others.
    board_guard g;
    static const reg_value init[] = { { 0x18, 0x12 } };
    model_start(0x10, init, 1);
    board_flash_set_vpp(nullptr, 1);
    XT_EXPECT_EQ(t, board_cpld_read(CPLD_BOARD_CTRL), 0x10u);
    board_flash_set_vpp(nullptr, 0);
    XT_EXPECT_EQ(t, board_cpld_read(CPLD_BOARD_CTRL), 0x12u);
    // The switch, turned at every chip cycle, leaves the model's record alone.
    XT_EXPECT_EQ(t, test_model.nwrites, 0u);
}

static bool region_reserved(u32 phys, u32 size) {
    for (u32 off = 0; off < size; off += PAGE_SIZE) {
        page *p = pfn_to_page((phys + off) >> PAGE_SHIFT);
        if (!PageReserved(p) || page_count(compound_head(p)) < 2)
            return false;
    }
    return true;
}

static void board_punt_region(xtest *t) {
    // At boot, on the RP: one kernel allocation, every page reserved.
    const tovra_params &r = tovra_param_recs[0];
    XT_EXPECT_EQ(t, r.size, 0x652000u);
    XT_ASSERT(t, r.virt && r.virt == tovra_region_start);
    XT_EXPECT_EQ(t, r.phys, r.virt - KERNELBASE);
    XT_EXPECT_EQ(t, tovra_region_start_stby, 0ul);
    XT_EXPECT(t, region_reserved(r.phys, r.size));
    XT_EXPECT(t, log_contains("Ost: NEVRA_DUAL_NEV not found.\n"));

    // The FP takes one block of 4096 pages.
    board_guard g;
    brov_bdtype = 32;
    tovra_param_recs[0] = {};
    tovra_param_recs[0].size = 0x652000;
    XT_EXPECT_EQ(t, board_htm_init(), 0);
    const tovra_params &f = tovra_param_recs[0];
    XT_EXPECT_EQ(t, f.size, 0x1000000u);
    XT_ASSERT(t, f.virt != 0);
    XT_EXPECT_EQ(t, f.phys, f.virt - KERNELBASE);
    XT_EXPECT_EQ(t, f.phys & 0xffffff, 0u);
    XT_EXPECT(t, region_reserved(f.phys, f.size));
}

static void board_interrupt_sources(xtest *t) {
    irq_controller_host *h = mpic_primary->irqhost;
    static const struct {
        unsigned src;
        unsigned type;
    } cases[] = {
        { 27, IRQ_TYPE_LEVEL_HIGH }, { 18, IRQ_TYPE_LEVEL_HIGH }, { 0, IRQ_TYPE_LEVEL_LOW },
        { 1, IRQ_TYPE_LEVEL_LOW },   { 2, IRQ_TYPE_LEVEL_HIGH },  { 4, IRQ_TYPE_LEVEL_HIGH },
        { 5, IRQ_TYPE_LEVEL_LOW },   { 10, IRQ_TYPE_LEVEL_LOW },
    };
    for (const auto &c : cases) {
        unsigned virq = irq_find_mapping(h, c.src);
        if (!virq) {
            xtest_fail(t, __FILE__, __LINE__, "source %u not mapped", c.src);
            continue;
        }
        unsigned type = irq_desc[virq].status & IRQ_TYPE_SENSE_MASK;
        if (type != c.type)
            xtest_fail(t, __FILE__, __LINE__, "source %u type %u, want %u", c.src, type, c.type);
    }
    for (unsigned src = 247; src <= 250; src++)
        XT_EXPECT(t, irq_find_mapping(h, src) != 0);
}

static void board_pci_hooks(xtest *t) {
    static const struct {
        unsigned char bus, devfn;
        int result;
    } cases[] = { { 0, 0, 0x86 }, { 0, 7, 0x86 }, { 0, 8, 0 }, { 1, 0, 0 }, { 255, 3, 0 } };
    for (const auto &c : cases)
        XT_EXPECT_EQ(t, board_pci_exclude_device(nullptr, c.bus, c.devfn), c.result);
    XT_EXPECT(t, ppc_md.pci_exclude_device == board_pci_exclude_device);

    pcibios_controller *ht = brov_hose_ht;
    XT_ASSERT(t, ht);
    XT_EXPECT_EQ(t, ht->first_busno, 1);
    XT_EXPECT_EQ(t, ht->last_busno, -1);
    XT_EXPECT_EQ(t, ht->indirect_type, 0x50u);
    XT_EXPECT(t, ht->cfg_addr && ht->cfg_data);
    XT_EXPECT_EQ(t, (u8 *)ht->cfg_data - (u8 *)ht->cfg_addr, 4);
    XT_EXPECT_EQ(t, ht->mem_resources[0].start, 0xc0000000ull);
    XT_EXPECT_EQ(t, ht->mem_resources[0].end, 0xc01fffffull);
    XT_EXPECT_STREQ(t, ht->mem_resources[0].name, "HT host bridge");
}

// Three SoC bridges: which a board adds.
static void board_pci_bridges(xtest *t) {
    static fdt_blob b;
    b.start(17);
    b.begin("");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    for (u32 i = 0; i < 3; i++) {
        static const char *const names[] = { "pci@e0008000", "pci@e0009000", "pcie@e000a000" };
        b.begin(names[i]);
        b.prop_str("device_type", "pci");
        b.prop_str("compatible", "fsl,mpc8540-pci");
        b.prop_u32("cell-index", i);
        u32 reg[] = { 0xe0008000 + 0x1000 * i, 0x1000 };
        b.prop_cells("reg", reg, 2);
        if (i) {
            u32 range[] = { 0, 0xff };
            b.prop_cells("bus-range", range, 2);
        }
        b.end();
    }
    b.end();
    live_tree_swap swap(b.finish());
    static const struct {
        u32 type, subtype;
        int found;
    } cases[] = { { 16, 0, 3 }, { 32, 0, 1 }, { 48, 0, 0 }, { 48, 4, 1 }, { 64, 1, 3 } };
    for (const auto &c : cases) {
        board_guard g;
        brov_bdtype = c.type;
        brov_subtype = c.subtype;
        static char log[2048];
        u32 mark = log_mark();
        for (of_node *np = nullptr; (np = of_find_compatible_node(np, "pci", "fsl,mpc8540-pci"));)
            XT_EXPECT_EQ(t, soc_pci_bridge_add(np, 1), 0);
        int found = count_substr(log_since(mark, log, sizeof(log)), "Found FSL PCI host bridge");
        if (found != c.found)
            xtest_fail(t, __FILE__, __LINE__, "type %u/%u: %d bridges, want %d", c.type,
                       c.subtype, found, c.found);
    }
    XT_EXPECT(t, log_contains("Can't get bus-range for /pci@e0008000, assume bus 0\n"));
    XT_EXPECT(t, log_contains("Found FSL PCI host bridge at 0x00000000e000a000. Firmware bus "
                              "number: 0->255\n"));
}

// The FP's bridge windows: cells 5, 9 and 11 rewritten in place, and a
// property too short for them left alone.
static void board_fp_ranges_fixup(xtest *t) {
    static const struct {
        bool node, prop;
        u32 cells;
        int result;
    } cases[] = { { true, true, 12, 0 }, { true, true, 14, 0 }, { true, true, 11, -1 },
                  { true, false, 0, -1 }, { false, false, 0, -1 } };
    for (const auto &c : cases) {
        static fdt_blob b;
        b.start(17);
        b.begin("");
        b.prop_u32("#address-cells", 1);
        b.prop_u32("#size-cells", 1);
        b.begin(c.node ? "pci@fbf08000" : "pci@fbf09000");
        u32 cells[14];
        for (u32 i = 0; i < 14; i++)
            cells[i] = 0x100 + i;
        if (c.prop)
            b.prop_cells("ranges", cells, c.cells);
        b.end();
        b.end();
        live_tree_swap swap(b.finish());
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, qel_fp_fixup_pci0_ranges(), c.result);
        of_node *np = of_find_node_by_path("/pci@fbf08000");
        int len = 0;
        const u32 *r = np ? (const u32 *)of_get_property(np, "ranges", &len) : nullptr;
        for (int i = 0; r && i < len / 4; i++) {
            u32 want = 0x100 + i;
            if (c.result == 0 && i == 5)
                want = 0x1000;
            else if (c.result == 0 && i == 9)
                want = 0xa8001000;
            else if (c.result == 0 && i == 11)
                want = 0x2000;
            if (of_read_cell(r + i) != want)
                xtest_fail(t, __FILE__, __LINE__, "%u cells: cell %d is 0x%x, want 0x%x", c.cells,
                           i, of_read_cell(r + i), want);
        }
        of_node_put(np);
        if (c.cells == 11)
            XT_EXPECT(t, log_contains(mark, "qel: /pci@fbf08000 \"ranges\" holds 44 bytes, too "
                                            "short to fix\n"));
    }
}

static void board_memory_size(xtest *t) {
    u64 size = 1;
    XT_EXPECT_EQ(t, qel_dt_find_memory_size(&size), 0);
    XT_EXPECT_EQ(t, size, 0x10000000ull); // the board tree: two address cells
    XT_EXPECT_EQ(t, qel_dt_find_memory_size(nullptr), 0);
    static fdt_blob b;
    b.start(17);
    b.begin("");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    b.begin("memory");
    u32 reg[] = { 0, 0x20000000 };
    b.prop_cells("reg", reg, 2);
    b.end();
    b.end();
    {
        live_tree_swap swap(b.finish());
        XT_EXPECT_EQ(t, qel_dt_find_memory_size(&size), 0);
        XT_EXPECT_EQ(t, size, 0x20000000ull);
    }
    b.start(17);
    b.begin("");
    b.end();
    live_tree_swap swap(b.finish());
    size = 1;
    XT_EXPECT_EQ(t, qel_dt_find_memory_size(&size), -1);
    XT_EXPECT_EQ(t, size, 0ull);
}

XTEST_SUITE(board, XTEST_CASE(board_boot_identity), XTEST_CASE(board_types_and_resets),
            XTEST_CASE(board_boot_options), XTEST_CASE(board_reservation_tables),
            XTEST_CASE(board_flash_window), XTEST_CASE(board_punt_region),
            XTEST_CASE(board_interrupt_sources), XTEST_CASE(board_pci_hooks),
            XTEST_CASE(board_pci_bridges), XTEST_CASE(board_fp_ranges_fixup),
            XTEST_CASE(board_memory_size));
