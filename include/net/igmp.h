// IPv4 multicast group membership (net/ipv4/igmp.cpp): the groups each
// device has joined with their source filters, which program the device's
// link-layer filter, and the groups each socket has joined. No IGMP message
// is sent or received: the bookkeeping is local.
#pragma once

#include <net/ip.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/types.h>

struct in_device;
struct sock;

// Filter modes.
enum : u32 { MCAST_EXCLUDE = 0, MCAST_INCLUDE = 1 };

#define IP_MAX_MEMBERSHIPS 20
#define IP_SFBLOCK 10 // source lists grow by this many entries

// One source of a device group, counted by the socket uses of each mode.
struct ip_mc_group_src {
    ip_mc_group_src *next;
    __be32 addr;
    unsigned long count[2]; // [MCAST_EXCLUDE], [MCAST_INCLUDE]
};

// One group of a device, in its in_device's list.
struct ip_mc_group {
    in_device *interface; // counted
    __be32 multiaddr;
    ip_mc_group_src *sources;
    ip_mc_group_src *tomb; // kept empty; only freed
    u32 sfmode;
    unsigned long sfcount[2];
    ip_mc_group *next;
    timer_list timer; // never armed
    int users;
    atomic_t refcnt;
    spinlock_t lock;
    u8 tm_running;
    u8 reporter;
    u8 loaded; // the link-layer filter holds the group
    u8 unsolicit_count;
    u8 crcount;
    u8 gsquery;
};

// A socket's source list: capacity, count, the addresses in the order added.
struct ip_mc_source_list {
    u32 sl_max;
    u32 sl_count;
    __be32 sl_addr[];
};
#define IP_SFLSIZE(count) (sizeof(ip_mc_source_list) + (count) * sizeof(__be32))

// One membership of a socket.
struct ip_mc_sock_membership {
    ip_mc_sock_membership *next;
    __be32 imr_multiaddr;
    __be32 imr_address;
    int imr_ifindex;
    u32 sfmode;
    ip_mc_source_list *sflist;
};
static_assert(sizeof(ip_mc_sock_membership) == 24);

// Requests as user space writes them (mcast_if_request is in net/ip.h).
struct mcast_source_request {
    __be32 imr_multiaddr;
    __be32 imr_interface;
    __be32 imr_sourceaddr;
};
// The IP-level filter record: 16 + 4 x count bytes.
struct mcast_source_filter {
    __be32 imsf_multiaddr;
    __be32 imsf_interface;
    u32 imsf_fmode;
    u32 imsf_numsrc;
    __be32 imsf_slist[];
};
#define IP_MSFILTER_SIZE(numsrc) (sizeof(mcast_source_filter) + (numsrc) * sizeof(__be32))
static_assert(sizeof(mcast_source_filter) == 16);

// A 128-byte socket-address area; family in its first 16 bits.
struct mcast_addr_storage {
    u16 ss_family;
    u8 data[126];
};
static_assert(sizeof(mcast_addr_storage) == 128);
// The IPv4 address of a family-2 area: family, port, address.
static inline __be32 mcast_storage_addr(const mcast_addr_storage *ss) {
    return (__be32)ss->data[2] << 24 | (__be32)ss->data[3] << 16 | (__be32)ss->data[4] << 8 |
           ss->data[5];
}
struct group_request {
    u32 gr_interface;
    mcast_addr_storage gr_group;
};
struct group_source_request {
    u32 gsr_interface;
    mcast_addr_storage gsr_group;
    mcast_addr_storage gsr_source;
};
// The protocol-independent filter record: 140 + 128 x count bytes.
struct group_source_filter {
    u32 gf_interface;
    mcast_addr_storage gf_group;
    u32 gf_fmode;
    u32 gf_numsrc;
    mcast_addr_storage gf_slist[];
};
#define GROUP_FILTER_SIZE(numsrc) (140 + (numsrc) * sizeof(mcast_addr_storage))
static_assert(sizeof(group_request) == 132 && sizeof(group_source_request) == 260);
static_assert(__builtin_offsetof(group_source_filter, gf_slist) == 140);

// "igmp_max_msf": sources one membership takes one at a time.
extern int sysctl_igmp_max_msf;

extern "C" {
// A device's uses of a group; called under rtnl_lock.
void ip_mc_inc_group(in_device *in_dev, __be32 addr);
void ip_mc_dec_group(in_device *in_dev, __be32 addr);
// 1 when the device has joined group and its filter admits src for proto.
int ip_mc_dev_accepts(in_device *in_dev, __be32 group, __be32 src, u16 proto);

// Socket side.
int ip_mc_join_group(sock *sk, mcast_if_request *imr);
int ip_mc_sock_leave(sock *sk, mcast_if_request *imr);
int ip_mc_sock_source_change(int add, int omode, sock *sk, mcast_source_request *mreqs, int ifindex);
int ip_mc_sock_filter_set(sock *sk, mcast_source_filter *msf, int ifindex);
int ip_mc_sock_filter_read(sock *sk, mcast_source_filter *msf, mcast_source_filter *optval,
                           int *optlen);
int ip_mc_group_filter_read(sock *sk, group_source_filter *gsf, group_source_filter *optval,
                            int *optlen);
int ip_mc_sock_source_allowed(sock *sk, __be32 group, __be32 src, int ifindex);
void ip_mc_socket_leave_all(sock *sk);
}
