// The device core: names and device numbers with their files and links, the
// uevent keys a device gives and its "uevent" file, where class devices
// live and how they are linked, failed additions, simple class devices, the
// release rules, renaming and moving, child walks, shutdown and callbacks
// deferred to a worker.
#include <drivers/base/base_internal.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <xumel/completion.h>
#include <xumel/genhd.h>
#include <xumel/timer.h>

#include "dm_fixture.h"

// Builds small device trees and checks what they leave in sysfs, in the log, in uevent_seqnum and
// in the release counters. Many tests keep xt_device records on the stack and bring them up with
// xt_device_init and device_add, so these must be unregistered, children before parents, before
// the function returns. xt_bus is shared: each test that needs it registers it and unregisters it
// once its devices and drivers are gone. The deferred callbacks run on a worker and are kept in
// step with the test by two completions.
static int xt_bus_uevent(device *dev, uevent_env *env) { return add_uevent_var(env, "XTBUS=1"); }
static bus_type xt_bus = {.name = "xtb", .match = xt_match, .uevent = xt_bus_uevent};

// The name is allocated afresh because the caller takes it over; nothing here keeps the pointer.
// The mode carries bit 01000 above the permission bits, and the expected "DEVMODE=0660" below
// shows that this bit does not reach the uevent text.
static char *xt_type_devnode(device *dev, umode_t *mode) {
    *mode = 01660;
    return kstrdup("xt/node", GFP_KERNEL);
}
static const device_type xt_node_type = {.name = "xtnode", .devnode = xt_type_devnode};

// The keys of a device's "uevent" file.
static const char *uevent_text(device *dev, char *buf, size_t size) {
    char path[128];
    // The path is an allocated string, freed as soon as it has been copied into the local buffer.
    char *p = kobject_get_path(&dev->kobj, GFP_KERNEL);
    snprintf(path, sizeof(path), "%s/uevent", p);
    kfree(p);
    if (sysfs_read(path, buf, size) < 0)
        buf[0] = '\0';
    return buf;
}

static void free_device(device *dev) { kfree(dev); }

static void core_names_numbers_and_nodes(xtest *t) {
    device_class *cls = class_create(nullptr, "xtc");
    XT_ASSERT(t, !IS_ERR(cls));
    // Each row gives a device and the name and keys expected from it. A slash cannot stand in a
    // directory name, so "a/b" is stored as "a!b", while DEVNAME shows the slash again. The row
    // with a type takes DEVNAME from the type's devnode and gains DEVMODE and DEVTYPE. The row
    // without a number gives no keys.
    struct {
        const char *name;
        dev_t devt;
        const device_type *type;
        const char *sysfs_name, *keys;
    } cases[] = {
        {"a/b", MKDEV(240, 3), nullptr, "a!b", "MAJOR=240\nMINOR=3\nDEVNAME=a/b\n"},
        {"plain", MKDEV(240, 4), &xt_node_type, "plain",
         "MAJOR=240\nMINOR=4\nDEVNAME=xt/node\nDEVMODE=0660\nDEVTYPE=xtnode\n"},
        {"nonum", 0, nullptr, "nonum", ""},
    };
    for (auto &c : cases) {
        device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
        dev->class_ = cls;
        dev->devt = c.devt;
        dev->type = c.type;
        dev->release = free_device;
        dev_set_name(dev, "%s", c.name);
        XT_ASSERT(t, device_register(dev) == 0);
        XT_EXPECT_STREQ(t, dev_name(dev), c.sysfs_name);
        char path[64], link[32], buf[256];
        // Major 0 means that the device has no number. The link path is then "/dev/char/0:0",
        // which must not exist.
        bool numbered = MAJOR(c.devt) != 0;
        sysfs_path(path, sizeof(path), "/class/xtc/%s/dev", c.sysfs_name);
        XT_EXPECT_EQ(t, sysfs_exists(path), numbered);
        snprintf(link, sizeof(link), "/dev/char/%u:%u", MAJOR(c.devt), MINOR(c.devt));
        XT_EXPECT_EQ(t, sysfs_is_link(link), numbered);
        if (numbered) {
            char want[16];
            snprintf(want, sizeof(want), "%u:%u\n", MAJOR(c.devt), MINOR(c.devt));
            XT_EXPECT(t, sysfs_read(path, buf, sizeof(buf)) > 0);
            XT_EXPECT_STREQ(t, buf, want);
        }
        XT_EXPECT_STREQ(t, uevent_text(dev, buf, sizeof(buf)), c.keys);
        device_unregister(dev);
        // Checked through the saved path, since dev has been freed by the unregister above.
        XT_EXPECT(t, !sysfs_is_link(link));
    }
    // A simple class device goes by its number.
    device *dev = device_create(cls, nullptr, MKDEV(240, 5), nullptr, "xt%d", 5);
    XT_ASSERT(t, !IS_ERR(dev));
    XT_EXPECT(t, sysfs_exists("/class/xtc/xt5"));
    device_destroy(cls, MKDEV(240, 5));
    XT_EXPECT(t, !sysfs_exists("/class/xtc/xt5"));
    class_destroy(cls);
}

