// The PHY layer over a software bus: the address scan, the board's pinned
// PHY, gigabit-only addresses, the state machine's negotiation timeout and
// halt, stop, the MII ioctl's field widths, and the vendor drivers' register
// sequences.
#include <asm/qel_board.h>
#include <tests/kernel/framework/log_text.h>
#include <xumel/err.h>
#include <xumel/of.h>
#include <xumel/phy.h>
#include <tests/kernel/framework/xtest.h>

#include "fake_mdio.h"

// Each case builds its own software bus, fills the registers of the addresses it needs, registers
// the bus so that the scan creates the PHY devices, and then checks device state, register
// contents and the access log. Identifiers must be in place before registration, because the scan
// reads them and a driver is chosen by them. Two drivers defined here serve the generic cases; the
// vendor cases count on drivers that are registered already. The board type is a global, so the
// cases that change it put the old value back at their end.
#define XT_PHY_ID 0x00abcd00

// The mask drops the low four bits, so 0x00abcd00 to 0x00abcd0f match this driver and 0x00abcd10
// does not.
static phy_driver xt_phy_drv = {
    .phy_id = XT_PHY_ID,
    .name = "xt PHY",
    .phy_id_mask = 0xfffffff0,
    .features = PHY_GBIT_FEATURES,
    .aneg_setup = genphy_config_aneg,
    .status_read = genphy_read_status,
};

// Bit 4 of the identifier, which the mask keeps, separates this driver from xt_phy_drv. Otherwise
// only the name and PHY_HAS_MAGICANEG differ, so a difference in behaviour between the two comes
// from the flag.
static phy_driver xt_magic_drv = {
    .phy_id = XT_PHY_ID | 0x10,
    .name = "xt PHY restarting",
    .phy_id_mask = 0xfffffff0,
    .features = PHY_GBIT_FEATURES,
    .flags = PHY_HAS_MAGICANEG,
    .aneg_setup = genphy_config_aneg,
    .status_read = genphy_read_status,
};

// The drivers stay registered after the first case that needs them, and this flag keeps later
// cases from registering them again.
static bool xt_drivers_registered;

// Must run before the case registers its bus, or the scan finds no xt driver to bind. Any case may
// be the first to call it.
static void xt_register_drivers(xtest *t) {
    if (xt_drivers_registered)
        return;
    XT_EXPECT_EQ(t, phy_driver_register(&xt_phy_drv), 0);
    XT_EXPECT_EQ(t, phy_driver_register(&xt_magic_drv), 0);
    xt_drivers_registered = true;
}

static void phy_scan_skips_and_empty(xtest *t) {
    xt_register_drivers(t);
    fake_mdio *f = fake_mdio_new("xt scan bus", "xtscan");
    XT_ASSERT(t, f);
    fake_phy_at(f, 3, XT_PHY_ID | 1);
    fake_phy_at(f, 5, XT_PHY_ID | 2);  // skipped by the mask
    fake_phy_at(f, 7, 0x1fffffff);     // all ones in the low 29 bits: nothing there
    // This is 0xffffffff, the same as an untouched address. Together with address 7 it shows that
    // the top three bits do not decide whether a PHY is present.
    fake_phy_at(f, 9, 0xe0000000 | 0x1fffffff);
    f->bus->scan_skip = 1u << 5;
    // Taken before the registration, so that the probe line falls after the mark.
    u32 mark = log_mark();
    XT_ASSERT(t, mdiobus_register(f->bus) == 0);
    XT_EXPECT(t, log_contains(mark, "xt scan bus: probed\n"));
    // Checks both ways: address 3 must have a device and every other address must have none.
    for (int a = 0; a < PHY_MAX_ADDR; a++)
        XT_EXPECT_EQ(t, f->bus->phy_table[a] != nullptr, a == 3);
    phy_device *p = f->bus->phy_table[3];
    // A device name is the bus id, a colon and the address in two digits.
    XT_EXPECT_STREQ(t, dev_name(&p->dev), "xtscan:03");
    XT_EXPECT_EQ(t, p->phy_id, (u32)(XT_PHY_ID | 1));
    XT_EXPECT_EQ(t, p->state, (int)phy_idle);
    fake_mdio_free(f);
}

