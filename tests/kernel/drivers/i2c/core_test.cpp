// The I2C core: the board's adapter and clock client in sysfs, bus numbers,
// clients and their address check, the "new_device" and "delete_device"
// files with their bad input, binding, detection, probed creation, clients
// from the device tree, and the order of removal.
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/of_i2c.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/i2c/i2c_soft.h>
#include <tests/kernel/framework/fdt_blob.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/sysfs_tree.h>
#include <tests/kernel/kernel/task_fixture.h>

// Scratch space shared by the helpers and tests below. sysfs_text overwrites both and has_client
// overwrites path, so a string kept in either is good only until the next such call.
static char buf[256], path[128];

// Returns out so that the call can stand directly as an argument of another; fmt takes one int.
static const char *sysfs_path(char *out, size_t size, const char *fmt, int nr) {
    snprintf(out, size, fmt, nr);
    return out;
}

// The default nr serves paths without a %d, since printf functions ignore surplus arguments. A
// failed read gives a marker text, so a comparison fails visibly rather than matching what an
// earlier read left in buf.
static const char *sysfs_text(const char *fmt, int nr = -1) {
    snprintf(path, sizeof(path), fmt, nr);
    buf[0] = 0;
    return sysfs_read(path, buf, sizeof(buf)) < 0 ? "(unreadable)" : buf;
}

static void i2c_board_bus(xtest *t) {
    // The SoC's controller is bus 0, with the clock chip from the tree.
    XT_EXPECT(t, sysfs_exists("/bus/i2c/devices/i2c-0"));
    // Clients are named by bus number and address in four hex digits, so address 0x68 on bus 0 is
    // 0-0068.
    XT_EXPECT(t, sysfs_exists("/bus/i2c/devices/0-0068"));
    XT_EXPECT_STREQ(t, sysfs_text("/bus/i2c/devices/i2c-0/name"), "MPC adapter\n");
    XT_EXPECT_STREQ(t, sysfs_text("/bus/i2c/devices/0-0068/name"), "ds1338\n");
    XT_EXPECT_STREQ(t, sysfs_text("/bus/i2c/devices/0-0068/modalias"), "i2c:ds1338\n");
    XT_EXPECT(t, sysfs_exists("/bus/i2c/devices/i2c-0/new_device"));
    XT_EXPECT(t, sysfs_exists("/bus/i2c/devices/i2c-0/delete_device"));
    XT_EXPECT(t, sysfs_is_link("/class/i2c-adapter/i2c-0"));
    i2c_bus_adapter *adap = i2c_get_adapter(0);
    XT_ASSERT(t, adap);
    XT_EXPECT_STREQ(t, adap->name, "MPC adapter");
    XT_EXPECT_EQ(t, adap->class_, 0x81u);
    XT_EXPECT_EQ(t, i2c_get_functionality(adap), 0x0eff0009u);
    // Gives back the reference that i2c_get_adapter took; a lookup that returns null, as for 77
    // below, has nothing to give back.
    i2c_put_adapter(adap);
    XT_EXPECT(t, i2c_get_adapter(77) == nullptr);
}

// Reused by several tests: each one registers it at its start and must delete it before it ends,
// or the next registration would meet a live adapter.
static i2c_soft_bus sbus;

