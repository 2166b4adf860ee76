// IPv4 forwarding: the input handler of routes through this host, whose
// steps (ip_internal.h, in line in ip_receive too) check that a packet may
// be forwarded, spends one hop of its TTL,
// enforces the next hop's MTU for DF packets, sends redirects and passes
// the packet through the forward hook to the route's output.
#include <xumel/export.h>

#include "ip_internal.h"

const u8 ip_tos2prio[16] = { 0, 1, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4 };
EXPORT_KSYM(ip_tos2prio);

extern "C" int ip_forward_done(skbuff *skb) { return ip_forward_done_body(skb, false); }
EXPORT_KSYM(ip_forward_done);

extern "C" int ip_forward(skbuff *skb) { return ip_forward_body(skb); }
EXPORT_KSYM(ip_forward);
