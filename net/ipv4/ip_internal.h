// The start-up steps of the IPv4 datapath and ARP, from the IPv4 stack's.
#pragma once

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
