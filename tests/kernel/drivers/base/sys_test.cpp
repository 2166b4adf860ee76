// System devices: class directories and device names, auxiliary drivers
// told about every device (and registrations that fail or repeat), the
// shutdown order, the integer attributes, suspend with its roll-back, and
// the CPU class files.
#include <xumel/cpu.h>
#include <xumel/sysdev.h>

#include "dm_fixture.h"

// Registers system device classes, devices and auxiliary drivers and checks what the core calls,
// in what order and with what results. The callbacks append short tokens such as "add:xtsys0 " to
// one shared event string; a case resets that string, makes its calls and compares the text. Two
// variables at file level, add_fail_id and fail_on, choose the device whose callback fails, with
// -1 for none. Cases that register objects take down drivers, then devices, then classes, since
// later cases run against the same global device tree. The integer attribute functions are called
// directly, and the CPU files are read through sysfs.
static int aux_add(sysdev_device *dev) {
    dm_event("add:%s ", kobject_name(&dev->kobj));
    return 0;
}
static int aux_remove(sysdev_device *dev) {
    dm_event("rm:%s ", kobject_name(&dev->kobj));
    return 0;
}
static int aux_shutdown(sysdev_device *dev) {
    dm_event("aux-down:%s ", kobject_name(&dev->kobj));
    return 0;
}
// The prefix differs from aux_shutdown's, so the event string shows which of the two hooks ran
// first for a device.
static int cls_shutdown(sysdev_device *dev) {
    dm_event("cls-down:%s ", kobject_name(&dev->kobj));
    return 0;
}

static void sysdev_classes_and_drivers(xtest *t) {
    static sysdev_class cls = {.name = "xtsys", .shutdown = cls_shutdown};
    XT_ASSERT(t, sysdev_class_register(&cls) == 0);
    XT_EXPECT(t, sysfs_exists("/devices/system/xtsys"));
    // A device's name is its class's name followed by its id: id 1 in "xtsys" becomes xtsys1.
    static sysdev_device d0 = {.id = 0, .cls = &cls}, d1 = {.id = 1, .cls = &cls};
    XT_ASSERT(t, sysdev_register(&d0) == 0 && sysdev_register(&d1) == 0);
    XT_EXPECT(t, sysfs_exists("/devices/system/xtsys/xtsys1"));
    // Its cls is null, so registration is refused and there is nothing to unregister later.
    static sysdev_device orphan = {.id = 3};
    XT_EXPECT_EQ(t, sysdev_register(&orphan), -EINVAL);

    static sysdev_aux_driver aux = {.add = aux_add, .remove = aux_remove,
                                    .shutdown = aux_shutdown};
    dm_events_reset();
    // Both devices exist before the driver comes, so registration itself must call add for each of
    // them, in the order they were registered.
    XT_ASSERT(t, sysdev_driver_register(&cls, &aux) == 0);
    XT_EXPECT_STREQ(t, dm_events, "add:xtsys0 add:xtsys1 ");
    dm_events_reset();
    sysdev_shutdown_all();
    // A substring search, because sysdev_shutdown_all also reaches other classes. For each device
    // the auxiliary driver's hook comes before the class's.
    XT_EXPECT(t, strstr(dm_events, "aux-down:xtsys0 cls-down:xtsys0 aux-down:xtsys1 "
                                   "cls-down:xtsys1 "));
    dm_events_reset();
    // The driver is still registered, so it hears of the removal. Only xtsys0 remains for the
    // driver's own unregistration below.
    sysdev_unregister(&d1);
    XT_EXPECT_STREQ(t, dm_events, "rm:xtsys1 ");
    XT_EXPECT(t, !sysfs_exists("/devices/system/xtsys/xtsys1"));

    u32 mark = log_mark();
    // aux still belongs to cls here. The refused call must leave it there, and the unregistration
    // below still reports xtsys0.
    XT_EXPECT_EQ(t, sysdev_driver_register(nullptr, &aux), -EINVAL);
    XT_EXPECT(t, log_contains(mark, "<4>sysdev: invalid class passed to sysdev_driver_register!\n"));
    dm_events_reset();
    sysdev_driver_unregister(&cls, &aux);
    XT_EXPECT_STREQ(t, dm_events, "rm:xtsys0 ");
    sysdev_unregister(&d0);
    sysdev_class_unregister(&cls);
    XT_EXPECT(t, !sysfs_exists("/devices/system/xtsys"));
}

