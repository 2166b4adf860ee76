// ICMP.
//
// Stand-in until ICMP exists: errors about packets are not sent, and no
// outgoing message is counted.
#include <net/icmp.h>
#include <xumel/export.h>

extern "C" void icmp_send(skbuff *skb_in, int type, int code, __be32 info) {}
EXPORT_KSYM(icmp_send);

extern "C" void icmp_count_out(net_namespace *net, int type) {}
EXPORT_KSYM(icmp_count_out);