// A read error at an address ends the registration with it.
static void phy_scan_error_unwinds(xtest *t) {
    fake_mdio *f = fake_mdio_new("xt error bus", "xterr");
    XT_ASSERT(t, f);
    fake_phy_at(f, 1, XT_PHY_ID | 1);
    // fail_reg is still -1 from fake_mdio_new, so every register of address 4 fails. Address 1
    // holds a valid identifier, so a device made there must not outlive the failed registration.
    f->fail_addr = 4;
    XT_EXPECT_EQ(t, mdiobus_register(f->bus), -EIO);
    XT_EXPECT(t, f->bus->phy_table[1] == nullptr);
    // The device must be gone from the bus type as well, not only from this bus's table.
    XT_EXPECT(t, bus_find_device_by_name(&mdio_bus_type, nullptr, "xterr:01") == nullptr);
    // fake_mdio_free unregisters only a bus in state MDIOBUS_REGISTERED, so it also serves after a
    // failed registration.
    fake_mdio_free(f);
}

// On this board type the PHY at address 1 gets a fixed identifier instead of one read from the
// bus. The registers at address 1 are left at all ones, so a device found there cannot owe its
// identifier to a read.
static void phy_pinned_on_route_processor(xtest *t) {
    xt_register_drivers(t);
    u32 saved = brov_bdtype;
    brov_bdtype = BOARD_TYPE_RP;
    fake_mdio *f = fake_mdio_new("Freescale PowerQUICC MII Bus", "xtpin");
    XT_ASSERT(t, f);
    // Sets every bit but bit 1, which leaves address 1 as the only one to scan.
    f->bus->scan_skip = ~0u & ~(1u << 1);
    XT_ASSERT(t, mdiobus_register(f->bus) == 0);
    phy_device *p = f->bus->phy_table[1];
    XT_ASSERT(t, p);
    XT_EXPECT_EQ(t, p->phy_id, 0x01410cc1u);
    XT_EXPECT_EQ(t, p->pinned, 1);
    // The log also records failed accesses, so it shows any attempt to read. Writes to address 1
    // are allowed, reads are not.
    for (int i = 0; i < f->log_len; i++)
        XT_EXPECT(t, f->log[i].addr != 1 || f->log[i].write);
    XT_EXPECT_STREQ(t, p->drv->name, "Marvell 88E1111");
    fake_mdio_free(f);
    // Another board reads the identifier.
    brov_bdtype = 32;
    f = fake_mdio_new("Freescale PowerQUICC MII Bus", "xtpin2");
    XT_ASSERT(t, f);
    f->bus->scan_skip = ~0u & ~(1u << 1);
    XT_ASSERT(t, mdiobus_register(f->bus) == 0);
    // The identifier is now read, comes back as all ones, and so no device is made.
    XT_EXPECT(t, f->bus->phy_table[1] == nullptr);
    fake_mdio_free(f);
    brov_bdtype = saved;
}

// Addresses 0-2 lose the 10 and 100 Mb/s modes.
static void phy_low_addresses_gigabit_only(xtest *t) {
    xt_register_drivers(t);
    fake_mdio *f = fake_mdio_new("xt gbit bus", "xtgbit");
    XT_ASSERT(t, f);
    // Address 2 is the last one restricted and 3 the first one free. Both carry the same
    // identifier and so the same driver, which leaves the address as the only difference.
    fake_phy_at(f, 2, XT_PHY_ID);
    fake_phy_at(f, 3, XT_PHY_ID);
    u32 mark = log_mark();
    XT_ASSERT(t, mdiobus_register(f->bus) == 0);
    // 0x2ff without its four low bits 0x00f is 0x2f0.
    XT_EXPECT_EQ(t, f->bus->phy_table[2]->supported_modes, 0x2f0u);
    XT_EXPECT_EQ(t, f->bus->phy_table[2]->advertised_modes, 0x2f0u);
    XT_EXPECT_EQ(t, f->bus->phy_table[3]->supported_modes, 0x2ffu);
    XT_EXPECT(t, log_contains(mark, "QEL: phy 2 feat 000002ff supported 000002f0 advert 000002f0\n"));
    fake_mdio_free(f);
}

