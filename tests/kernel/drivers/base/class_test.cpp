// Classes: their directories and number links, interfaces that see every
// device once, walks over unregistered classes, the typed iterator,
// compatibility directories, and the attribute containers and transport
// classes built on them.
#include <xumel/attribute_container.h>
#include <xumel/transport_class.h>

#include "dm_fixture.h"

// Exercises classes through what a caller can observe: sysfs paths and link targets, log text,
// return codes and the order of callbacks. The callbacks append words to the shared dm_events
// buffer, so a test that uses it resets it just before the step it measures and then compares the
// whole string. The class name "xtc" recurs in several tests, which works because each of them
// takes its devices and its class away again before it ends.
static ssize_t xt_cls_show(device_class *cls, char *buf) { return sprintf(buf, "%s\n", cls->name); }
// The table is passed as a bare pointer without a count, so __ATTR_NULL has to stay last to end
// it.
static class_attribute xt_cls_attrs[] = {
    __ATTR(name, 0444, xt_cls_show, nullptr),
    __ATTR_NULL,
};

static void class_registration(xtest *t) {
    static device_class cls = {.name = "xtc", .class_attrs = xt_cls_attrs};
    XT_ASSERT(t, class_register(&cls) == 0);
    char buf[32];
    // Four bytes: the three letters of "xtc" and the newline.
    XT_EXPECT_EQ(t, sysfs_read("/class/xtc/name", buf, sizeof(buf)), 4);
    XT_EXPECT_STREQ(t, buf, "xtc\n");
    // Without a number directory of its own, links go into /sys/dev/char.
    XT_EXPECT(t, cls.dev_kobj == devnum_char_dir);
    // There is no parent, so the device sits directly in the class directory. MKDEV(241, 1)
    // becomes the link name "241:1", major before minor.
    device *dev = device_create(&cls, nullptr, MKDEV(241, 1), nullptr, "xtn");
    XT_ASSERT(t, !IS_ERR(dev));
    XT_EXPECT_STREQ(t, sysfs_link_target("/dev/char/241:1", buf, sizeof(buf)), "/class/xtc/xtn");
    device_unregister(dev);
    class_unregister(&cls);
    XT_EXPECT(t, !sysfs_exists("/class/xtc"));

    // class_link_name needs no registered object, just a kobject with a name. It joins class and
    // object with a colon, and the string it returns is the caller's to kfree.
    kobject k = {};
    k.name = "ttyS0";
    char *name = class_link_name("tty", &k);
    XT_EXPECT_STREQ(t, name, "tty:ttyS0");
    kfree(name);
}

// The trailing space separates events, so a run of calls can be compared as one string.
static int xt_intf_add(device *dev, class_interface *) {
    dm_event("add:%s ", dev_name(dev));
    return 0;
}
static void xt_intf_remove(device *dev, class_interface *) { dm_event("rm:%s ", dev_name(dev)); }

static void class_interfaces(xtest *t) {
    device_class *cls = class_create(nullptr, "xtc");
    XT_ASSERT(t, !IS_ERR(cls));
    device *d[3];
    for (int i = 0; i < 3; i++)
        d[i] = device_create(cls, nullptr, 0, nullptr, "xti%d", i);
    // The three devices exist before the interface does, so registering it has to call add_dev for
    // each of them, in order of creation.
    class_interface intf = {.class_ = cls, .add_dev = xt_intf_add, .remove_dev = xt_intf_remove};
    dm_events_reset();
    XT_ASSERT(t, class_interface_register(&intf) == 0);
    XT_EXPECT_STREQ(t, dm_events, "add:xti0 add:xti1 add:xti2 ");
    dm_events_reset();
    // With the interface in place, a new device brings one add_dev call, and a departing one
    // brings a remove_dev call for itself alone.
    device *late = device_create(cls, nullptr, 0, nullptr, "xti3");
    device_unregister(d[1]);
    XT_EXPECT_STREQ(t, dm_events, "add:xti3 rm:xti1 ");
    dm_events_reset();
    // Leaving the class calls remove_dev for the devices still in it. xti1 had its call when it
    // was unregistered and does not get a second one. The devices themselves stay registered and
    // are taken down below.
    class_interface_unregister(&intf);
    XT_EXPECT_STREQ(t, dm_events, "rm:xti0 rm:xti2 rm:xti3 ");
    // A zeroed interface has a null class_, which is refused in the same way as a null interface.
    class_interface empty = {};
    XT_EXPECT_EQ(t, class_interface_register(&empty), -ENODEV);
    XT_EXPECT_EQ(t, class_interface_register(nullptr), -ENODEV);
    device_unregister(late);
    device_unregister(d[2]);
    device_unregister(d[0]);
    class_destroy(cls);
}