// An auxiliary driver whose add fails on the device with id add_fail_id.
static int add_fail_id = -1;
// The event is recorded before the result is chosen, so the device that refuses also appears in
// the string.
static int failing_add(sysdev_device *dev) {
    dm_event("add:%s ", kobject_name(&dev->kobj));
    return (int)dev->id == add_fail_id ? -ENOMEM : 0;
}

// The drivers a class holds, walked both ways: -1 when the two walks
// disagree (a corrupted list).
static int class_driver_count(sysdev_class *cls) {
    int fwd = 0, back = 0;
    // The limit of 16 ends a walk whose links never lead back to the head. Callers expect 0 or 1,
    // far below it.
    for (list_head *p = cls->drivers.next; p != &cls->drivers && fwd < 16; p = p->next)
        fwd++;
    for (list_head *p = cls->drivers.prev; p != &cls->drivers && back < 16; p = p->prev)
        back++;
    return fwd == back ? fwd : -1;
}

// Devices and drivers both add to this count, so it has meaning only as a difference from an
// earlier reading.
static int class_refs(sysdev_class *cls) { return atomic_read(&cls->kset.kobj.kref.refcount); }

// A driver registration that fails part-way is undone; one registered again
// (to another class, to the same one, or with a stale link) is moved, never
// linked twice, and each class keeps only its own references.
static void sysdev_driver_register_faults(xtest *t) {
    // Class a gets three devices and b one, so the events tell which class was walked and how far.
    static sysdev_class a = {.name = "xtfa"}, b = {.name = "xtfb"};
    static sysdev_device a0 = {.id = 0, .cls = &a}, a1 = {.id = 1, .cls = &a},
                         a2 = {.id = 2, .cls = &a}, b0 = {.id = 0, .cls = &b};
    XT_ASSERT(t, sysdev_class_register(&a) == 0 && sysdev_class_register(&b) == 0);
    XT_ASSERT(t, sysdev_register(&a0) == 0 && sysdev_register(&a1) == 0 &&
                     sysdev_register(&a2) == 0 && sysdev_register(&b0) == 0);
    // Read once the devices are in place, so that from here on a registered driver accounts for
    // exactly one more reference.
    int refs_a = class_refs(&a), refs_b = class_refs(&b);
    static sysdev_aux_driver aux = {.add = failing_add, .remove = aux_remove};
    const char *again = "has already been registered to a class, something is wrong, but will "
                        "forge on!\n";

    // The second device refuses: the first is told to let go.
    add_fail_id = 1;
    dm_events_reset();
    u32 mark = log_mark();
    // a0 accepts and a1 refuses, so a2 is never asked and only a0 gets a remove; a1 gets none, as
    // its add failed.
    XT_EXPECT_EQ(t, sysdev_driver_register(&a, &aux), -ENOMEM);
    XT_EXPECT_STREQ(t, dm_events, "add:xtfa0 add:xtfa1 rm:xtfa0 ");
    XT_EXPECT_EQ(t, class_driver_count(&a), 0);
    XT_EXPECT_EQ(t, class_refs(&a), refs_a);
    add_fail_id = -1;
    dm_events_reset();
    XT_EXPECT_EQ(t, sysdev_driver_register(&a, &aux), 0);
    XT_EXPECT_STREQ(t, dm_events, "add:xtfa0 add:xtfa1 add:xtfa2 ");
    // The mark predates the failed attempt, so this also shows that the failure left no links that
    // make the retry look like a second registration.
    XT_EXPECT(t, !log_contains(mark, again));

    // The rows depend on their order, each starting where the last one left aux: from a to b, from
    // b to b again, then unlinked and on to a.
    static const struct {
        const char *name;
        sysdev_class *to;
        bool stale;
        const char *events;
    } cases[] = {
        { "to another class", &b, false, "rm:xtfa0 rm:xtfa1 rm:xtfa2 add:xtfb0 " },
        { "to the same class", &b, false, "rm:xtfb0 add:xtfb0 " },
        { "with a stale link", &a, true, "add:xtfa0 add:xtfa1 add:xtfa2 " },
    };
    for (const auto &c : cases) {
        if (c.stale) {
            // aux must leave its list before its links are overwritten, or that list would be
            // broken. The removal's events are dropped by the reset below, so the row expects adds
            // only.
            sysdev_driver_unregister(c.to == &a ? &b : &a, &aux);
            // Pointers into nothing: never followed.
            aux.entry.next = aux.entry.prev = (list_head *)0x10;
        }
        dm_events_reset();
        mark = log_mark();
        XT_EXPECT_EQ(t, sysdev_driver_register(c.to, &aux), 0);
        if (strcmp(dm_events, c.events))
            xtest_fail(t, __FILE__, __LINE__, "%s: events \"%s\"", c.name, dm_events);
        XT_EXPECT(t, log_contains(mark, again));
        sysdev_class *other = c.to == &a ? &b : &a;
        if (class_driver_count(c.to) != 1 || class_driver_count(other) != 0)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d and %d drivers", c.name,
                       class_driver_count(c.to), class_driver_count(other));
        XT_EXPECT_EQ(t, class_refs(c.to), (c.to == &a ? refs_a : refs_b) + 1);
        XT_EXPECT_EQ(t, class_refs(other), other == &a ? refs_a : refs_b);
    }
    dm_events_reset();
    sysdev_driver_unregister(&a, &aux);
    XT_EXPECT_STREQ(t, dm_events, "rm:xtfa0 rm:xtfa1 rm:xtfa2 ");
    XT_EXPECT_EQ(t, class_refs(&a), refs_a);
    sysdev_unregister(&b0);
    sysdev_unregister(&a2);
    sysdev_unregister(&a1);
    sysdev_unregister(&a0);
    sysdev_class_unregister(&b);
    sysdev_class_unregister(&a);
}

