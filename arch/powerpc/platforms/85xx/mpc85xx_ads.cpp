// The product board: its machine description, identification and reset
// sequences, boot options, interrupt sources, reservations, the
// HyperTransport host, the flash window, the punt region and the board
// lines of /proc/cpuinfo. One image serves the RP, FP and CC boards of both
// families; the board type is read from the SoC's configuration pins.
#include <asm/fsl_soc.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/machdep.h>
#include <asm/misc.h>
#include <asm/mmu.h>
#include <asm/code-patching.h>
#include <asm/mpic.h>
#include <asm/page.h>
#include <asm/pci-bridge.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <asm/udbg.h>
#include <xumel/bitops.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/delay.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/init.h>
#include <xumel/ioport.h>
#include <xumel/irq.h>
#include <xumel/irqflags.h>
#include <xumel/kexec.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/mm.h>
#include <xumel/mtd/partitions.h>
#include <xumel/mtd/physmap.h>
#include <xumel/of.h>
#include <xumel/init.h>
#include <xumel/of_fdt.h>
#include <xumel/of_platform.h>
#include <xumel/printk.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#include "board_internal.h"
#include "../../kernel/time_internal.h"
#include "../../kernel/udbg_internal.h"
#include "../../mm/fsl_booke_mmu_internal.h"
#include "bdinfo_internal.h"
#include "mpc85xx_ads_internal.h"
#include "../../sysdev/fsl_soc_internal.h"
#include "../../sysdev/mpic_internal.h"

extern "C" {
// Board state shared by the whole file. The type starts as RP and is replaced when
// mpc85xx_ads_setup_arch calls board_identify, which latches type and subtype from the
// configuration pins, maps the board logic and runs the reset sequence for that type. The later
// steps (PCI hosts, interrupt sources, the htm region, reserved ranges) branch on the latched
// values, so code that runs before board_identify sees an RP with subtype 0.
u32 brov_bdtype = BOARD_TYPE_RP;
EXPORT_KSYM(brov_bdtype);
u32 brov_subtype;
EXPORT_KSYM(brov_subtype);
// Equal to brov_bdtype except on a sibling board, where it holds the subtype moved to the type's
// digit. It lets a caller treat both families alike.
u32 brov_gbdtype = BOARD_TYPE_RP;
EXPORT_KSYM(brov_gbdtype);
u32 brov_pvr, brov_svr;
EXPORT_KSYM(brov_pvr);
EXPORT_KSYM(brov_svr);
// Points at the ioremapped board logic, or at the model's register array on an emulated board. It
// is null until board_identify sets it, so no board_cpld_* access may come earlier.
volatile u32 *brov_cpldp;
EXPORT_KSYM(brov_cpldp);
volatile u32 *brov_guts;
EXPORT_KSYM(brov_guts);
void *OpenPIC_Addr;
EXPORT_KSYM(OpenPIC_Addr);
// Stays null on a CC4 board, which sets up no HyperTransport host, and when the controller can't
// be allocated.
pcibios_controller *brov_hose_ht;
EXPORT_KSYM(brov_hose_ht);
u32 brov_btp_setup;
EXPORT_KSYM(brov_btp_setup);
u32 brov_phy_mask;
u32 brov_htp, tovra_region_start_app;
EXPORT_KSYM(brov_htp);
EXPORT_KSYM(tovra_region_start_app);
// Kernel virtual addresses of the RP's htm region and its standby copy, set by board_htm_init.
// Zero means not allocated; on an FP the region is found only through the virt and phys fields of
// record 0.
unsigned long tovra_region_start, tovra_region_start_stby;
EXPORT_KSYM(tovra_region_start);
EXPORT_KSYM(tovra_region_start_stby);

#define TOVRA_DEFAULTS                                                            \
    { .flags = 0, .phys = 0, .virt = 0, .size = 0x652000, .rxtx_hi = 0x2002,     \
      .rxtx_lo = 0x1002, .bsize = 512, .hdrp = 1, .ohdrp = 1, .redzp = 2,        \
      .rxring = 26, .rxdone = 26, .txring = 14, .txdone = 14 }
// Record 0 describes the region that board_htm_init allocates; record 1 takes the bt_* boot
// options. Both start from the same defaults.
tovra_params tovra_param_recs[2] = { TOVRA_DEFAULTS, TOVRA_DEFAULTS };
tovra_params *brov_tovra = tovra_param_recs;
EXPORT_KSYM(brov_tovra);
tovra_params *brov_tovra_base = tovra_param_recs;
EXPORT_KSYM(brov_tovra_base);

// Held by board_flash_set_vpp while it changes the board control register.
DEFINE_SPINLOCK(cpld_lock);
EXPORT_KSYM(cpld_lock);
}

