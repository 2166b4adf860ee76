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

extern "C" {
int netdev_alloc_unit(net_namespace *net, const char *name, char *buf);
int netdev_claim_name(net_namespace *net, const char *name, char *buf, bool allow_pattern);
void netdev_finish_unregistrations(void);
// The devices unregistered under the configuration mutex, finished when it
// is let go.
extern list_head net_todo_list;
int netdev_next_ifindex(net_namespace *net);
// Start-up: registry, receive and transmit cores, /proc files, class.
int netdev_core_init(void);
void netdev_rx_start(void);
// Unlinks and frees the device's frames still in the backlog.
void netdev_backlog_flush(net_device *dev);
void netdev_tx_start(void);
void dev_notify_rx_flags(net_device *dev, int flags);
void dev_update_rx_filter(net_device *dev);
// Address lists (net/core/dev_addr_lists.cpp).
int dev_addr_init(net_device *dev);
void dev_addr_flush(net_device *dev);
void dev_unicast_flush(net_device *dev);
void dev_unicast_init(net_device *dev);
void __dev_addr_discard(net_device *dev);
// Link watch (net/core/link_watch.cpp).
void linkwatch_flush(void);
void linkwatch_drop_dev(net_device *dev);
// Sysfs presence (net/core/net_sysfs.cpp).
int netdev_sysfs_add(net_device *dev);
void netdev_sysfs_remove(net_device *dev);
}