static void i2c_numbers(xtest *t) {
    XT_ASSERT(t, i2c_soft_register(&sbus, nullptr) == 0);
    int nr = sbus.adap.nr;
    // Bus 0 belongs to the board's controller, so a dynamic number has to be higher.
    XT_EXPECT(t, nr > 0);
    static i2c_soft_bus taken, neg;
    // Cleared at run time as well, so that a repeated run starts from a fresh adapter. The
    // algorithm is borrowed from the soft bus.
    memset(&taken, 0, sizeof(taken));
    taken.adap.algo = sbus.adap.algo;
    taken.adap.nr = nr;
    XT_EXPECT_EQ(t, i2c_add_numbered_adapter(&taken.adap), -EBUSY);
    memset(&neg, 0, sizeof(neg));
    neg.adap.algo = sbus.adap.algo;
    neg.adap.nr = -1;
    XT_EXPECT_EQ(t, i2c_add_numbered_adapter(&neg.adap), -EINVAL);
    // The number stays the registered adapter's.
    i2c_bus_adapter *a = i2c_get_adapter(nr);
    XT_EXPECT(t, a == &sbus.adap);
    i2c_put_adapter(a);
    // A free number above the dynamic ones can be asked for.
    taken.adap.nr = nr + 10;
    XT_ASSERT(t, i2c_add_numbered_adapter(&taken.adap) == 0);
    XT_EXPECT(t, sysfs_exists(sysfs_path(path, sizeof(path), "/bus/i2c/devices/i2c-%d", nr + 10)));
    XT_EXPECT_EQ(t, i2c_del_adapter(&taken.adap), 0);
    // Deleting an adapter that is no longer registered is an error and not a silent success.
    XT_EXPECT_EQ(t, i2c_del_adapter(&taken.adap), -EINVAL);
    XT_EXPECT(t, i2c_get_adapter(nr + 10) == nullptr);

    // Two clients at one address: the second is refused.
    i2c_client_info info = {};
    strcpy(info.type, "xtchip");
    info.addr = 0x50;
    i2c_bus_client *c = i2c_new_device(&sbus.adap, &info);
    XT_ASSERT(t, c);
    XT_EXPECT_STREQ(t, dev_name(&c->dev), sysfs_path(path, sizeof(path), "%d-0050", nr));
    // Log marks are taken just before the step under test, so that an older line with the same
    // text cannot satisfy the search.
    u32 mark = log_mark();
    XT_EXPECT(t, i2c_new_device(&sbus.adap, &info) == nullptr);
    // The -16 in the text is -EBUSY, the bus's answer to a taken address; the caller of
    // i2c_new_device just gets null.
    snprintf(buf, sizeof(buf), "i2c i2c-%d: Failed to register i2c client xtchip at 0x50 (-16)\n", nr);
    XT_EXPECT(t, log_contains(mark, buf));
    XT_EXPECT(t, i2c_verify_client(&c->dev) == c);
    // Adapters and clients are devices on the same bus, so the check must tell them apart and
    // return null for an adapter.
    XT_EXPECT(t, i2c_verify_client(&sbus.adap.dev) == nullptr);
    // Done before the adapter goes, because deleting the adapter also removes its remaining
    // clients and would leave c dangling.
    i2c_unregister_device(c);
    XT_EXPECT_EQ(t, i2c_del_adapter(&sbus.adap), 0);
}

static void i2c_user_files(xtest *t) {
    XT_ASSERT(t, i2c_soft_register(&sbus, nullptr) == 0);
    int nr = sbus.adap.nr;
    char nd[64], dd[64], cl[64];
    snprintf(nd, sizeof(nd), "/bus/i2c/devices/i2c-%d/new_device", nr);
    snprintf(dd, sizeof(dd), "/bus/i2c/devices/i2c-%d/delete_device", nr);
    snprintf(cl, sizeof(cl), "/bus/i2c/devices/%d-0068", nr);
    // A successful write returns the whole length of its text: "ds1307 0x68\n" gives 12. The names
    // test the length limit, with 19 letters accepted and 20 refused, and the addresses 0x02 and
    // 0x78 lie just outside the valid 7-bit range on either side.
    static const struct {
        const char *text;
        ssize_t result;
        const char *line; // after "i2c i2c-N: new_device: "
    } cases[] = {
        { "ds1307", -EINVAL, "Missing parameters" },
        { "abcdefghijklmnopqrst 0x40\n", -EINVAL, "Invalid device name" },
        { "ds1307 zz\n", -EINVAL, "Can't parse I2C address" },
        { "ds1307 0x68 extra\n", -EINVAL, "Extra parameters" },
        { "ds1307 0x02\n", -EINVAL, "Invalid I2C address 0x2" },
        { "ds1307 0x78\n", -EINVAL, "Invalid I2C address 0x78" },
        { "abcdefghijklmnopqrs 0x40\n", 25, "Instantiated device abcdefghijklmnopqrs at 0x40" },
        { "ds1307 0x68\n", 12, "Instantiated device ds1307 at 0x68" },
        { "ds1307 104", 10, nullptr }, // the same address again (decimal): refused
    };
    for (const auto &c : cases) {
        u32 mark = log_mark();
        ssize_t r = sysfs_write(nd, c.text);
        ssize_t want = c.result;
        // A row without a message expects -EEXIST, whatever its result field holds. This is the
        // last row: decimal 104 is 0x68, which the row before it has just taken, so the order of
        // the rows matters.
        if (!c.line)
            want = -EEXIST;
        if (r != want)
            xtest_fail(t, __FILE__, __LINE__, "\"%s\": %ld, want %ld", c.text, (long)r, (long)want);
        if (c.line) {
            snprintf(buf, sizeof(buf), "i2c i2c-%d: new_device: %s", nr, c.line);
            if (!log_contains(mark, buf))
                xtest_fail(t, __FILE__, __LINE__, "\"%s\": no \"%s\"", c.text, buf);
        }
    }
    XT_EXPECT(t, sysfs_exists(cl));
    XT_EXPECT_STREQ(t, sysfs_text("/bus/i2c/devices/%d-0068/name", nr), "ds1307\n");

    // Only clients made through the file can be deleted through the other.
    i2c_client_info info = {};
    strcpy(info.type, "xtchip");
    info.addr = 0x51;
    // Made by a direct call and not through new_device, so it is not in the list that
    // delete_device searches, and the write below gets -ENOENT although the client exists.
    i2c_bus_client *own = i2c_new_device(&sbus.adap, &info);
    XT_ASSERT(t, own);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, sysfs_write(dd, "0x51\n"), -ENOENT);
    snprintf(buf, sizeof(buf), "i2c i2c-%d: delete_device: Can't find device in list", nr);
    XT_EXPECT(t, log_contains(mark, buf));
    // Trailing text makes the write fail before anything is deleted; the next write still finds
    // the client.
    XT_EXPECT_EQ(t, sysfs_write(dd, "0x68 x"), -EINVAL);
    XT_EXPECT_EQ(t, sysfs_write(dd, "0x68\n"), 5);
    snprintf(buf, sizeof(buf), "i2c i2c-%d: delete_device: Deleting device ds1307 at 0x68", nr);
    XT_EXPECT(t, log_contains(mark, buf));
    XT_EXPECT(t, !sysfs_exists(cl));
    i2c_unregister_device(own);
    // The client with the 19-letter name at 0x40 is still there and goes with its adapter.
    XT_EXPECT_EQ(t, i2c_del_adapter(&sbus.adap), 0);
}

