// The platform bus: device names and resource claims with their failure,
// claims that a device's range adopted handed back when it goes, resource
// lookups, the three ways a driver matches and the aliases they give,
// drivers that bind only what is present, registering a list, and the
// required DMA mask.
#include <xumel/platform_device.h>

#include "dm_fixture.h"

// Far above the board's own ranges.
#define XT_MEM 0x300000000ull

static void platform_names_and_resources(xtest *t) {
    struct resource res[] = {
        {XT_MEM, XT_MEM + 0xff, nullptr, RESOURCE_MEM},
        {7, 7, "irq-a", RESOURCE_IRQ},
        {XT_MEM + 0x1000, XT_MEM + 0x10ff, "regs-b", RESOURCE_MEM},
        {9, 9, "irq-b", RESOURCE_IRQ},
    };
    platform_device *pd = platform_device_register_simple("xtserial", 0, res, 4);
    XT_ASSERT(t, !IS_ERR(pd));
    XT_EXPECT_STREQ(t, dev_name(&pd->dev), "xtserial.0");
    XT_EXPECT(t, pd->dev.parent == &platform_bus);
    XT_EXPECT(t, sysfs_exists("/devices/platform/xtserial.0/modalias"));
    // Memory is claimed in the tree, named after the device when unnamed;
    // interrupts are not.
    struct resource *m0 = platform_get_resource(pd, RESOURCE_MEM, 0);
    XT_ASSERT(t, m0 && m0->parent == &iomem_resource);
    XT_EXPECT_STREQ(t, m0->name, "xtserial.0");
    XT_EXPECT(t, platform_get_resource(pd, RESOURCE_MEM, 1) == &pd->resource[2]);
    XT_EXPECT(t, !platform_get_resource(pd, RESOURCE_MEM, 2));
    XT_EXPECT(t, !platform_get_resource(pd, RESOURCE_IRQ, 0)->parent);
    XT_EXPECT_EQ(t, platform_get_irq(pd, 1), 9);
    XT_EXPECT_EQ(t, platform_get_irq(pd, 2), -ENXIO);
    XT_EXPECT_EQ(t, platform_get_irq_byname(pd, "irq-a"), 7);
    XT_EXPECT_EQ(t, platform_get_irq_byname(pd, "nosuch"), -ENXIO);
    XT_EXPECT(t, platform_get_resource_byname(pd, RESOURCE_MEM, "regs-b") == &pd->resource[2]);

    // An overlapping claim fails whole, and what it claimed goes again.
    struct resource clash[] = {
        {XT_MEM + 0x2000, XT_MEM + 0x20ff, nullptr, RESOURCE_MEM},
        {XT_MEM + 0x80, XT_MEM + 0x17f, nullptr, RESOURCE_MEM},
    };
    u32 mark = log_mark();
    platform_device *bad = platform_device_register_simple("xtclash", -1, clash, 2);
    XT_EXPECT_EQ(t, PTR_ERR(bad), (long)-EBUSY);
    XT_EXPECT(t, log_contains(mark, "<3>xtclash: failed to claim resource 1\n"));
    XT_EXPECT(t, !sysfs_exists("/devices/platform/xtclash"));
    struct resource *r = request_mem_region(XT_MEM + 0x2000, 0x100, "free again");
    XT_EXPECT(t, r != nullptr);
    release_mem_region(XT_MEM + 0x2000, 0x100);

    platform_device_unregister(pd);
    XT_EXPECT(t, !sysfs_exists("/devices/platform/xtserial.0"));
    r = request_mem_region(XT_MEM, 0x100, "free again");
    XT_EXPECT(t, r != nullptr);
    release_mem_region(XT_MEM, 0x100);

    pd = platform_device_register_simple("xtserial", -1, nullptr, 0);
    XT_ASSERT(t, !IS_ERR(pd));
    XT_EXPECT_STREQ(t, dev_name(&pd->dev), "xtserial");
    platform_device_unregister(pd);

    int data = 42;
    pd = platform_device_make_with_data(nullptr, "xtdata", 3, &data, sizeof(data));
    XT_ASSERT(t, !IS_ERR(pd));
    XT_EXPECT(t, pd->dev.platform_data != &data && *(int *)pd->dev.platform_data == 42);
    platform_device_unregister(pd);
    XT_EXPECT_EQ(t, platform_device_add(nullptr), -EINVAL);
}

