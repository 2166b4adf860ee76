// Buses, drivers and binding: the sysfs layout of a bus with a bound
// device, the order in which drivers are tried and what a failing probe
// prints, the probe and bind files, duplicate and bad registrations,
// detaching, removal while bound, managed resources on probe failure and
// unbind, and the bus list walks.
#include "dm_fixture.h"

// Drives registration, binding and removal on small stack-allocated devices and drivers, then
// checks the outcome through sysfs paths, return values, the log and the event text in dm_events.
// Every case registers xt_bus at its start and unregisters it at its end, so the cases must run
// one after another and none may leave the bus registered. Devices and drivers live in the stack
// frame of their case, so they have to be unregistered before it returns. dm_events accumulates,
// which is why a case resets it just before the step whose events it compares.
static bus_type xt_bus = {.name = "xtb", .match = xt_match};

static void bus_sysfs_layout(xtest *t) {
    XT_ASSERT(t, bus_register(&xt_bus) == 0);
    const char *bus_files[] = {"/bus/xtb/uevent", "/bus/xtb/devices", "/bus/xtb/drivers",
                               "/bus/xtb/drivers_probe", "/bus/xtb/drivers_autoprobe"};
    for (const char *f : bus_files)
        XT_EXPECT(t, sysfs_exists(f));

    // The device is added while the bus has no driver, so the later bind has to come from
    // driver_register walking the devices already there.
    xt_device d;
    xt_device_init(&d, "xtd0", &xt_bus);
    XT_ASSERT(t, device_add(&d.dev) == 0);
    char buf[128];
    XT_EXPECT(t, sysfs_exists("/devices/xtd0/uevent"));
    XT_EXPECT_STREQ(t, sysfs_link_target("/devices/xtd0/subsystem", buf, sizeof(buf)), "/bus/xtb");
    XT_EXPECT_STREQ(t, sysfs_link_target("/devices/xtd0/bus", buf, sizeof(buf)), "/bus/xtb");
    XT_EXPECT_STREQ(t, sysfs_link_target("/bus/xtb/devices/xtd0", buf, sizeof(buf)),
                    "/devices/xtd0");
    XT_EXPECT(t, !sysfs_exists("/devices/xtd0/driver"));

    xt_driver a = xt_driver_make("xta", &xt_bus);
    XT_ASSERT(t, driver_register(&a.drv) == 0);
    const char *drv_files[] = {"/bus/xtb/drivers/xta/uevent", "/bus/xtb/drivers/xta/bind",
                               "/bus/xtb/drivers/xta/unbind"};
    for (const char *f : drv_files)
        XT_EXPECT(t, sysfs_exists(f));
    XT_EXPECT(t, d.dev.driver == &a.drv);
    XT_EXPECT_STREQ(t, sysfs_link_target("/devices/xtd0/driver", buf, sizeof(buf)),
                    "/bus/xtb/drivers/xta");
    XT_EXPECT_STREQ(t, sysfs_link_target("/bus/xtb/drivers/xta/xtd0", buf, sizeof(buf)),
                    "/devices/xtd0");
    // The read returns the byte count, 2 for the digit and its newline. Autoprobe is on for a
    // newly registered bus.
    XT_EXPECT_EQ(t, sysfs_read("/bus/xtb/drivers_autoprobe", buf, sizeof(buf)), 2);
    XT_EXPECT_STREQ(t, buf, "1\n");

    // Teardown goes driver, device, bus, so each layer's links can be seen to vanish while the
    // layer below still exists.
    driver_unregister(&a.drv);
    XT_EXPECT(t, !d.dev.driver && !sysfs_exists("/devices/xtd0/driver"));
    XT_EXPECT(t, !sysfs_exists("/bus/xtb/drivers/xta"));
    device_unregister(&d.dev);
    // Exactly 1 shows that unregistering dropped the last reference and that the release ran once;
    // a reference leaked by the bind or unbind above would leave it at 0.
    XT_EXPECT_EQ(t, d.released, 1);
    XT_EXPECT(t, !sysfs_exists("/bus/xtb/devices/xtd0") && !sysfs_exists("/devices/xtd0"));
    bus_unregister(&xt_bus);
    XT_EXPECT(t, !sysfs_exists("/bus/xtb") && !xt_bus.p);
}

