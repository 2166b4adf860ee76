// IPv6 extension headers: which next-header values name one, and the walk
// past them to the upper-layer header.
#include <net/ipv6.h>
#include <net/skbuff.h>
#include <xumel/byteorder.h>
#include <xumel/export.h>

extern "C" int ipv6_ext_hdr(u8 nexthdr) {
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}
EXPORT_KSYM(ipv6_ext_hdr);

extern "C" int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp) {
    u8 nexthdr = *nexthdrp;
    while (ipv6_ext_hdr(nexthdr)) {
        if (nexthdr == NEXTHDR_NONE)
            return -1;
        u8 hdr[2]; // next header, length
        if (start < 0 || skb_copy_bits(skb, start, hdr, sizeof(hdr)))
            return -1;
        int len;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            __be16 frag_off;
            if (skb_copy_bits(skb, start + 2, &frag_off, sizeof(frag_off)))
                return -1;
            // A later fragment: what follows is not a header.
            if (be16_to_cpu(frag_off) & ~0x7)
                break;
            len = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            len = (hdr[1] + 2) << 2;
        } else {
            len = (hdr[1] + 1) << 3;
        }
        nexthdr = hdr[0];
        start += len;
    }
    *nexthdrp = nexthdr;
    return start;
}
EXPORT_KSYM(ipv6_skip_exthdr);