// Runs the state machine in the caller's thread, so that a case controls the number of steps
// instead of waiting for the poll delay. A run may queue the next poll; cancelling it at the end
// keeps further steps from happening behind the case's checks.
static void phy_run(phy_device *p, int times) {
    for (int i = 0; i < times; i++)
        phy_state_run(&p->poll_work.work);
    cancel_delayed_work_sync(&p->poll_work);
}

// Negotiation that never completes: the eleventh run in state 5 forces the
// best supported setting, or restarts with a driver that asks for it.
static void phy_aneg_timeout(xtest *t) {
    xt_register_drivers(t);
    struct {
        u32 id;
        bool forces;
    } cases[] = { { XT_PHY_ID, true }, { XT_PHY_ID | 0x10, false } };
    for (auto &c : cases) {
        fake_mdio *f = fake_mdio_new("xt aneg bus", "xtaneg");
        XT_ASSERT(t, f);
        fake_phy_at(f, 6, c.id);
        // The link bit is set but BMSR_ANEGCOMPLETE is not, so the machine sees a link whose
        // negotiation is still open.
        f->regs[6][MII_BMSR] = BMSR_LSTATUS | BMSR_ANEGCAPABLE;
        XT_ASSERT(t, mdiobus_register(f->bus) == 0);
        phy_device *p = f->bus->phy_table[6];
        XT_ASSERT(t, p);
        XT_EXPECT_EQ(t, phy_start_aneg(p), 0);
        XT_EXPECT_EQ(t, p->state, (int)phy_negotiating);
        u32 mark = log_mark();
        // Ten runs must change nothing visible; the single run after them is the one that acts.
        phy_run(p, 10);
        XT_EXPECT_EQ(t, p->state, (int)phy_negotiating);
        XT_EXPECT(t, !log_contains(mark, "Trying"));
        phy_run(p, 1);
        XT_EXPECT_EQ(t, log_contains(mark, "Trying 1000/FULL\n"), c.forces);
        XT_EXPECT_EQ(t, p->state, c.forces ? (int)phy_forced : (int)phy_negotiating);
        XT_EXPECT_EQ(t, p->autoneg, c.forces ? AUTONEG_DISABLE : AUTONEG_ENABLE);
        // Forcing leaves speed and duplex without the enable bit, while the restart leaves enable
        // and restart set. The fake register keeps BMCR_ANRESTART because it stores what was
        // written and clears nothing by itself.
        XT_EXPECT_EQ(t, (int)f->regs[6][MII_BMCR], c.forces ? (int)(BMCR_SPEED1000 | BMCR_FULLDPLX)
                                                           : (int)(BMCR_ANENABLE | BMCR_ANRESTART));
        // Once complete, the link is up.
        if (!c.forces) {
            f->regs[6][MII_BMSR] |= BMSR_ANEGCOMPLETE;
            phy_run(p, 1);
            XT_EXPECT_EQ(t, p->state, (int)phy_link_up);
        }
        fake_mdio_free(f);
    }
}

// An MDIO error inside the machine halts the PHY until it is started again.
static void phy_halts_on_mdio_error(xtest *t) {
    xt_register_drivers(t);
    fake_mdio *f;
    phy_device *p = fake_bus_with_phy(&f, "xt halt bus", "xthalt", 6, XT_PHY_ID);
    XT_ASSERT(t, p);
    // Link and finished negotiation are set beforehand, so only the injected errors keep the
    // machine from phy_link_up.
    f->regs[6][MII_BMSR] = BMSR_LSTATUS | BMSR_ANEGCOMPLETE;
    phy_start(p);
    XT_EXPECT_EQ(t, p->state, (int)phy_wake);
    f->fail_addr = 6;
    // Whichever of the three runs meets the error, the PHY must end up stopped and stay so for the
    // remaining ones.
    phy_run(p, 3);
    XT_EXPECT_EQ(t, p->state, (int)phy_stopped);
    f->fail_addr = -1;
    // Starting from phy_stopped leads to phy_restarting, whereas the first start above, on a fresh
    // PHY, led to phy_wake.
    phy_start(p);
    XT_EXPECT_EQ(t, p->state, (int)phy_restarting);
    phy_run(p, 1);
    XT_EXPECT_EQ(t, p->state, (int)phy_link_up);
    // The link partner's registers were never filled and read as 0, so no faster common mode is
    // found.
    XT_EXPECT_EQ(t, p->speed, SPEED_10);
    fake_mdio_free(f);
}