// Two matching drivers: the first registered one that probes binds; the
// failures that mean "not mine" stay silent.
static void bus_first_driver_that_probes(xtest *t) {
    // first_ret is what the probe of xta returns. With 0 xta binds and xtb is not tried; with any
    // of the errors the search goes on to xtb, which succeeds. Only -EIO, printed as -5, leaves a
    // message.
    struct {
        int first_ret;
        const char *message; // of the first driver's failure, or null
    } cases[] = {
        {0, nullptr},
        {-ENODEV, nullptr},
        {-ENXIO, nullptr},
        {-EIO, "<4>xta: probe of xtd0 failed with error -5\n"},
    };
    XT_ASSERT(t, bus_register(&xt_bus) == 0);
    for (auto &c : cases) {
        // Both drivers are registered before the device, so device_add makes the choice and
        // registration order decides who is tried first.
        xt_driver a = xt_driver_make("xta", &xt_bus, c.first_ret);
        xt_driver b = xt_driver_make("xtb", &xt_bus);
        XT_ASSERT(t, driver_register(&a.drv) == 0 && driver_register(&b.drv) == 0);
        dm_events_reset();
        u32 mark = log_mark();
        xt_device d;
        xt_device_init(&d, "xtd0", &xt_bus);
        XT_ASSERT(t, device_add(&d.dev) == 0);
        XT_EXPECT(t, d.dev.driver == (c.first_ret ? &b.drv : &a.drv));
        XT_EXPECT_STREQ(t, dm_events, c.first_ret ? "probe:xta:xtd0 probe:xtb:xtd0 "
                                                  : "probe:xta:xtd0 ");
        // Checks both directions: the silent failures must not print the phrase at all, which a
        // search for the full message alone would not show.
        XT_EXPECT_EQ(t, log_contains(mark, "probe of"), c.message != nullptr);
        if (c.message)
            XT_EXPECT(t, log_contains(mark, c.message));
        // Attaching a bound device only reports it.
        dm_events_reset();
        XT_EXPECT_EQ(t, device_attach(&d.dev), 1);
        XT_EXPECT_STREQ(t, dm_events, "");
        XT_EXPECT(t, d.dev.driver == (c.first_ret ? &b.drv : &a.drv));
        device_unregister(&d.dev);
        driver_unregister(&b.drv);
        driver_unregister(&a.drv);
    }

    // A device whose creator set its driver binds without a probe.
    xt_driver a = xt_driver_make("xta", &xt_bus);
    XT_ASSERT(t, driver_register(&a.drv) == 0);
    // With autoprobe off device_add leaves the device unbound, so the driver pointer can be set by
    // hand before device_attach. The switch is not restored here because it does not outlive the
    // bus registration: later cases register xt_bus again and find it on.
    sysfs_write("/bus/xtb/drivers_autoprobe", "0");
    xt_device d;
    xt_device_init(&d, "xtd1", &xt_bus);
    XT_ASSERT(t, device_add(&d.dev) == 0);
    d.dev.driver = &a.drv;
    dm_events_reset();
    // The return is 1 as for a bound device, and the driver link now exists although no probe
    // event was recorded.
    XT_EXPECT_EQ(t, device_attach(&d.dev), 1);
    XT_EXPECT_STREQ(t, dm_events, "");
    XT_EXPECT(t, sysfs_exists("/devices/xtd1/driver"));
    device_unregister(&d.dev);
    driver_unregister(&a.drv);
    bus_unregister(&xt_bus);
}

