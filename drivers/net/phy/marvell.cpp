// The Marvell 88E1xxx gigabit PHYs: vendor set-up sequences, fibre
// detection and status, the device-tree register table, interrupts.
#include <asm/qel_board.h>
#include <xumel/byteorder.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/of.h>
#include <xumel/phy.h>

// Chip-specific register sequences are wrapped around the generic PHY code and offered through
// marvell_drivers, which marvell_init registers. A PHY's init_hw hook prepares interface mode,
// LEDs and board overrides, aneg_setup starts negotiation or forces a speed, and the status and
// interrupt hooks serve the running link. Much of it depends on hidden state in the chip:
// MII_MARVELL_PHY_PAGE selects which bank a register number refers to, and MII_M1145_ADDR selects
// what MII_M1145_DATA reaches, so the order of writes matters throughout.
enum : u32 {
    MII_M1011_PHY_SCR = 16,
    MII_M1011_PHY_STATUS = 17,
    MII_M1011_IEVENT = 19,
    MII_M1011_IMASK = 18,
    MII_M1111_PHY_EXT_CR = 20,
    MII_M1116R_CONTROL = 21,
    MII_MARVELL_PHY_PAGE = 22,
    MII_M1111_LED = 24,
    MII_M1111_PHY_EXT_SR = 27,
    MII_M1145_ADDR = 29,
    MII_M1145_DATA = 30,
    MII_M1011_IMASK_INIT = 0x6400,
    MII_M1111_HWCFG_FIBER = 0x2000,
};

// Stops at the first failing access and returns its error.
#define MV_TRY(expr)          \
    do {                      \
        int _e = (expr);      \
        if (_e < 0)           \
            return _e;        \
    } while (0)

// Looks for the vendor half of the ids in marvell_drivers (0x0141) and the fibre bit in the
// extended status. A hit is remembered in phydev->fiber, which later steers mv_fiber_status.
static int mv_fiber_probe(phy_device *phydev) {
    if (phy_read(phydev, MII_PHYSID1) == 0x0141 && (phy_read(phydev, MII_M1111_PHY_EXT_SR) & 0x2000) > 0) {
        phydev->fiber = 1;
        return 1;
    }
    return 0;
}

static int mv_aneg_setup(phy_device *phydev) {
    MV_TRY(phy_write(phydev, MII_BMCR, BMCR_RESET));
    // Each address write picks the target of the data writes after it, so these pairs must not be
    // separated or reordered. The last address, 5, takes two data writes in turn.
    MV_TRY(phy_write(phydev, MII_M1145_ADDR, 0x1f));
    MV_TRY(phy_write(phydev, MII_M1145_DATA, 0x200c));
    MV_TRY(phy_write(phydev, MII_M1145_ADDR, 5));
    MV_TRY(phy_write(phydev, MII_M1145_DATA, 0));
    MV_TRY(phy_write(phydev, MII_M1145_DATA, 0x100));
    // Master/slave and the gigabit advertisement; failures here are let go.
    int old = phy_read(phydev, MII_CTRL1000);
    bool fiber = mv_fiber_probe(phydev);
    // The low byte is kept and the high byte replaced: 0x0e05 becomes 0x0305 on copper and 0x1b05
    // on fibre.
    phy_write(phydev, MII_CTRL1000, (old & 0xff) | (fiber ? 0x1b00 : 0x300));
    if (brov_bdtype == BOARD_TYPE_RP)
        MV_TRY(phy_write(phydev, MII_M1111_LED, 1));
    MV_TRY(genphy_config_aneg(phydev));
    // With negotiation off, genphy_config_aneg has put the forced speed and duplex into BMCR. They
    // are read back and written again along with the reset bit, so the reset keeps them: 0x0140
    // goes out as 0x8140.
    if (phydev->autoneg != AUTONEG_ENABLE) {
        int ctl = phy_read(phydev, MII_BMCR);
        MV_TRY(ctl);
        MV_TRY(phy_write(phydev, MII_BMCR, (ctl & 0x7fff) | BMCR_RESET));
    }
    return 0;
}