static int xt_pdrv_probe(platform_device *pd) {
    dm_event("probe:%s ", dev_name(&pd->dev));
    return 0;
}

static const platform_id_entry xt_ids[] = {{"xtalpha", 1}, {"xtbeta", 2}, {""}};

static const char *uevent_of(platform_device *pd, char *buf, size_t size) {
    char path[96];
    snprintf(path, sizeof(path), "/devices/platform/%s/uevent", dev_name(&pd->dev));
    if (sysfs_read(path, buf, size) < 0)
        buf[0] = '\0';
    return buf;
}

static void platform_matching_and_aliases(xtest *t) {
    platform_driver by_table = {.probe = xt_pdrv_probe, .driver = {.name = "xtbeta"},
                                .id_table = xt_ids};
    platform_driver by_name = {.probe = xt_pdrv_probe, .driver = {.name = "xtgamma"}};
    XT_ASSERT(t, platform_driver_register(&by_table) == 0);
    XT_ASSERT(t, platform_driver_register(&by_name) == 0);
    dm_events_reset();
    platform_device *a = platform_device_register_simple("xtalpha", -1, nullptr, 0);
    platform_device *g = platform_device_register_simple("xtgamma", 1, nullptr, 0);
    XT_ASSERT(t, !IS_ERR(a) && !IS_ERR(g));
    XT_EXPECT_STREQ(t, dm_events, "probe:xtalpha probe:xtgamma.1 ");
    XT_EXPECT(t, a->dev.driver == &by_table.driver && a->id_entry == &xt_ids[0]);
    XT_EXPECT(t, g->dev.driver == &by_name.driver && !g->id_entry);

    // The table's entry names the alias of the event; the file keeps the
    // device's own name.
    char buf[256];
    XT_EXPECT(t, strstr(uevent_of(a, buf, sizeof(buf)), "MODALIAS=platform:xtalpha\n"));
    XT_EXPECT(t, strstr(uevent_of(g, buf, sizeof(buf)), "MODALIAS=platform:xtgamma\n"));
    XT_EXPECT_EQ(t, sysfs_read("/devices/platform/xtgamma.1/modalias", buf, sizeof(buf)), 17);
    XT_EXPECT_STREQ(t, buf, "platform:xtgamma\n");

    // A driver with a table never matches by its own name.
    platform_device *b = platform_device_register_simple("xtbetax", -1, nullptr, 0);
    platform_device *same = platform_device_register_simple("xtbeta", 5, nullptr, 0);
    XT_EXPECT(t, !b->dev.driver);
    XT_EXPECT(t, same->dev.driver == &by_table.driver && same->id_entry == &xt_ids[1]);
    platform_device_unregister(same);
    platform_device_unregister(b);
    platform_device_unregister(g);
    platform_device_unregister(a);
    platform_driver_unregister(&by_name);
    platform_driver_unregister(&by_table);
}

static void platform_probe_present_only(xtest *t) {
    platform_device *now = platform_device_register_simple("xtnow", -1, nullptr, 0);
    XT_ASSERT(t, !IS_ERR(now));
    platform_driver once = {.driver = {.name = "xtnow"}};
    dm_events_reset();
    XT_EXPECT_EQ(t, platform_driver_probe(&once, xt_pdrv_probe), 0);
    XT_EXPECT(t, now->dev.driver == &once.driver);
    XT_EXPECT(t, !sysfs_exists("/bus/platform/drivers/xtnow/bind"));
    // Later devices stay unbound, silently.
    u32 mark = log_mark();
    platform_device *later = platform_device_register_simple("xtnow", 2, nullptr, 0);
    XT_ASSERT(t, !IS_ERR(later));
    XT_EXPECT(t, !later->dev.driver && !log_contains(mark, "probe of"));
    XT_EXPECT_STREQ(t, dm_events, "probe:xtnow ");
    platform_device_unregister(later);
    platform_device_unregister(now);
    platform_driver_unregister(&once);

    platform_driver none = {.driver = {.name = "xtnobody"}};
    XT_EXPECT_EQ(t, platform_driver_probe(&none, xt_pdrv_probe), -ENODEV);
    XT_EXPECT(t, !sysfs_exists("/bus/platform/drivers/xtnobody"));
}

