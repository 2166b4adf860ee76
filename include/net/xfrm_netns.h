// The IPsec record of a network namespace: its SA and policy databases,
// its configuration socket and its tunables (net/xfrm/xfrm_netns.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>
#include <xumel/wait.h>
#include <xumel/workqueue.h>

struct dst_family_ops;
struct sock;
struct sysctl_table_header;

// Directions 0..2 and the per-socket 3 and 4; slot 5 is never filled.
#define XFRM_POLICY_SLOTS 6

struct xfrm_spd_exact {
    hlist_head *table;
    u32 hmask;
};

struct xfrm_netns {
    // SAs: every SA and parked walk cursor, newest first; three hashes
    // under one mask; growth and reaping (under xfrm_sad_lock).
    list_head state_all;
    hlist_head *state_bydst;
    hlist_head *state_bysrc;
    hlist_head *state_byspi;
    u32 state_hmask;
    u32 state_num;
    work_item state_hash_work;
    hlist_head state_gc_list;
    work_item state_gc_work;
    // Woken whenever SAs appear, expire or go.
    wait_queue_head_t km_waitq;

    // Policies (under xfrm_spd_lock).
    list_head policy_all;
    hlist_head *policy_byidx;
    u32 policy_idx_hmask;
    hlist_head policy_inexact[XFRM_POLICY_SLOTS];
    xfrm_spd_exact policy_bydst[XFRM_POLICY_SLOTS];
    u32 policy_count[XFRM_POLICY_SLOTS];
    work_item policy_hash_work;

    // The configuration socket, and the stash its release uses.
    sock *nlsk;
    sock *nlsk_stash;

    // This namespace's copies of the families' bundle operations.
    dst_family_ops *dst_ops4;
    dst_family_ops *dst_ops6;

    u32 sysctl_aevent_etime;
    u32 sysctl_aevent_rseqth;
    int sysctl_larval_drop;
    u32 sysctl_acq_expires;
    sysctl_table_header *sysctl_hdr;
};