static void core_uevent_keys_of_devices(xtest *t) {
    XT_ASSERT(t, bus_register(&xt_bus) == 0);
    // The driver is registered first so that device_add binds the device to it; the DRIVER and
    // PHYSDEVDRIVER keys depend on that.
    xt_driver a = xt_driver_make("xta", &xt_bus);
    XT_ASSERT(t, driver_register(&a.drv) == 0);
    xt_device d;
    xt_device_init(&d, "xtd0", &xt_bus);
    XT_ASSERT(t, device_add(&d.dev) == 0);
    char buf[256];
    // No ACTION, DEVPATH, SUBSYSTEM or SEQNUM: those are the sender's.
    XT_EXPECT_STREQ(t, uevent_text(&d.dev, buf, sizeof(buf)),
                    "DRIVER=xta\nPHYSDEVBUS=xtb\nPHYSDEVDRIVER=xta\nXTBUS=1\n");

    // A class device below it names the device on the bus.
    device_class *cls = class_create(nullptr, "xtc");
    XT_ASSERT(t, !IS_ERR(cls));
    // The PHYSDEV keys come from the parent on the bus. XTBUS and DRIVER are missing because this
    // device has neither a bus nor a driver itself.
    device *c = device_create(cls, &d.dev, 0, nullptr, "xtcd");
    XT_ASSERT(t, !IS_ERR(c));
    XT_EXPECT_STREQ(t, uevent_text(c, buf, sizeof(buf)),
                    "PHYSDEVPATH=/devices/xtd0\nPHYSDEVBUS=xtb\nPHYSDEVDRIVER=xta\n");
    device_unregister(c);
    class_destroy(cls);

    // Neither bus nor class: no events, an empty file.
    device *root = root_device_register("xtroot");
    XT_ASSERT(t, !IS_ERR(root));
    XT_EXPECT(t, sysfs_exists("/devices/xtroot"));
    // A return of 0 alone would not show whether an event was sent; the unchanged sequence number
    // shows that none was.
    u64 seq = uevent_seqnum;
    XT_EXPECT_EQ(t, kobject_uevent(&root->kobj, KOBJ_CHANGE), 0);
    XT_EXPECT_EQ(t, uevent_seqnum, seq);
    XT_EXPECT_STREQ(t, uevent_text(root, buf, sizeof(buf)), "");
    root_device_unregister(root);
    XT_EXPECT(t, !sysfs_exists("/devices/xtroot"));

    // Writing the "uevent" file: an action word sends it; anything else is
    // reported and sends "add"; the whole text is consumed either way.
    u32 mark = log_mark();
    seq = uevent_seqnum;
    // Seven bytes: "change" and its newline, which does not stop the word from being recognised.
    XT_EXPECT_EQ(t, sysfs_write("/devices/xtd0/uevent", "change\n"), 7);
    XT_EXPECT_EQ(t, uevent_seqnum, seq + 1);
    // This has to come before the "bogus" write, because the same log mark serves both checks.
    XT_EXPECT(t, !log_contains(mark, "unsupported action-string"));
    XT_EXPECT_EQ(t, sysfs_write("/devices/xtd0/uevent", "bogus"), 5);
    XT_EXPECT_EQ(t, uevent_seqnum, seq + 2);
    XT_EXPECT(t, log_contains(mark, "<3>xta xtd0: uevent: unsupported action-string; this will "
                                    "be ignored in a future kernel version\n"));
    device_unregister(&d.dev);
    driver_unregister(&a.drv);
    bus_unregister(&xt_bus);
}