static void bus_autoprobe_and_probe_file(xtest *t) {
    XT_ASSERT(t, bus_register(&xt_bus) == 0);
    char buf[16];
    XT_EXPECT_EQ(t, sysfs_write("/bus/xtb/drivers_autoprobe", "0\n"), 2);
    XT_EXPECT_EQ(t, sysfs_read("/bus/xtb/drivers_autoprobe", buf, sizeof(buf)), 2);
    XT_EXPECT_STREQ(t, buf, "0\n");

    xt_driver a = xt_driver_make("xta", &xt_bus);
    xt_device d;
    xt_device_init(&d, "xtd0", &xt_bus);
    // The device goes in before the driver, so this covers the driver's side of autoprobe:
    // registering a matching driver must not bind the waiting device either.
    XT_ASSERT(t, device_add(&d.dev) == 0 && driver_register(&a.drv) == 0);
    XT_EXPECT(t, !d.dev.driver);
    XT_EXPECT_EQ(t, sysfs_write("/bus/xtb/drivers_probe", "nosuch"), -ENODEV);
    // The trailing newline is ignored when the name is looked up but counted in the result:
    // "xtd0\n" gives 5. The write binds even though autoprobe is still off, since that switch
    // governs only the automatic attempts.
    XT_EXPECT_EQ(t, sysfs_write("/bus/xtb/drivers_probe", "xtd0\n"), 5);
    XT_EXPECT(t, d.dev.driver == &a.drv);

    // Any first character but "0" switches it back on.
    XT_EXPECT_EQ(t, sysfs_write("/bus/xtb/drivers_autoprobe", "x"), 1);
    XT_EXPECT_EQ(t, sysfs_read("/bus/xtb/drivers_autoprobe", buf, sizeof(buf)), 2);
    XT_EXPECT_STREQ(t, buf, "1\n");
    device_unregister(&d.dev);
    driver_unregister(&a.drv);
    bus_unregister(&xt_bus);
}

static void bus_bind_unbind_files(xtest *t) {
    XT_ASSERT(t, bus_register(&xt_bus) == 0);
    // Autoprobe stays off for the whole case, otherwise registering the drivers and the device
    // would bind xtd0 before the first step.
    sysfs_write("/bus/xtb/drivers_autoprobe", "0");
    xt_driver a = xt_driver_make("xta", &xt_bus), b = xt_driver_make("xtb", &xt_bus);
    xt_driver fails = xt_driver_make("xtf", &xt_bus, -EIO);
    xt_driver picky = xt_driver_make("xtp", &xt_bus, 0, "other");
    XT_ASSERT(t, driver_register(&a.drv) == 0 && driver_register(&b.drv) == 0);
    XT_ASSERT(t, driver_register(&fails.drv) == 0 && driver_register(&picky.drv) == 0);
    xt_device d;
    xt_device_init(&d, "xtd0", &xt_bus);
    XT_ASSERT(t, device_add(&d.dev) == 0);

    // The rows run in order on one device, and each starts from the binding the previous one left.
    // A row moved or inserted changes what the following ones should see. The failing probe
    // returns -EIO, yet the writer gets -ENODEV, the same as for no match.
    struct {
        const char *file, *text;
        ssize_t want;
        device_driver *bound; // after the write
    } steps[] = {
        {"/bus/xtb/drivers/xta/bind", "nosuch", -ENODEV, nullptr},
        {"/bus/xtb/drivers/xtp/bind", "xtd0", -ENODEV, nullptr},   // no match
        {"/bus/xtb/drivers/xtf/bind", "xtd0", -ENODEV, nullptr},   // probe fails
        {"/bus/xtb/drivers/xta/bind", "xtd0\n", 5, &a.drv},
        {"/bus/xtb/drivers/xtb/bind", "xtd0", -ENODEV, &a.drv},    // bound elsewhere
        {"/bus/xtb/drivers/xtb/unbind", "xtd0", -ENODEV, &a.drv},  // not this driver's
        {"/bus/xtb/drivers/xta/unbind", "xtd0\n", 5, nullptr},
        {"/bus/xtb/drivers/xta/unbind", "xtd0", -ENODEV, nullptr},
    };
    for (auto &s : steps) {
        XT_EXPECT_EQ(t, sysfs_write(s.file, s.text), s.want);
        XT_EXPECT(t, d.dev.driver == s.bound);
        // The link in sysfs must agree with the driver pointer after every step, including the
        // refused ones, which may not disturb an existing binding.
        XT_EXPECT_EQ(t, sysfs_exists("/devices/xtd0/driver"), s.bound != nullptr);
    }
    device_unregister(&d.dev);
    driver_unregister(&picky.drv);
    driver_unregister(&fails.drv);
    driver_unregister(&b.drv);
    driver_unregister(&a.drv);
    bus_unregister(&xt_bus);
}

