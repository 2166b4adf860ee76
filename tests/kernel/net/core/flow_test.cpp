// The flow cache: hits, negative answers, resolver errors, generations,
// the stale flush, trimming above the high water mark, the reseed.
#include <net/flow_cache.h>
#include <xumel/err.h>
#include <xumel/kernel.h>
#include <xumel/softirq.h>
#include <tests/kernel/framework/xtest.h>

#include <net/core/flow_internal.h>

// Drives flow_cache_lookup with a scripted resolver and judges it by reference counts, the
// resolver's call count and the shared flow_table. A test fills in xt_res and calls lookup, which
// reaches xt_resolve only when the cache has no current answer for the key. Each test starts and
// ends with flow_empty: the table is global, and cached entries may point at objects on a test's
// stack.
struct xt_flow_obj {
    atomic_t refs;
};

static struct {
    int calls, answer;
    xt_flow_obj *obj;
} xt_res;

static int xt_resolve(net_namespace *, const flow_key *, u16, u8, void **obj, atomic_t **ref) {
    xt_res.calls++;
    // A nonzero answer returns before obj and ref are written, so a failed resolve hands out no
    // object and takes no reference.
    if (xt_res.answer)
        return xt_res.answer;
    *obj = xt_res.obj;
    *ref = xt_res.obj ? &xt_res.obj->refs : nullptr;
    if (xt_res.obj)
        atomic_inc(&xt_res.obj->refs); // the caller's reference
    return 0;
}

struct xt_key {
    u32 w[FLOW_KEY_WORDS];
};

// Keys differ in a middle word and in the last one; all other words are zero, so equal n gives
// equal keys.
static xt_key key_of(u32 n) {
    xt_key k = {};
    k.w[3] = n;
    k.w[14] = ~n;
    return k;
}

static void *lookup(const xt_key &k, u16 family = 2, u8 dir = 0) {
    return flow_cache_lookup(nullptr, (const flow_key *)&k, family, dir, xt_resolve);
}

// A limit of 0 per bucket leaves no entry, and the trim runs under the table lock with bottom
// halves off. The script is cleared too, so xt_res must be set after this call; left alone, it
// makes the resolver answer null.
static void flow_empty(void) {
    local_bh_disable();
    spin_lock(&flow_table.lock);
    flow_cache_trim(0);
    spin_unlock(&flow_table.lock);
    local_bh_enable();
    xt_res = {};
}

static void flow_hit_and_negative(xtest *t) {
    flow_empty();
    xt_flow_obj obj = {ATOMIC_INIT(1)};
    xt_res.obj = &obj;
    xt_key k = key_of(1);
    XT_EXPECT(t, lookup(k) == &obj);
    XT_EXPECT_EQ(t, atomic_read(&obj.refs), 3); // ours, the caller's, the cache's
    XT_EXPECT(t, lookup(k) == &obj);
    XT_EXPECT_EQ(t, xt_res.calls, 1);
    XT_EXPECT_EQ(t, atomic_read(&obj.refs), 4);
    // Another direction or family is another flow.
    lookup(k, 2, 1);
    lookup(k, 10, 0);
    XT_EXPECT_EQ(t, xt_res.calls, 3);
    // A null answer is cached as negative.
    xt_res.obj = nullptr;
    xt_key n = key_of(2);
    XT_EXPECT(t, !lookup(n));
    XT_EXPECT(t, !lookup(n));
    XT_EXPECT_EQ(t, xt_res.calls, 4);
    XT_EXPECT_EQ(t, flow_table.flow_count, 4);
    flow_empty();
    // The 8 are the test's own reference, four returned by lookups and three held by cached
    // entries; the fourth entry is negative and holds none.
    XT_EXPECT_EQ(t, atomic_read(&obj.refs), 8 - 3); // the cache's three dropped
    XT_EXPECT_EQ(t, flow_table.flow_count, 0);
}