// The start writes MII_BMCR once and the first stop writes the power-down, which makes two. The
// second stop finds the PHY stopped already and must add no write.
static void phy_stop_twice_powers_down_once(xtest *t) {
    xt_register_drivers(t);
    fake_mdio *f;
    phy_device *p = fake_bus_with_phy(&f, "xt stop bus", "xtstop", 6, XT_PHY_ID);
    XT_ASSERT(t, p);
    phy_start(p);
    XT_EXPECT_EQ(t, fake_write_count(f, 6, MII_BMCR), 1);
    phy_stop(p);
    phy_stop(p);
    XT_EXPECT_EQ(t, fake_write_count(f, 6, MII_BMCR), 2);
    XT_EXPECT_EQ(t, (int)f->regs[6][MII_BMCR], (int)BMCR_PDOWN);
    XT_EXPECT_EQ(t, p->state, (int)phy_stopped);
    fake_mdio_free(f);
}

// The address and register of an MII request are 5-bit fields.
static void phy_mii_ioctl_fields(xtest *t) {
    xt_register_drivers(t);
    fake_mdio *f;
    phy_device *p = fake_bus_with_phy(&f, "xt ioctl bus", "xtioctl", 6, XT_PHY_ID);
    XT_ASSERT(t, p);
    // The same register gets different values at two addresses, so a read from the wrong PHY would
    // show.
    f->regs[6][5] = 0x1234;
    f->regs[7][5] = 0x5678;
    // 0x25 & 0x1f is 5. This request also replaces phy_id 0 with the PHY's own address, 6, before
    // reading.
    mii_ioctl_data d = { .phy_id = 0, .reg_num = 0x25 };
    XT_EXPECT_EQ(t, phy_mii_ioctl(p, &d, SIOCGMIIPHY), 0);
    XT_EXPECT_EQ(t, d.phy_id, 6);
    XT_EXPECT_EQ(t, d.val_out, 0x1234);
    // 0x26 & 0x1f is 6. The fields not named start at zero, so val_out must come from a new read.
    d = { .phy_id = 0x26, .reg_num = 0x5 };
    XT_EXPECT_EQ(t, phy_mii_ioctl(p, &d, SIOCGMIIREG), 0);
    XT_EXPECT_EQ(t, d.val_out, 0x1234);
    // Writing MII_BMCR of the PHY's own address must update the device's fields too: with no
    // enable bit in the value, autoneg goes off and speed and duplex follow the other bits.
    d = { .phy_id = 6, .reg_num = MII_BMCR, .val_in = BMCR_SPEED100 | BMCR_FULLDPLX };
    XT_EXPECT_EQ(t, phy_mii_ioctl(p, &d, SIOCSMIIREG), 0);
    XT_EXPECT_EQ(t, p->autoneg, AUTONEG_DISABLE);
    XT_EXPECT_EQ(t, p->speed, SPEED_100);
    XT_EXPECT_EQ(t, p->duplex, DUPLEX_FULL);
    XT_EXPECT_EQ(t, phy_mii_ioctl(p, &d, 0x8946), -EOPNOTSUPP);
    fake_mdio_free(f);
}