// data points to the caller's int. Returning 0 keeps the walk going; another value would end it
// early and spoil the count.
static int count_fn(device *, void *data) {
    ++*(int *)data;
    return 0;
}
// Accepts every device, so a null result from the search over "xtnever" cannot be blamed on the
// match.
static int match_any(device *, void *) { return 1; }

static const device_type xt_type_a = {.name = "a"}, xt_type_b = {.name = "b"};

// Runs when the last reference goes, so a device pointer must not be used after the unregister
// that drops it.
static void free_device(device *dev) { kfree(dev); }

static void class_walks(xtest *t) {
    // Never passed to class_register, which is the state both walks have to detect and report.
    static device_class never = {.name = "xtnever"};
    u32 mark = log_mark();
    int n = 0;
    XT_EXPECT_EQ(t, class_for_each_device(&never, nullptr, &n, count_fn), -EINVAL);
    XT_EXPECT(t, !class_find_device(&never, nullptr, nullptr, match_any));
    XT_EXPECT(t, log_contains(mark, "class_for_each_device called for class 'xtnever' before it "
                                    "was initialized"));
    XT_EXPECT(t, log_contains(mark, "class_find_device called for class 'xtnever' before it was "
                                    "initialized"));
    XT_EXPECT_EQ(t, class_for_each_device(nullptr, nullptr, &n, count_fn), -EINVAL);

    // The type filter skips devices of other types and walks the whole list.
    device_class *cls = class_create(nullptr, "xtc");
    XT_ASSERT(t, !IS_ERR(cls));
    // The types alternate, so xt_type_a falls on indexes 0, 2 and 4, which gives "xtw0 xtw2 xtw4 "
    // below.
    const device_type *types[] = {&xt_type_a, &xt_type_b, &xt_type_a, &xt_type_b, &xt_type_a};
    device *devs[5];
    for (int i = 0; i < 5; i++) {
        // Built by hand because device_create takes no type, and the type is set here before the
        // device is registered.
        devs[i] = (device *)kzalloc(sizeof(device), GFP_KERNEL);
        devs[i]->class_ = cls;
        devs[i]->type = types[i];
        devs[i]->release = free_device;
        dev_set_name(devs[i], "xtw%d", i);
        XT_ASSERT(t, device_register(devs[i]) == 0);
    }
    class_dev_iter iter;
    // Starts as an empty string because the loop appends with strcat. Three names of four letters
    // plus a space need 15 bytes and the terminator.
    char names[64] = "";
    class_dev_iter_init(&iter, cls, nullptr, &xt_type_a);
    for (device *dev; (dev = class_dev_iter_next(&iter));) {
        strcat(names, dev_name(dev));
        strcat(names, " ");
    }
    class_dev_iter_exit(&iter);
    XT_EXPECT_STREQ(t, names, "xtw0 xtw2 xtw4 ");
    n = 0;
    // The walk begins after the start device, not at it: past devs[1] come xtw2, xtw3 and xtw4,
    // hence 3.
    XT_EXPECT_EQ(t, class_for_each_device(cls, devs[1], &n, count_fn), 0);
    XT_EXPECT_EQ(t, n, 3);
    for (device *dev : devs)
        device_unregister(dev);
    class_destroy(cls);
    class_destroy((device_class *)ERR_PTR(-ENOMEM)); // nothing
}

static void class_compat_links(xtest *t) {
    class_compat *compat = class_compat_register("xtcompat");
    XT_ASSERT(t, compat);
    xt_device d, target;
    xt_device_init(&d, "xtcd", nullptr);
    xt_device_init(&target, "xtct", nullptr);
    XT_ASSERT(t, device_add(&d.dev) == 0 && device_add(&target.dev) == 0);
    // One call makes two links: the device's name in the compatibility directory, and "device" in
    // the device's own directory pointing at the target.
    XT_ASSERT(t, class_compat_create_link(compat, &d.dev, &target.dev) == 0);
    char buf[64];
    XT_EXPECT_STREQ(t, sysfs_link_target("/class/xtcompat/xtcd", buf, sizeof(buf)), "/devices/xtcd");
    XT_EXPECT_STREQ(t, sysfs_link_target("/devices/xtcd/device", buf, sizeof(buf)), "/devices/xtct");
    // A second link of the same name fails and leaves the first.
    XT_EXPECT_EQ(t, class_compat_create_link(compat, &d.dev, nullptr), -EEXIST);
    class_compat_remove_link(compat, &d.dev, &target.dev);
    XT_EXPECT(t, !sysfs_exists("/class/xtcompat/xtcd") && !sysfs_exists("/devices/xtcd/device"));
    class_compat_unregister(compat);
    XT_EXPECT(t, !sysfs_exists("/class/xtcompat"));
    // Both records live on this stack frame, so they must be unregistered before the function
    // returns.
    device_unregister(&target.dev);
    device_unregister(&d.dev);
}