// Physical ranges in pages, [start, end); end page 0 is the 4 GB boundary.
#define RSV(start, last) { (u32)((start) >> 12), (u32)(((last) + 1) >> 12), { 0, 0 } }
// RSV takes an inclusive last byte: 0x80000000 to 0x87ffffff becomes pages 0x80000 to 0x88000, end
// excluded. The shift is done in 64 bits before the cast, so the range ending at 0xffffffff gets
// end page 0x100000.
extern "C" const board_rsv_range board_rsv_table[BOARD_RSV_ENTRIES] = {
    RSV(0x80000000ull, 0x87ffffffull), RSV(0x90000000ull, 0x9000ffffull),
    RSV(0xa8000000ull, 0xa87fffffull), RSV(0xa8800000ull, 0xa8ffffffull),
    RSV(0xc0000000ull, 0xc0200fffull), RSV(0xfbf00000ull, 0xfbffffffull),
    RSV(0xfc000000ull, 0xffffffffull), RSV(0x100000000ull, 0x100000fffull),
};
EXPORT_KSYM(board_rsv_table);
// Seven ranges, without the 0xc0000000 one; the zero-filled slot after them has start page 0,
// which ends the walk in board_memrsv. Two ranges stop a page earlier than in the default table: a
// last byte of 0xa8ffefff gives end page 0xa8fff instead of 0xa9000.
extern "C" const board_rsv_range qel_memrsv_fp[BOARD_RSV_ENTRIES] = {
    RSV(0x80000000ull, 0x87ffffffull), RSV(0x90000000ull, 0x9000ffffull),
    RSV(0xa8000000ull, 0xa87fffffull), RSV(0xa8800000ull, 0xa8ffefffull),
    RSV(0xfbf00000ull, 0xfbffffffull), RSV(0xfc000000ull, 0xffffefffull),
    RSV(0x100000000ull, 0x100000fffull),
};
EXPORT_KSYM(qel_memrsv_fp);
// Differs from the default table only in the 0xc0000000 range, which covers 256 MB here instead of
// 2 MB and one page.
extern "C" const board_rsv_range board_rsv_table_cc4[BOARD_RSV_ENTRIES] = {
    RSV(0x80000000ull, 0x87ffffffull), RSV(0x90000000ull, 0x9000ffffull),
    RSV(0xa8000000ull, 0xa87fffffull), RSV(0xa8800000ull, 0xa8ffffffull),
    RSV(0xc0000000ull, 0xcfffffffull), RSV(0xfbf00000ull, 0xfbffffffull),
    RSV(0xfc000000ull, 0xffffffffull), RSV(0x100000000ull, 0x100000fffull),
};
EXPORT_KSYM(board_rsv_table_cc4);
#undef RSV

// Offsets count from the start of the flash window. The parts follow each other without gaps and
// end at 0xe20000 + 0x1e0000 = 0x1000000, the size of board_flash_init's fixed window, so resizing
// one means moving those after it. Clearing the writable flag makes the running boot ROM read-only
// through its partition.
static const mtd_partition board_flash_parts[6] = {
    { .part_name = "Crashdump", .part_size = 0xa00000, .part_offset = 0 },
    { .part_name = "VEDL Data", .part_size = 0x200000, .part_offset = 0xa00000 },
    { .part_name = "NVRAM Backup", .part_size = 0x20000, .part_offset = 0xc00000 },
    { .part_name = "Upgrade Boot Rom", .part_size = 0x1e0000, .part_offset = 0xc20000 },
    { .part_name = "NVRAM", .part_size = 0x20000, .part_offset = 0xe00000 },
    { .part_name = "Running Boot Rom", .part_size = 0x1e0000, .part_offset = 0xe20000,
      .clear_flags = MTD_FLAG_WRITABLE },
};

extern "C" int board_probe(void) {
    return fdt_node_is_compatible(fdt_get_root_node(), "MPC85xxADS") ? 1 : 0;
}

// Chooses between the tree's base and qel_ccsrbar by comparing the low 32 bits only. A tree base
// above 4 GB that agrees there is returned whole, with its high bits; a missing (~0) or different
// one gives way to qel_ccsrbar.
extern "C" u64 board_ccsr_phys(void) {
    u64 tree = get_immrbase();
    if (tree != ~0ull && (u32)tree == qel_ccsrbar)
        return tree;
    return qel_ccsrbar;
}

// Boot options.

// The value of the last counted occurrence of name (one that begins the
// line or follows a blank), and whether the text occurs at all.
struct bootparam {
    // Set by any match, even one inside another word. In that case value stays 0 unless a counted
    // occurrence is found too.
    bool occurs;
    u32 value;
};

// Scans the whole command line, so a later counted occurrence overrides an earlier one. With
// skip_k a k after the number is stepped over and does not scale it: "brovbtp=10k" yields 0x10.
static bootparam bootparam_find(const char *name, bool skip_k) {
    bootparam r = { false, 0 };
    size_t n = strlen(name);
    for (const char *p = cmd_line; (p = strstr(p, name)) != nullptr;) {
        r.occurs = true;
        // At the very start of the line there is no previous character to look at, hence the
        // pointer test first.
        if (p != cmd_line && p[-1] != ' ' && p[-1] != '\t') {
            p += n;
            continue;
        }
        char *end;
        // The number is hexadecimal with or without 0x. If no digits follow, the value is 0 and
        // end stays just behind the name, so the scan still moves forward.
        r.value = (u32)simple_strtoul(p + n, &end, 16);
        if (skip_k && (*end == 'k' || *end == 'K'))
            end++;
        p = end;
    }
    return r;
}

