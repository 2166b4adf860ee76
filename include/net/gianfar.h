// What the eTSEC driver offers modules (drivers/net/gianfar_ethtool.cpp).
#pragma once

struct net_device;

extern "C" {
// Prints the port's controller registers and its PHY's to the console. It
// takes no lock (the PHY is read without mdio_lock): a caller that may
// race another MDIO user serialises with it itself.
void gfar_dumpreg(net_device *dev);
}