static void sysdev_integer_attributes(xtest *t) {
    static int ivar;
    static unsigned long uvar;
    static sysdev_ext_attribute iattr = {__ATTR(ival, 0644, sysdev_show_int, sysdev_store_int),
                                         &ivar};
    static sysdev_ext_attribute uattr = {
        __ATTR(uval, 0644, sysdev_show_ulong, sysdev_store_ulong), &uvar};
    // Rows share ivar: "abc" is refused and leaves the 8 stored by "010". A prefix selects
    // hexadecimal or octal, and "12abc" stores 12 yet reports all 5 characters as taken.
    static const struct {
        const char *text;
        ssize_t ret;
        int value;
    } cases[] = {
        {"0x10", 4, 16}, {"010", 3, 8}, {"abc", -EINVAL, 8}, {"12abc", 5, 12}, {"-3\n", 3, -3},
    };
    for (auto &c : cases) {
        XT_EXPECT_EQ(t, sysdev_store_int(nullptr, &iattr.attr, c.text, strlen(c.text)), c.ret);
        XT_EXPECT_EQ(t, ivar, c.value);
    }
    char buf[32];
    XT_EXPECT_EQ(t, sysdev_show_int(nullptr, &iattr.attr, buf), 3);
    XT_EXPECT_STREQ(t, buf, "-3\n");
    XT_EXPECT_EQ(t, sysdev_store_ulong(nullptr, &uattr.attr, "255", 3), 3);
    // The unsigned long is shown in hexadecimal without a prefix: 255 stored, "ff" and a newline
    // read back, 3 characters.
    XT_EXPECT_EQ(t, sysdev_show_ulong(nullptr, &uattr.attr, buf), 3);
    XT_EXPECT_STREQ(t, buf, "ff\n");
    XT_EXPECT_EQ(t, sysdev_store_ulong(nullptr, &uattr.attr, "x", 1), -EINVAL);
}

// Classes A then B; suspending walks B first. The second device of A fails
// in its auxiliary driver.
static int fail_on;
static int hook_suspend(sysdev_device *dev, const char *who) {
    dm_event("%s-s:%s ", who, kobject_name(&dev->kobj));
    // Character 3 of the class name is the 'a' of "xtsa" or the 'b' of "xtsb", and who is "x" for
    // the auxiliary driver. With fail_on at 1, only the auxiliary call for xtsa1 fails.
    return (int)dev->id == fail_on && dev->cls->name[3] == 'a' && who[0] == 'x' ? -EIO : 0;
}
static int cls_suspend(sysdev_device *dev, pm_message_t) { return hook_suspend(dev, "c"); }
static int aux_suspend(sysdev_device *dev, pm_message_t) { return hook_suspend(dev, "x"); }
static int cls_resume(sysdev_device *dev) {
    dm_event("c-r:%s ", kobject_name(&dev->kobj));
    return 0;
}
static int aux_resume(sysdev_device *dev) {
    dm_event("x-r:%s ", kobject_name(&dev->kobj));
    return 0;
}