extern "C" void board_bootparams_parse(void) {
    brov_btp_setup = bootparam_find("brovbtp=", true).value;
    printk("bootparam brovbtp = %08x\n", brov_btp_setup);
    // Without the option the mask is 0, and brov_ccfp_reset then does nothing.
    brov_phy_mask = bootparam_find("brovPHY=", false).value;
    printk("bootparam brovPHY = %08x\n", brov_phy_mask);

    tovra_params *r = &brov_tovra[1];
    bootparam b = bootparam_find("bt_RXTX=", false);
    // The test is on occurrence, not on the value, so an explicit 0 replaces the defaults, while
    // an absent option leaves them.
    if (b.occurs) {
        r->flags |= 1;
        // The high half goes to rxtx_hi and the low half to rxtx_lo: bt_RXTX=20021002 gives 0x2002
        // and 0x1002, which are the defaults.
        r->rxtx_hi = b.value >> 16;
        r->rxtx_lo = b.value & 0xffff;
        printk("bootparam bt_RXTX = %08x %04x %04x\n", b.value, r->rxtx_hi, r->rxtx_lo);
    }
    b = bootparam_find("bt_BHOR=", false);
    if (b.occurs) {
        r->flags |= 1;
        // Packed as a 16-bit bsize and three 4-bit fields, with bits 12 to 15 ignored.
        // bt_BHOR=02000112 restates the defaults: bsize 0x200 (512), hdrp 1, ohdrp 1, redzp 2.
        r->bsize = b.value >> 16;
        r->hdrp = (b.value >> 8) & 0xf;
        r->ohdrp = (b.value >> 4) & 0xf;
        r->redzp = b.value & 0xf;
        printk("bootparam bt_BHOR = %08x bsize: %04x hdrp: %04x ohdrp: %04x redzp: %04x\n",
               b.value, r->bsize, r->hdrp, r->ohdrp, r->redzp);
    }
    b = bootparam_find("bt_RDTD=", false);
    if (b.occurs) {
        // One byte for each count, in hexadecimal: bt_RDTD=1a1a0e0e gives 26, 26, 14 and 14, the
        // defaults.
        r->rxring = b.value >> 24;
        r->rxdone = (b.value >> 16) & 0xff;
        r->txring = (b.value >> 8) & 0xff;
        r->txdone = b.value & 0xff;
        printk("bootparam bt_RDTD = %08x rxring: %04x rxdone: %04x txring: %04x txdone: %04x\n",
               b.value, r->rxring, r->rxdone, r->txring, r->txdone);
    }
}

// Identification and reset sequences.

static void cpld_set(u32 offset, u32 bits) { board_cpld_update(offset, 0, bits); }
// The update takes the bits to clear before the bits to set, so the mask sits in a different place
// than in cpld_set.
static void cpld_clear(u32 offset, u32 bits) { board_cpld_update(offset, bits, 0); }

// Pulses the switch and PHY resets, but only if the switch is found in reset; a switch that is
// already running is left undisturbed.
extern "C" void qel_rp_reset(void) {
    u32 v = board_cpld_read(CPLD_RP_DEV_RST_CNTRL);
    if (!(v & RP_SWITCH_IN_RESET)) {
        printk("qel: qel_rp_reset() switch out of reset. Nothing done.\n");
        return;
    }
    printk("qel: qel_rp_reset() enabling phy's/switch.\n");
    board_cpld_write(CPLD_RP_DEV_RST_CNTRL, v | RP_SWITCH_PHY_RESETS);
    udelay(1500);
    // Computed from the first read, not a new one: the reset bits end up clear even if they were
    // set at entry, and the other bits are written back as they were.
    board_cpld_write(CPLD_RP_DEV_RST_CNTRL, v & ~RP_SWITCH_PHY_RESETS);
    udelay(750);
}

// Pulses the PHY resets picked by the brovPHY= option, so the options must have been parsed
// before.
extern "C" void brov_ccfp_reset(void) {
    printk("brov_ccfp_reset() called\n");
    u32 m = brov_phy_mask;
    if (!m)
        return;
    // Bits of the option outside the PHY resets are dropped, so it can't drive other bits of the
    // board control register.
    u32 b = m & CPLD_CTRL_PHY_RESETS;
    u32 v = board_cpld_read(CPLD_BOARD_CTRL);
    board_cpld_write(CPLD_BOARD_CTRL, v | b);
    udelay(3000);
    board_cpld_write(CPLD_BOARD_CTRL, v & ~b);
    udelay(10000);
}

extern "C" void qel_ccfp_reset(void) { printk("qel_ccfp_reset() removed\n"); }

// Uses only the low byte of the pins: 0x35 splits into type 0x30 and subtype 5. On a sibling board
// with subtype 2 the general type becomes 0x20, on the same scale as the types of the other
// family.
extern "C" void board_type_latch(u32 por) {
    brov_bdtype = brov_gbdtype = por & 0xf0;
    brov_subtype = por & 0x0f;
    if (brov_bdtype == BOARD_TYPE_SIBLING)
        brov_gbdtype = brov_subtype * 16;
}

// Later silicon: any SoC major revision but 1.
static bool soc_later_silicon(void) { return ((brov_svr >> 4) & 0xf) != 1; }

// The pulse here is given whether or not qel_rp_reset found something to do. It reads brov_svr,
// which must be set by then.
static void board_reset_rp(void) {
    qel_rp_reset();
    bool later = soc_later_silicon();
    // Later silicon has two more bits, 0x3, in the pulse. The same mask must be used to set and to
    // clear, or lines would stay in reset.
    u32 m = later ? 0x8b23 : 0x8b20;
    udelay(200);
    cpld_set(CPLD_RP_DEV_RST_CNTRL, m);
    // 100 ms in steps of 1 ms, because udelay is meant for short waits only.
    for (int i = 0; i < 100; i++)
        udelay(1000);
    cpld_clear(CPLD_RP_DEV_RST_CNTRL, m);
    udelay(2000);
    if (later)
        cpld_clear(CPLD_RP_DEV_RST_CNTRL, 0x140000);
    printk("qel: RP RpDevRstCntrl reset to %x\n", board_cpld_read(CPLD_RP_DEV_RST_CNTRL));
}