static void flow_resolver_error(xtest *t) {
    flow_empty();
    xt_res.answer = -ENOENT;
    xt_key k = key_of(3);
    XT_EXPECT(t, lookup(k) == ERR_PTR(-ENOENT));
    XT_EXPECT(t, lookup(k) == ERR_PTR(-ENOENT));
    // Both lookups reached the resolver, so an error is passed on but not cached, unlike a null
    // answer.
    XT_EXPECT_EQ(t, xt_res.calls, 2);
    xt_flow_obj obj = {ATOMIC_INIT(1)};
    xt_res.answer = 0;
    xt_res.obj = &obj;
    XT_EXPECT(t, lookup(k) == &obj);
    XT_EXPECT_EQ(t, xt_res.calls, 3);
    flow_empty();
}

static void flow_generations(xtest *t) {
    flow_empty();
    xt_flow_obj a = {ATOMIC_INIT(1)}, b = {ATOMIC_INIT(1)};
    xt_res.obj = &a;
    xt_key k1 = key_of(4), k2 = key_of(5);
    lookup(k1);
    lookup(k2);
    // One of our own, plus two per key: the caller's and the cache's.
    XT_EXPECT_EQ(t, atomic_read(&a.refs), 5);
    atomic_inc(&flow_cache_genid);
    flow_cache_drop_stale();
    XT_EXPECT_EQ(t, atomic_read(&a.refs), 3); // cached references gone at once
    XT_EXPECT_EQ(t, flow_table.flow_count, 2); // entries stay, negative and stale
    xt_res.obj = &b;
    XT_EXPECT(t, lookup(k1) == &b);
    XT_EXPECT(t, lookup(k2) == &b);
    XT_EXPECT_EQ(t, xt_res.calls, 4);
    XT_EXPECT(t, lookup(k1) == &b);
    XT_EXPECT_EQ(t, xt_res.calls, 4);
    flow_empty();
}

static int bucket_len(u32 i) {
    int n = 0;
    for (flow_entry *f = flow_table.buckets[i]; f; f = f->flow_next)
        n++;
    return n;
}

static void flow_trim_above_high_water(xtest *t) {
    flow_empty();
    for (u32 i = 0; i < 4097; i++)
        lookup(key_of(1000 + i));
    XT_EXPECT_EQ(t, flow_table.flow_count, 4097);
    int longest = 0;
    for (u32 i = 0; i < 1024; i++)
        longest = max(longest, bucket_len(i));
    // With 4097 entries in 1024 buckets, some bucket must hold at least five, whatever the seed.
    XT_EXPECT(t, longest > 3);
    lookup(key_of(99999));
    longest = 0;
    int over2 = 0;
    for (u32 i = 0; i < 1024; i++) {
        int len = bucket_len(i);
        longest = max(longest, len);
        over2 += len > 2;
    }
    XT_EXPECT(t, longest <= 3);
    XT_EXPECT(t, over2 <= 1); // only the new entry's bucket holds three
    // Two entries kept in each of 1024 buckets make 2048, and the new one makes 2049.
    XT_EXPECT(t, flow_table.flow_count <= 2049);
    flow_empty();
}

static void flow_reseed_empties(xtest *t) {
    flow_empty();
    xt_key k = key_of(6);
    lookup(k);
    XT_EXPECT_EQ(t, flow_table.flow_count, 1);
    u32 seed = flow_table.flow_seed;
    // Set by hand so that the next lookup reseeds without waiting for the timer.
    flow_table.flow_reseed_due = 1;
    lookup(key_of(7));
    XT_EXPECT_EQ(t, flow_table.flow_reseed_due, 0);
    XT_EXPECT(t, flow_table.flow_seed != seed);
    XT_EXPECT_EQ(t, flow_table.flow_count, 1); // the old entry went with the seed
    lookup(k);
    // The third call shows that k, cached before the reseed, had to be resolved again.
    XT_EXPECT_EQ(t, xt_res.calls, 3);
    XT_EXPECT(t, timer_pending(&flow_table.reseed_timer));
    flow_empty();
}

XTEST_SUITE(net_flow, XTEST_CASE(flow_hit_and_negative), XTEST_CASE(flow_resolver_error),
            XTEST_CASE(flow_generations), XTEST_CASE(flow_trim_above_high_water),
            XTEST_CASE(flow_reseed_empties));