static void core_class_device_placement(xtest *t) {
    XT_ASSERT(t, bus_register(&xt_bus) == 0);
    device_class *cls = class_create(nullptr, "xtc");
    XT_ASSERT(t, !IS_ERR(cls));
    xt_device p;
    xt_device_init(&p, "xtp", &xt_bus);
    XT_ASSERT(t, device_add(&p.dev) == 0);
    // The parent is not in the class, so c1 gets its directory straight under /class/xtc and the
    // parent gets a link named "xtc:c1".
    device *c1 = device_create(cls, &p.dev, 0, nullptr, "c1");
    // The parent is of the same class, so the directory of c2 goes inside that of c1.
    device *c2 = device_create(cls, c1, 0, nullptr, "c2");
    XT_ASSERT(t, !IS_ERR(c1) && !IS_ERR(c2));
    char buf[128];
    // Pairs of a link and the path it must resolve to. The "device" link of c2 leads past c1 to
    // xtp, the device on the bus.
    struct {
        const char *link, *target;
    } links[] = {
        {"/class/xtc/c1/subsystem", "/class/xtc"},
        {"/class/xtc/c1/device", "/devices/xtp"},
        {"/devices/xtp/xtc:c1", "/class/xtc/c1"},
        // Same class as its parent: inside it, linked from the class.
        {"/class/xtc/c2", "/class/xtc/c1/c2"},
        {"/class/xtc/c1/c2/device", "/devices/xtp"},
        {"/class/xtc/c1/xtc:c2", "/class/xtc/c1/c2"},
    };
    for (auto &l : links)
        XT_EXPECT_STREQ(t, sysfs_link_target(l.link, buf, sizeof(buf)), l.target);
    XT_EXPECT(t, !sysfs_is_link("/class/xtc/c1")); // c1 is the directory itself

    // A partition gets none of the three links.
    device *part = (device *)kzalloc(sizeof(*part), GFP_KERNEL);
    part->class_ = cls;
    part->parent = c1;
    part->type = &disk_partition_type;
    part->release = free_device;
    dev_set_name(part, "part1");
    XT_ASSERT(t, device_register(part) == 0);
    XT_EXPECT(t, sysfs_exists("/class/xtc/c1/part1/subsystem"));
    XT_EXPECT(t, !sysfs_exists("/class/xtc/part1") && !sysfs_exists("/class/xtc/c1/part1/device"));
    XT_EXPECT(t, !sysfs_exists("/class/xtc/c1/xtc:part1"));
    device_unregister(part);

    // Renaming keeps the parent's link; moving relinks.
    XT_ASSERT(t, device_rename(c1, "c1new") == 0);
    XT_EXPECT(t, !sysfs_exists("/devices/xtp/xtc:c1"));
    XT_EXPECT_STREQ(t, sysfs_link_target("/devices/xtp/xtc:c1new", buf, sizeof(buf)),
                    "/class/xtc/c1new");
    // c2 lives inside c1: the class directory's link follows its name, and
    // goes with the device.
    XT_ASSERT(t, device_rename(c2, "c2new") == 0);
    XT_EXPECT(t, !sysfs_exists("/class/xtc/c2"));
    XT_EXPECT_STREQ(t, sysfs_link_target("/class/xtc/c2new", buf, sizeof(buf)),
                    "/class/xtc/c1new/c2new");
    XT_EXPECT_STREQ(t, sysfs_link_target("/class/xtc/c1new/xtc:c2new", buf, sizeof(buf)),
                    "/class/xtc/c1new/c2new");
    xt_device q;
    xt_device_init(&q, "xtq", &xt_bus);
    XT_ASSERT(t, device_add(&q.dev) == 0);
    // A class device keeps its directory when its parent changes: c1new stays under /class/xtc.
    // What changes is the parent pointer, the "xtc:c1new" link, which goes from xtp to xtq, and
    // the target of "device".
    XT_ASSERT(t, device_move(c1, &q.dev) == 0);
    XT_EXPECT(t, c1->parent == &q.dev);
    XT_EXPECT(t, !sysfs_exists("/devices/xtp/xtc:c1new"));
    XT_EXPECT_STREQ(t, sysfs_link_target("/devices/xtq/xtc:c1new", buf, sizeof(buf)),
                    "/class/xtc/c1new");
    XT_EXPECT_STREQ(t, sysfs_link_target("/class/xtc/c1new/device", buf, sizeof(buf)),
                    "/devices/xtq");

    // c2 goes first because its directory lies inside that of c1.
    device_unregister(c2);
    XT_EXPECT(t, !sysfs_exists("/class/xtc/c2new") && !sysfs_is_link("/class/xtc/c2"));
    device_unregister(c1);
    XT_EXPECT(t, !sysfs_exists("/devices/xtq/xtc:c1new") && !sysfs_exists("/class/xtc/c1new"));
    device_unregister(&q.dev);
    device_unregister(&p.dev);
    class_destroy(cls);
    bus_unregister(&xt_bus);
}