// Releases 0x300 first, so that the pulse that follows starts from a released state, then pulses
// those bits together with 0x400.
static void board_reset_fp(void) {
    qel_ccfp_reset();
    cpld_clear(CPLD_FP_RST_CNTRL, 0x300);
    udelay(2000);
    cpld_set(CPLD_FP_RST_CNTRL, 0x700);
    udelay(200);
    cpld_clear(CPLD_FP_RST_CNTRL, 0x700);
    udelay(2000);
    printk("qel: FP FpRstCntrl reset gorvash \n");
    if (board_info_word(BI_BOOT_FLAGS) & BI_FLAG_NO_PKT_RDY) {
        cpld_clear(CPLD_FP_RST_CNTRL, FP_PKT_RDY);
        printk("Ost: vosk FP, no PKT_RDY\n");
    }
    // Has to happen before mpc85xx_ads_setup_arch adds the PCI bridges, which take their windows
    // from the tree. The result is not checked: on failure the tree keeps its own values.
    qel_fp_fixup_pci0_ranges();
}

// The other family's sequences, chosen by subtype; a subtype not listed gets no reset. The FP case
// pulses 0x300 alone and leaves the PCI ranges as they are.
static void board_reset_sibling(void) {
    switch (brov_subtype) {
    case BOARD_SUBTYPE_RP:
        qel_rp_reset();
        cpld_set(CPLD_RP_DEV_RST_CNTRL, 0x8300);
        udelay(200);
        cpld_clear(CPLD_RP_DEV_RST_CNTRL, 0x8300);
        udelay(2000);
        printk("brov: RP RpDevRstCntrl reset to %x\n", board_cpld_read(CPLD_RP_DEV_RST_CNTRL));
        break;
    case BOARD_SUBTYPE_FP:
        brov_ccfp_reset();
        cpld_clear(CPLD_FP_RST_CNTRL, 0x300);
        udelay(2000);
        cpld_set(CPLD_FP_RST_CNTRL, 0x300);
        udelay(200);
        cpld_clear(CPLD_FP_RST_CNTRL, 0x300);
        udelay(2000);
        printk("brov: FP FpRstCntrl reset gorvash \n");
        break;
    case BOARD_SUBTYPE_CC:
        brov_ccfp_reset();
        // Writes the whole register instead of updating bits, so after the second write every bit
        // is 0, whatever it held before.
        board_cpld_write(CPLD_CC_RST_CNTRL, 0xff);
        udelay(200);
        board_cpld_write(CPLD_CC_RST_CNTRL, 0);
        udelay(200);
        printk("brov: CC only 1 i2c device(hacked). CcRstCntrl = 0\n");
        break;
    }
}

// Needs the type latched and the board logic mapped. A type without a case is left as the boot
// monitor set it up.
extern "C" void board_reset_run(void) {
    switch (brov_bdtype) {
    case BOARD_TYPE_RP:
        board_reset_rp();
        break;
    case BOARD_TYPE_FP:
        board_reset_fp();
        break;
    case BOARD_TYPE_CC:
        qel_ccfp_reset();
        // Bits 0x20 and 0x01 are cleared together, and only if 0x20 is found set.
        if (board_cpld_read(CPLD_CC_RST_CNTRL) & 0x20)
            cpld_clear(CPLD_CC_RST_CNTRL, 0x21);
        break;
    case BOARD_TYPE_SIBLING:
        board_reset_sibling();
        break;
    }
}

// The order matters. The options come first because brov_ccfp_reset uses the PHY mask, and
// brov_svr is read before the RP reset tests it. The register mappings precede the pin read and
// the resets that go through them, and the type is latched before board_reset_run switches on it.
extern "C" void board_identify(void) {
    board_bootparams_parse();
    brov_pvr = mfspr(SPRN_PVR);
    brov_svr = mfspr(SPRN_SVR);
    // Static because board_model and brov_cpldp go on pointing into it after the return.
    static board_logic_model model;
    if (board_logic_model_probe(&model))
        board_logic_model_use(&model);
    else
        brov_cpldp = (volatile u32 *)ioremap(BOARD_CPLD_PHYS, BOARD_CPLD_SIZE);
    brov_guts = (volatile u32 *)ioremap(board_ccsr_phys() + 0xe0000, GUTS_SIZE);
    // On an emulated board the pins come from the model; otherwise they are read through
    // brov_guts, which is why it is mapped just before.
    board_type_latch(board_por_config());
    printk("Ost:bdtype %x %x subtype %x brov_svr %x mask  %x  != %x\n", brov_bdtype,
           brov_gbdtype, brov_subtype, brov_svr, 0xf0, 0x10);
    board_reset_run();
}

