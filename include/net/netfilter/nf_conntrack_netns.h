// A namespace's connection-tracking state: its table and lists, counters
// and switches (net/netfilter/nf_conntrack_core.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/list_nulls.h>
#include <xumel/types.h>

struct kmem_cache;
struct sysctl_table_header;

// The columns of /proc/net/stat/nf_conntrack after "entries".
struct nf_ct_stat {
    u32 searched;
    u32 found;
    u32 new_;
    u32 invalid;
    u32 ignore;
    u32 delete_;
    u32 delete_list;
    u32 insert;
    u32 insert_failed;
    u32 drop;
    u32 early_drop;
    u32 icmp_error;
    u32 expect_new;
    u32 expect_create;
    u32 expect_delete;
};

struct nf_ct_netns_state {
    atomic_t count;
    unsigned expect_count;
    unsigned htable_size;
    kmem_cache *nf_conntrack_cachep;
    hlist_nulls_head *hash;
    hlist_head *expect_hash;
    hlist_nulls_head unconfirmed;
    hlist_nulls_head dying;
    nf_ct_stat *stat;
    unsigned event_retry_timeout; // jiffies between dying-list retries
    int sysctl_acct;
    int sysctl_checksum;
    unsigned sysctl_log_invalid;
    sysctl_table_header *sysctl_header;
    sysctl_table_header *acct_sysctl_header;
    bool hash_vmalloc;
    bool expect_vmalloc;
    char *slabname;
};
