// The IPv4 route cache as the FIB and configuration see it
// (net/ipv4/route.cpp).
#pragma once

struct net_namespace;

extern "C" {
// A new cache generation; a delay of 0 or more also frees every entry now.
void route_cache_flush(net_namespace *net, int delay);
// Frees every cached entry (end of a device-unregister batch).
void route_cache_flush_batch(void);
// Generations started so far.
extern int route_cache_generation;
// The route cache's start-up, from the IPv4 stack's.
void route_cache_start(void);
}
