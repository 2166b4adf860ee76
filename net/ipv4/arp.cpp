// ARP: resolving the link-layer destination of outgoing IPv4 packets.
//
// Stand-in until ARP exists: no packet has a route, so none can be
// resolved, and no gateway has an entry.
#include <net/arp.h>
#include <net/skbuff.h>
#include <xumel/export.h>
#include <xumel/printk.h>

extern "C" int arp_find(u8 *haddr, skbuff *skb) {
    printk(KERN_DEBUG "arp_find is called with dst==NULL\n");
    kfree_skb(skb);
    return 1;
}
EXPORT_KSYM(arp_find);

extern "C" void arp_device_down(net_device *dev) {}
EXPORT_KSYM(arp_device_down);

extern "C" int arp_gateway_state(__be32 gw, net_device *dev) { return 0; }
EXPORT_KSYM(arp_gateway_state);
