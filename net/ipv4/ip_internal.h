// The start-up steps of the IPv4 datapath and ARP, from the IPv4 stack's.
#pragma once

#include <net/ip.h>

extern "C" {
// The ARP table (net/ipv4/arp.cpp).
void arp_start(void);
// The reassembly settings, namespaces and queues (net/ipv4/ip_fragment.cpp).
void ip_fragment_start(void);
// Reassembly and the 0x0800 packet type
// (net/ipv4/ip_input.cpp).
void ip_datapath_start(void);
// /proc/net/snmp, netstat and sockstat (net/ipv4/proc.cpp).
int ipv4_proc_start(void);
}

// The folded, complemented checksum of a 20-byte header: five words
// summed with their carries, in line.
static inline u32 ip_header_csum5(const iphdr *iph) {
    const u32 *w = (const u32 *)iph;
    u32 sum, t;
    asm("addc %0,%1,%2\n\t"
        "adde %0,%0,%3\n\t"
        "adde %0,%0,%4\n\t"
        "adde %0,%0,%5\n\t"
        "addze %0,%0"
        : "=&r"(sum)
        : "r"(w[0]), "r"(w[1]), "r"(w[2]), "r"(w[3]), "r"(w[4])
        : "xer");
    t = (sum << 16) | (sum >> 16);
    return (u16)(~(sum + t) >> 16);
}
