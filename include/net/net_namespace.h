// Network namespaces: the namespace record with its virtual-routing id,
// the per-namespace registrations that every part of the stack makes, the
// generic slots, lookups by process and by VRF id, and the namespace
// files' operations (net/core/net_namespace.cpp).
#pragma once

#include <net/inet_frag.h>
#include <net/netfilter/nf_conntrack_netns.h>
#include <net/xfrm_netns.h>
#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/rcupdate.h>
#include <xumel/spinlock.h>
#include <xumel/sysctl.h>
#include <xumel/timer.h>
#include <xumel/types.h>

struct proc_dir_entry;
struct fib_rules_family;
struct ipv4_devconf;
struct sock;
struct proc_ns_operations;
struct net_device;
struct nsproxy;
struct task_struct;
struct xt_table_def;

// The VRF id of every namespace made after start-up.
#define NETNS_VRFID_NONE 255u

// A namespace's generic pointer slots; slot id n is ptr[n - 1].
struct net_generic {
    u32 len;
    rcu_head rcu;
    void *ptr[];
};

struct net_namespace {
    atomic_t count;
    list_head list;         // net_namespace_list, in creation order
    list_head cleanup_list; // waiting for destruction
    list_head exit_list;    // an exit pass's temporary list
    u32 vrfid;
    net_generic *gen;

    // /proc/net and /proc/net/stat (fs/proc/proc_net.cpp).
    proc_dir_entry *proc_net;
    proc_dir_entry *proc_net_stat;

    // Devices (net/core/dev.cpp): registration order, name and index hashes.
    list_head dev_list;
    u32 dev_list_seq; // raised by every link and unlink on dev_list
    hlist_head *dev_name_hash;
    hlist_head *dev_index_hash;
    net_device *loopback_dev;

    // Sysctls (net/sysctl_net.cpp, net/core/sysctl_net_core.cpp): the
    // namespace's tables, the listen backlog cap and its table.
    sysctl_set sysctls;
    int somaxconn;
    sysctl_table_header *core_sysctl_hdr;

    // Policy-routing rule families (net/core/fib_rules.cpp).
    list_head rules_ops;
    spinlock_t rules_mod_lock;

    // The IPv4 route cache (net/ipv4/route.cpp): the generation an entry
    // must carry to be live, the timer that renews it, the emergency
    // rebuilds so far and their limit ("rt_cache_rebuild_count"), and the
    // table of "flush".
    atomic_t route_generation;
    timer_list route_secret_timer;
    int route_rebuild_count;
    int route_rebuild_limit;
    sysctl_table_header *route_flush_table;

    // IPv4 (net/ipv4/): the FIB's 256-bucket table hash, rule family and
    // lookup socket; the "all" and "default" configuration vectors and the
    // "ip_forward" entry.
    hlist_head *fib_table_hash;
    fib_rules_family *ipv4_rules_ops;
    sock *fibnl;
    ipv4_devconf *devconf_all;
    ipv4_devconf *devconf_dflt;
    sysctl_table_header *forw_hdr;
    // The namespace's own net/ipv4 settings (net/ipv4/sysctl_net_ipv4.cpp).
    sysctl_table_header *ipv4_hdr;

    // The IPv4 statistics blocks (net/ipv4/af_inet.cpp, include/net/snmp.h):
    // copy 0 counted from softirq context, copy 1 from process context.
    u32 *ipv4_tcp_mib[2];
    u32 *ipv4_ip_mib[2];
    u32 *ipv4_ext_mib[2];
    u32 *ipv4_udp_mib[2];
    u32 *ipv4_udplite_mib[2];
    u32 *ipv4_icmp_mib[2];
    u32 *ipv4_icmpmsg_mib[2];

    // The IPv4 reassembly queues and their sysctl table
    // (net/ipv4/ip_fragment.cpp).
    inet_frag_ns ipv4_frags;
    sysctl_table_header *ipv4_frags_hdr;

    // IPsec (net/xfrm/).
    xfrm_netns xfrm;

    // ICMP (net/ipv4/icmp.cpp): the control socket and the settings.
    sock *icmp_sk;
    int sysctl_icmp_echo_ignore_all;
    int sysctl_icmp_echo_ignore_broadcasts;
    int sysctl_icmp_ignore_bogus_error_responses;
    int sysctl_icmp_ratelimit;
    int sysctl_icmp_ratemask;
    int sysctl_icmp_errors_use_inbound_ifaddr;

    // TCP (net/ipv4/tcp_ipv4.cpp): the sender of replies without a socket.
    sock *tcp_ctl_sk;

    // Connection tracking (net/netfilter/nf_conntrack_core.cpp).
    nf_ct_netns_state ct;
    // NAT (net/ipv4/netfilter/): the hash of translated sources and the
    // "nat" table.
    hlist_head *nat_bysource;
    unsigned nat_htable_size;
    bool nat_vmalloced;
    xt_table_def *nat_table;
};

// A per-namespace registration.
struct pernet_ops {
    list_head list;
    int (*init)(net_namespace *net);
    void (*exit)(net_namespace *net);
    void (*exit_batch)(list_head *net_exit_list);
    int *id;
    size_t size;
};

extern "C" {
extern net_namespace init_net;
// Live namespaces, init_net first; changed under netns_config_mutex and
// rtnl_lock, walked under either or under RCU.
extern list_head net_namespace_list;
extern const proc_ns_operations netns_file_ops;

int register_pernet_subsys(pernet_ops *ops);
void unregister_pernet_subsys(pernet_ops *ops);
int register_pernet_device(pernet_ops *ops);
void unregister_pernet_device(pernet_ops *ops);
int net_assign_generic(net_namespace *net, int id, void *data);
void *netns_generic_slot(net_namespace *net, int id);

net_namespace *net_ns_create_for_clone(unsigned long flags, net_namespace *old);
void __put_net(net_namespace *net);
void netns_put(net_namespace *net);
net_namespace *get_net_ns_by_pid(int pid);
net_namespace *get_net_ns_by_vrfid(u32 vrfid);
// The namespace of a task's set, with a reference; none without a set.
net_namespace *netns_of_task(task_struct *task);
}

static inline net_namespace *get_net(net_namespace *net) {
    atomic_inc(&net->count);
    return net;
}
// A reference unless the namespace is already dying.
static inline net_namespace *maybe_get_net(net_namespace *net) {
    return atomic_inc_not_zero(&net->count) ? net : nullptr;
}
static inline bool net_eq(const net_namespace *a, const net_namespace *b) { return a == b; }

#define for_each_net(net) list_for_each_entry(net, &net_namespace_list, list)