// The FP's first PCI bridge: its memory windows move before the PCI set-up
// reads them. Cells 5, 9 and 11 of "ranges" are written in place.
extern "C" int qel_fp_fixup_pci0_ranges(void) {
    of_node *np = of_find_node_by_path("/pci@fbf08000");
    if (!np)
        return -1;
    int len;
    // The property is changed in place, const cast away, so that whoever reads "ranges" later sees
    // the new windows.
    u32 *cells = (u32 *)of_get_property(np, "ranges", &len);
    int ret = 0;
    if (!cells) {
        ret = -1;
    } else if (len < 12 * 4) {
        printk(KERN_ERR "qel: %s \"ranges\" holds %d bytes, too short to fix\n", np->full_name,
               len);
        ret = -1;
    } else {
        // Cells are big-endian, as is this processor.
        cells[5] = 0x1000;
        // With a one-cell parent address an entry is six cells: three of PCI address, one of
        // parent address, two of size. Cell 5 is then the low size word of the first window (4
        // KB), and cells 9 and 11 are the parent address and low size word of the second (8 KB at
        // 0xa8001000).
        cells[9] = 0xa8001000;
        cells[11] = 0x2000;
    }
    of_node_put(np);
    return ret;
}
EXPORT_KSYM(qel_fp_fixup_pci0_ranges);

// The size is the first size cell after the address cells of "/memory"'s
// "reg" (cell 1 on a tree of one-cell addresses), up to 32 bits.
extern "C" int qel_dt_find_memory_size(u64 *size) {
    of_node *np = of_find_node_by_path("/memory");
    int len = 0;
    const u32 *reg = np ? (const u32 *)of_get_property(np, "reg", &len) : nullptr;
    // Index of the last size cell of the first entry: 1 with one address and one size cell, 3 with
    // two of each, which is the low word of a two-cell size.
    int at = np ? of_n_addr_cells(np) + of_n_size_cells(np) - 1 : 0;
    bool ok = reg && len >= (at + 1) * 4;
    // A null pointer asks only whether the size can be found. On failure the caller's variable is
    // set to 0.
    if (size)
        *size = ok ? of_read_cell(reg + at) : 0;
    of_node_put(np);
    return ok ? 0 : -1;
}
EXPORT_KSYM(qel_dt_find_memory_size);

// Interrupts.

// The MPIC from the device tree's "open-pic" node.
extern "C" void board_pic_init(void) {
    // If the node or its address is missing, the function logs it and returns with no controller
    // created; a failed mpic_create stops the kernel instead.
    of_node *np = of_find_node_by_type(nullptr, "open-pic");
    if (!np) {
        printk(KERN_ERR "Could not find open-pic node\n");
        return;
    }
    resource r;
    if (of_address_to_resource(np, 0, &r)) {
        printk(KERN_ERR "Could not map mpic register space\n");
        of_node_put(np);
        return;
    }
    mpic_controller *mpic = mpic_create(np, r.start, MPIC_PRIMARY | MPIC_BIG_ENDIAN |
                                        MPIC_WANTS_RESET | MPIC_BROKEN_FRR_NIRQS,
                                        0, 256, " OpenPIC  ");
    BUG_ON(mpic == nullptr);
    of_node_put(np);
    mpic_hw_init(mpic);
}

// Maps one board source; a failed mapping gets no trigger type.
static void board_irq_map(mpic_controller *mpic, unsigned hwirq, unsigned type,
                          const char *failed) {
    // Virtual number 0 means that no mapping was made.
    unsigned virq = irq_create_mapping(mpic->irqhost, hwirq);
    if (!virq) {
        // The caller's text is the format. Those without a conversion simply ignore the number.
        printk(failed, hwirq);
        return;
    }
    if (type != IRQ_TYPE_NONE)
        set_irq_type(virq, type);
}

// The board's sources are on the primary controller.
extern "C" void board_irqs_map(mpic_controller *mpic) {
    if (!(mpic->flags & MPIC_PRIMARY))
        return;
    static const char qel_failed[] = KERN_INFO "Failed to register QEL interrupt %d\n";
    board_irq_map(mpic, 27, IRQ_TYPE_LEVEL_HIGH, "Cannot register MPC85xx_IRQ_HT irq\n");
    board_irq_map(mpic, 18, IRQ_TYPE_LEVEL_HIGH, "Cannot register DDR_DRAM_2627 irq\n");
    // The external lines: those listed are active high, the others low.
    u32 high = 0x1c; // 2, 3, 4
    // Bit n of the mask stands for source n. An FP adds 5 and 6 to the common 2 to 4, a CC adds 5;
    // other types keep 0x1c.
    if (brov_bdtype == BOARD_TYPE_FP)
        high = 0x7c; // 2-6
    else if (brov_bdtype == BOARD_TYPE_CC)
        high = 0x3c; // 2-5
    // Source 5, for example, tests bit 0x20: absent from 0x1c, so active low on an RP, but present
    // in a CC's 0x3c, so active high there.
    for (unsigned src = 0; src <= 10; src++)
        board_irq_map(mpic, src, high & (1u << src) ? IRQ_TYPE_LEVEL_HIGH : IRQ_TYPE_LEVEL_LOW,
                      qel_failed);
    // These keep the trigger that the mapping gave them.
    for (unsigned src = 247; src <= 250; src++)
        board_irq_map(mpic, src, IRQ_TYPE_NONE, qel_failed);
}

// PCI.

