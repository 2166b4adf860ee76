// Route resolution as the datapath calls it, until the route cache
// resolves routes: nothing is routable.
#include <net/ip.h>
#include <net/route.h>
#include <xumel/errno.h>

// Weak definitions, each giving way at link time to a strong one of the same name. Until then
// lookups in both directions fail with -ENETUNREACH and leave *rp unwritten, so a caller must test
// the result before it uses a route. Redirects do nothing, and the identification is 0 for every
// header.
extern "C" __attribute__((weak)) int ip_route_input(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos,
                                                    net_device *dev) {
    return -ENETUNREACH;
}
extern "C" __attribute__((weak)) int ip_route_output_key(net_namespace *net, rt_cache_entry **rp,
                                                         flow_key *key) {
    return -ENETUNREACH;
}
extern "C" __attribute__((weak)) int ip_route_output_flow(net_namespace *net, rt_cache_entry **rp,
                                                          flow_key *key, sock *sk, int flags) {
    return -ENETUNREACH;
}
extern "C" __attribute__((weak)) void route_send_redirect(skbuff *skb) {}
extern "C" __attribute__((weak)) void route_source_for_option(u8 *addr, rt_cache_entry *rt) {
    // Copied as four bytes because addr is a plain byte pointer and need not be aligned for a word
    // store.
    __builtin_memcpy(addr, &rt->route_src, 4);
}
extern "C" __attribute__((weak)) void __ip_select_ident(iphdr *iph, dst *d, int more) { iph->id = 0; }