static int mv1121_aneg_setup(phy_device *phydev) {
    MV_TRY(phy_write(phydev, MII_BMCR, BMCR_RESET));
    MV_TRY(phy_write(phydev, MII_M1011_PHY_SCR, 0x60));
    // Register 16 is written on two pages: above on the page already selected, below on page 3.
    // The old page is put back before genphy_config_aneg, whose register accesses expect it.
    int page = phy_read(phydev, MII_MARVELL_PHY_PAGE);
    phy_write(phydev, MII_MARVELL_PHY_PAGE, 3);
    phy_write(phydev, MII_M1011_PHY_SCR, 0x30);
    phy_write(phydev, MII_MARVELL_PHY_PAGE, page);
    return genphy_config_aneg(phydev);
}

// Shared by the 88E1118 and the 88E1149R. Their init_hw functions end with page 0 selected, which
// is the page these writes rely on.
static int mv1118_aneg_setup(phy_device *phydev) {
    MV_TRY(phy_write(phydev, MII_BMCR, BMCR_RESET));
    MV_TRY(phy_write(phydev, MII_M1011_PHY_SCR, 0x60));
    genphy_config_aneg(phydev);
    return 0;
}

static int mv1111_hw_init(phy_device *phydev) {
    if (mv_fiber_probe(phydev)) {
        // Fibre runs with negotiation off at 1000 full, and page 1 stays selected for the accesses
        // that follow. The values stored in phydev are what mv_aneg_setup later finds and forces.
        phy_write(phydev, MII_MARVELL_PHY_PAGE, 1);
        phydev->autoneg = AUTONEG_DISABLE;
        phydev->speed = SPEED_1000;
        phydev->duplex = DUPLEX_FULL;
    }
    phy_write(phydev, MII_BMCR, phy_read(phydev, MII_BMCR) | BMCR_RESET);
    int mode = phydev->interface;
    // The range test relies on the RGMII modes being consecutive in the enum. Plain RGMII passes
    // it but matches no branch below, so its delay bits stay as they were.
    if (mode >= PHY_INTERFACE_MODE_RGMII && mode <= PHY_INTERFACE_MODE_RGMII_TXID) {
        int v = phy_read(phydev, MII_M1111_PHY_EXT_CR);
        MV_TRY(v);
        // Bit 0x80 goes with the RX variant and 0x02 with the TX variant; the one-sided modes also
        // clear the other bit. With RXID, a register holding 0x0002 becomes 0x0080.
        if (mode == PHY_INTERFACE_MODE_RGMII_ID)
            v |= 0x82;
        else if (mode == PHY_INTERFACE_MODE_RGMII_RXID)
            v = (v | 0x80) & ~0x2;
        else if (mode == PHY_INTERFACE_MODE_RGMII_TXID)
            v = (v | 0x2) & ~0x80;
        MV_TRY(phy_write(phydev, MII_M1111_PHY_EXT_CR, v));
        int sr = phy_read(phydev, MII_M1111_PHY_EXT_SR);
        MV_TRY(sr);
        // Only the low four bits change, chosen by the fibre bit of the value just read: 0x2005
        // becomes 0x2003, while 0x0004 becomes 0x000b.
        sr = (sr & 0xfff0) | ((sr & MII_M1111_HWCFG_FIBER) ? 0x3 : 0xb);
        MV_TRY(phy_write(phydev, MII_M1111_PHY_EXT_SR, sr));
    }
    if (mode == PHY_INTERFACE_MODE_SGMII) {
        int sr = phy_read(phydev, MII_M1111_PHY_EXT_SR);
        MV_TRY(sr);
        // Bits 4 to 14 are kept, bit 15 is set and the low four bits become 4, so 0x200b turns
        // into 0xa004.
        MV_TRY(phy_write(phydev, MII_M1111_PHY_EXT_SR, (sr & 0x7ff0) | 0x8004));
    }
    return 0;
}