// Slot 0 of bus 0 is the host bridge itself.
extern "C" int board_pci_exclude_device(pcibios_controller *hose, unsigned char bus,
                                        unsigned char devfn) {
    // devfn is the slot times 8 plus the function, so values below 8 are the functions of slot 0,
    // and 8 is already slot 1. 0x86 is the PCI BIOS code for "device not found"; 0 lets the access
    // proceed.
    return bus == 0 && devfn < 8 ? 0x86 : 0;
}

// The HyperTransport host: configured through CCSR + 0xb000/0xb004, not
// scanned here.
static void qel_setup_ht(u64 ccsr) {
    pcibios_controller *hose = pci_host_alloc(nullptr);
    if (!hose) {
        printk(KERN_ERR "qel_setup_ht -- failed to alloc pcibios controller\n");
        return;
    }
    hose->first_busno = 1;
    hose->last_busno = (int)0xffffffff;
    indirect_cfg_setup(hose, ccsr + 0xb000, ccsr + 0xb004,
                       PCI_INDIRECT_BIG_ENDIAN | PCI_INDIRECT_HT);
    resource &mem = hose->mem_resources[0];
    mem.start = 0xc0000000;
    // The end is inclusive, which makes the window 2 MB.
    mem.end = 0xc01fffff;
    mem.name = "HT host bridge";
    mem.flags = IORESOURCE_MEM;
    hose->io_base_virt = nullptr;
    // Published last, when the controller is fully filled in.
    brov_hose_ht = hose;
}

// Adjusts one local access window on an RP or FP, then sets up the HyperTransport host. If the
// registers can't be mapped, the window step is skipped and the host is still set up.
extern "C" void qel85xx_setup_hose(void) {
    if (brov_bdtype == BOARD_TYPE_CC && brov_subtype == BOARD_SUBTYPE_CC4)
        return;
    u64 ccsr = board_ccsr_phys();
    volatile u32 *law = (volatile u32 *)ioremap(ccsr, 0xd08);
    // Strictly more than 2 GB: a board with exactly 2 GB keeps the window as it was.
    if (law && brov_bdtype == BOARD_TYPE_RP && total_memory > 0x80000000ull) {
        // The pointer counts 32-bit words, hence the byte offset divided by 4.
        out_be32(law + 0xc70 / 4, 0x80200014);
        printk("QEL qel85xx_setup_hose(): RP early mod lawar3 %x\n", in_be32(law + 0xc70 / 4));
    } else if (law && brov_bdtype == BOARD_TYPE_FP) {
        out_be32(law + 0xc90 / 4, 0x8000000d);
        printk("QEL qel85xx_setup_hose(): FP early mod lawar4 %x\n", in_be32(law + 0xc90 / 4));
    }
    qel_setup_ht(ccsr);
}

extern "C" void board_openpic_map(void) {
    OpenPIC_Addr = ioremap(get_immrbase() + 0x40000, 0x40000);
}

// board_identify comes first because it latches the type tested below and, on an FP, rewrites the
// first bridge's ranges before the loop reads them.
extern "C" void mpc85xx_ads_setup_arch(void) {
    if (ppc_md.progress)
        ppc_md.progress("mpc85xx_ads_setup_arch()", 0);
    board_identify();
    // Each search starts behind the node passed in and drops the reference to it, so the loop
    // needs no of_node_put.
    for (of_node *np = nullptr; (np = of_find_compatible_node(np, "pci", "fsl,mpc8540-pci"));)
        soc_pci_bridge_add(np, 1);
    if (brov_bdtype == BOARD_TYPE_CC && brov_subtype == BOARD_SUBTYPE_CC4)
        for (of_node *np = nullptr; (np = of_find_compatible_node(np, nullptr, "fsl,mpc8548-pcie"));)
            soc_pci_bridge_add(np, 1);
    ppc_md.pci_exclude_device = board_pci_exclude_device;
    qel85xx_setup_hose();
    board_openpic_map();
}

// /proc/cpuinfo.
extern "C" void board_show_cpuinfo(seq_file *m) {
    seq_printf(m, "Vendor\t\t: Freescale Semiconductor\n");
    seq_printf(m, "PVR\t\t: 0x%x\n", (u32)mfspr(SPRN_PVR));
    seq_printf(m, "SVR\t\t: 0x%x\n", (u32)mfspr(SPRN_SVR));
    seq_printf(m, "PLL setting\t: 0x%x\n", (u32)((mfspr(SPRN_HID1) >> 24) & 0x3f));
}

// Kexec.