static void core_failed_adds_and_releases(xtest *t) {
    // Without a name: refused, and the private part made for it is gone.
    xt_device d = {};
    device_initialize(&d.dev);
    d.dev.release = xt_device_release;
    XT_EXPECT_EQ(t, device_add(&d.dev), -EINVAL);
    XT_EXPECT(t, !d.dev.p);
    // A failed device_add leaves the reference from device_initialize with the caller, who must
    // drop it with put_device. That is what runs the release function.
    put_device(&d.dev);
    XT_EXPECT_EQ(t, d.released, 1);

    // A name that is taken fails in sysfs and leaves nothing behind.
    xt_device a, b;
    xt_device_init(&a, "xtdup", nullptr);
    xt_device_init(&b, "xtdup", nullptr);
    XT_ASSERT(t, device_add(&a.dev) == 0);
    // From here the two records part ways: b was never added and needs just put_device, while a
    // needs the full device_unregister.
    XT_EXPECT_EQ(t, device_add(&b.dev), -EEXIST);
    XT_EXPECT(t, !b.dev.p && !b.dev.kobj.state_in_sysfs);
    put_device(&b.dev);
    device_unregister(&a.dev);
    XT_EXPECT(t, a.released == 1 && b.released == 1);

    // The code inside the error pointer is not passed on: -EIO goes in, and -ENODEV comes out, as
    // for a null class. The casts match the long that PTR_ERR returns.
    XT_EXPECT_EQ(t, PTR_ERR(device_create((device_class *)ERR_PTR(-EIO), nullptr, 0, nullptr,
                                          "x")),
                 (long)-ENODEV);
    XT_EXPECT_EQ(t, PTR_ERR(device_create(nullptr, nullptr, 0, nullptr, "x")), (long)-ENODEV);
    device_class *cls = class_create(nullptr, "xtc");
    XT_ASSERT(t, !IS_ERR(cls));
    device_destroy(cls, MKDEV(240, 9)); // no such number: nothing
    class_destroy(cls);

    // Without any release: reported, and the record is left alone.
    static device orphan;
    device_initialize(&orphan);
    dev_set_name(&orphan, "xtorphan");
    u32 mark = log_mark();
    // Drops the only reference, which is the moment the absent release function is noticed.
    put_device(&orphan);
    XT_EXPECT(t, log_contains(mark, "<3>Device 'xtorphan' does not have a release() function, it "
                                    "is broken and must be fixed.\n"));
    XT_EXPECT(t, log_contains(mark, "Badness at"));
}

