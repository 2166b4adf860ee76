// Device-number maps: entries per major, the narrowest range asked first,
// the retry after a probe that registered something narrower, the
// catch-all entry, locks that disqualify and removal.
#include <xumel/kobj_map.h>

#include "dm_fixture.h"

static DEFINE_MUTEX(xt_map_lock);
static devt_map *xt_map;
static kobject xt_objs[4];

// data: the object to answer with, or null to fail.
static kobject *xt_probe_obj(dev_t dev, int *index, void *data) {
    dm_event("ask:%d:%d ", (int)((kobject *)data - xt_objs), *index);
    return (kobject *)data == &xt_objs[3] ? nullptr : (kobject *)data;
}

// The catch-all registers a one-minor range for the number it is asked.
static kobject *xt_base_probe(dev_t dev, int *index, void *data) {
    dm_event("base ");
    if (MINOR(dev) == 77)
        devt_map_add(xt_map, dev, 1, nullptr, xt_probe_obj, nullptr, &xt_objs[2]);
    return nullptr;
}

static int xt_refuse(dev_t, void *) { return -1; }

static int slot_entries(int slot, dev_t dev) {
    int n = 0;
    for (devt_map_probe *p = xt_map->probes[slot]; p; p = p->next)
        n += p->dev == dev;
    return n;
}

static void devt_map_ranges_and_lookup(xtest *t) {
    xt_map = devt_map_init(xt_base_probe, &xt_map_lock);
    XT_ASSERT(t, xt_map);
    // Three majors from major 4; majors 1 and 256 share a slot.
    XT_ASSERT(t, devt_map_add(xt_map, MKDEV(4, 0), 3u << 20, nullptr, xt_probe_obj, nullptr,
                              &xt_objs[0]) == 0);
    XT_EXPECT(t, slot_entries(4, MKDEV(4, 0)) == 1 && slot_entries(5, MKDEV(4, 0)) == 1 &&
                     slot_entries(6, MKDEV(4, 0)) == 1 && slot_entries(7, MKDEV(4, 0)) == 0);
    XT_ASSERT(t, devt_map_add(xt_map, MKDEV(1, 0), 1u << 20, nullptr, xt_probe_obj, nullptr,
                              &xt_objs[1]) == 0);
    XT_ASSERT(t, devt_map_add(xt_map, MKDEV(5, 10), 10, nullptr, xt_probe_obj, nullptr,
                              &xt_objs[1]) == 0);
    XT_EXPECT_EQ(t, devt_map_add(xt_map, MKDEV(9, 0), 0, nullptr, xt_probe_obj, nullptr,
                                 &xt_objs[1]),
                 0);
    XT_EXPECT_EQ(t, slot_entries(9, MKDEV(9, 0)), 0);

    struct {
        dev_t dev;
        kobject *want;
        const char *asked;
    } cases[] = {
        {MKDEV(5, 12), &xt_objs[1], "ask:1:2 "},        // narrowest first
        {MKDEV(6, 1), &xt_objs[0], "ask:0:2097153 "},  // offset from the range's start
        {MKDEV(1, 5), &xt_objs[1], "ask:1:5 "},
        {MKDEV(256, 5), nullptr, "base "},             // same slot, other major
        {MKDEV(300, 77), &xt_objs[2], "base ask:2:0 "}, // registered by the catch-all
        {0, nullptr, ""},                               // no entry covers 0
    };
    for (auto &c : cases) {
        dm_events_reset();
        int index = -1;
        XT_EXPECT(t, devt_map_lookup(xt_map, c.dev, &index) == c.want);
        XT_EXPECT_STREQ(t, dm_events, c.asked);
    }

    // A failing narrow range: the wider one is not asked in that lookup.
    XT_ASSERT(t, devt_map_add(xt_map, MKDEV(4, 3), 1, nullptr, xt_probe_obj, nullptr,
                              &xt_objs[3]) == 0);
    dm_events_reset();
    int index;
    XT_EXPECT(t, !devt_map_lookup(xt_map, MKDEV(4, 3), &index));
    XT_EXPECT_STREQ(t, dm_events, "ask:3:0 ");
    devt_map_remove(xt_map, MKDEV(4, 3), 1);

    // A lock that refuses moves the lookup on to strictly narrower entries.
    XT_ASSERT(t, devt_map_add(xt_map, MKDEV(4, 8), 2, nullptr, xt_probe_obj, xt_refuse,
                              &xt_objs[1]) == 0);
    dm_events_reset();
    XT_EXPECT(t, !devt_map_lookup(xt_map, MKDEV(4, 8), &index));
    XT_EXPECT_STREQ(t, dm_events, "");

    // Removing what was never added changes nothing.
    devt_map_remove(xt_map, MKDEV(4, 0), 5);
    dm_events_reset();
    XT_EXPECT(t, devt_map_lookup(xt_map, MKDEV(4, 100), &index) == &xt_objs[0]);
    devt_map_remove(xt_map, MKDEV(4, 0), 3u << 20);
    dm_events_reset();
    XT_EXPECT(t, !devt_map_lookup(xt_map, MKDEV(4, 100), &index));
    XT_EXPECT_STREQ(t, dm_events, "base ");
}

XTEST_SUITE(devt_map, XTEST_CASE(devt_map_ranges_and_lookup));