// A chip driver that notes its calls.
static char events[256];
// Appends to the log, cutting the text off at the end of the buffer. The terminator always fits,
// so strlen stays below the size and the remaining space never reaches zero. A test starts a new
// log by clearing events[0].
static void note(const char *fmt, const char *name) {
    size_t n = strlen(events);
    snprintf(events + n, sizeof(events) - n, fmt, name);
}

// The call is noted before the result is chosen, so a probe that fails at 0x57 is logged too. The
// name comes from the matched table entry, not from the client.
static int xt_probe(i2c_bus_client *c, const i2c_chip_id *id) {
    note("probe:%s ", id ? id->name : "-");
    return c->addr == 0x57 ? -ENODEV : 0;
}
static int xt_remove(i2c_bus_client *c) {
    note("remove:%s ", c->name);
    return 0;
}
// The type filled in here becomes the client's name and is then matched against the id table:
// "xtdet" finds the second entry, so a detected client logs "probe:xtdet".
static int xt_detect(i2c_bus_client *c, int kind, i2c_client_info *info) {
    if (c->addr == 0x2e)
        return -EIO;
    strcpy(info->type, c->addr == 0x2a ? "" : "xtdet");
    return 0;
}
// The empty entry at the end stops the search through the table.
static const i2c_chip_id xt_ids[] = { { "xtchip", 7 }, { "xtdet", 8 }, {} };
// 0x2d is also in the ignore list below, which must win over this one.
static const unsigned short xt_normal[] = { 0x2c, 0x2d, 0x2a, I2C_CLIENT_END };
// Pairs of bus and address, here 0x2d on whichever bus.
static const unsigned short xt_ignore[] = { I2C_ANY_BUS, 0x2d, I2C_CLIENT_END };
// Forced on the test's bus only (its number is filled in).
static unsigned short xt_force0[] = { 0, 0x2b, I2C_CLIENT_END };
static const unsigned short *const xt_forces[] = { xt_force0, nullptr };
static const i2c_probe_lists xt_lists = { xt_normal, nullptr, xt_ignore, xt_forces };

// A class the board's adapter lacks, so that detection leaves it alone.
#define XT_CLASS 0x04
// Detection needs a class bit shared by driver and adapter. The board's adapter has 0x81, and 0x81
// & 0x04 is 0, so its bus is not searched.
static i2c_chip_driver xt_chip = {
    .class_ = XT_CLASS,
    .probe = xt_probe,
    .remove = xt_remove,
    .driver = { .name = "xtchip" },
    .id_table = xt_ids,
    .detect = xt_detect,
    .address_data = &xt_lists,
};

// Called for adapters as well as clients, so i2c_verify_client has to pass before to_i2c_client
// may be used on the device. Actions other than a removal are ignored.
static int note_removed(notifier_entry *nb, unsigned long action, void *data) {
    if (action == BUS_NOTIFY_DEL_DEVICE)
        note("del:%s ", i2c_verify_client((device *)data) ? to_i2c_client((device *)data)->name
                                                            : "adapter");
    return 0;
}
static notifier_entry removal_notifier = { .notifier_call = note_removed };