// A device's range that covers a claim made before it adopts the claim;
// when the device goes, or its registration fails at a later resource, the
// claim goes back to the tree, still held.
static void platform_adopted_claims_stay(xtest *t) {
    // Unregistered, then refused at its second resource.
    for (int clash = 0; clash < 2; clash++) {
        struct resource *inner = request_mem_region(XT_MEM + 0x4100, 0x100, "xtinner");
        XT_ASSERT(t, inner != nullptr);
        struct resource res[] = {
            {XT_MEM + 0x4000, XT_MEM + 0x4fff, nullptr, RESOURCE_MEM},
            // Straddles the end of the first.
            {XT_MEM + 0x4f80, XT_MEM + 0x507f, nullptr, RESOURCE_MEM},
        };
        platform_device *pd = platform_device_register_simple("xtwide", -1, res, 1 + clash);
        if (clash) {
            XT_EXPECT_EQ(t, PTR_ERR(pd), (long)-EBUSY);
        } else {
            XT_ASSERT(t, !IS_ERR(pd));
            XT_EXPECT(t, inner->parent == &pd->resource[0] && pd->resource[0].child == inner);
            platform_device_unregister(pd);
        }
        XT_EXPECT(t, inner->parent == &iomem_resource);
        XT_EXPECT(t, !request_mem_region(XT_MEM + 0x4100, 0x100, "xtagain"));
        u32 mark = log_mark();
        release_mem_region(XT_MEM + 0x4100, 0x100);
        XT_EXPECT(t, !log_contains(mark, "nonexistent resource"));
        struct resource *r = request_mem_region(XT_MEM + 0x4000, 0x1000, "xtfree");
        XT_EXPECT(t, r != nullptr);
        release_mem_region(XT_MEM + 0x4000, 0x1000);
    }
}

static void xt_static_release(device *) {}

// The third of three fails: the second and the first go, in that order.
static void platform_add_devices_unwinds(xtest *t) {
    static platform_device p1 = {.name = "xtlist", .id = 1, .dev = {.release = xt_static_release}};
    static platform_device p2 = {.name = "xtlist", .id = 2, .dev = {.release = xt_static_release}};
    // A taken name.
    static platform_device p3 = {.name = "xtlist", .id = 1, .dev = {.release = xt_static_release}};
    platform_device *devs[] = {&p1, &p2, &p3};
    XT_ASSERT(t, bus_register_notifier(&platform_bus_type, &xt_notifier) == 0);
    dm_events_reset();
    XT_EXPECT_EQ(t, platform_add_devices(devs, 3), -EEXIST);
    XT_EXPECT_STREQ(t, dm_events, "ev1:xtlist.1 ev1:xtlist.2 ev2:xtlist.2 ev2:xtlist.1 ");
    XT_EXPECT(t, !sysfs_exists("/devices/platform/xtlist.1"));
    bus_unregister_notifier(&platform_bus_type, &xt_notifier);
}

// This boot has 256 MB of memory.
static void platform_dma_required_mask(xtest *t) {
    XT_EXPECT_EQ(t, dma_get_required_mask(nullptr), 0x0fffffffull);
}

XTEST_SUITE(platform, XTEST_CASE(platform_names_and_resources),
            XTEST_CASE(platform_adopted_claims_stay), XTEST_CASE(platform_matching_and_aliases),
            XTEST_CASE(platform_probe_present_only), XTEST_CASE(platform_add_devices_unwinds),
            XTEST_CASE(platform_dma_required_mask));
