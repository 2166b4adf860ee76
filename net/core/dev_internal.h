// What the network-device files share: the handler lists, the start-up
// steps of the device core and the internal calls between them.
#pragma once

#include <net/if.h>
#include <net/netdevice.h>
#include <xumel/ratelimit.h>

// The per-namespace name and index hashes.
#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

#define PTYPE_HASH_SIZE 16
#define PTYPE_HASH_MASK (PTYPE_HASH_SIZE - 1)

// The handler registry (net/core/dev_receive.cpp): read under RCU.
extern list_head ptype_all;
extern list_head ptype_base[PTYPE_HASH_SIZE];

// The transmit hash seed (net/core/dev_xmit.cpp).
extern u32 skb_tx_hashrnd;

// Set until the device core has started (net/core/dev.cpp).
extern bool netdev_boot_phase;

extern "C" {
void netdev_handlers_init(void);
// The stamp a frame gets on receive and at the transmit taps.
void net_timestamp(skbuff *skb);
// The promiscuity count without the filter update (net/core/dev_state.cpp).
int dev_adjust_promiscuity(net_device *dev, int inc);
}

// Into and out of the owner namespace's list and hashes (net/core/dev.cpp).
void netdev_link_into_net(net_device *dev);
void netdev_unlink_from_net(net_device *dev);

// The boot-time I/O settings of "netdev=" and "ether=" (net/core/dev_setup.cpp).
#define NETDEV_BOOT_SETUP_MAX 8
struct netdev_boot_slot {
    char name[IFNAMSIZ]; // empty or starting with a blank: free
    dev_io_map map;
};
// Stores the text's settings in the first free slot of map: 1, or 0 when
// none is free.
int netdev_boot_store(netdev_boot_slot *map, const char *text);
int netdev_boot_check(const netdev_boot_slot *map, net_device *dev);

// The window net_ratelimit shares with its sysctls (net/core/utils.cpp).
extern "C" ratelimit_state net_ratelimit_state;

void linkwatch_init(void);
int dev_proc_init(void);
int dev_mcast_init(void);
int netdev_sysfs_init(void);