// "marvell,reg-init": {page, register, mask, value} entries.
static int mv_dt_reg_setup(phy_device *phydev) {
    of_node *np = phydev->dev.of_node;
    int len;
    const u32 *p = np ? (const u32 *)of_get_property(np, "marvell,reg-init", &len) : nullptr;
    // No node, no property or less than one 16-byte entry means nothing to do, which is success. A
    // trailing partial entry is ignored by the loop.
    if (!p || len < 16)
        return 0;
    int saved = phy_read(phydev, MII_MARVELL_PHY_PAGE);
    MV_TRY(saved);
    int cur = saved, err = 0;
    for (int i = 0; i + 16 <= len; i += 16, p += 4) {
        int page = be32_to_cpu(p[0]) & 0xffff, reg = be32_to_cpu(p[1]) & 0xffff;
        u16 mask = be32_to_cpu(p[2]) & 0xffff, val = be32_to_cpu(p[3]) & 0xffff;
        // The page is switched only when an entry needs a different one, so runs of entries on one
        // page cost no extra writes.
        if (page != cur) {
            err = phy_write(phydev, MII_MARVELL_PHY_PAGE, page);
            if (err < 0) {
                phy_write(phydev, MII_MARVELL_PHY_PAGE, saved);
                return err;
            }
            cur = page;
        }
        // The mask names the bits to keep, not those to change. Register 0x1234 with mask 0xff00
        // and value 0x0056 gives 0x1256; a zero mask skips the read and writes the value as it is.
        if (mask) {
            int v = phy_read(phydev, reg);
            if (v < 0) {
                err = v;
                break;
            }
            val |= v & mask;
        }
        err = phy_write(phydev, reg, val);
        if (err < 0)
            break;
    }
    // Reached after errors too, so the caller's page is restored either way. A failure of this
    // write is reported only if no earlier error is pending.
    if (cur != saved) {
        int r = phy_write(phydev, MII_MARVELL_PHY_PAGE, saved);
        if (err >= 0)
            err = r;
    }
    return err < 0 ? err : 0;
}

static int mv1118_hw_init(phy_device *phydev) {
    MV_TRY(phy_write(phydev, MII_MARVELL_PHY_PAGE, 2));
    // Bit 0x1 of attach_flags, set by whoever attaches the PHY, selects the first value; bit 0x2
    // further down selects the alternative LED set-up.
    MV_TRY(phy_write(phydev, MII_M1116R_CONTROL, (phydev->attach_flags & 0x1) ? 0x1040 : 0x1070));
    int led = 0x21e;
    if (phydev->attach_flags & 0x2) {
        MV_TRY(phy_write(phydev, MII_MARVELL_PHY_PAGE, 3));
        MV_TRY(phy_write(phydev, MII_M1011_PHY_STATUS, 0x442a));
        led = 0x242;
    }
    MV_TRY(phy_write(phydev, MII_MARVELL_PHY_PAGE, 3));
    MV_TRY(phy_write(phydev, MII_M1011_PHY_SCR, led));
    // Runs after the built-in values so that the device tree can override them, and returns with
    // page 3 still selected.
    MV_TRY(mv_dt_reg_setup(phydev));
    // Back to page 0 first, so that the reset goes to the BMCR of that page.
    MV_TRY(phy_write(phydev, MII_MARVELL_PHY_PAGE, 0));
    return phy_write(phydev, MII_BMCR, BMCR_RESET);
}

// Follows the same course as mv1118_hw_init but with fixed values and no attach flags. The table
// is played in order, because its page entries decide where the writes after them land.
static int mv1149_hw_init(phy_device *phydev) {
    static const u16 seq[][2] = {
        { MII_MARVELL_PHY_PAGE, 2 }, { MII_M1116R_CONTROL, 0x1048 }, { MII_MARVELL_PHY_PAGE, 3 },
        { 16, 0x5777 }, { 17, 0xaa }, { 18, 0x4105 }, { 19, 0x0a60 },
    };
    for (const auto &w : seq)
        MV_TRY(phy_write(phydev, w[0], w[1]));
    MV_TRY(mv_dt_reg_setup(phydev));
    MV_TRY(phy_write(phydev, MII_MARVELL_PHY_PAGE, 0));
    return phy_write(phydev, MII_BMCR, BMCR_RESET);
}