// Returns a full page of 4096 bytes. dev_attr_show reports that count as bad, yet the reader still
// receives all the bytes.
static ssize_t xt_big_show(device *dev, device_attribute *attr, char *buf) {
    memset(buf, 'x', 4096);
    return 4096;
}
static device_attribute xt_big_attr = __ATTR(big, 0444, xt_big_show, nullptr);
// Has no store function, so a write to it ends in -EIO.
static device_attribute xt_ro_attr = __ATTR(ro, 0444, xt_big_show, nullptr);

static void core_attribute_wrappers(xtest *t) {
    xt_device d;
    xt_device_init(&d, "xtattr", nullptr);
    XT_ASSERT(t, device_add(&d.dev) == 0);
    XT_ASSERT(t, device_create_file(&d.dev, &xt_big_attr) == 0);
    XT_ASSERT(t, device_create_file(&d.dev, &xt_ro_attr) == 0);
    // Twice the size of the attribute's output, so the 4096 read back is the attribute's count and
    // not the limit of the buffer.
    char *buf = (char *)kmalloc(8192, GFP_KERNEL);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, sysfs_read("/devices/xtattr/big", buf, 8192), 4096);
    // The text stops after "0x" because the offset within the function depends on the build.
    XT_EXPECT(t, log_contains(mark, "dev_attr_show: xt_big_show+0x"));
    XT_EXPECT(t, log_contains(mark, " returned bad count\n"));
    XT_EXPECT_EQ(t, sysfs_write("/devices/xtattr/ro", "1"), -EIO);
    kfree(buf);
    device_remove_file(&d.dev, &xt_big_attr);
    XT_EXPECT(t, !sysfs_exists("/devices/xtattr/big"));
    // A null device is accepted and counts as success.
    XT_EXPECT_EQ(t, device_create_file(nullptr, &xt_big_attr), 0);
    device_unregister(&d.dev);
}

// data must hold a terminated string with room for all the names, since each call appends to it.
// Returning 0 lets the walk go on to the next child.
static int child_names(device *dev, void *data) {
    strcat((char *)data, dev_name(dev));
    strcat((char *)data, " ");
    return 0;
}

// A nonzero result ends the search at this child.
static int named_c1(device *dev, void *data) { return !strcmp(dev_name(dev), "xtc1"); }

static void core_children(xtest *t) {
    xt_device p, c[3];
    xt_device_init(&p, "xtpar", nullptr);
    XT_ASSERT(t, device_add(&p.dev) == 0);
    for (int i = 0; i < 3; i++) {
        char name[8];
        snprintf(name, sizeof(name), "xtc%d", i);
        xt_device_init(&c[i], name, nullptr, &p.dev);
        XT_ASSERT(t, device_add(&c[i].dev) == 0);
    }
    XT_EXPECT(t, sysfs_exists("/devices/xtpar/xtc1"));
    char names[64] = "";
    XT_EXPECT_EQ(t, device_for_each_child(&p.dev, names, child_names), 0);
    XT_EXPECT_STREQ(t, names, "xtc0 xtc1 xtc2 ");
    // The device comes back with a reference of its own. The unregister below therefore leaves
    // released at 0, and the put_device after it brings it to 1.
    device *found = device_find_child(&p.dev, nullptr, named_c1);
    XT_EXPECT(t, found == &c[1].dev);
    device_unregister(&c[1].dev);
    XT_EXPECT_EQ(t, c[1].released, 0); // the finder's reference
    put_device(found);
    XT_EXPECT_EQ(t, c[1].released, 1);
    // Ending the string at its first byte is enough, since strcat starts writing at the
    // terminator.
    names[0] = '\0';
    device_for_each_child(&p.dev, names, child_names);
    XT_EXPECT_STREQ(t, names, "xtc0 xtc2 ");
    XT_EXPECT(t, !device_find_child(nullptr, nullptr, named_c1));
    device_unregister(&c[0].dev);
    device_unregister(&c[2].dev);
    device_unregister(&p.dev);
}

