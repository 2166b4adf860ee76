// The software MDIO bus "0" of fixed links: for every node with a
// "fixed-link" property <id duplex speed pause asym-pause>, a PHY at
// address id whose registers report that link, up and negotiated.
#include <xumel/byteorder.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/of.h>
#include <xumel/phy.h>
#include <xumel/printk.h>
#include <xumel/string.h>

// Device-tree descriptions of links without a real PHY are turned into register values that
// ordinary PHY code can read over MDIO. fixed_mdio_bus_init fills fixed_links, indexed by PHY
// address, and then registers the bus; from then on fixed_mdio_read computes every value from the
// table on demand, and nothing here alters an entry again.
struct fixed_link {
    bool present;
    int speed;
    int duplex;
    bool pause;
    bool asym_pause;
};

static fixed_link fixed_links[PHY_MAX_ADDR];
static mii_bus *fixed_bus;

// The register file of a PHY reporting this link.
static int fixed_phy_reg(const fixed_link &fl, int regnum) {
    switch (regnum) {
    case MII_BMCR:
        return BMCR_ANENABLE | (fl.duplex ? BMCR_FULLDPLX : 0) |
               (fl.speed == SPEED_1000 ? BMCR_SPEED1000 : fl.speed == SPEED_100 ? BMCR_SPEED100 : 0);
    case MII_BMSR:
        return BMSR_LSTATUS | BMSR_ANEGCAPABLE | BMSR_ANEGCOMPLETE | BMSR_ESTATEN | BMSR_10HALF |
               BMSR_10FULL | BMSR_100HALF | BMSR_100FULL;
    case MII_PHYSID1:
    case MII_PHYSID2:
        return 0;
    case MII_ADVERTISE:
    case MII_LPA: {
        // Only 10 and 100 Mbps set mode bits here; a gigabit link shows in MII_CTRL1000 and
        // MII_STAT1000 instead. For 1000 full without pause, MII_ADVERTISE reads 0, MII_LPA
        // 0x4000, MII_CTRL1000 0x0200 and MII_STAT1000 0x0800.
        int v = fl.pause ? ADVERTISE_PAUSE_CAP : 0;
        if (fl.asym_pause)
            v |= ADVERTISE_PAUSE_ASYM;
        if (fl.speed == SPEED_100)
            v |= fl.duplex ? ADVERTISE_100FULL : ADVERTISE_100HALF;
        else if (fl.speed == SPEED_10)
            v |= fl.duplex ? ADVERTISE_10FULL : ADVERTISE_10HALF;
        return v | (regnum == MII_LPA ? LPA_LPACK : 0);
    }
    case MII_CTRL1000:
        return fl.speed == SPEED_1000 ? (fl.duplex ? ADVERTISE_1000FULL : ADVERTISE_1000HALF) : 0;
    case MII_STAT1000:
        return fl.speed == SPEED_1000 ? (fl.duplex ? LPA_1000FULL : LPA_1000HALF) : 0;
    case MII_ESTATUS:
        return ESTATUS_1000_TFULL | ESTATUS_1000_THALF;
    default:
        return 0;
    }
}

static int fixed_mdio_read(mii_bus *bus, int addr, int regnum) {
    // All ones is what an MDIO bus returns when no PHY answers, so a scan finds nothing at unused
    // addresses. The range test must precede the table lookup.
    if (addr < 0 || addr >= PHY_MAX_ADDR || !fixed_links[addr].present)
        return 0xffff;
    return fixed_phy_reg(fixed_links[addr], regnum);
}

// Writes change nothing: the link is fixed.
static int fixed_mdio_write(mii_bus *bus, int addr, int regnum, u16 val) { return 0; }

static int fixed_mdio_bus_init(void) {
    int count = 0;
    for (of_node *np = of_find_node_with_property(nullptr, "fixed-link"); np;
         np = of_find_node_with_property(np, "fixed-link")) {
        int len;
        const u32 *p = (const u32 *)of_get_property(np, "fixed-link", &len);
        // Five 32-bit cells make 20 bytes; shorter properties are skipped.
        if (!p || len < 20)
            continue;
        u32 id = be32_to_cpu(p[0]);
        if (id >= PHY_MAX_ADDR)
            continue;
        // The property gives duplex before speed, the struct speed before duplex, hence the
        // swapped indices. If two nodes share an id, the later one wins.
        fixed_links[id] = { true, (int)be32_to_cpu(p[2]), be32_to_cpu(p[1]) != 0, be32_to_cpu(p[3]) != 0,
                            be32_to_cpu(p[4]) != 0 };
        count++;
    }
    // Without fixed links no bus is created, and that counts as success.
    if (!count)
        return 0;
    fixed_bus = mdiobus_alloc();
    if (!fixed_bus)
        return -ENOMEM;
    fixed_bus->name = "Fixed MDIO Bus";
    strlcpy(fixed_bus->id, "0", sizeof(fixed_bus->id));
    fixed_bus->read = fixed_mdio_read;
    fixed_bus->write = fixed_mdio_write;
    // The table must be complete by now, since registering scans the bus through fixed_mdio_read.
    int err = mdiobus_register(fixed_bus);
    if (err) {
        mdiobus_free(fixed_bus);
        fixed_bus = nullptr;
    }
    return err;
}
// Before the Ethernet ports open: with the PHY drivers.
device_initcall_ranked(fixed_mdio_bus_init, 105);
