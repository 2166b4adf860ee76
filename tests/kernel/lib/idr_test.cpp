// ID allocators: lowest-free allocation with floors at the layer edges and
// the maximum, growth and shrinking of the layers, the reserve protocol,
// removal and reuse, replace, walks, and ida's bitmap chunks.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/idr.h>
#include <tests/kernel/framework/xtest.h>

#include "ds_test.h"

static u32 objs[8];
static void *obj(int i) { return &objs[i]; }

// A get after a fresh pre-get; the id, or the error.
static int idr_alloc_above(idr *idp, void *ptr, int floor) {
    if (!idr_pre_get(idp, GFP_KERNEL))
        return -ENOMEM;
    int id;
    int err = idr_get_new_above(idp, ptr, floor, &id);
    return err ? err : id;
}

static void idr_first_ids_and_reserve(xtest *t) {
    ds_caches_init();
    idr idp;
    idr_init(&idp);
    int id;
    XT_EXPECT_EQ(t, idr_get_new(&idp, obj(0), &id), -EAGAIN);

    XT_ASSERT(t, idr_pre_get(&idp, GFP_KERNEL) == 1);
    XT_EXPECT_EQ(t, idp.id_free_cnt, IDR_FREE_MAX);
    XT_ASSERT(t, idr_get_new(&idp, obj(0), &id) == 0);
    XT_EXPECT_EQ(t, id, 0);
    XT_EXPECT_EQ(t, idp.layers, 1);
    XT_EXPECT(t, idr_find(&idp, 0) == obj(0));

    idr above;
    idr_init(&above);
    XT_EXPECT_EQ(t, idr_alloc_above(&above, obj(1), 100), 100);
    XT_EXPECT_EQ(t, above.layers, 2);
    XT_EXPECT(t, idr_find(&above, 100) == obj(1));
    XT_EXPECT(t, idr_find(&above, 99) == nullptr);
    XT_EXPECT_EQ(t, idr_alloc_above(&above, obj(2), 0), 0);
    XT_EXPECT_EQ(t, idr_alloc_above(&above, obj(2), 100), 101);

    // Without layers in reserve a get that needs one fails with -EAGAIN
    // and a pre-get lets it through.
    idr_destroy(&above);
    XT_EXPECT_EQ(t, above.id_free_cnt, 0);
    XT_EXPECT_EQ(t, idr_get_new_above(&above, obj(3), 5000, &id), -EAGAIN);
    XT_EXPECT_EQ(t, above.layers, 2);
    XT_EXPECT(t, idr_find(&above, 100) == obj(1));
    XT_EXPECT_EQ(t, idr_alloc_above(&above, obj(3), 5000), 5000);
    XT_EXPECT_EQ(t, above.layers, 3);
}

static void idr_full_leaf_marks_parent(xtest *t) {
    ds_caches_init();
    idr idp;
    idr_init(&idp);
    for (int i = 0; i < 32; i++)
        XT_ASSERT(t, idr_alloc_above(&idp, obj(i & 7), 0) == i);
    XT_EXPECT_EQ(t, idp.top->bitmap, IDR_FULL);
    XT_EXPECT_EQ(t, idr_alloc_above(&idp, obj(0), 0), 32);
    XT_EXPECT_EQ(t, idp.layers, 2);
    // The full leaf is marked in its parent; the new leaf is not.
    XT_EXPECT_EQ(t, idp.top->bitmap, 1ul);
    XT_EXPECT_EQ(t, idr_alloc_above(&idp, obj(0), 0), 33);

    // Freeing one id of the full leaf clears the mark and it is reused.
    idr_remove(&idp, 7);
    XT_EXPECT_EQ(t, idp.top->bitmap, 0ul);
    XT_EXPECT(t, idr_find(&idp, 7) == nullptr);
    XT_EXPECT_EQ(t, idr_alloc_above(&idp, obj(1), 0), 7);
    XT_EXPECT(t, idr_find(&idp, 7) == obj(1));
}