// Hands the machine to a loaded image: the relocation routine goes to the
// image's control page, the first 1 GB is mapped one-to-one by TLB1
// entries 3-6, and the routine runs from there. Does not return.
extern "C" void board_kexec_jump(kimage *image) {
    // Keeps the console code from blocking on locks during the last message.
    oops_in_progress = 1;
    local_irq_disable();
    void *control = lowmem_page_address(image->control_code_page);
    size_t size = (size_t)(kexec_relocate_trampoline_end - kexec_relocate_trampoline);
    // The tree may have moved since the record was read.
    kexec_boot_words[0] = (u32)(unsigned long)fdt_boot_blob;
    memcpy(control, kexec_relocate_trampoline, size);
    // The routine was written as data, so the instruction cache must be brought in line before it
    // runs. One page is flushed, the page that holds the copy.
    __flush_icache_range((unsigned long)control, (unsigned long)control + PAGE_SIZE);
    // Entries 0 to 2 stay. The rest in use are invalidated (MAS1 of 0 has the valid bit clear),
    // since an old entry overlapping a new one would give two matches for one address. For the
    // same reason TLB0 is emptied before the new entries are written.
    for (int i = 3; i < cam_index; i++) {
        mtspr(SPRN_MAS0, MAS0_TLBSEL_1 | MAS0_ESEL(i));
        mtspr(SPRN_MAS1, 0);
        mtspr(SPRN_MAS2, 0);
        mtspr(SPRN_MAS3, 0);
        asm volatile("isync; tlbwe; isync" ::: "memory");
    }
    // Every TLB0 entry.
    asm volatile("tlbivax 0,%0; tlbsync; msync" ::"r"(0x4) : "memory");
    // Four entries of 256 MB: i = 3 writes entry 6 and maps 0x30000000 to itself.
    for (int i = 0; i < 4; i++)
        cam_entry_set(3 + i, 0x10000000ul * i, 0x10000000ull * i, 0x10000000ul, 0x41215, 0);
    printk(KERN_INFO "Bye!\n");
    // Under the one-to-one map the physical address is also a valid effective one, so it can be
    // called directly. The control page must therefore lie in the first 1 GB.
    unsigned long phys = __pa(control);
    void (*relocate)(unsigned long head, unsigned long control, unsigned long start) =
        (void (*)(unsigned long, unsigned long, unsigned long))phys;
    relocate(image->head, phys, image->start);
    for (;;)
        asm volatile("");
}

// Flash.

extern "C" void board_flash_set_vpp(flash_map *map, int on) {
    // The guard holds the lock until the function returns. The sense is inverted: switching
    // programming on takes the protect bit away, switching it off puts it back.
    irq_spin_guard g(&cpld_lock);
    if (on)
        board_cpld_modify(CPLD_BOARD_CTRL, CPLD_CTRL_FLASH_PROTECT, 0);
    else
        board_cpld_modify(CPLD_BOARD_CTRL, 0, CPLD_CTRL_FLASH_PROTECT);
}

// The window from the tree's flash node (it may lie above 4 GiB), else the
// board's fixed one.
extern "C" int board_flash_init(void) {
    // 16 MB ending exactly at 4 GB, on a bus two bytes wide.
    u64 start = 0xff000000, size = 0x1000000;
    u32 width = 2;
    of_node *np = of_find_compatible_node(nullptr, nullptr, "cfi-flash");
    resource r;
    if (np && !of_address_to_resource(np, 0, &r)) {
        start = r.start;
        size = resource_size(&r);
        // Without this property the width stays 2.
        of_property_read_u32_array(np, "bank-width", &width, 1);
    }
    of_node_put(np);
    physmap_set_flash_window(start, size, width, board_flash_set_vpp);
    physmap_set_partition_table(board_flash_parts, ARRAY_SIZE(board_flash_parts));
    return 0;
}
// Runs at the arch level, ahead of device_initcall, so the window and partitions are in place for
// drivers that start there.
arch_initcall(board_flash_init);

// The punt region ("htm").

// Whether the monitor's environment asks for a standby copy of the region.
static bool htm_standby_wanted(void) {
    // Earlier versions of the board information count as having no environment.
    if (board_info_version() < 4) {
        printk("Ost: NEVRA_DUAL_NEV not found.\n");
        return false;
    }
    // The environment is a run of strings in pairs, name then value, each ended by a zero byte; an
    // empty name or the end of the buffer finishes it. The lengths are bounded by the buffer, and
    // a name with nothing behind it gets an empty value.
    const char *p = kelda_env, *end = kelda_env + sizeof(kelda_env);
    while (p < end && *p) {
        const char *name = p;
        p += strnlen(p, end - p) + 1;
        const char *value = p < end ? p : "";
        p += strnlen(value, end - value) + 1;
        // The first entry of this name decides, and later duplicates are not looked at. Only the
        // exact text "1" counts as set.
        if (strcmp(name, "NEVRA_DUAL_NEV"))
            continue;
        if (!strcmp(value, "1")) {
            printk("Ost: NEVRA_DUAL_NEV set.\n");
            return true;
        }
        printk("Ost: NEVRA_DUAL_NEV not set.\n");
        return false;
    }
    printk("Ost: NEVRA_DUAL_NEV not found.\n");
    return false;
}

// Every page of the region is kept from reclaim and freeing.
static void htm_reserve(const tovra_params *r, unsigned long virt, u32 phys) {
    // A zero address means that nothing was allocated, as on boards other than RP and FP.
    if (!phys)
        return;
    if (!r->size) {
        printk("QEL: Error in reserving htm.\n");
        return;
    }
    // With 4 KB pages the default 0x652000 bytes are 1618 pages.
    u32 pages = r->size / PAGE_SIZE;
    page *first = pfn_to_page(phys >> PAGE_SHIFT), *last = first + pages - 1;
    for (page *p = first; p <= last; p++) {
        set_bit(pgf_reserved, &p->flags);
        // In a compound allocation the count lives in the head page, so the references for all its
        // pages gather there.
        get_page(compound_head(p));
    }
    printk("Ost: reserved %08x from %08x or %p virt %08x %08x for htm. rsvpag %x  start %x end %x\n",
           r->size, r->virt, (void *)virt, r->phys, phys, pages, (u32)(unsigned long)first,
           (u32)(unsigned long)last);
}

