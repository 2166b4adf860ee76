// The fragment-queue hash on a descriptor of the test's own: lookup finds
// what creation made, a kill unhashes once, eviction below the low
// threshold does nothing, a rekey keeps every queue findable, and a
// namespace's exit evicts them all.
#include <net/inet_frag.h>
#include <net/skbuff.h>
#include <xumel/jhash.h>
#include <xumel/jiffies.h>
#include <tests/kernel/framework/xtest.h>

namespace {

// Drives the fragment hash with a minimal queue type, the generic record plus a u32 key. The
// descriptor xf is shared by the cases and set up once, while each case has namespace state of its
// own on the stack. A successful xq_find finds or creates a queue and returns a reference that
// must be put. Queues still hashed have to be removed by inet_frags_exit_net before the case
// returns, since they belong to that stack state.
struct xq {
    inet_frag_record q;
    u32 key;
};

inet_frag_descriptor xf;

// Depends on the seed, so a value computed before a rekey is stale after it. The rekey uses the
// same function through xq_hashfn, which keeps lookups and moved queues in agreement.
unsigned xq_hash(u32 key) { return jhash_1word(key, xf.seed) & (INETFRAGS_HASHSZ - 1); }
unsigned xq_hashfn(inet_frag_record *q) { return xq_hash(container_of(q, xq, q)->key); }
void xq_init(inet_frag_record *q, void *key) { container_of(q, xq, q)->key = *(u32 *)key; }
int xq_match(inet_frag_record *q, void *key) { return container_of(q, xq, q)->key == *(u32 *)key; }
int expired;
void xq_expire(unsigned long) { expired++; }

// Takes the read lock but does not release it: inet_frag_find does. The hash is computed under the
// lock, so a rekey cannot change the seed in between.
xq *xq_find(inet_frag_ns *nf, u32 key) NO_THREAD_SAFETY_ANALYSIS {
    read_lock(&xf.lock);
    inet_frag_record *q = inet_frag_find(nf, &xf, &key, xq_hash(key));
    return q ? container_of(q, xq, q) : nullptr;
}

void xq_setup(inet_frag_ns *nf) {
    // A nonzero qsize means xf is already set up. Initialising it again would reset the shared
    // hash and its timer.
    if (!xf.qsize) {
        xf.qsize = sizeof(xq);
        xf.hashfn = xq_hashfn;
        xf.constructor = xq_init;
        xf.match = xq_match;
        xf.frag_expire = xq_expire;
        // Ten minutes, so that neither the rekey timer nor a queue's own fires during a test.
        xf.secret_interval = 600 * HZ;
        inet_frags_init(&xf);
    }
    inet_frags_init_net(nf);
    nf->timeout = 600 * HZ;
    nf->high_thresh = 1 << 20;
    nf->low_thresh = 1 << 19;
}

void inet_frag_find_and_kill(xtest *t) {
    inet_frag_ns nf;
    xq_setup(&nf);
    xq *a = xq_find(&nf, 7);
    XT_ASSERT(t, a);
    XT_EXPECT_EQ(t, nf.queue_count, 1);
    XT_EXPECT_EQ(t, atomic_read(&nf.mem), (int)sizeof(xq));
    // The caller's, the hash's and the timer's.
    XT_EXPECT_EQ(t, atomic_read(&a->q.refcnt), 3);
    XT_EXPECT(t, xq_find(&nf, 7) == a);
    XT_EXPECT_EQ(t, nf.queue_count, 1);
    inet_frag_put(&a->q, &xf);
    // Another namespace's state has queues of its own.
    inet_frag_ns other;
    xq_setup(&other);
    xq *b = xq_find(&other, 7);
    XT_EXPECT(t, b && b != a);

    spin_lock(&a->q.lock);
    inet_frag_kill(&a->q, &xf);
    // The second kill must change nothing. The first takes the count from 3 to 1 by dropping the
    // hash's and the timer's references.
    inet_frag_kill(&a->q, &xf);
    spin_unlock(&a->q.lock);
    XT_EXPECT_EQ(t, nf.queue_count, 0);
    XT_EXPECT(t, a->q.flags & INET_FRAG_COMPLETE);
    XT_EXPECT_EQ(t, atomic_read(&a->q.refcnt), 1);
    // The last reference frees it with its fragments.
    skbuff *frag = alloc_skb(100, GFP_KERNEL);
    a->q.fragments = frag;
    // The fragment is attached by hand, so its charge is added by hand too. Freeing the queue
    // subtracts it again, and the total returns to 0.
    atomic_add((int)frag->mem_charge, &nf.mem);
    inet_frag_put(&a->q, &xf);
    XT_EXPECT_EQ(t, atomic_read(&nf.mem), 0);
    inet_frag_put(&b->q, &xf);
    inet_frags_exit_net(&other, &xf);
    XT_EXPECT_EQ(t, other.queue_count, 0);
}

void inet_frag_eviction(xtest *t) {
    inet_frag_ns nf;
    xq_setup(&nf);
    for (u32 k = 0; k < 4; k++)
        inet_frag_put(&xq_find(&nf, k)->q, &xf);
    XT_EXPECT_EQ(t, inet_frag_evictor(&nf, &xf), 0);
    XT_EXPECT_EQ(t, nf.queue_count, 4);
    // Down to the low threshold, oldest first.
    nf.low_thresh = 2 * (int)sizeof(xq);
    // Four queues shrink to the two that fit the threshold. Key 3 is then found without a new
    // queue, while key 0 was evicted and is created again, raising the count to 3.
    XT_EXPECT_EQ(t, inet_frag_evictor(&nf, &xf), 2);
    XT_EXPECT_EQ(t, nf.queue_count, 2);
    xq *q = xq_find(&nf, 3);
    XT_EXPECT_EQ(t, nf.queue_count, 2);
    inet_frag_put(&q->q, &xf);
    q = xq_find(&nf, 0);
    XT_EXPECT_EQ(t, nf.queue_count, 3);
    inet_frag_put(&q->q, &xf);
    // A namespace's exit takes every queue, whatever the memory.
    nf.low_thresh = 1 << 19;
    inet_frags_exit_net(&nf, &xf);
    XT_EXPECT_EQ(t, nf.queue_count, 0);
    XT_EXPECT_EQ(t, atomic_read(&nf.mem), 0);
    XT_EXPECT_EQ(t, expired, 0);
}

void inet_frag_rekey_keeps_queues(xtest *t) {
    inet_frag_ns nf;
    xq_setup(&nf);
    xq *qs[32];
    for (u32 k = 0; k < 32; k++) {
        qs[k] = xq_find(&nf, k * 977);
        // The pointer in qs stays valid after this put, because the hash and the timer still hold
        // references.
        inet_frag_put(&qs[k]->q, &xf);
    }
    u32 seed = xf.seed;
    inet_frag_rekey((unsigned long)&xf);
    XT_EXPECT(t, xf.seed != seed);
    XT_EXPECT(t, timer_pending(&xf.secret_timer));
    int moved = 0;
    for (u32 k = 0; k < 32; k++) {
        xq *q = xq_find(&nf, k * 977);
        XT_EXPECT(t, q == qs[k]);
        // Counts the keys whose bucket differs under the old and new seeds. At least one must, or
        // the lookups above would succeed even if the rekey moved nothing.
        moved += jhash_1word(k * 977, seed) % INETFRAGS_HASHSZ != xq_hash(k * 977);
        inet_frag_put(&q->q, &xf);
    }
    XT_EXPECT(t, moved > 0);
    XT_EXPECT_EQ(t, nf.queue_count, 32);
    inet_frags_exit_net(&nf, &xf);
    XT_EXPECT_EQ(t, nf.queue_count, 0);
}

} // namespace

XTEST_SUITE(net_ipv4_inet_frag, XTEST_CASE(inet_frag_find_and_kill), XTEST_CASE(inet_frag_eviction),
            XTEST_CASE(inet_frag_rekey_keeps_queues));