static void idr_boundaries(xtest *t) {
    ds_caches_init();
    idr idp;
    idr_init(&idp);
    const int max_id = (1 << 30) - 1;

    static const struct {
        int floor, want;
    } cases[] = {
        {31, 31}, {32, 32}, {1023, 1023}, {1024, 1024}, {(1 << 15) - 1, (1 << 15) - 1},
        {1 << 25, 1 << 25}, {max_id, max_id}, {max_id, -ENOSPC}, {1 << 30, -ENOSPC},
        {-1, -ENOSPC},
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        int got = idr_alloc_above(&idp, obj(i & 7), cases[i].floor);
        if (got != cases[i].want)
            xtest_fail(t, __FILE__, __LINE__, "floor %d: got %d, want %d", cases[i].floor, got,
                       cases[i].want);
    }
    XT_EXPECT_EQ(t, idp.layers, 6);
    XT_EXPECT(t, idr_find(&idp, max_id) != nullptr);
    XT_EXPECT(t, idr_find(&idp, 1 << 30) == nullptr);
    XT_EXPECT(t, idr_find(&idp, 1024) == obj(3));
    // Bit 31 is ignored.
    XT_EXPECT(t, idr_find(&idp, (int)(0x80000000u | 1024)) == obj(3));

    // The lowest free id comes first again.
    XT_EXPECT_EQ(t, idr_alloc_above(&idp, obj(0), 0), 0);
    XT_EXPECT_EQ(t, idr_alloc_above(&idp, obj(0), 30), 30);
    XT_EXPECT_EQ(t, idr_alloc_above(&idp, obj(0), 30), 33);
}

static void idr_remove_and_shrink(xtest *t) {
    ds_caches_init();
    idr idp;
    idr_init(&idp);
    XT_ASSERT(t, idr_alloc_above(&idp, obj(0), 0) == 0);
    XT_ASSERT(t, idr_alloc_above(&idp, obj(1), 5000) == 5000);
    XT_EXPECT_EQ(t, idp.layers, 3);

    // Unknown ids, also beyond the tree and with bit 31, change nothing.
    idr_remove(&idp, 5);
    idr_remove(&idp, 1 << 20);
    idr_remove(&idp, 32);
    XT_EXPECT(t, idr_find(&idp, 0) == obj(0));
    XT_EXPECT(t, idr_find(&idp, 5000) == obj(1));
    XT_EXPECT_EQ(t, idp.layers, 3);

    idr_remove(&idp, (int)(0x80000000u | 5000));
    XT_EXPECT(t, idr_find(&idp, 5000) == nullptr);
    XT_EXPECT_EQ(t, idp.layers, 1);
    XT_EXPECT(t, idr_find(&idp, 0) == obj(0));
    XT_EXPECT(t, idp.id_free_cnt < IDR_FREE_MAX);

    idr_remove(&idp, 0);
    XT_EXPECT_EQ(t, idp.layers, 0);
    XT_EXPECT(t, idp.top == nullptr);
    XT_EXPECT(t, idr_find(&idp, 0) == nullptr);
    XT_EXPECT_EQ(t, idr_alloc_above(&idp, obj(2), 0), 0);
}

static void idr_replace_cases(xtest *t) {
    ds_caches_init();
    idr idp;
    idr_init(&idp);
    XT_EXPECT_EQ(t, PTR_ERR(idr_replace(&idp, obj(0), 0)), -EINVAL);
    XT_ASSERT(t, idr_alloc_above(&idp, obj(0), 0) == 0);
    XT_ASSERT(t, idr_alloc_above(&idp, obj(1), 40) == 40);
    XT_EXPECT_EQ(t, PTR_ERR(idr_replace(&idp, obj(2), 1 << 10)), -EINVAL);
    XT_EXPECT_EQ(t, PTR_ERR(idr_replace(&idp, obj(2), 1)), -ENOENT);
    XT_EXPECT_EQ(t, PTR_ERR(idr_replace(&idp, obj(2), 70)), -ENOENT);
    XT_EXPECT(t, idr_replace(&idp, obj(2), 40) == obj(1));
    XT_EXPECT(t, idr_find(&idp, 40) == obj(2));
}

struct walk_log {
    int ids[16];
    int n;
    int stop_at;
};

static int walk_fn(int id, void *p, void *data) {
    walk_log *log = (walk_log *)data;
    if (log->n < 16)
        log->ids[log->n++] = id;
    return id == log->stop_at ? 77 : 0;
}

