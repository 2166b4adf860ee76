// Fragment queues: the protocol-independent machinery under reassembly, a
// 64-bucket hash per protocol with a periodically renewed seed, and the
// per-namespace memory accounting with its LRU list
// (net/ipv4/inet_fragment.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/ktime.h>
#include <xumel/list.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/types.h>

struct skbuff;

// One protocol's queues of one namespace.
struct inet_frag_ns {
    int queue_count;
    atomic_t mem; // queue records and the true size of their fragments
    list_head lru_list; // oldest first
    int timeout;
    int high_thresh;
    int low_thresh;
};

enum : u8 {
    INET_FRAG_LAST_IN = 0x1,
    INET_FRAG_FIRST_IN = 0x2,
    INET_FRAG_COMPLETE = 0x4,
};

// The head of a protocol's queue record.
struct inet_frag_record {
    hlist_node hash_link;
    inet_frag_ns *ns;
    list_head lru_link;
    spinlock_t lock;
    atomic_t refcnt;
    timer_list timer;
    skbuff *fragments; // by offset, linked through queue_next
    ktime stamp;
    int total_len;
    int received;
    u8 flags;
};

#define INETFRAGS_HASHSZ 64

struct inet_frag_descriptor {
    hlist_head hash[INETFRAGS_HASHSZ];
    rwlock_t lock;
    u32 seed;
    int qsize;
    int secret_interval;
    timer_list secret_timer;
    unsigned (*hashfn)(inet_frag_record *q);
    void (*constructor)(inet_frag_record *q, void *key);
    void (*destructor)(inet_frag_record *q);
    void (*skb_free)(skbuff *skb);
    int (*match)(inet_frag_record *q, void *key);
    void (*frag_expire)(unsigned long data);
};

extern "C" {
void inet_frags_init(inet_frag_descriptor *f);
void inet_frags_fini(inet_frag_descriptor *f);
void inet_frags_init_net(inet_frag_ns *nf);
void inet_frags_exit_net(inet_frag_ns *nf, inet_frag_descriptor *f);
// With f->lock read-held, which it releases: a referenced queue, made
// when none matches; null without memory.
inet_frag_record *inet_frag_find(inet_frag_ns *nf, inet_frag_descriptor *f, void *key, unsigned hash);
void inet_frag_kill(inet_frag_record *q, inet_frag_descriptor *f);
void inet_frag_destroy(inet_frag_record *q, inet_frag_descriptor *f, int *work);
int inet_frag_evictor(inet_frag_ns *nf, inet_frag_descriptor *f);
void inet_frag_rekey(unsigned long data);
}

static inline void inet_frag_put(inet_frag_record *q, inet_frag_descriptor *f) {
    if (atomic_dec_and_test(&q->refcnt))
        inet_frag_destroy(q, f, nullptr);
}
