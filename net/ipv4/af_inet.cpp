// The AF_INET socket family: the protocol switch that creates IPv4
// sockets by type and protocol, and the start-up of the IPv4 stack.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/socket.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kmod.h>
#include <xumel/printk.h>
#include <xumel/spinlock.h>
#include <xumel/sysctl.h>

#include "ip_internal.h"

static list_head inet_protosw_lists[INET_SOCK_MAX_TYPE + 1];
static DEFINE_SPINLOCK(inet_protosw_lock);

extern "C" void inet_register_protosw(inet_protosw_entry *p) {
    if (p->type > INET_SOCK_MAX_TYPE) {
        printk(KERN_ERR "Ignoring attempt to register invalid socket type %d.\n", p->type);
        return;
    }
    bh_spin_guard g(&inet_protosw_lock);
    list_head *last_perm = &inet_protosw_lists[p->type];
    inet_protosw_entry *answer;
    list_for_each_entry(answer, &inet_protosw_lists[p->type], list) {
        if (!(answer->flags & INET_PROTOSW_PERMANENT))
            break;
        if (p->protocol == answer->protocol) {
            printk(KERN_ERR "Attempt to override permanent protocol %d.\n", p->protocol);
            return;
        }
        last_perm = &answer->list;
    }
    list_add_rcu(&p->list, last_perm);
}
EXPORT_KSYM(inet_register_protosw);

extern "C" void inet_unregister_protosw(inet_protosw_entry *p) {
    if (p->flags & INET_PROTOSW_PERMANENT) {
        printk(KERN_ERR "Attempt to unregister permanent protocol %d.\n", p->protocol);
        return;
    }
    {
        bh_spin_guard g(&inet_protosw_lock);
        list_del_rcu(&p->list);
    }
    synchronize_net();
}
EXPORT_KSYM(inet_unregister_protosw);

// The entry that creates sockets of type and *protocol, or the error.
static inet_protosw_entry *inet_protosw_find(int type, int *protocol, int *err) {
    *err = -ESOCKTNOSUPPORT;
    inet_protosw_entry *answer;
    list_for_each_entry_rcu(answer, &inet_protosw_lists[type], list) {
        if (*protocol == answer->protocol) {
            if (*protocol != 0)
                return answer;
        } else {
            if (*protocol == 0) {
                *protocol = answer->protocol;
                return answer;
            }
            if (answer->protocol == 0)
                return answer;
        }
        *err = -EPROTONOSUPPORT;
    }
    return nullptr;
}

extern "C" int inet_socket_create(net_namespace *net, socket *sock, int protocol) {
    if (sock->type < 0 || sock->type > INET_SOCK_MAX_TYPE)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;
    int err;
    rcu_read_lock();
    inet_protosw_entry *answer = inet_protosw_find(sock->type, &protocol, &err);
    for (int tries = 0; !answer && tries < 2; tries++) {
        rcu_read_unlock();
        if (tries == 0)
            request_module("net-pf-%d-proto-%d-type-%d", AF_INET, protocol, sock->type);
        else
            request_module("net-pf-%d-proto-%d", AF_INET, protocol);
        rcu_read_lock();
        answer = inet_protosw_find(sock->type, &protocol, &err);
    }
    rcu_read_unlock();
    if (!answer)
        return err;
    // No transport gives IPv4 sockets yet.
    return -ESOCKTNOSUPPORT;
}
EXPORT_KSYM(inet_socket_create);

static const sock_family inet_sock_family = {
    .family = AF_INET,
    .create = inet_socket_create,
    .owner = nullptr,
};

// net/ipv4 with its "route" and "neigh" directories, for later tables.
static sysctl_table ipv4_empty[1];
static sysctl_table ipv4_skeleton[] = {
    { .binary_id = 18, .name = "route", .mode = 0555, .child = ipv4_empty },
    { .binary_id = 17, .name = "neigh", .mode = 0555, .child = ipv4_empty },
    {},
};
static const sysctl_path net_ipv4_path[] = { { "net", 3 }, { "ipv4", 5 }, {} };

static void ip_sysctl_skeleton_start(void) { register_sysctl_paths(net_ipv4_path, ipv4_skeleton); }

static int __init inet_stack_init(void) {
    sock_register(&inet_sock_family);
    ip_sysctl_skeleton_start();
    for (list_head &l : inet_protosw_lists)
        INIT_LIST_HEAD(&l);
    arp_start();
    ipv4_sysctl_start();
    route_cache_start();
    inet_peer_start();
    tcp_start();
    ip_datapath_start();
    return 0;
}
fs_initcall(inet_stack_init);