// Requests run in turn on one PHY: five are refused and the last is accepted, so the checks after
// the loop describe what that last request left.
static void phy_ethtool_sset_checks(xtest *t) {
    xt_register_drivers(t);
    fake_mdio *f;
    phy_device *p = fake_bus_with_phy(&f, "xt sset bus", "xtsset", 6, XT_PHY_ID);
    XT_ASSERT(t, p);
    struct {
        u8 addr, autoneg, duplex;
        u16 speed;
        u32 adv;
        int result;
    } cases[] = {
        { 5, AUTONEG_ENABLE, DUPLEX_FULL, SPEED_1000, 0x20, -EINVAL }, // another PHY
        { 6, 2, DUPLEX_FULL, SPEED_1000, 0x20, -EINVAL },
        { 6, AUTONEG_ENABLE, DUPLEX_FULL, SPEED_1000, 0x1000, -EINVAL }, // nothing it supports
        { 6, AUTONEG_DISABLE, DUPLEX_FULL, 2500, 0, -EINVAL },
        { 6, AUTONEG_DISABLE, 2, SPEED_100, 0, -EINVAL },
        { 6, AUTONEG_DISABLE, DUPLEX_HALF, SPEED_100, 0x40, 0 },
    };
    for (auto &c : cases) {
        ethtool_cmd cmd = {};
        cmd.phy_address = c.addr;
        cmd.autoneg = c.autoneg;
        cmd.duplex = c.duplex;
        cmd.speed = c.speed;
        cmd.advertising = c.adv;
        XT_EXPECT_EQ(t, phy_ethtool_sset(p, &cmd), c.result);
    }
    // The last request asked for 0x40, but with negotiation off nothing stays advertised.
    XT_EXPECT_EQ(t, p->advertised_modes, 0u);
    XT_EXPECT_EQ(t, p->state, (int)phy_forced);
    // Half duplex adds no bit, so the speed bit stands alone.
    XT_EXPECT_EQ(t, (int)f->regs[6][MII_BMCR], (int)BMCR_SPEED100);
    fake_mdio_free(f);
}

// The vendor sequences: every write of one operation, in order.
struct mv_write {
    u8 reg;
    u16 val;
};

// Selects the driver method under test: op_aneg calls aneg_setup, op_init calls init_hw.
enum mv_op { op_aneg, op_init };

struct mv_case {
    const char *name;
    u32 id;
    mv_op op;
    int interface;
    u32 flags;
    u32 board;
    // Presets register 27 to 0x2000 before the bus is registered.
    bool fiber;
    // At most 16 writes. Unused entries are { 0, 0 }, and such an entry anywhere but first ends
    // the sequence, so a write of 0 to register 0 can only be expected in first place.
    mv_write want[16];
};

