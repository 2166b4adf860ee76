// Network settings from the device tree (drivers/of/of_net.cpp).
#pragma once

struct of_node;

extern "C" {
// The node's station address: the first valid one of "mac-address",
// "local-mac-address" and "address"; null when none is.
const void *of_get_mac_address(of_node *np);
}
