// Managed resources: release newest first, groups released, removed and
// left open, lookup and removal without release, managed memory and DMA
// memory, and the warnings for what is not there.
#include "dm_fixture.h"
#include <drivers/base/base_internal.h>

static void rec_release(device *, void *res) { dm_event("r%d ", *(int *)res); }
static void other_release(device *, void *res) { dm_event("o%d ", *(int *)res); }

static int *add_res(device *dev, int id, dr_release_t release = rec_release) {
    int *r = (int *)devres_alloc(release, sizeof(int), GFP_KERNEL);
    *r = id;
    devres_add(dev, r);
    return r;
}

static device *devres_dev(void) {
    static device dev;
    memset(&dev, 0, sizeof(dev));
    device_initialize(&dev);
    return &dev;
}

static void devres_release_order_and_groups(xtest *t) {
    device *dev = devres_dev();
    dm_events_reset();
    add_res(dev, 1);
    add_res(dev, 2);
    add_res(dev, 3);
    XT_EXPECT_EQ(t, devres_release_everything(dev), 3);
    XT_EXPECT_STREQ(t, dm_events, "r3 r2 r1 ");
    XT_EXPECT(t, list_empty(&dev->devres_head));

    // G1 { R1 G2 { R2 } R3 }, then one of the three ways to end it.
    struct {
        int which; // 0: release G2, 1: release G1, 2: remove G1
        const char *events;
        int count;
        const char *after; // what the full release then finds
    } cases[] = {
        {0, "r2 ", 1, "r3 r1 "},
        {1, "r3 r2 r1 ", 3, ""},
        {2, "", 0, "r3 r2 r1 "},
    };
    for (auto &c : cases) {
        int g1 = 0, g2 = 0;
        XT_ASSERT(t, devres_open_group(dev, &g1, GFP_KERNEL) == &g1);
        add_res(dev, 1);
        XT_ASSERT(t, devres_open_group(dev, &g2, GFP_KERNEL) == &g2);
        add_res(dev, 2);
        devres_close_group(dev, &g2);
        add_res(dev, 3);
        devres_close_group(dev, &g1);
        dm_events_reset();
        int n = 0;
        if (c.which == 0)
            n = devres_release_group(dev, &g2);
        else if (c.which == 1)
            n = devres_release_group(dev, &g1);
        else
            devres_remove_group(dev, &g1);
        XT_EXPECT_STREQ(t, dm_events, c.events);
        XT_EXPECT_EQ(t, n, c.count);
        dm_events_reset();
        devres_release_everything(dev);
        XT_EXPECT_STREQ(t, dm_events, c.after);
        XT_EXPECT(t, list_empty(&dev->devres_head));
    }

    // An open group takes everything after it, later open groups too; a
    // null id names the newest open group.
    add_res(dev, 1);
    void *g = devres_open_group(dev, nullptr, GFP_KERNEL);
    XT_ASSERT(t, g);
    add_res(dev, 2);
    XT_ASSERT(t, devres_open_group(dev, nullptr, GFP_KERNEL));
    add_res(dev, 3);
    devres_close_group(dev, nullptr); // closes the inner one
    dm_events_reset();
    XT_EXPECT_EQ(t, devres_release_group(dev, g), 2);
    XT_EXPECT_STREQ(t, dm_events, "r3 r2 ");
    dm_events_reset();
    XT_EXPECT_EQ(t, devres_release_everything(dev), 1);
    XT_EXPECT_STREQ(t, dm_events, "r1 ");
}

static int match_id(device *, void *res, void *data) { return *(int *)res == *(int *)data; }

static void devres_lookup_and_removal(xtest *t) {
    device *dev = devres_dev();
    int *r1 = add_res(dev, 1), *r2 = add_res(dev, 2);
    add_res(dev, 7, other_release);
    XT_EXPECT(t, devres_find(dev, rec_release, nullptr, nullptr) == r2); // newest
    int want = 1;
    XT_EXPECT(t, devres_find(dev, rec_release, match_id, &want) == r1);
    want = 7;
    XT_EXPECT(t, !devres_find(dev, rec_release, match_id, &want));

    // An equivalent record already there: it is kept, the new one freed.
    int *fresh = (int *)devres_alloc(rec_release, sizeof(int), GFP_KERNEL);
    *fresh = 2;
    want = 2;
    XT_EXPECT(t, devres_get(dev, fresh, match_id, &want) == r2);
    fresh = (int *)devres_alloc(rec_release, sizeof(int), GFP_KERNEL);
    *fresh = 5;
    want = 5;
    XT_EXPECT(t, devres_get(dev, fresh, match_id, &want) == fresh);

    // Removal and destruction run no release.
    dm_events_reset();
    want = 1;
    XT_EXPECT(t, devres_remove(dev, rec_release, match_id, &want) == r1);
    devres_free(r1);
    want = 5;
    XT_EXPECT_EQ(t, devres_destroy(dev, rec_release, match_id, &want), 0);
    XT_EXPECT_EQ(t, devres_destroy(dev, rec_release, match_id, &want), -ENOENT);
    XT_EXPECT_STREQ(t, dm_events, "");
    XT_EXPECT_EQ(t, devres_release_everything(dev), 2);
    XT_EXPECT_STREQ(t, dm_events, "o7 r2 ");

    // What is not there is warned about.
    u32 mark = log_mark();
    int nowhere;
    devres_close_group(dev, &nowhere);
    devres_remove_group(dev, &nowhere);
    XT_EXPECT_EQ(t, devres_release_group(dev, &nowhere), 0);
    static char text[16384];
    XT_EXPECT_EQ(t, count_substr(log_since(mark, text, sizeof(text)), "Badness at"), 3);
    device never = {};
    XT_EXPECT_EQ(t, devres_release_everything(&never), -ENODEV);
}

static void devres_managed_memory(xtest *t) {
    device *dev = devres_dev();
    dev->archdata.dma_ops = &dma_direct_ops;
    u8 *p = (u8 *)devm_kzalloc(dev, 100, GFP_KERNEL);
    XT_ASSERT(t, p);
    bool zero = true;
    for (int i = 0; i < 100; i++)
        zero &= p[i] == 0;
    XT_EXPECT(t, zero);
    devm_kfree(dev, p);
    XT_EXPECT(t, list_empty(&dev->devres_head));

    void *plain = kmalloc(16, GFP_KERNEL);
    devm_kzalloc(dev, 8, GFP_KERNEL);
    u32 mark = log_mark();
    devm_kfree(dev, plain);
    XT_EXPECT(t, log_contains(mark, "Badness at"));
    XT_EXPECT(t, !list_empty(&dev->devres_head));
    kfree(plain);

    u64 bus;
    void *c = dmam_alloc_coherent(dev, 8192, &bus, GFP_KERNEL);
    XT_ASSERT(t, c);
    XT_EXPECT_EQ(t, bus, (u64)__pa(c));
    void *nc = dmam_alloc_noncoherent(dev, 4096, &bus, GFP_KERNEL);
    XT_ASSERT(t, nc);
    mark = log_mark();
    dmam_free_noncoherent(dev, 4096, nc, bus);
    XT_EXPECT(t, !log_contains(mark, "Badness at"));
    // The kzalloc record and the coherent memory are left for the release.
    XT_EXPECT_EQ(t, devres_release_everything(dev), 2);
    XT_EXPECT(t, list_empty(&dev->devres_head));
}

XTEST_SUITE(devres, XTEST_CASE(devres_release_order_and_groups),
            XTEST_CASE(devres_lookup_and_removal), XTEST_CASE(devres_managed_memory));