static void sysdev_suspend_rollback(xtest *t) {
    static sysdev_class a = {.name = "xtsa", .suspend = cls_suspend, .resume = cls_resume};
    static sysdev_class b = {.name = "xtsb", .suspend = cls_suspend, .resume = cls_resume};
    static sysdev_device a0 = {.id = 0, .cls = &a}, a1 = {.id = 1, .cls = &a};
    static sysdev_device b0 = {.id = 0, .cls = &b};
    static sysdev_aux_driver aux_a = {.suspend = aux_suspend, .resume = aux_resume};
    XT_ASSERT(t, sysdev_class_register(&a) == 0 && sysdev_class_register(&b) == 0);
    XT_ASSERT(t, sysdev_register(&a0) == 0 && sysdev_register(&a1) == 0);
    XT_ASSERT(t, sysdev_register(&b0) == 0);
    XT_ASSERT(t, sysdev_driver_register(&a, &aux_a) == 0);

    fail_on = 1;
    dm_events_reset();
    u32 mark = log_mark();
    // Suspend calls the auxiliary driver before the class, so xtsa1 fails before its class hook
    // runs and is not resumed. The roll-back resumes xtsa0, class first, and then xtsb0.
    XT_EXPECT_EQ(t, sysdev_suspend(pm_message_t{1}), -EIO);
    // Other classes registered before this test may speak first.
    XT_EXPECT(t, strstr(dm_events, "c-s:xtsb0 x-s:xtsa0 c-s:xtsa0 x-s:xtsa1 c-r:xtsa0 x-r:xtsa0 "
                                   "c-r:xtsb0 "));
    XT_EXPECT(t, log_contains(mark, "<3>Class driver suspend failed for xtsa1\n"));
    fail_on = -1;
    dm_events_reset();
    XT_EXPECT_EQ(t, sysdev_suspend(pm_message_t{1}), 0);
    XT_EXPECT_EQ(t, sysdev_resume(), 0);
    // The string still holds the suspend events, as nothing reset it between the calls. Resume
    // takes class a before b, the reverse of suspend, but devices within a class in registration
    // order.
    XT_EXPECT(t, strstr(dm_events, "c-r:xtsa0 x-r:xtsa0 c-r:xtsa1 x-r:xtsa1 c-r:xtsb0 "));
    sysdev_driver_unregister(&a, &aux_a);
    sysdev_unregister(&b0);
    sysdev_unregister(&a1);
    sysdev_unregister(&a0);
    sysdev_class_unregister(&b);
    sysdev_class_unregister(&a);
}

static void sysdev_cpu_class(xtest *t) {
    // The offline list is empty but still ends in a newline, so the check for a positive length
    // holds for it too.
    static const struct {
        const char *file, *text;
    } files[] = {
        {"/devices/system/cpu/online", "0\n"},
        {"/devices/system/cpu/possible", "0\n"},
        {"/devices/system/cpu/present", "0\n"},
        {"/devices/system/cpu/kernel_max", "0\n"},
        {"/devices/system/cpu/offline", "\n"},
    };
    char buf[32];
    for (auto &f : files) {
        XT_EXPECT(t, sysfs_read(f.file, buf, sizeof(buf)) > 0);
        XT_EXPECT_STREQ(t, buf, f.text);
    }
    XT_EXPECT(t, !get_cpu_sysdev(1));
    static cpu second = {};
    XT_ASSERT(t, cpu_sysdev_register(&second, 1) == 0);
    XT_EXPECT(t, sysfs_exists("/devices/system/cpu/cpu1/crash_notes"));
    // Registering the device makes its directory and files, but the lookup by number still finds
    // nothing for CPU 1.
    XT_EXPECT(t, !get_cpu_sysdev(1));
    sysdev_unregister(&second.sysdev);
}

XTEST_SUITE(sysdev, XTEST_CASE(sysdev_classes_and_drivers),
            XTEST_CASE(sysdev_driver_register_faults), XTEST_CASE(sysdev_integer_attributes),
            XTEST_CASE(sysdev_suspend_rollback), XTEST_CASE(sysdev_cpu_class));
