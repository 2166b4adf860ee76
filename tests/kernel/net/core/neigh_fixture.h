// What the neighbour suites share: a table of 4-byte keys with the tests'
// tunables, and a hash of such keys.
#pragma once

#include <net/neighbour.h>
#include <xumel/string.h>

// The key as a word, mixed with the device.
static inline u32 xt_neigh_key_hash(const void *key, const net_device *dev) {
    u32 k;
    memcpy(&k, key, 4);
    return (k ^ (u32)(unsigned long)dev) * 0x9e3779b1u;
}

// Fills (without registering) a table of 4-byte keys: probes 3/0/3, a
// queue of 3, 30 s reachable, 5 s first probe delay, 1 s retransmit, 60 s
// stale, proxies delayed up to 80 ticks and queued up to 64, thresholds
// 128/512/1024.
static inline void xt_neigh_table_setup(neigh_table *tbl, int family, const char *name,
                                        u32 (*hash)(const void *, const net_device *),
                                        int (*construct)(neighbour *)) {
    memset(tbl, 0, sizeof(*tbl));
    tbl->addr_family = family;
    tbl->entry_bytes = sizeof(neighbour) + 4;
    tbl->key_bytes = 4;
    tbl->hash_fn = hash;
    tbl->construct = construct;
    tbl->name = name;
    neigh_parms &p = tbl->defaults;
    p.base_reachable_time = 30 * HZ;
    p.retrans_time = HZ;
    p.gc_stale_time = 60 * HZ;
    p.delay_first_probe_time = 5 * HZ;
    p.unres_qlen = 3;
    p.ucast_solicit = 3;
    p.mcast_solicit = 3;
    p.proxy_delay = 80;
    p.proxy_qlen = 64;
    tbl->gc_interval = 30 * HZ;
    tbl->gc_thresh1 = 128;
    tbl->gc_thresh2 = 512;
    tbl->gc_thresh3 = 1024;
}
