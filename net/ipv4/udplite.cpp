// UDP-Lite over IPv4 (RFC 3828): its table, protocol record, receive and
// error entries, protocol-switch entry and /proc/net/udplite, on UDP's
// shared paths.
#include <net/protocol.h>
#include <net/udp.h>
#include <xumel/export.h>
#include <xumel/printk.h>
#include <xumel/slab.h>

#include "udp_internal.h"

udp_hash_table udplite_table;
EXPORT_KSYM(udplite_table);

static int udplite_receive(skbuff *skb) { return udp_common_receive(skb, &udplite_table, IPPROTO_UDPLITE); }
static void udplite_error(skbuff *skb, u32 info) { udp_common_error(skb, info, &udplite_table); }

static int udplite_sock_init(sock *sk) {
    udp_sk(sk)->lite_flags = UDPLITE_BIT;
    return 0;
}

static void udplite_close_sock(sock *sk, long timeout) { sk_common_release(sk); }

static void udplite_hash_forbidden(sock *sk) { BUG(); }

static const inet_protocol_handler udplite_protocol = {
    .handler = udplite_receive,
    .err_handler = udplite_error,
    .flags = INET_PROTO_OWN_POLICY_CHECK | INET_PROTO_NETNS_READY,
};

proto udplite_prot = {
    .close = udplite_close_sock,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sock_init,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_set_option,
    .getsockopt = udp_get_option,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_receive_message,
    .sendpage = udp_send_page,
    .do_backlog = udp_enqueue,
    .hash = udplite_hash_forbidden,
    .unhash = udp_lib_unhash,
    .get_port = udp_get_port_ipv4,
    .record_size = sizeof(udp_sock_ext),
    .slab_mode = CACHE_DESTROY_BY_RCU,
    .hash_tables = &udplite_table,
    .name = "UDP-Lite",
};
EXPORT_KSYM(udplite_prot);

static inet_protosw_entry udplite4_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDPLITE,
    .prot = &udplite_prot,
    .ops = &inet_dgram_ops,
    .capability = -1,
    .no_check = 0,
    .flags = INET_PROTOSW_PERMANENT,
};

static udp_seq_afinfo udplite4_seq_afinfo = { .name = "udplite", .family = AF_INET, .table = &udplite_table };

static int udplite4_proc_init_net(net_namespace *net) { return udp_proc_register(net, &udplite4_seq_afinfo); }
static void udplite4_proc_exit_net(net_namespace *net) { udp_proc_unregister(net, &udplite4_seq_afinfo); }

static pernet_ops udplite4_net_ops = {
    .init = udplite4_proc_init_net,
    .exit = udplite4_proc_exit_net,
};

extern "C" void udplite4_register(void) {
    udp_table_setup(&udplite_table);
    if (proto_register(&udplite_prot, 1))
        goto out_register_err;
    if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0) {
        proto_unregister(&udplite_prot);
        goto out_register_err;
    }
    inet_register_protosw(&udplite4_protosw);
    if (register_pernet_subsys(&udplite4_net_ops))
        printk(KERN_ERR "%s: Cannot register /proc!\n", "udplite4_register");
    return;
out_register_err:
    printk(KERN_CRIT "%s: Cannot add UDP-Lite protocol.\n", "udplite4_register");
}
