// What the network-device files share: the handler lists, the start-up
// steps of the device core and the internal calls between them.
#pragma once

#include <net/netdevice.h>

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

void linkwatch_init(void);
int dev_proc_init(void);
int dev_mcast_init(void);
int netdev_sysfs_init(void);