// The address is printed as four hex digits to match the client's device name: 0x2b on bus 3 is
// 3-002b.
static bool has_client(int nr, u16 addr) {
    snprintf(path, sizeof(path), "/bus/i2c/devices/%d-%04x", nr, addr);
    return sysfs_exists(path);
}

static void i2c_binding_and_detection(xtest *t) {
    XT_ASSERT(t, i2c_soft_register(&sbus, nullptr) == 0);
    int nr = sbus.adap.nr;
    // The class and the forced bus number must both be set before the driver is registered,
    // because detection runs during that registration.
    sbus.adap.class_ = XT_CLASS;
    xt_force0[0] = (unsigned short)nr;
    static const u16 chips[] = { 0x2c, 0x2d, 0x2a, 0x2b, 0x51 };
    // 0x2d and 0x2a get a chip that answers, so their missing clients below come from the ignore
    // list and the detection result, not from silence on the bus. The chip at 0x51 is for the
    // probed creation further down.
    for (u16 a : chips)
        i2c_soft_add_chip(&sbus, a);
    events[0] = 0;
    XT_ASSERT(t, i2c_register_driver(nullptr, &xt_chip) == 0);
    // Forced 0x2b, then 0x2c; 0x2d is ignored and 0x2a gets no name.
    XT_EXPECT(t, has_client(nr, 0x2b) && has_client(nr, 0x2c));
    XT_EXPECT(t, !has_client(nr, 0x2d) && !has_client(nr, 0x2a));
    // Two probes, for 0x2b and 0x2c; the other two addresses never got as far as a client.
    XT_EXPECT_STREQ(t, events, "probe:xtdet probe:xtdet ");

    // A client named as in the id table binds with its entry; a failing
    // probe leaves it unbound.
    i2c_client_info info = {};
    strcpy(info.type, "xtchip");
    info.addr = 0x56;
    info.flags = I2C_CLIENT_WAKE;
    events[0] = 0;
    i2c_bus_client *c = i2c_new_device(&sbus.adap, &info);
    XT_ASSERT(t, c);
    // The matching name binds the driver during creation, and the wake flag of the info ends up in
    // the device's power state.
    XT_EXPECT(t, c->driver == &xt_chip && c->dev.power.can_wakeup);
    info.addr = 0x57;
    info.flags = 0;
    i2c_bus_client *failing = i2c_new_device(&sbus.adap, &info);
    // A failing probe does not undo the creation: the client exists and has to be unregistered,
    // but both of its driver pointers are null.
    XT_ASSERT(t, failing);
    XT_EXPECT(t, failing->driver == nullptr && failing->dev.driver == nullptr);
    XT_EXPECT_STREQ(t, events, "probe:xtchip probe:xtchip ");
    i2c_unregister_device(failing);

    // Probed creation: the first address that answers.
    static const unsigned short probe_list[] = { 0x02, 0x50, 0x51, 0x52, I2C_CLIENT_END };
    i2c_client_info pinfo = {};
    strcpy(pinfo.type, "other");
    u32 mark = log_mark();
    // 0x02 is skipped with a message, no chip answers at 0x50, and 0x51 does answer, so the search
    // ends there. The address in pinfo was left zero and comes from the list.
    i2c_bus_client *probed = i2c_new_probed_device(&sbus.adap, &pinfo, probe_list);
    XT_ASSERT(t, probed);
    XT_EXPECT_EQ(t, probed->addr, 0x51);
    snprintf(buf, sizeof(buf), "i2c i2c-%d: Invalid 7-bit address 0x02\n", nr);
    XT_EXPECT(t, log_contains(mark, buf));
    // The pointer is not kept; the adapter's removal takes the dummy along, as "del:dummy" shows
    // at the end.
    i2c_new_dummy(&sbus.adap, 0x60);

    // Removing the driver removes what its detection made.
    events[0] = 0;
    i2c_del_driver(&xt_chip);
    // The client at 0x56 was created by hand, so it outlives the driver; it is merely unbound,
    // after its remove callback has run.
    XT_EXPECT(t, !has_client(nr, 0x2b) && !has_client(nr, 0x2c) && has_client(nr, 0x56));
    XT_EXPECT(t, strstr(events, "remove:xtchip ") && c->driver == nullptr);

    // Adapter removal: the user's clients, then ordinary ones, then dummies.
    XT_EXPECT_EQ(t, sysfs_write(sysfs_path(path, sizeof(path),
                                           "/bus/i2c/devices/i2c-%d/new_device", nr),
                                "userchip 0x44\n"),
                 14);
    // Registered after the clients were created and taken off after the adapter has gone, so the
    // log holds this removal alone.
    bus_register_notifier(&i2c_bus_type, &removal_notifier);
    events[0] = 0;
    XT_EXPECT_EQ(t, i2c_del_adapter(&sbus.adap), 0);
    bus_unregister_notifier(&i2c_bus_type, &removal_notifier);
    // The user's client was created last and still goes first. "xtchip" and "other" follow in the
    // order of their creation. No "remove:" appears, since the driver has already been deleted.
    XT_EXPECT_STREQ(t, events, "del:userchip del:xtchip del:other del:dummy del:adapter ");
}