static void xt_bus_shutdown(device *dev) { dm_event("bus-shutdown:%s ", dev_name(dev)); }

// Registered last, shut down first; the bus's operation rather than the
// driver's when it has one.
static void core_shutdown_order(xtest *t) {
    static bus_type sbus = {.name = "xtsb", .match = xt_match, .shutdown = xt_bus_shutdown};
    XT_ASSERT(t, bus_register(&xt_bus) == 0 && bus_register(&sbus) == 0);
    xt_driver a = xt_driver_make("xta", &xt_bus), b = xt_driver_make("xtb", &sbus);
    b.drv.shutdown = nullptr; // the bus has one
    XT_ASSERT(t, driver_register(&a.drv) == 0 && driver_register(&b.drv) == 0);
    xt_device d0, d1, d2;
    // Added in the order xts0, xts1, xts2, so shutdown must run 2, 1, 0. The middle one sits on
    // the bus with its own shutdown operation, so both kinds appear in a single sequence.
    xt_device_init(&d0, "xts0", &xt_bus);
    xt_device_init(&d1, "xts1", &sbus);
    xt_device_init(&d2, "xts2", &xt_bus);
    XT_ASSERT(t, device_add(&d0.dev) == 0 && device_add(&d1.dev) == 0 && device_add(&d2.dev) == 0);
    // Clears whatever the set-up above has logged.
    dm_events_reset();
    devices_shutdown_all();
    // Searches for the sequence instead of comparing the whole buffer, so text before or after it
    // does no harm. The three events must still follow each other directly.
    XT_EXPECT(t, strstr(dm_events, "shutdown:xta:xts2 bus-shutdown:xts1 shutdown:xta:xts0 "));
    // Shutdown leaves the devices registered, so the usual teardown is still needed: devices, then
    // drivers, then buses.
    device_unregister(&d2.dev);
    device_unregister(&d1.dev);
    device_unregister(&d0.dev);
    driver_unregister(&b.drv);
    driver_unregister(&a.drv);
    bus_unregister(&sbus);
    bus_unregister(&xt_bus);
}

// A completion counts: each complete() lets one waiter through. That allows the gate and the done
// signal to be used for both rounds without being initialised again.
static DECLARE_COMPLETION(xt_cb_gate);
static DECLARE_COMPLETION(xt_cb_done);

// A device that takes itself away from its own callback, as a "remove"
// file does.
static void xt_self_remove(device *dev) {
    wait_for_completion(&xt_cb_gate);
    device_unregister(dev);
    complete(&xt_cb_done);
}

static void deferred_callbacks(xtest *t) {
    // Static, so the worker never refers to a stack frame that has gone.
    static xt_device d;
    xt_device_init(&d, "xtself", nullptr);
    XT_ASSERT(t, device_add(&d.dev) == 0);
    XT_ASSERT(t, device_schedule_callback_owner(&d.dev, xt_self_remove, nullptr) == 0);
    // One pending request per device.
    XT_EXPECT_EQ(t, device_schedule_callback_owner(&d.dev, xt_self_remove, nullptr), -EAGAIN);
    // Opened only after the second request was refused; opened earlier, the first callback could
    // have finished and the -EAGAIN would not be certain.
    complete(&xt_cb_gate);
    wait_for_completion(&xt_cb_done);
    XT_EXPECT(t, !sysfs_exists("/devices/xtself"));
    // The request's own reference keeps the record until the callback ends.
    for (int i = 0; i < 100 && !d.released; i++)
        msleep(10);
    XT_EXPECT_EQ(t, d.released, 1);

    // Once done, the same object may ask again.
    static xt_device e;
    xt_device_init(&e, "xtself2", nullptr);
    XT_ASSERT(t, device_add(&e.dev) == 0);
    // The gate is opened before the request this time. The count is kept, so the callback passes
    // without waiting.
    complete(&xt_cb_gate);
    XT_ASSERT(t, device_schedule_callback_owner(&e.dev, xt_self_remove, nullptr) == 0);
    wait_for_completion(&xt_cb_done);
    // Polls up to 100 times with 10 ms between looks, about a second in all, and then lets the
    // check below fail instead of hanging.
    for (int i = 0; i < 100 && !e.released; i++)
        msleep(10);
    XT_EXPECT_EQ(t, e.released, 1);
}