static bus_type xt_bus2 = {.name = "xtb2", .match = xt_match};
// Stays unregistered throughout, so that a driver naming it can be refused with -EINVAL.
static bus_type xt_never = {.name = "xtnever"};

static void bus_bad_registrations(xtest *t) {
    XT_ASSERT(t, bus_register(&xt_bus) == 0 && bus_register(&xt_bus2) == 0);
    // Driver names are unique per bus, not globally: twin clashes with a on xt_bus, while
    // other_bus has the same name on xt_bus2 and registers.
    xt_driver a = xt_driver_make("xta", &xt_bus), twin = xt_driver_make("xta", &xt_bus);
    xt_driver other_bus = xt_driver_make("xta", &xt_bus2);
    XT_ASSERT(t, driver_register(&a.drv) == 0);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, driver_register(&twin.drv), -EBUSY);
    XT_EXPECT(t, log_contains(mark, "<3>Error: Driver 'xta' is already registered, aborting...\n"));
    // A refused registration leaves no private part behind, so twin needs no unregister below.
    XT_EXPECT(t, !twin.drv.p);
    XT_EXPECT_EQ(t, driver_register(&other_bus.drv), 0);

    xt_driver lost = xt_driver_make("xtl", &xt_never);
    XT_EXPECT_EQ(t, driver_register(&lost.drv), -EINVAL);
    mark = log_mark();
    // Unregistering a driver that never got registered is survivable: it only logs a warning.
    driver_unregister(&lost.drv);
    XT_EXPECT(t, log_contains(mark, "Unexpected driver unregister!\n"));
    XT_EXPECT(t, log_contains(mark, "Badness at"));

    // A driver whose operations shadow the bus's is told, and the bus's run.
    static bus_type probing_bus = {.name = "xtpb", .probe = xt_probe};
    XT_ASSERT(t, bus_register(&probing_bus) == 0);
    xt_driver shadow = xt_driver_make("xts", &probing_bus);
    // The mark is taken again so that the search covers this registration alone. The message is
    // only a warning, as the result of 0 shows.
    mark = log_mark();
    XT_EXPECT_EQ(t, driver_register(&shadow.drv), 0);
    XT_EXPECT(t, log_contains(mark, "<4>Driver 'xts' needs updating - please use bus_type methods\n"));

    driver_unregister(&shadow.drv);
    driver_unregister(&other_bus.drv);
    driver_unregister(&a.drv);
    bus_unregister(&probing_bus);
    bus_unregister(&xt_bus2);
    bus_unregister(&xt_bus);
}

// Unregistering a driver detaches the most recently bound device first,
// each with the unbind events around its removal.
static void bus_detach_order_and_events(xtest *t) {
    XT_ASSERT(t, bus_register(&xt_bus) == 0);
    // The notifier goes in before the driver and the devices, so the very first device's events
    // are recorded too.
    XT_ASSERT(t, bus_register_notifier(&xt_bus, &xt_notifier) == 0);
    xt_driver a = xt_driver_make("xta", &xt_bus);
    XT_ASSERT(t, driver_register(&a.drv) == 0);
    xt_device d[3];
    dm_events_reset();
    for (int i = 0; i < 3; i++) {
        char name[8];
        snprintf(name, sizeof(name), "xtd%d", i);
        xt_device_init(&d[i], name, &xt_bus);
        XT_ASSERT(t, device_add(&d[i].dev) == 0);
    }
    // For each device ev1 comes before its probe and ev3 after the probe has succeeded. Each
    // device is finished before the next is added.
    XT_EXPECT_STREQ(t, dm_events, "ev1:xtd0 probe:xta:xtd0 ev3:xtd0 ev1:xtd1 probe:xta:xtd1 "
                                  "ev3:xtd1 ev1:xtd2 probe:xta:xtd2 ev3:xtd2 ");
    dm_events_reset();
    driver_unregister(&a.drv);
    XT_EXPECT_STREQ(t, dm_events, "ev4:xtd2 remove:xta:xtd2 ev5:xtd2 ev4:xtd1 remove:xta:xtd1 "
                                  "ev5:xtd1 ev4:xtd0 remove:xta:xtd0 ev5:xtd0 ");

    // Removing a bound device unbinds it first.
    XT_ASSERT(t, driver_register(&a.drv) == 0);
    // The devices outlived the driver, so registering the same driver structure again binds them
    // all once more.
    XT_EXPECT(t, d[1].dev.driver == &a.drv);
    dm_events_reset();
    device_unregister(&d[1].dev);
    // ev2 precedes the unbind, so a listener hears of the removal while the driver is still bound.
    // ev4 and ev5 then enclose the remove as they do for a driver's unregister.
    XT_EXPECT_STREQ(t, dm_events, "ev2:xtd1 ev4:xtd1 remove:xta:xtd1 ev5:xtd1 ");
    XT_EXPECT(t, !sysfs_exists("/bus/xtb/drivers/xta/xtd1"));
    XT_EXPECT_EQ(t, d[1].released, 1);
    device_unregister(&d[0].dev);
    device_unregister(&d[2].dev);
    driver_unregister(&a.drv);
    bus_unregister_notifier(&xt_bus, &xt_notifier);
    bus_unregister(&xt_bus);
}

