// What the FIB's files share: the aliases of a prefix.
#pragma once

#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <xumel/list.h>

// fib_table_by_id's steps, in line for the rules' action: table 0 is the
// main table.
static inline fib_routing_table *fib_table_find(net_namespace *net, u32 id) {
    if (id == 0)
        id = RT_TABLE_MAIN;
    if (!net->fib_table_hash)
        return nullptr;
    fib_routing_table *tb;
    hlist_for_each_entry_rcu(tb, &net->fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)], link)
        if (tb->id == id)
            return tb;
    return nullptr;
}

// One route of a prefix; a node's aliases are ordered by TOS descending,
// then by priority ascending.
struct fib_route_alias {
    list_head fa_list;
    fib_info *fa_info; // one tree reference
    u8 fa_tos;
    u8 fa_type;
    u8 fa_scope;
    u8 fa_state;
};
#define FA_S_ACCESSED 0x01

// A prefix of a zone with its aliases; the first alias is embedded.
struct fib_key_node {
    hlist_node fn_hash;
    list_head fn_alias;
    __be32 fn_key;
    fib_route_alias fn_embedded_alias;
};

// The prefixes of one length: a hash of them and its growth.
struct fib_mask_zone {
    fib_mask_zone *fz_next;
    hlist_head *fz_hash;
    int fz_nent;
    int fz_divisor;
    u32 fz_hashmask;
    int fz_order;
    __be32 fz_mask;
};

fib_route_alias *fib_alias_position(list_head *fah, u8 tos, u32 prio);
// Bumped by every structural change of a hash-zone table.
extern int fib_hash_generation;
hlist_head *fib_buckets_alloc(size_t bytes);
void fib_buckets_free(hlist_head *h, size_t bytes);
// Frees a table whose routes are gone.
void fib_zones_free_table(fib_routing_table *tb);

extern "C" {
void fib_start(void);
}