static void idr_walks_and_remove_all(xtest *t) {
    ds_caches_init();
    idr idp;
    idr_init(&idp);
    static const int ids[] = {0, 3, 31, 32, 1000, 40000, 1 << 20};
    for (unsigned i = 0; i < ARRAY_SIZE(ids); i++)
        XT_ASSERT(t, idr_alloc_above(&idp, obj(i), ids[i]) == ids[i]);
    XT_EXPECT_EQ(t, idp.layers, 5);

    walk_log log = {};
    log.stop_at = -1;
    XT_EXPECT_EQ(t, idr_for_each(&idp, walk_fn, &log), 0);
    XT_ASSERT(t, log.n == (int)ARRAY_SIZE(ids));
    for (unsigned i = 0; i < ARRAY_SIZE(ids); i++)
        XT_EXPECT_EQ(t, log.ids[i], ids[i]);

    log = {};
    log.stop_at = 1000;
    XT_EXPECT_EQ(t, idr_for_each(&idp, walk_fn, &log), 77);
    XT_EXPECT_EQ(t, log.n, 5);

    int next = 33;
    XT_EXPECT(t, idr_get_next(&idp, &next) == obj(4));
    XT_EXPECT_EQ(t, next, 1000);
    next = (1 << 20) + 1;
    XT_EXPECT(t, idr_get_next(&idp, &next) == nullptr);

    idr_remove_all(&idp);
    XT_EXPECT_EQ(t, idp.layers, 0);
    XT_EXPECT(t, idp.top == nullptr);
    for (unsigned i = 0; i < ARRAY_SIZE(ids); i++)
        XT_EXPECT(t, idr_find(&idp, ids[i]) == nullptr);
    XT_EXPECT_EQ(t, idr_alloc_above(&idp, obj(0), 0), 0);
    idr_remove(&idp, 0);
    idr_destroy(&idp);
    XT_EXPECT_EQ(t, idp.id_free_cnt, 0);
}

static int ida_alloc_above(ida *ip, int floor) {
    if (!ida_pre_get(ip, GFP_KERNEL))
        return -ENOMEM;
    int id;
    int err = ida_get_new_above(ip, floor, &id);
    return err ? err : id;
}

static void ida_chunks(xtest *t) {
    ds_caches_init();
    ida ids;
    ida_init(&ids);
    int id;
    XT_EXPECT_EQ(t, ida_get_new(&ids, &id), -EAGAIN);

    for (int i = 0; i < 3; i++)
        XT_EXPECT_EQ(t, ida_alloc_above(&ids, 0), i);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, 991), 991);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, 991), 992);
    XT_EXPECT(t, idr_find(&ids.idr, 1) != nullptr);
    XT_EXPECT_EQ(t, ((ida_chunk *)idr_find(&ids.idr, 1))->nr_busy, 1);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, 992), 993);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, 0), 3);

    // Emptying the second chunk releases it; its ids come back.
    ida_remove(&ids, 992);
    XT_EXPECT(t, idr_find(&ids.idr, 1) != nullptr);
    ida_remove(&ids, 993);
    XT_EXPECT(t, idr_find(&ids.idr, 1) == nullptr);
    XT_EXPECT(t, ids.free_bitmap != nullptr);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, 992), 992);

    // Removing unknown ids only warns.
    ida_remove(&ids, 5);
    ida_remove(&ids, 5000000);
    ida_remove(&ids, -1);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, 4), 4);
    ida_remove(&ids, 1);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, 0), 1);

    // A full chunk is skipped for the next one.
    ida full;
    ida_init(&full);
    for (int i = 0; i < 992; i++)
        XT_ASSERT(t, ida_alloc_above(&full, 0) == i);
    XT_EXPECT_EQ(t, full.idr.top->bitmap, 1ul);
    XT_EXPECT_EQ(t, ida_alloc_above(&full, 0), 992);
    ida_remove(&full, 500);
    XT_EXPECT_EQ(t, full.idr.top->bitmap, 0ul);
    XT_EXPECT_EQ(t, ida_alloc_above(&full, 0), 500);
    ida_destroy(&full);
}

static void ida_maximum(xtest *t) {
    ds_caches_init();
    ida ids;
    ida_init(&ids);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, 0x7fffffff), 0x7fffffff);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, 0x7fffffff), -ENOSPC);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, 0x7ffffffe), 0x7ffffffe);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, -5), -ENOSPC);
    ida_remove(&ids, 0x7fffffff);
    XT_EXPECT_EQ(t, ida_alloc_above(&ids, 0x7fffffff), 0x7fffffff);
}

XTEST_SUITE(idr, XTEST_CASE(idr_first_ids_and_reserve), XTEST_CASE(idr_full_leaf_marks_parent),
            XTEST_CASE(idr_boundaries), XTEST_CASE(idr_remove_and_shrink),
            XTEST_CASE(idr_replace_cases), XTEST_CASE(idr_walks_and_remove_all));
XTEST_SUITE(ida, XTEST_CASE(ida_chunks), XTEST_CASE(ida_maximum));
