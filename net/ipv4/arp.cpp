// ARP: resolving the link-layer destination of outgoing IPv4 packets.
//
// Stand-in until IPv4 exists: no packet has a route, so none can be
// resolved.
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