// Some values build on what the register held. Register 9 starts at 0xab, so 0x3ab is 0xab |
// 0x300, and the fibre row's 0x1bab adds 0x1800 to that. The closing 0x9200 contains the 0x8000 of
// the first write, which the fake register never clears, plus 0x1200.
static const mv_case mv_cases[] = {
    { "88E1101 negotiation", 0x01410c60, op_aneg, 1, 0, 32, false,
      { { 0, 0x8000 }, { 29, 0x1f }, { 30, 0x200c }, { 29, 5 }, { 30, 0 }, { 30, 0x100 }, { 9, 0x3ab },
        { 4, 0x1e0 }, { 0, 0x9200 } } },
    { "88E1111 fibre on the route processor", 0x01410cc0, op_aneg, 1, 0, 16, true,
      { { 0, 0x8000 }, { 29, 0x1f }, { 30, 0x200c }, { 29, 5 }, { 30, 0 }, { 30, 0x100 }, { 9, 0x1bab },
        { 24, 1 }, { 4, 0x1e0 }, { 0, 0x9200 } } },
    { "88E1118 negotiation", 0x01410e10, op_aneg, 1, 0, 32, false,
      { { 0, 0x8000 }, { 16, 0x60 }, { 4, 0x1e0 }, { 9, 0x3ab }, { 0, 0x9200 } } },
    { "88E1121R negotiation", 0x01410cb0, op_aneg, 1, 0, 32, false,
      { { 0, 0x8000 }, { 16, 0x60 }, { 22, 3 }, { 16, 0x30 }, { 22, 0 }, { 4, 0x1e0 }, { 9, 0x3ab },
        { 0, 0x9200 } } },
    { "88E1111 RGMII receive delay", 0x01410cc0, op_init, PHY_INTERFACE_MODE_RGMII_RXID, 0, 32, false,
      { { 0, 0x8000 }, { 20, 0x80 }, { 27, 0xb } } },
    { "88E1112 SGMII", 0x01410c90, op_init, PHY_INTERFACE_MODE_SGMII, 0, 32, false,
      { { 0, 0x8000 }, { 27, 0x8004 } } },
    { "88E1118 with flag 2", 0x01410e10, op_init, 1, 0x2, 32, false,
      { { 22, 2 }, { 21, 0x1070 }, { 22, 3 }, { 17, 0x442a }, { 22, 3 }, { 16, 0x242 }, { 22, 0 }, { 0, 0x8000 } } },
    { "88E1149R", 0x01410e50, op_init, 1, 0, 32, false,
      { { 22, 2 }, { 21, 0x1048 }, { 22, 3 }, { 16, 0x5777 }, { 17, 0xaa }, { 18, 0x4105 }, { 19, 0x0a60 },
        { 22, 0 }, { 0, 0x8000 } } },
    { "88E1145 RGMII-ID with flag 1", 0x01410cd0, op_init, PHY_INTERFACE_MODE_RGMII_ID, 0x1, 32, false,
      { { 29, 0x1b }, { 30, 0x418f }, { 29, 0x16 }, { 30, 0xa2da }, { 20, 0x82 }, { 29, 0x12 }, { 30, 0xa49a },
        { 29, 3 }, { 30, 0x8000 } } },
    { "VSC8244 RGMII-ID", 0x000fc6c0, op_init, PHY_INTERFACE_MODE_RGMII_ID, 0, 32, false,
      { { 28, 0 }, { 23, 0x0a00 } } },
    { "VSC8221", 0x000fc550, op_init, 1, 0, 32, false, { { 28, 4 } } },
};

static void phy_vendor_sequences(xtest *t) {
    u32 saved = brov_bdtype;
    for (const mv_case &c : mv_cases) {
        fake_mdio *f = fake_mdio_new("xt vendor bus", "xtvendor");
        XT_ASSERT(t, f);
        fake_phy_at(f, 4, c.id);
        // Set before the operation, so that a driver which overwrites the register instead of
        // adding bits to it is caught.
        f->regs[4][MII_CTRL1000] = 0xab;
        if (c.fiber) {
            f->regs[4][MII_PHYSID1] = 0x0141;
            f->regs[4][27] = 0x2000;
        }
        brov_bdtype = c.board;
        XT_ASSERT(t, mdiobus_register(f->bus) == 0);
        phy_device *p = f->bus->phy_table[4];
        XT_ASSERT(t, p && p->drv);
        p->interface = c.interface;
        p->attach_flags = c.flags;
        // Drops the accesses made by the registration, so only the operation's own writes are
        // compared. The register contents stay.
        f->log_len = 0;
        int r = c.op == op_aneg ? p->drv->aneg_setup(p) : p->drv->init_hw(p);
        XT_EXPECT_EQ(t, r, 0);
        int n = 0;
        for (int i = 0; i < f->log_len; i++) {
            if (!f->log[i].write)
                continue;
            // A write is surplus when all 16 entries are used or the next one is the end mark.
            if (n >= (int)ARRAY_SIZE(c.want) || (!c.want[n].reg && !c.want[n].val && n)) {
                xtest_fail(t, __FILE__, __LINE__, "%s: write %d of %d = %x beyond the sequence", c.name,
                           f->log[i].reg, f->log[i].val, n);
                break;
            }
            if (f->log[i].reg != c.want[n].reg || f->log[i].val != c.want[n].val)
                xtest_fail(t, __FILE__, __LINE__, "%s: write %d is %d = %x, want %d = %x", c.name, n,
                           f->log[i].reg, f->log[i].val, c.want[n].reg, c.want[n].val);
            n++;
        }
        // A real entry still waiting means the driver stopped early. After a surplus write n
        // stands at the end mark or at 16, so this does not report the same row again.
        if (n < (int)ARRAY_SIZE(c.want) && (c.want[n].reg || c.want[n].val))
            xtest_fail(t, __FILE__, __LINE__, "%s: only %d writes", c.name, n);
        fake_mdio_free(f);
    }
    brov_bdtype = saved;
}