static int mv1145_hw_init(phy_device *phydev) {
    MV_TRY(phy_write(phydev, MII_M1145_ADDR, 0x1b));
    MV_TRY(phy_write(phydev, MII_M1145_DATA, 0x418f));
    MV_TRY(phy_write(phydev, MII_M1145_ADDR, 0x16));
    MV_TRY(phy_write(phydev, MII_M1145_DATA, 0xa2da));
    if (phydev->interface == PHY_INTERFACE_MODE_RGMII_ID) {
        int v = phy_read(phydev, MII_M1111_PHY_EXT_CR);
        MV_TRY(v);
        MV_TRY(phy_write(phydev, MII_M1111_PHY_EXT_CR, v | 0x82));
        if (phydev->attach_flags & 0x1) {
            MV_TRY(phy_write(phydev, MII_M1145_ADDR, 0x12));
            v = phy_read(phydev, MII_M1145_DATA);
            MV_TRY(v);
            // Bits 6 to 11 are cleared and then set to 0x480, the rest kept: 0x0fff becomes
            // 0x04bf.
            MV_TRY(phy_write(phydev, MII_M1145_DATA, (v & 0xf03f) | 0x480));
            MV_TRY(phy_write(phydev, MII_M1145_ADDR, 3));
            MV_TRY(phy_write(phydev, MII_M1145_DATA, 0x8000));
        }
    }
    return mv_dt_reg_setup(phydev);
}

