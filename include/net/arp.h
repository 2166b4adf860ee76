// ARP (net/ipv4/arp.cpp): the IPv4 neighbour table, its packets on the
// wire, the ioctls and the resolution the link layers and routes ask for.
#pragma once

#include <net/netdevice.h>
#include <net/skbuff.h>
#include <net/socket.h>
#include <xumel/types.h>

struct neigh_table;
struct net_namespace;
struct rt_cache_entry;

// The fixed part of an ARP packet; the addresses follow.
struct arp_header {
    __be16 hw_type;
    __be16 proto_type;
    u8 hw_len;
    u8 proto_len;
    __be16 op;
};
static_assert(sizeof(arp_header) == 8);

#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

// The ioctl record.
struct arp_ioctl_req {
    sockaddr proto_addr;
    sockaddr hw_addr;
    int flags;
    sockaddr netmask;
    char dev_name[16];
};
static_assert(sizeof(arp_ioctl_req) == 68);

// arp_ioctl_req flags.
#define ATF_COM 0x02
#define ATF_PERM 0x04
#define ATF_PUBL 0x08
#define ATF_NETMASK 0x20
#define ATF_DONTPUB 0x40

static inline arp_header *arp_hdr(const skbuff *skb) { return (arp_header *)skb_network_header(skb); }
// Header and both address pairs for the device's address length.
static inline unsigned arp_hdr_len(const net_device *dev) { return 2 * (dev->addr_len + 8u); }

extern "C" {
extern neigh_table arp_neigh_table;
// A route's referenced neighbour for its gateway: 0, -EINVAL without a
// device, or the neighbour's error.
int arp_bind_gateway(rt_cache_entry *rt);
// 0 when the link-layer destination of an outgoing IPv4 packet was written
// to haddr; 1 when the packet was queued for resolution or freed.
int arp_find(u8 *haddr, skbuff *skb);
// The link-layer address of a multicast group: 0 or -EINVAL.
int arp_multicast_map(__be32 addr, u8 *haddr, net_device *dev, int dir);
// Drops the ARP entries of a device going down.
void arp_device_down(net_device *dev);
// The neighbour state of a gateway on a device; 0 when it has no entry.
int arp_gateway_state(__be32 gw, net_device *dev);
// A packet built, or null; arp_send builds and sends one.
skbuff *arp_create(int op, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip,
                   const u8 *dest_hw, const u8 *src_hw, const u8 *target_hw);
void arp_send(int op, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const u8 *dest_hw,
              const u8 *src_hw, const u8 *target_hw);
void arp_xmit(skbuff *skb);
// SIOCDARP, SIOCGARP and SIOCSARP on a namespace's table.
int arp_table_ioctl(net_namespace *net, unsigned cmd, void *arg);
}