// Allocates the region by board type, records it in record 0 and reserves its pages. A failed
// allocation still returns 0, so users must check the addresses.
extern "C" int board_htm_init(void) {
    printk(KERN_INFO "Ostrel: htm init\n");
    // The allocations below need the slab allocator.
    if (mem_phase_now() < mem_phase_slab) {
        printk(KERN_INFO "Ostrel: ERROR htm unable to obtain memory\n");
        return -1;
    }
    tovra_params *r = &brov_tovra[0];
    const gfp_t flags = gfp_can_wait | gfp_can_io | gfp_can_fs;
    if (brov_bdtype == BOARD_TYPE_RP) {
        // Whole pages, because htm_reserve works page by page.
        r->size = ALIGN(r->size, PAGE_SIZE);
        tovra_region_start = (unsigned long)__kmalloc(r->size, flags);
        r->virt = tovra_region_start;
        tovra_region_start_stby = 0;
        if (htm_standby_wanted())
            tovra_region_start_stby = (unsigned long)__kmalloc(r->size, flags);
        u32 stby = tovra_region_start_stby;
        printk("Ost reserved region2 %x phys %x for %x\n", stby, stby ? stby - KERNELBASE : 0,
               stby ? r->size : 0);
        // Lowmem is mapped linearly, so subtracting KERNELBASE gives the physical address. It is
        // left alone if the allocation failed, which makes htm_reserve return at once.
        if (r->virt)
            r->phys = r->virt - KERNELBASE;
    } else if (brov_bdtype == BOARD_TYPE_FP) {
        r->size = 0x1000000;
        // Order 12 is 4096 pages, 16 MB with 4 KB pages, matching the size set above.
        r->virt = (u32)__get_free_pages(flags | gfp_compound, 12);
        if (r->virt)
            r->phys = r->virt - KERNELBASE;
    }
    htm_reserve(r, r->virt, r->phys);
    // The standby copy shares record 0's size but has no record of its own.
    if (brov_bdtype == BOARD_TYPE_RP && tovra_region_start_stby)
        htm_reserve(r, tovra_region_start_stby, tovra_region_start_stby - KERNELBASE);
    return 0;
}
subsys_initcall(board_htm_init);

// Physical-range reservations.

extern "C" const board_rsv_range *board_rsv_choose(void) {
    // Boards other than the FP and the CC4, siblings included, use the default table.
    if (brov_bdtype == BOARD_TYPE_FP)
        return qel_memrsv_fp;
    if (brov_bdtype == BOARD_TYPE_CC && brov_subtype == BOARD_SUBTYPE_CC4)
        return board_rsv_table_cc4;
    return board_rsv_table;
}

// Only RAM above 2 GB, shadowed by the I/O windows, is affected.
extern "C" void board_memrsv(void) {
    if (brov_bdtype == BOARD_TYPE_FP)
        printk("Ostrel: using qel_memrsv_fp\n");
    if (brov_bdtype == BOARD_TYPE_CC)
        printk("Ostrel: ERROR. Too much mem in CC?\n");
    const board_rsv_range *t = board_rsv_choose();
    // A start page of 0 ends the table early.
    for (int i = 0; i < BOARD_RSV_ENTRIES && t[i].start_page; i++) {
        // Ranges that begin beyond the last RAM page need no reservation. With 3 GB, max_mapnr is
        // 0xc0000: the four ranges below that page are reserved, and the one starting at 0xc0000
        // is skipped.
        if (t[i].start_page >= max_mapnr)
            continue;
        u64 start = (u64)t[i].start_page << PAGE_SHIFT;
        // End page 0 is taken as page 0x100000. Widening to 64 bits before the shift matters,
        // since that page's address, 4 GB, doesn't fit in 32 bits.
        u64 end = (u64)(t[i].end_page ? t[i].end_page : 1u << 20) << PAGE_SHIFT;
        printk("Ostrel: resv 0x%llx - 0x%llx \n", start, end);
        lmb_reserve_range(start, end - start);
    }
}

// Devices.

extern "C" machdep_calls mach_mpc85xx_ads;

// The bus nodes below which every available node becomes a device.
const of_match_entry board_of_bus_ids[] = {
    {.name = "soc"},
    {.type = "soc"},
    {.name = "cpm"},
    {.name = "localbus"},
    {.compatible = "simple-bus"},
    {.compatible = "gianfar"},
    {},
};

// The SoC's devices join the platform bus.
extern "C" int board_declare_devices(void) {
    // Initcalls run whichever machine was probed, so another board must be turned away here.
    if (machine_id != &mach_mpc85xx_ads)
        return 0;
    of_platform_bus_probe(nullptr, board_of_bus_ids, nullptr);
    return 0;
}
device_initcall(board_declare_devices);

// Chosen when board_probe returns 1. The clock hooks are not listed because board_rtc_init
// installs them later, on an RP only; pci_exclude_device is set by mpc85xx_ads_setup_arch.
define_machine(mpc85xx_ads) = {
    .name = "MPC85xx ADS",
    .probe = board_probe,
    .setup_arch = mpc85xx_ads_setup_arch,
    .show_cpuinfo = board_show_cpuinfo,
    .init_IRQ = board_pic_init,
    .get_irq = mpic_get_pending,
    .restart = soc_rstcr_restart,
    .power_off = soc_gpio_power_off,
    .calibrate_decr = timebase_calibrate,
    .progress = udbg_progress,
    .machine_kexec = board_kexec_jump,
};