// "marvell,reg-init": shorter than one entry does nothing; 20 bytes apply
// one entry, on its page, and the page comes back.
static void phy_marvell_reg_init(xtest *t) {
    fake_mdio *f;
    phy_device *p = fake_bus_with_phy(&f, "xt reg-init bus", "xtreginit", 4, 0x01410e50);
    XT_ASSERT(t, p);
    // The first four cells are the entry, for page 5 and register 17; the fifth is a remainder too
    // short for another.
    static u32 cells[5] = { 5, 17, 0xff00, 0x0042, 0xdead };
    static char name[] = "marvell,reg-init";
    // Four cells take 16 bytes, so a length of 15 is one byte short of an entry.
    of_property prop = { name, 15, cells, nullptr };
    of_node node = {};
    node.name = "ethernet-phy";
    node.properties = &prop;
    p->dev.of_node = &node;
    f->regs[4][17] = 0x1234;
    f->log_len = 0;
    XT_EXPECT_EQ(t, p->drv->init_hw(p), 0);
    XT_EXPECT_EQ(t, fake_write_count(f, 4, 17), 1); // the sequence's own write only
    prop.length = 20;
    f->regs[4][17] = 0x1234;
    f->regs[4][22] = 0;
    f->log_len = 0;
    XT_EXPECT_EQ(t, p->drv->init_hw(p), 0);
    XT_EXPECT_EQ(t, fake_write_count(f, 4, 17), 2);
    // The chip's own sequence writes the page register three times (2, 3, 0), so a fourth write
    // must come from the property.
    XT_EXPECT(t, fake_write_count(f, 4, 22) >= 4);
    // The node and its property live on this stack, so the device must let go of them before the
    // case returns.
    p->dev.of_node = nullptr;
    fake_mdio_free(f);
}

// Disabling Vitesse interrupts reads the status first; a failed read
// leaves the mask alone.
static void phy_vitesse_irq_disable_error(xtest *t) {
    fake_mdio *f;
    phy_device *p = fake_bus_with_phy(&f, "xt vsc bus", "xtvsc", 4, 0x000fc6c0);
    XT_ASSERT(t, p);
    XT_EXPECT_EQ(t, phy_enable_interrupts(p), 0);
    XT_EXPECT_EQ(t, (int)f->regs[4][25], 0xf000);
    f->fail_addr = 4;
    // Only register 26 fails. A write to the mask in register 25 would succeed, so its unchanged
    // value proves that none was made.
    f->fail_reg = 26;
    XT_EXPECT_EQ(t, phy_disable_interrupts(p), -EIO);
    XT_EXPECT_EQ(t, (int)f->regs[4][25], 0xf000);
    // Clearing the address is enough to end the failures; fail_reg may keep its 26 because
    // fake_fails compares the address first.
    f->fail_addr = -1;
    XT_EXPECT_EQ(t, phy_disable_interrupts(p), 0);
    XT_EXPECT_EQ(t, (int)f->regs[4][25], 0);
    fake_mdio_free(f);
}

// A case runs only if it is listed here, since the functions are static and nothing else refers to
// them.
XTEST_SUITE(drivers_net_phy, XTEST_CASE(phy_scan_skips_and_empty), XTEST_CASE(phy_scan_error_unwinds),
            XTEST_CASE(phy_pinned_on_route_processor), XTEST_CASE(phy_low_addresses_gigabit_only),
            XTEST_CASE(phy_aneg_timeout), XTEST_CASE(phy_halts_on_mdio_error),
            XTEST_CASE(phy_stop_twice_powers_down_once), XTEST_CASE(phy_mii_ioctl_fields),
            XTEST_CASE(phy_ethtool_sset_checks), XTEST_CASE(phy_vendor_sequences),
            XTEST_CASE(phy_marvell_reg_init), XTEST_CASE(phy_vitesse_irq_disable_error));