// Managed resources go newest first when the probe fails and on unbind; a
// probe that finds some left warns.
static void bus_probe_failure_releases_resources(xtest *t) {
    XT_ASSERT(t, bus_register(&xt_bus) == 0);
    xt_driver a = xt_driver_make("xta", &xt_bus, -EIO);
    a.allocs = 3;
    XT_ASSERT(t, driver_register(&a.drv) == 0);
    xt_device d;
    xt_device_init(&d, "xtd0", &xt_bus);
    dm_events_reset();
    // The probe fails with -EIO but device_add still returns 0: a device without a driver is a
    // valid state, and only its managed resources are undone.
    XT_ASSERT(t, device_add(&d.dev) == 0);
    XT_EXPECT_STREQ(t, dm_events, "probe:xta:xtd0 devres:xtd0:3 devres:xtd0:2 devres:xtd0:1 ");
    XT_EXPECT(t, list_empty(&d.dev.devres_head) && !d.dev.driver);

    // The fixture's fields are changed while the driver stays registered; the next probe picks
    // them up, succeeding with two resources.
    a.probe_ret = 0;
    a.allocs = 2;
    dm_events_reset();
    XT_EXPECT_EQ(t, sysfs_write("/bus/xtb/drivers/xta/bind", "xtd0"), 4);
    XT_EXPECT_EQ(t, sysfs_write("/bus/xtb/drivers/xta/unbind", "xtd0"), 4);
    // The driver's remove runs before any resource is released, so it may still use them.
    XT_EXPECT_STREQ(t, dm_events,
                    "probe:xta:xtd0 remove:xta:xtd0 devres:xtd0:2 devres:xtd0:1 ");

    // Attached by hand while no driver is bound, so the next probe finds the list non-empty. It
    // warns, but the bind goes through and returns 4.
    int *left = (int *)devres_alloc(xt_devm_release, sizeof(int), GFP_KERNEL);
    *left = 9;
    devres_add(&d.dev, left);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, sysfs_write("/bus/xtb/drivers/xta/bind", "xtd0"), 4);
    XT_EXPECT(t, log_contains(mark, "Badness at"));
    dm_events_reset();
    device_unregister(&d.dev);
    // The resource 9 was added before the probe's 1 and 2, so newest first puts it last.
    XT_EXPECT_STREQ(t, dm_events, "remove:xta:xtd0 devres:xtd0:2 devres:xtd0:1 devres:xtd0:9 ");
    driver_unregister(&a.drv);
    bus_unregister(&xt_bus);
}

// A non-zero return ends the walk and becomes its result, so 7 shows that the value is passed
// through unchanged. Names are appended, so the caller has to supply an empty string.
static int collect_names(device *dev, void *data) {
    strcat((char *)data, dev_name(dev));
    strcat((char *)data, " ");
    return !strcmp(dev_name(dev), "xtd3") ? 7 : 0;
}

