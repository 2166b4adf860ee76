// What the route cache's own files and tests share: the state of the
// ageing pass and of collection (net/ipv4/route.cpp).
#pragma once

#include <xumel/types.h>
#include <net/route.h>

extern "C" {
// jiffies of the last ageing pass and the last bucket it visited.
extern u32 route_age_last;
extern unsigned route_age_rover;
// The entry count collection aims at, and the time of its last run.
extern int route_gc_equilibrium;
extern u32 route_gc_last;
}

extern "C" {
// The route cache's start-up, from the IPv4 stack's.
void route_cache_start(void);
}
