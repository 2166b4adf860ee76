// What the device code of IPv4 calls of multicast membership
// (net/ipv4/igmp.cpp), all under rtnl_lock: a device's groups set up,
// loaded into its link-layer filter as it comes up, unloaded as it goes
// down or changes type, and destroyed with it.
#pragma once

#include <net/igmp.h>

extern "C" {
void ip_mc_dev_setup(in_device *in_dev);
void ip_mc_dev_up(in_device *in_dev);
void ip_mc_dev_down(in_device *in_dev);
void ip_mc_dev_destroy(in_device *in_dev);
void ip_mc_dev_unmap_all(in_device *in_dev);
void ip_mc_dev_remap_all(in_device *in_dev);
// Would rejoin a group after an address change; without IGMP, nothing.
void ip_mc_rejoin_group(ip_mc_group *im);
}
