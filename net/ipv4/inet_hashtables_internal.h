// What the inet table files share: the TIME-WAIT counters of a namespace.
#pragma once

struct net_namespace;

// "TW", "TWKilled" and "TWRecycled" of /proc/net/netstat.
enum : int { INET_TW_TIMEWAITED, INET_TW_KILLED, INET_TW_RECYCLED };

// Stand-in until the namespace carries its extended counters: nothing is
// counted.
static inline void inet_tw_count(net_namespace *net, int which) {}