// Clients from the tree below the adapter's node.
static void i2c_tree_clients(xtest *t) {
    static fdt_blob b;
    b.start(17);
    b.begin("");
    b.begin("i2c@9000");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 0);
    // The first two rows sit on either side of the address limit: 0x3ff is the highest 10-bit
    // address and 0x400 the first one too large. A reg of -1 means that the node gets no such
    // property.
    static const struct {
        const char *name, *compat;
        int reg;
    } kids[] = { { "a@3ff", "xt,alpha", 0x3ff }, { "b@400", "xt,beta", 0x400 },
                 { "c", "xt,gamma", -1 }, { "d@20", "xt,delta", 0x20 } };
    for (const auto &k : kids) {
        b.begin(k.name);
        b.prop_str("compatible", k.compat);
        if (k.reg >= 0)
            b.prop_u32("reg", (u32)k.reg);
        b.end();
    }
    b.end();
    b.end();
    // The tree has to be in place before the node is looked up, and the references to np and d are
    // put back before this scope ends.
    live_tree_swap swap(b.finish());
    of_node *np = of_find_node_by_path("/i2c@9000");
    XT_ASSERT(t, np);
    u32 mark = log_mark();
    // Registration reads the node.
    static i2c_soft_bus tree_bus;
    i2c_soft_bus *s = &tree_bus;
    i2c_soft_init(s, "unused");
    i2c_adapter_queue_stop(&s->adap);
    // The device is cleared first and given its node second; the other way round, the node would
    // be wiped and registration would find no children.
    memset(&s->adap.dev, 0, sizeof(s->adap.dev));
    s->adap.dev.of_node = np;
    XT_ASSERT(t, i2c_add_adapter(&s->adap) == 0);
    int nr = s->adap.nr;
    XT_EXPECT(t, has_client(nr, 0x3ff) && has_client(nr, 0x20));
    // The client's name is the part of "compatible" after the comma: "xt,alpha" gives "alpha".
    XT_EXPECT_STREQ(t, sysfs_text("/bus/i2c/devices/%d-03ff/name", nr), "alpha\n");
    // A bad child is reported and skipped; it does not stop its siblings or fail the adapter's
    // registration.
    snprintf(buf, sizeof(buf), "i2c i2c-%d: of_i2c: invalid addr=400 on /i2c@9000/b@400", nr);
    XT_EXPECT(t, log_contains(mark, buf));
    snprintf(buf, sizeof(buf), "i2c i2c-%d: of_i2c: invalid reg on /i2c@9000/c", nr);
    XT_EXPECT(t, log_contains(mark, buf));
    of_node *d = of_find_node_by_path("/i2c@9000/d@20");
    i2c_bus_client *dc = of_find_i2c_device_by_node(d);
    XT_EXPECT(t, dc && dc->addr == 0x20 && !strcmp(dc->name, "delta"));
    // The lookup took a reference to the device, which must be dropped before the adapter is
    // deleted. When nothing was found there is none to drop.
    if (dc)
        put_device(&dc->dev);
    of_node_put(d);
    XT_EXPECT_EQ(t, i2c_del_adapter(&s->adap), 0);
    of_node_put(np);
}

// The suite lists these four tests by their names with _thread added, while i2c_board_bus is
// listed directly.
XTEST_IN_THREAD(i2c_numbers)
XTEST_IN_THREAD(i2c_user_files)
XTEST_IN_THREAD(i2c_binding_and_detection)
XTEST_IN_THREAD(i2c_tree_clients)

XTEST_SUITE(i2c_core, XTEST_CASE(i2c_board_bus), XTEST_CASE(i2c_numbers_thread),
            XTEST_CASE(i2c_user_files_thread), XTEST_CASE(i2c_binding_and_detection_thread),
            XTEST_CASE(i2c_tree_clients_thread));
