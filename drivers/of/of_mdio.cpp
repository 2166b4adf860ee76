// MDIO buses registered with the PHYs their device-tree children name, and
// PHYs found and connected by node or by a fixed link.
#include <asm/irq.h>
#include <net/netdevice.h>
#include <xumel/err.h>
#include <xumel/byteorder.h>
#include <xumel/export.h>
#include <xumel/of_mdio.h>
#include <xumel/printk.h>

extern "C" int of_mdiobus_register(mii_bus *bus, of_node *np) {
    // Only the children are PHYs: no scan.
    if (bus->irq_table)
        for (int i = 0; i < PHY_MAX_ADDR; i++)
            bus->irq_table[i] = PHY_POLL;
    bus->scan_skip = ~0u;
    int err = mdiobus_register(bus);
    if (err)
        return err;
    of_node *child;
    for_each_child_of_node(np, child) {
        int len;
        const u32 *reg = (const u32 *)of_get_property(child, "reg", &len);
        if (!reg || len < 4) {
            printk(KERN_ERR "%s has invalid PHY address\n", child->full_name);
            continue;
        }
        u32 addr = be32_to_cpu(*reg);
        if (addr >= PHY_MAX_ADDR) {
            printk(KERN_ERR "%s PHY address %u is too large\n", child->full_name, addr);
            continue;
        }
        if (bus->phy_table[addr])
            continue;
        if (bus->irq_table) {
            unsigned irq = irq_of_parse_and_map(child, 0);
            bus->irq_table[addr] = irq ? (int)irq : PHY_POLL;
        }
        int a = addr;
        if (of_device_is_compatible(child, "ethernet-phy-ieee802.3-c45"))
            a |= MII_ADDR_C45;
        phy_device *phydev = get_phy_device(bus, a);
        if (IS_ERR_OR_NULL(phydev))
            phydev = phy_device_create(bus, a, 0);
        if (IS_ERR(phydev)) {
            printk(KERN_ERR "%s: cannot create PHY at %u\n", child->full_name, addr);
            continue;
        }
        phydev->dev.of_node = of_node_get(child);
        if (phy_device_register(phydev)) {
            of_node_put(child);
            phy_device_free(phydev);
        }
    }
    return 0;
}
EXPORT_KSYM(of_mdiobus_register);

static int of_phy_match(device *dev, void *np) { return dev->of_node == np; }

extern "C" phy_device *of_phy_find_device(of_node *phy_np) {
    if (!phy_np)
        return nullptr;
    device *d = bus_find_device(&mdio_bus_type, nullptr, phy_np, of_phy_match);
    return d ? to_phy_device(d) : nullptr;
}
EXPORT_KSYM(of_phy_find_device);

extern "C" phy_device *of_phy_connect(net_device *dev, of_node *phy_np, void (*handler)(net_device *),
                                      u32 flags, int interface) {
    phy_device *phydev = of_phy_find_device(phy_np);
    if (!phydev)
        return nullptr;
    return phy_connect_direct(dev, phydev, handler, flags, interface) ? nullptr : phydev;
}
EXPORT_KSYM(of_phy_connect);

extern "C" phy_device *of_phy_connect_fixed_link(net_device *dev, void (*handler)(net_device *),
                                                 int interface) {
    of_node *np = dev->parent_dev.parent ? dev->parent_dev.parent->of_node : nullptr;
    if (!np)
        return nullptr;
    int len;
    const u32 *fl = (const u32 *)of_get_property(np, "fixed-link", &len);
    if (!fl || len < 4)
        return nullptr;
    char bus_id[MII_BUS_ID_SIZE + 3];
    snprintf(bus_id, sizeof(bus_id), PHY_ID_FMT, "0", be32_to_cpu(fl[0]));
    phy_device *phydev = phy_connect(dev, bus_id, handler, 0, interface);
    return IS_ERR(phydev) ? nullptr : phydev;
}
EXPORT_KSYM(of_phy_connect_fixed_link);