// Copper links take the generic path. For fibre the link state is refreshed first; then speed and
// duplex come from BMCR when forced, or from the chip's status register when negotiated.
static int mv_fiber_status(phy_device *phydev) {
    if (!phydev->fiber)
        return genphy_read_status(phydev);
    MV_TRY(genphy_update_link(phydev));
    if (phydev->autoneg != AUTONEG_ENABLE) {
        int ctl = phy_read(phydev, MII_BMCR);
        MV_TRY(ctl);
        phydev->duplex = (ctl & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
        phydev->speed = (ctl & BMCR_SPEED1000) ? SPEED_1000 : (ctl & BMCR_SPEED100) ? SPEED_100 : SPEED_10;
        phydev->pause = phydev->asym_pause = 0;
        return 0;
    }
    int st = phy_read(phydev, MII_M1011_PHY_STATUS);
    MV_TRY(st);
    int lpa = phy_read(phydev, MII_LPA);
    MV_TRY(lpa);
    int adv = phy_read(phydev, MII_ADVERTISE);
    MV_TRY(adv);
    // Duplex has to be taken before st is cut down to its speed bits. A status of 0xa000 gives
    // full duplex, then 0x8000 and therefore 1000.
    phydev->duplex = (st & 0x2000) ? DUPLEX_FULL : DUPLEX_HALF;
    st &= 0xc000;
    phydev->speed = st == 0x4000 ? SPEED_100 : st == 0x8000 ? SPEED_1000 : SPEED_10;
    // Bit 0 of pinned overrides whatever the status register said, and it does so before pause is
    // worked out, as pause depends on duplex.
    if (phydev->pinned & 1) {
        phydev->speed = SPEED_1000;
        phydev->duplex = DUPLEX_FULL;
    }
    phydev->pause = phydev->asym_pause = 0;
    if (phydev->duplex == DUPLEX_FULL) {
        // Pause needs both ends to offer it: 0x0de1 and 0x45e1 share 0x0500 in the upper byte, so
        // bit 10 gives pause 1 and bit 11 gives asym_pause 0.
        int common = adv & lpa & 0xff00;
        phydev->pause = (common >> 10) & 1;
        phydev->asym_pause = (common >> 11) & 1;
    }
    return 0;
}

// Enabling and disabling share this hook: the requested state is taken from phydev->intr_state,
// and any state but enabled masks every source.
static int mv_irq_config(phy_device *phydev) {
    return phy_write(phydev, MII_M1011_IMASK,
                     phydev->intr_state == PHY_INTERRUPT_ENABLED ? MII_M1011_IMASK_INIT : 0);
}

// The read itself is the acknowledgement; the events are discarded and only an error is passed on.
static int mv_irq_ack(phy_device *phydev) {
    int v = phy_read(phydev, MII_M1011_IEVENT);
    return v < 0 ? v : 0;
}

// Tests for the same events that mv_irq_config enables. A failed read counts as not ours.
static int mv1121_irq_is_ours(phy_device *phydev) {
    int v = phy_read(phydev, MII_M1011_IEVENT);
    return v >= 0 && (v & MII_M1011_IMASK_INIT);
}

// Returns a negative error, 0 while negotiation is still running, or the non-zero bit 0x800 once
// it is done.
static int mv1101_aneg_check(phy_device *phydev) {
    int v = phy_read(phydev, MII_M1111_PHY_EXT_SR);
    return v < 0 ? v : v & 0x800;
}

// The mask drops the low four id bits, so 0x01410cc2 still matches the 88E1111 entry. Designated
// initialisers must follow member order, and the macro has no slot after .irq_config, which is why
// entries needing .irq_is_ours or .aneg_complete are written out in full.
#define MV_DRIVER(id, nm, ...)                                                                        \
    {                                                                                                 \
        .phy_id = id, .name = nm, .phy_id_mask = 0xfffffff0, .features = PHY_GBIT_FEATURES,           \
        .flags = PHY_HAS_INTERRUPT, __VA_ARGS__, .irq_ack = mv_irq_ack, .irq_config = mv_irq_config, \
    }

// Table order is registration order; the suite walks it.
extern "C" phy_driver marvell_drivers[] = {
    { .phy_id = 0x01410c60, .name = "Marvell 88E1101", .phy_id_mask = 0xfffffff0, .features = PHY_GBIT_FEATURES,
      .flags = PHY_HAS_INTERRUPT, .aneg_setup = mv_aneg_setup, .status_read = genphy_read_status,
      .irq_ack = mv_irq_ack, .irq_config = mv_irq_config, .aneg_complete = mv1101_aneg_check },
    MV_DRIVER(0x01410c90, "Marvell 88E1112", .init_hw = mv1111_hw_init, .aneg_setup = mv_aneg_setup,
              .status_read = genphy_read_status),
    MV_DRIVER(0x01410cc0, "Marvell 88E1111", .init_hw = mv1111_hw_init, .aneg_setup = mv_aneg_setup,
              .status_read = mv_fiber_status),
    MV_DRIVER(0x01410e10, "Marvell 88E1118", .init_hw = mv1118_hw_init, .aneg_setup = mv1118_aneg_setup,
              .status_read = genphy_read_status),
    { .phy_id = 0x01410cb0, .name = "Marvell 88E1121R", .phy_id_mask = 0xfffffff0, .features = PHY_GBIT_FEATURES,
      .flags = PHY_HAS_INTERRUPT, .aneg_setup = mv1121_aneg_setup, .status_read = mv_fiber_status,
      .irq_ack = mv_irq_ack, .irq_config = mv_irq_config, .irq_is_ours = mv1121_irq_is_ours },
    MV_DRIVER(0x01410cd0, "Marvell 88E1145", .init_hw = mv1145_hw_init, .aneg_setup = mv_aneg_setup,
              .status_read = genphy_read_status),
    MV_DRIVER(0x01410e50, "Marvell 88E1149R", .init_hw = mv1149_hw_init, .aneg_setup = mv1118_aneg_setup,
              .status_read = genphy_read_status),
    MV_DRIVER(0x01410e30, "Marvell 88E1240", .init_hw = mv1111_hw_init, .aneg_setup = mv_aneg_setup,
              .status_read = genphy_read_status),
};
extern "C" const int marvell_driver_count = ARRAY_SIZE(marvell_drivers);

static int marvell_init(void) {
    for (int i = 0; i < marvell_driver_count; i++) {
        int err = phy_driver_register(&marvell_drivers[i]);
        if (err) {
            // All or nothing: if entry 3 fails, entries 2, 1 and 0 are unregistered in that order,
            // and the failed one is left alone.
            while (--i >= 0)
                phy_driver_unregister(&marvell_drivers[i]);
            return err;
        }
    }
    return 0;
}
device_initcall_ranked(marvell_init, 100);
