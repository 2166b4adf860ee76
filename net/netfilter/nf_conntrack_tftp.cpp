// The TFTP helper: a read or write request announces the server's answer,
// from any port, to the client's port ("nf_conntrack_tftp.ports", 69 by
// default).
#include "nf_internal.h"
#include <net/netfilter/nf_conntrack_expect.h>
#include <net/netfilter/nf_conntrack_helper.h>
#include <net/netfilter/nf_header.h>
#include <net/ip.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/init.h>
#include <xumel/moduleparam.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/string.h>

#define TFTP_MAX_PORTS 8
#define TFTP_RRQ 1
#define TFTP_WRQ 2

static u16 tftp_ports[TFTP_MAX_PORTS];
static unsigned tftp_ports_c;
static kparam_array tftp_ports_arr = {
    .max = TFTP_MAX_PORTS,
    .num = &tftp_ports_c,
    .set = param_set_ushort,
    .get = param_get_ushort,
    .elemsize = sizeof(u16),
    .elem = tftp_ports,
};
__module_param_call("nf_conntrack_tftp.", ports, param_array_set, param_array_get,
                    &tftp_ports_arr, 0, 0400);

static nf_ct_helper tftp_helpers[TFTP_MAX_PORTS][2];
static const nf_ct_expect_policy tftp_exp_policy = { .max_expected = 1, .timeout = 5 * 60 };

static int tftp_ct_help(skbuff *skb, unsigned protoff, nf_conn *ct, unsigned ctinfo) {
    __be16 buf;
    const __be16 *op = (const __be16 *)nf_header_pointer(skb, protoff + 8, sizeof(buf), &buf);
    if (!op)
        return NF_ACCEPT;
    unsigned opcode = ntohs(*op);
    if (opcode != TFTP_RRQ && opcode != TFTP_WRQ)
        return NF_ACCEPT;
    nf_conntrack_expect *exp = nf_ct_expect_alloc(ct);
    if (!exp)
        return NF_DROP;
    const nf_ct_tuple *tuple = &ct->tuplehash[IP_CT_DIR_REPLY].tuple;
    nf_ct_expect_init(exp, 0, tuple->src.l3num, &tuple->src.u3, &tuple->dst.u3, IPPROTO_UDP,
                      nullptr, &tuple->dst.u.port);
    unsigned ret = NF_ACCEPT;
    unsigned (*nat_tftp)(skbuff *, unsigned, nf_conntrack_expect *) = READ_ONCE(nf_nat_tftp_hook);
    if (nat_tftp && (ct->status & (IPS_SRC_NAT | IPS_DST_NAT)))
        ret = nat_tftp(skb, ctinfo, exp);
    else if (nf_ct_expect_related(exp) != 0)
        ret = NF_DROP;
    nf_ct_expect_put(exp);
    return (int)ret;
}

void tftp_ct_stop(void) {
    for (unsigned i = 0; i < tftp_ports_c; i++)
        for (auto &h : tftp_helpers[i])
            if (h.help)
                nf_conntrack_helper_unregister(&h);
}

int tftp_ct_start(void) {
    if (!tftp_ports_c)
        tftp_ports[tftp_ports_c++] = 69;
    for (unsigned i = 0; i < tftp_ports_c; i++) {
        static const u16 families[2] = { 2, 10 };
        for (unsigned j = 0; j < 2; j++) {
            nf_ct_helper *h = &tftp_helpers[i][j];
            memset(h, 0, sizeof(*h));
            h->tuple.src.l3num = families[j];
            h->tuple.dst.protonum = IPPROTO_UDP;
            h->tuple.src.u.port = htons(tftp_ports[i]);
            h->expect_policy = &tftp_exp_policy;
            h->help = tftp_ct_help;
            if (tftp_ports[i] == 69)
                strcpy(h->name, "tftp");
            else
                snprintf(h->name, sizeof(h->name), "tftp-%u", i);
            int ret = nf_conntrack_helper_register(h);
            if (ret < 0) {
                printk("nf_ct_tftp: failed to register helper for pf: %u port: %u\n",
                       families[j], tftp_ports[i]);
                h->help = nullptr;
                tftp_ct_stop();
                return ret;
            }
        }
    }
    return 0;
}
device_initcall_ranked(tftp_ct_start, 224);
