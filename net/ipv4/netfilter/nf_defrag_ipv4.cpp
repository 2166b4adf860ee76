// Reassembly before tracking: fragments at pre-routing and local-out are
// held until their datagram is whole.
#include "ipv4_nf_internal.h"
#include <asm/leaf_branch.h>
#include <net/ip.h>
#include <net/netfilter.h>
#include <net/skbuff.h>
#include <xumel/init.h>
#include <xumel/softirq.h>

// A fragment handed to reassembly: stolen until its datagram is whole.
extern "C" __noinline unsigned nf_ct_ipv4_reassemble(unsigned hooknum, skbuff *skb) {
    if (skb->release_hook)
        skb->release_hook(skb);
    skb->release_hook = nullptr;
    skb->owner_sock = nullptr;
    local_bh_disable();
    int err = ip_defrag(skb, hooknum == NF_INET_PRE_ROUTING ? IP_DEFRAG_CONNTRACK_IN
                                                            : IP_DEFRAG_CONNTRACK_OUT);
    local_bh_enable();
    if (err)
        return NF_STOLEN;
    ip_send_check(ip_hdr(skb));
    return NF_ACCEPT;
}

static inline bool nf_ct_ipv4_whole(const skbuff *skb) {
    return !(ip_hdr(skb)->frag_off & htons(IP_MF | IP_OFFSET));
}

// Fragments go on to reassembly by a branch with the arguments in place.
// At pre-routing the IPv4 receive has checked the header.
extern "C" __noinline unsigned nf_ct_ipv4_defrag_in(unsigned hooknum, skbuff *skb,
                                                    const net_device *, const net_device *,
                                                    nf_okfn) {
    if (nf_ct_ipv4_whole(skb))
        return NF_ACCEPT;
    LEAF_BRANCH2(nf_ct_ipv4_reassemble, hooknum, skb);
}

extern "C" __noinline unsigned nf_ct_ipv4_defrag_out(unsigned hooknum, skbuff *skb,
                                                     const net_device *, const net_device *,
                                                     nf_okfn) {
    // A raw socket may send what is no whole IPv4 header: nothing to
    // reassemble by.
    if (skb->len < sizeof(iphdr) || ip_hdr_words(ip_hdr(skb)) < 5 || nf_ct_ipv4_whole(skb))
        return NF_ACCEPT;
    LEAF_BRANCH2(nf_ct_ipv4_reassemble, hooknum, skb);
}

static nf_hook_registration nf_ct_defrag_hooks[] = {
    { .hook = nf_ct_ipv4_defrag_in, .pf = AF_INET, .hooknum = NF_INET_PRE_ROUTING, .priority = -400 },
    { .hook = nf_ct_ipv4_defrag_out, .pf = AF_INET, .hooknum = NF_INET_LOCAL_OUT, .priority = -400 },
};

int nf_ct_defrag_init(void) {
    return nf_register_hooks(nf_ct_defrag_hooks, ARRAY_SIZE(nf_ct_defrag_hooks));
}
device_initcall_ranked(nf_ct_defrag_init, 231);

void nf_ct_defrag_exit(void) { nf_unregister_hooks(nf_ct_defrag_hooks, ARRAY_SIZE(nf_ct_defrag_hooks)); }
