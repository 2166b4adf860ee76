// /proc/sys/net/core: the global network tunables, read-only outside the
// initial namespace, and each namespace's listen backlog cap.
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/netdevice.h>
#include <net/sock.h>
#include <net/utils.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "dev_internal.h"

#define NET_CORE_INT(id, name_, var) \
    { .binary_id = (id), .name = (name_), .data = &(var), .max_length = sizeof(int), .mode = 0644, \
      .text_handler = proc_dointvec }

static sysctl_table net_core_table[] = {
    NET_CORE_INT(1, "wmem_max", sysctl_wmem_max),
    NET_CORE_INT(2, "rmem_max", sysctl_rmem_max),
    NET_CORE_INT(3, "wmem_default", sysctl_wmem_default),
    NET_CORE_INT(4, "rmem_default", sysctl_rmem_default),
    NET_CORE_INT(17, "dev_weight", weight_p),
    NET_CORE_INT(6, "netdev_max_backlog", netdev_max_backlog),
    { .binary_id = 8, .name = "message_cost", .data = &net_ratelimit_state.interval,
      .max_length = sizeof(int), .mode = 0644, .text_handler = proc_dointvec_jiffies,
      .binary_strategy = sysctl_jiffies },
    NET_CORE_INT(9, "message_burst", net_ratelimit_state.burst),
    NET_CORE_INT(10, "optmem_max", sysctl_optmem_max),
    NET_CORE_INT(19, "netdev_budget", netdev_budget),
    NET_CORE_INT(22, "warnings", net_msg_warn),
    {},
};

// The initial namespace's; every other namespace gets a copy pointing at
// its own value.
static sysctl_table netns_core_table[] = {
    NET_CORE_INT(18, "somaxconn", init_net.somaxconn),
    {},
};

static const sysctl_path net_core_path[] = { { "net", 3 }, { "core", 1 }, {} };

static int net_core_sysctl_ns_init(net_namespace *net) {
    net->somaxconn = 128;
    sysctl_table *tbl = netns_core_table;
    if (net != &init_net) {
        tbl = (sysctl_table *)kmemdup(netns_core_table, sizeof(netns_core_table), GFP_KERNEL);
        if (!tbl)
            return -ENOMEM;
        tbl[0].data = &net->somaxconn;
    }
    net->core_sysctl_hdr = register_net_sysctl_table(net, net_core_path, tbl);
    if (!net->core_sysctl_hdr) {
        if (tbl != netns_core_table)
            kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

static void net_core_sysctl_ns_exit(net_namespace *net) {
    sysctl_table *tbl = net->core_sysctl_hdr->caller_table;
    unregister_net_sysctl_table(net->core_sysctl_hdr);
    BUG_ON(tbl == netns_core_table);
    kfree(tbl);
}

static pernet_ops net_core_sysctl_ops = {
    .init = net_core_sysctl_ns_init,
    .exit = net_core_sysctl_ns_exit,
};

static int __init net_core_sysctl_setup(void) {
    static sysctl_table empty[1];
    register_sysctl_paths(net_core_path, empty);
    register_net_sysctl_rotable(net_core_path, net_core_table);
    return register_pernet_subsys(&net_core_sysctl_ops);
}
fs_initcall(net_core_sysctl_setup);