// Calls every pair equal, so the order after sorting depends solely on how the sort treats ties.
static int compare_equal(const device *, const device *) { return 0; }

static void bus_device_list_walks(xtest *t) {
    XT_ASSERT(t, bus_register(&xt_bus) == 0);
    xt_device d[5];
    for (int i = 0; i < 5; i++) {
        char name[8];
        snprintf(name, sizeof(name), "xtd%d", i);
        xt_device_init(&d[i], name, &xt_bus);
        XT_ASSERT(t, device_add(&d[i].dev) == 0);
    }
    char names[64] = "";
    // The start device itself is skipped: from xtd1 the walk visits xtd2 and xtd3, where the
    // callback stops it before xtd4.
    XT_EXPECT_EQ(t, bus_for_each_dev(&xt_bus, &d[1].dev, names, collect_names), 7);
    XT_EXPECT_STREQ(t, names, "xtd2 xtd3 ");
    XT_EXPECT_EQ(t, bus_for_each_dev(nullptr, nullptr, names, collect_names), -EINVAL);

    // The lookup ignores a trailing newline, as names written to sysfs files often carry one. It
    // returns the device with a reference held, which the put_device below gives back.
    device *found = bus_find_device_by_name(&xt_bus, nullptr, "xtd4\n");
    XT_EXPECT(t, found == &d[4].dev);
    put_device(found);
    // A search starting after the last device has nothing left to look at, though the name exists
    // on the bus.
    XT_EXPECT(t, !bus_find_device_by_name(&xt_bus, &d[4].dev, "xtd4"));

    // Equal devices end in the reverse of their order.
    bus_sort_breadthfirst(&xt_bus, compare_equal);
    names[0] = '\0';
    bus_for_each_dev(&xt_bus, nullptr, names, collect_names);
    // The list is now xtd4, xtd3, xtd2, xtd1, xtd0, but the callback still stops at xtd3, so just
    // the first two are seen.
    XT_EXPECT_STREQ(t, names, "xtd4 xtd3 ");
    for (auto &x : d)
        device_unregister(&x.dev);
    bus_unregister(&xt_bus);
}

// Writing an action to the bus's and the driver's "uevent" sends it; an
// unknown word sends nothing.
static void bus_uevent_files(xtest *t) {
    XT_ASSERT(t, bus_register(&xt_bus) == 0);
    xt_driver a = xt_driver_make("xta", &xt_bus);
    XT_ASSERT(t, driver_register(&a.drv) == 0);
    // Taken after the registrations, so that only the writes below count. The counter is global,
    // and the exact comparisons rely on nothing else sending an event meanwhile.
    u64 seq = uevent_seqnum;
    XT_EXPECT_EQ(t, sysfs_write("/bus/xtb/uevent", "change\n"), 7);
    XT_EXPECT_EQ(t, uevent_seqnum, seq + 1);
    // A prefix of an action is not accepted as that action. The write still reports all 5 bytes as
    // consumed, so the unchanged counter is the only sign that nothing was sent.
    XT_EXPECT_EQ(t, sysfs_write("/bus/xtb/uevent", "chang"), 5);
    XT_EXPECT_EQ(t, uevent_seqnum, seq + 1);
    XT_EXPECT_EQ(t, sysfs_write("/bus/xtb/drivers/xta/uevent", "add"), 3);
    XT_EXPECT_EQ(t, uevent_seqnum, seq + 2);
    driver_unregister(&a.drv);
    bus_unregister(&xt_bus);
}

XTEST_SUITE(bus, XTEST_CASE(bus_sysfs_layout), XTEST_CASE(bus_first_driver_that_probes),
            XTEST_CASE(bus_autoprobe_and_probe_file), XTEST_CASE(bus_bind_unbind_files),
            XTEST_CASE(bus_bad_registrations), XTEST_CASE(bus_detach_order_and_events),
            XTEST_CASE(bus_probe_failure_releases_resources), XTEST_CASE(bus_device_list_walks),
            XTEST_CASE(bus_uevent_files));
