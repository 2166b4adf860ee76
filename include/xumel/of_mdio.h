// MDIO buses and PHYs described by the device tree (drivers/of/of_mdio.cpp).
#pragma once

#include <xumel/of.h>
#include <xumel/phy.h>

struct net_device;

extern "C" {
int of_mdiobus_register(mii_bus *bus, of_node *np);
phy_device *of_phy_find_device(of_node *phy_np);
phy_device *of_phy_connect(net_device *dev, of_node *phy_np, void (*handler)(net_device *),
                           u32 flags, int interface);
phy_device *of_phy_connect_fixed_link(net_device *dev, void (*handler)(net_device *), int interface);
}