static void core_deferred_callbacks(xtest *t) {
    // The body waits on completions and calls msleep, so it needs a thread that is able to sleep.
    run_in_thread([t] { deferred_callbacks(t); });
}

// The attribute tables: a failure removes, last first, what the table
// made before it; the removal of a whole table visits every entry.
struct xt_attr_entry {
    struct {
        const char *name;
    } attr;
};
// made counts the entries created so far, and the make that finds it equal to fail_at fails. As
// made starts at 0 and only grows, -1 means no failure. log collects one letter for each step and
// stays terminated because it starts out zeroed.
struct xt_attr_owner {
    int fail_at, made;
    char log[16];
    int len;
};
// Fails before it counts or logs, so the refused entry leaves no trace and must not be undone
// either.
static int xt_attr_make(xt_attr_owner *o, xt_attr_entry *a) {
    if (o->made == o->fail_at)
        return -EEXIST;
    o->made++;
    o->log[o->len++] = a->attr.name[0];
    return 0;
}
// Logs the capital letter, 'b' as 'B', to tell a removal from a creation.
static void xt_attr_unmake(xt_attr_owner *o, xt_attr_entry *a) {
    o->log[o->len++] = (char)(a->attr.name[0] - 'a' + 'A');
}

static void core_attribute_tables(xtest *t) {
    xt_attr_entry table[] = { { { "a" } }, { { "b" } }, { { "c" } }, { { nullptr } } };
    // With fail_at 2, "a" and "b" are made, "c" is refused, then "b" and "a" are undone in that
    // order: "abBA". With fail_at 0 there is nothing to undo and the log stays empty.
    static const struct {
        int fail_at;
        int result;
        const char *log;
    } cases[] = {
        { -1, 0, "abc" }, { 0, -EEXIST, "" }, { 2, -EEXIST, "abBA" },
    };
    for (const auto &c : cases) {
        xt_attr_owner o = { c.fail_at, 0, {}, 0 };
        XT_EXPECT_EQ(t, attrs_add(&o, table, xt_attr_make, xt_attr_unmake), c.result);
        XT_EXPECT_EQ(t, strcmp(o.log, c.log), 0);
    }
    xt_attr_owner o = { -1, 0, {}, 0 };
    // No add comes first: the helper keeps no record of what was made and calls unmake for each
    // named entry. It goes in table order, "ABC", unlike the undoing after a failure.
    attrs_remove(&o, table, xt_attr_unmake);
    XT_EXPECT_EQ(t, strcmp(o.log, "ABC"), 0);
    // A null table counts as an empty one. The cast supplies the entry type, which a bare nullptr
    // does not carry.
    XT_EXPECT_EQ(t, attrs_add(&o, (xt_attr_entry *)nullptr, xt_attr_make, xt_attr_unmake), 0);
}

XTEST_SUITE(device_core, XTEST_CASE(core_names_numbers_and_nodes),
            XTEST_CASE(core_uevent_keys_of_devices), XTEST_CASE(core_class_device_placement),
            XTEST_CASE(core_failed_adds_and_releases), XTEST_CASE(core_attribute_wrappers),
            XTEST_CASE(core_attribute_tables),
            XTEST_CASE(core_children), XTEST_CASE(core_shutdown_order),
            XTEST_CASE(core_deferred_callbacks));