// A transport class whose containers match the devices named "xtt*".
static int xt_tc_match(attribute_container *, device *dev) {
    return !strncmp(dev_name(dev), "xtt", 3);
}
// cdev is null when the container has no class device. The event records which case the hook saw.
static int xt_tc_setup(transport_container *, device *dev, device *cdev) {
    dm_event("setup:%s:%s ", dev_name(dev), cdev ? "shadow" : "none");
    return 0;
}
static int xt_tc_configure(transport_container *, device *dev, device *cdev) {
    dm_event("configure:%s:%s ", dev_name(dev), cdev ? "shadow" : "none");
    return 0;
}
static int xt_tc_remove(transport_container *, device *dev, device *cdev) {
    dm_event("remove:%s:%s ", dev_name(dev), cdev ? "shadow" : "none");
    return 0;
}

static ssize_t xt_speed_show(device *, device_attribute *, char *buf) { return sprintf(buf, "9\n"); }
static device_attribute xt_speed = __ATTR(speed, 0444, xt_speed_show, nullptr);
static device_attribute *xt_tc_attrs[] = {&xt_speed, nullptr};

static void class_transport_lifecycle(xtest *t) {
    static transport_class tc = {.class_ = {.name = "xttc"},
                                 .setup = xt_tc_setup,
                                 .configure = xt_tc_configure,
                                 .remove = xt_tc_remove};
    // The container points at tc.class_, which ties it to the hooks in tc, so the class is
    // registered before the container.
    static transport_container cont = {.ac = {.class_ = &tc.class_, .attrs = xt_tc_attrs,
                                              .match = xt_tc_match}};
    XT_ASSERT(t, transport_class_register(&tc) == 0);
    XT_ASSERT(t, attribute_container_register(&cont.ac) == 0);
    xt_device d;
    xt_device_init(&d, "xtt0", nullptr);
    XT_ASSERT(t, device_add(&d.dev) == 0);

    dm_events_reset();
    transport_setup_device(&d.dev);
    device *shadow = attribute_container_find_class_device(&cont.ac, &d.dev);
    XT_ASSERT(t, shadow && shadow->parent == &d.dev);
    // Setup has created the shadow and run its hook, but the directory appears only with
    // transport_add_device.
    XT_EXPECT(t, !sysfs_exists("/class/xttc/xtt0"));
    transport_add_device(&d.dev);
    char buf[16];
    XT_EXPECT_EQ(t, sysfs_read("/class/xttc/xtt0/speed", buf, sizeof(buf)), 2);
    transport_configure_device(&d.dev);
    // The container refuses to go while a shadow hangs on it. The same call returns 0 after
    // transport_destroy_device.
    XT_EXPECT_EQ(t, attribute_container_unregister(&cont.ac), -EBUSY);
    transport_remove_device(&d.dev);
    XT_EXPECT(t, !sysfs_exists("/class/xttc/xtt0"));
    transport_destroy_device(&d.dev);
    // Adding and destroying leave no event of their own, as the class sets no hook that would log
    // them.
    XT_EXPECT_STREQ(t, dm_events, "setup:xtt0:shadow configure:xtt0:shadow remove:xtt0:shadow ");
    XT_EXPECT(t, !attribute_container_find_class_device(&cont.ac, &d.dev));
    XT_EXPECT_EQ(t, attribute_container_unregister(&cont.ac), 0);
    device_unregister(&d.dev);
    XT_EXPECT_EQ(t, d.released, 1); // the shadow let go of its parent

    // An anonymous class makes no shadows; the hooks see none.
    static anon_transport_class anon = {.tclass = {.class_ = {.name = "xtanon"},
                                                   .configure = xt_tc_configure},
                                        .container = {.match = xt_tc_match}};
    XT_ASSERT(t, anon_transport_class_register(&anon) == 0);
    // The record can be initialised again because its earlier life has ended: released was 1
    // above.
    xt_device_init(&d, "xtt1", nullptr);
    XT_ASSERT(t, device_add(&d.dev) == 0);
    dm_events_reset();
    transport_setup_device(&d.dev);
    transport_add_device(&d.dev);
    transport_configure_device(&d.dev);
    transport_remove_device(&d.dev);
    transport_destroy_device(&d.dev);
    // Only configure is set here, so the other steps are silent. The first container is already
    // unregistered and adds no shadow events, though its match would accept "xtt1".
    XT_EXPECT_STREQ(t, dm_events, "configure:xtt1:none ");
    anon_transport_class_unregister(&anon);
    device_unregister(&d.dev);
    transport_class_unregister(&tc);
}

XTEST_SUITE(class, XTEST_CASE(class_registration), XTEST_CASE(class_interfaces),
            XTEST_CASE(class_walks), XTEST_CASE(class_compat_links),
            XTEST_CASE(class_transport_lifecycle));
