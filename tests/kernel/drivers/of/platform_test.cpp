// Device-tree devices: the walk below the bus nodes of a table (names,
// resources, disabled and non-bus nodes, a matching root), device-tree
// drivers through the adaptor, the uevent keys and module alias, and the
// devices the board's own tree gives.
#include <asm/irq.h>
#include <tests/kernel/drivers/base/dm_fixture.h>
#include <tests/kernel/framework/fdt_blob.h>
#include <xumel/cmdline.h>
#include <xumel/irq.h>
#include <xumel/of_platform.h>
#include <arch/powerpc/kernel/irq_internal.h>

// Turns device trees into platform devices and checks what comes out: names, translated addresses,
// interrupts, sysfs entries and driver binding. devices_tree gives the tree, live_tree_swap makes
// it the live one for the length of a test, and of_platform_bus_probe creates devices below a
// throwaway root device, which unregister_below empties before that root goes. The stub interrupt
// controller lets "interrupts" entries be mapped and read back; its chip callbacks do nothing. The
// last test looks at devices that already exist for the board's tree.
static void xt_pic_noop(unsigned int) {}
static irq_chip xt_pic_chip = {.name = "xt-pic", .mask_line = xt_pic_noop,
                               .unmask_line = xt_pic_noop, .end_of_interrupt = xt_pic_noop};

static int xt_pic_map(irq_controller_host *h, unsigned int virq, irq_hw_number_t hw) {
    set_irq_chip_data(virq, h);
    irq_set_chip_and_flow_handler(virq, &xt_pic_chip, handle_eoi_flow_irq);
    return 0;
}

static int xt_pic_xlate(irq_controller_host *, of_node *, const u32 *cells, unsigned int n,
                        irq_hw_number_t *hw, unsigned int *type) {
    *hw = cells[0];
    *type = 0;
    return 0;
}

static irq_host_ops xt_pic_ops = {.map = xt_pic_map, .xlate = xt_pic_xlate};

// / (compatible xt,root)
//   pic: interrupt controller, phandle 1
//   bus (simple-bus), addresses +0x10000000
//     two@100: two ranges, three interrupts, two compatible entries
//     noreg, noreg: named by the running count
//     off@300 (disabled) with a child
//     sub@400 (simple-bus) with kid@400
//     leaf@500 with a child that no walk reaches
//     bad@600, lost@700: malformed "reg" and "interrupts"
//   other: no bus, not visited
static boot_param_header *devices_tree(fdt_blob &b) {
    b.start(17);
    b.begin("");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    b.prop_str("compatible", "xt,root");
    b.begin("pic");
    b.prop_empty("interrupt-controller");
    b.prop_u32("#interrupt-cells", 1);
    b.prop_u32("phandle", 1);
    b.end();
    b.begin("bus");
    b.prop_str("compatible", "simple-bus");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    // Bus address 0 maps to 0x10000000 for 0x10000 bytes, so 0x100 becomes 0x10000100, while
    // 0x20000 in "lost" lies outside and cannot be translated.
    static const u32 ranges[] = {0x0, 0x10000000, 0x10000};
    b.prop_cells("ranges", ranges, 3);
    // Inherited by the nodes below, whose "interrupts" then go to "pic"; "lost" overrides it.
    b.prop_u32("interrupt-parent", 1);
    b.begin("two@100");
    static const u32 reg2[] = {0x100, 0x10, 0x200, 0x20};
    b.prop_cells("reg", reg2, 4);
    static const u32 irqs[] = {11, 12, 13};
    b.prop_cells("interrupts", irqs, 3);
    // The 19 bytes are 7 + 11 for the two entries and one more for the literal's own NUL. That
    // extra terminator must not count as a third entry: the uevent check expects
    // OF_COMPATIBLE_N=2.
    b.prop("compatible", "xt,two\0xt generic\0", 19);
    b.prop_str("device_type", "xtt");
    b.end();
    b.begin("noreg");
    b.end();
    b.begin("noreg");
    b.end();
    b.begin("off@300");
    static const u32 reg3[] = {0x300, 0x10};
    b.prop_cells("reg", reg3, 2);
    b.prop_str("status", "disabled");
    b.begin("inside@300");
    b.prop_cells("reg", reg3, 2);
    b.end();
    b.end();
    b.begin("sub@400");
    b.prop_str("compatible", "simple-bus");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    // An empty "ranges" maps addresses one to one, so kid's 0x400 passes through sub unchanged and
    // is moved by the bus above.
    b.prop_empty("ranges");
    b.begin("kid@400");
    static const u32 reg4[] = {0x400, 0x4};
    b.prop_cells("reg", reg4, 2);
    b.end();
    b.end();
    b.begin("leaf@500");
    static const u32 reg5[] = {0x500, 0x4};
    b.prop_cells("reg", reg5, 2);
    b.begin("deep@500");
    b.prop_cells("reg", reg5, 2);
    b.end();
    b.end();
    b.begin("bad@600");
    static const u32 reg6[] = {0x600, 0x10, 0x700}; // a whole entry and a stray cell
    b.prop_cells("reg", reg6, 3);
    b.prop_u32("interrupts", 14);
    b.end();
    b.begin("lost@700");
    static const u32 reg7[] = {0x700, 0x10, 0x20000, 0x10}; // the second outside the window
    b.prop_cells("reg", reg7, 4);
    b.prop_u32("interrupt-parent", 7); // no such controller
    b.prop_u32("interrupts", 15);
    b.end();
    b.end();
    b.begin("other");
    b.end();
    b.end();
    return b.finish();
}

static const of_match_entry xt_bus_ids[] = {{.compatible = "simple-bus"}, {}};
static const of_match_entry xt_root_ids[] = {{.compatible = "xt,root"}, {}};

// The sysfs path of a device, with a suffix.
static const char *dev_path(device *dev, const char *suffix, char *buf, size_t size) {
    // The path comes back in memory of its own, freed once it is copied. buf is returned so that
    // the call can stand as an argument.
    char *p = kobject_get_path(&dev->kobj, GFP_KERNEL);
    snprintf(buf, size, "%s%s", p, suffix);
    kfree(p);
    return buf;
}

// Counts and returns 0 to go on to the next child; despite the name, no reference is dropped.
static int count_and_drop(device *dev, void *data) {
    ++*(int *)data;
    return 0;
}

// Unregisters the devices below dev, deepest first.
static void unregister_below(device *dev) {
    for (;;) {
        // Searches from the start in every round, since unregistering changes the list of
        // children. The predicate accepts the first child, and the search takes a reference that
        // put_device gives back; the registration keeps the child alive until the last call.
        device *child = device_find_child(dev, nullptr, [](device *, void *) { return 1; });
        if (!child)
            return;
        unregister_below(child);
        put_device(child);
        of_device_unregister(to_platform_device(child));
    }
}

// Gives a borrowed pointer: the references to node and device are both dropped, so the result is
// good while the device stays registered. Null means either no such node or a node without a
// device, so a mistyped path would also pass a check for absence.
static of_device *device_of(const char *path) {
    of_node *np = of_find_node_by_path(path);
    of_device *dev = np ? of_find_device_by_node(np) : nullptr;
    of_node_put(np);
    if (dev)
        put_device(&dev->dev);
    return dev;
}

static void of_platform_bus_walk(xtest *t) {
    static fdt_blob b;
    live_tree_swap swap(devices_tree(b));
    of_node *pic = of_find_node_by_path("/pic");
    // The controller has to be there before the walk, because the interrupt resources are checked
    // below through its mappings. Its 16 lines cover the numbers 11 to 15 used in the tree.
    XT_ASSERT(t, pic && irq_host_create(pic, IRQ_HOST_MAP_LINEAR, 16, &xt_pic_ops, 0));
    of_node_put(pic);
    device *top = root_device_register("xtof");
    XT_ASSERT(t, !IS_ERR(top));
    XT_EXPECT_EQ(t, of_platform_bus_probe(nullptr, xt_bus_ids, top), 0);

    of_device *two = device_of("/bus/two@100");
    XT_ASSERT(t, two);
    // The translated address in hex, then the node name without its unit address.
    XT_EXPECT_STREQ(t, dev_name(&two->dev), "10000100.two");
    XT_EXPECT_STREQ(t, two->name, "10000100.two");
    XT_EXPECT_EQ(t, two->id, -1);
    XT_EXPECT(t, *two->dev.dma_mask == 0xffffffffull && two->dev.coherent_dma_mask == 0xffffffffull);
    XT_ASSERT(t, two->num_resources == 5);
    static const struct {
        unsigned long type;
        u64 start, end;
    } want[] = {
        {RESOURCE_MEM, 0x10000100, 0x1000010f},
        {RESOURCE_MEM, 0x10000200, 0x1000021f},
        {RESOURCE_IRQ, 0, 0},
        {RESOURCE_IRQ, 0, 0},
        {RESOURCE_IRQ, 0, 0},
    };
    for (int i = 0; i < 5; i++) {
        XT_EXPECT_EQ(t, resource_type(&two->resource[i]), want[i].type);
        if (want[i].type == RESOURCE_MEM) {
            XT_EXPECT_EQ(t, two->resource[i].start, want[i].start);
            XT_EXPECT_EQ(t, two->resource[i].end, want[i].end);
        } else {
            // Virtual numbers are handed out at mapping time, so the check goes back to the
            // hardware number: i of 2, 3 and 4 gives 11, 12 and 13.
            XT_EXPECT_EQ(t, virq_to_hw(two->resource[i].start), (irq_hw_number_t)(11 + i - 2));
        }
    }
    char path[128];
    XT_EXPECT(t, sysfs_exists(dev_path(&two->dev, "", path, sizeof(path))));
    XT_EXPECT(t, strstr(path, "/devices/xtof/bus."));

    // Nodes without "reg" are counted across the whole system.
    of_node *np = of_find_node_by_path("/bus");
    // Room for the two "noreg" nodes of the tree; a third one there would need a larger array.
    int seen[2], k = 0;
    of_node *child;
    for_each_child_of_node(np, child) {
        if (strcmp(child->name, "noreg"))
            continue;
        of_device *d = of_find_device_by_node(child);
        XT_ASSERT(t, d);
        XT_EXPECT_EQ(t, sscanf(dev_name(&d->dev), "noreg.%d", &seen[k]), 1);
        k++;
        put_device(&d->dev);
    }
    of_node_put(np);
    // Other devices may have used the counter before, so the numbers themselves are unknown and
    // just their difference of one is fixed.
    XT_EXPECT(t, k == 2 && seen[1] == seen[0] + 1);

    XT_EXPECT(t, !device_of("/bus/off@300") && !device_of("/bus/off@300/inside@300"));
    XT_EXPECT(t, device_of("/bus/sub@400/kid@400"));   // a bus below a bus
    XT_EXPECT(t, device_of("/bus/leaf@500"));
    XT_EXPECT(t, !device_of("/bus/leaf@500/deep@500")); // not a bus
    XT_EXPECT(t, !device_of("/other") && !device_of("/pic"));

    // Malformed entries are left out; the rest of the node still counts.
    of_device *bad = device_of("/bus/bad@600"), *lost = device_of("/bus/lost@700");
    XT_ASSERT(t, bad && lost);
    XT_EXPECT_STREQ(t, dev_name(&bad->dev), "10000600.bad");
    XT_ASSERT(t, bad->num_resources == 2);
    XT_EXPECT(t, bad->resource[0].start == 0x10000600 && bad->resource[0].end == 0x1000060f);
    XT_EXPECT_EQ(t, virq_to_hw(bad->resource[1].start), (irq_hw_number_t)14);
    // One resource is left: the range outside the window and the interrupt of the unknown
    // controller 7 both drop out.
    XT_ASSERT(t, lost->num_resources == 1);
    XT_EXPECT_EQ(t, resource_type(&lost->resource[0]), RESOURCE_MEM);
    XT_EXPECT_EQ(t, lost->resource[0].start, 0x10000700ull);
    // The devices of the first walk have to go first, or the check below that two@100 has no
    // device would fail.
    unregister_below(top);

    // A table that matches the root itself: the root and everything below.
    XT_EXPECT_EQ(t, of_platform_bus_probe(nullptr, xt_root_ids, top), 0);
    XT_EXPECT(t, device_of("/") && device_of("/pic") && device_of("/other"));
    XT_EXPECT(t, !device_of("/bus/two@100")); // bus is not in this table
    unregister_below(top);
    int left = 0;
    device_for_each_child(top, &left, count_and_drop);
    XT_EXPECT_EQ(t, left, 0);

    u32 mark = log_mark();
    // Neither a null table nor OF_NO_DEEP_PROBE is accepted by this call, and the refusal also
    // leaves a warning in the log.
    XT_EXPECT_EQ(t, of_platform_bus_probe(nullptr, nullptr, top), -EINVAL);
    XT_EXPECT_EQ(t, of_platform_bus_probe(nullptr, OF_NO_DEEP_PROBE, top), -EINVAL);
    XT_EXPECT(t, log_contains(mark, "Badness at"));
    root_device_unregister(top);
}

// data points at the table itself, which serves as a unique address: xt_of_probe prints "two" when
// it is handed the matching entry and "?" otherwise.
static const of_match_entry xt_two_ids[] = {{.compatible = "xt,two", .data = &xt_two_ids}, {}};

static int xt_of_probe(of_device *dev, const of_match_entry *match) {
    dm_event("ofprobe:%s:%s ", dev_name(&dev->dev), match->data == &xt_two_ids ? "two" : "?");
    return 0;
}

static int xt_of_remove(of_device *dev) {
    dm_event("ofremove:%s ", dev_name(&dev->dev));
    return 0;
}

static void of_platform_drivers(xtest *t) {
    static fdt_blob b;
    live_tree_swap swap(devices_tree(b));
    device *top = root_device_register("xtof");
    XT_ASSERT(t, !IS_ERR(top));
    // The devices exist before the driver, so registering the driver is what binds two@100 and
    // records the probe event.
    XT_ASSERT(t, of_platform_bus_probe(nullptr, xt_bus_ids, top) == 0);

    of_platform_drv drv = {.probe = xt_of_probe, .remove = xt_of_remove,
                           .driver = {.name = "abc", .of_match_table = xt_two_ids}};
    dm_events_reset();
    XT_ASSERT(t, of_register_platform_driver(&drv) == 0);
    XT_EXPECT_STREQ(t, drv.platform_driver.driver.name, "of:abc");
    XT_EXPECT(t, sysfs_exists("/bus/platform/drivers/of:abc/bind"));
    XT_EXPECT_STREQ(t, dm_events, "ofprobe:10000100.two:two ");
    char buf[256];
    of_device *two = device_of("/bus/two@100");
    XT_ASSERT(t, two);
    char path[128];
    XT_EXPECT(t, sysfs_read(dev_path(&two->dev, "/uevent", path, sizeof(path)), buf, sizeof(buf)) > 0);
    // The alias has N for name, T for type and a C before each compatible entry. A space becomes
    // an underscore there, while OF_COMPATIBLE_1 keeps it.
    XT_EXPECT_STREQ(t, buf,
                    "DRIVER=of:abc\nPHYSDEVBUS=platform\nPHYSDEVDRIVER=of:abc\nOF_NAME=two\n"
                    "OF_TYPE=xtt\nOF_COMPATIBLE_0=xt,two\nOF_COMPATIBLE_1=xt generic\n"
                    "OF_COMPATIBLE_N=2\nMODALIAS=of:NtwoTxttCxt,twoCxt_generic\n");

    // A device of the driver's name whose node matches no entry: the
    // adaptor refuses it.
    of_node *np = of_find_node_by_path("/other");
    platform_device *odd = platform_device_alloc("of:abc", -1);
    // The device gets a reference of its own, so the one from the path lookup can go at once.
    odd->dev.of_node = of_node_get(np);
    of_node_put(np);
    u32 mark = log_mark();
    // Adding succeeds even though the probe fails with -22, which is -EINVAL; the device just
    // stays without a driver.
    XT_ASSERT(t, platform_device_add(odd) == 0);
    XT_EXPECT(t, !odd->dev.driver);
    XT_EXPECT(t, log_contains(mark, "<4>of:abc: probe of of:abc failed with error -22\n"));
    platform_device_unregister(odd);

    dm_events_reset();
    of_unregister_platform_driver(&drv);
    XT_EXPECT_STREQ(t, dm_events, "ofremove:10000100.two ");
    XT_EXPECT(t, !drv.platform_driver.driver.name && !sysfs_exists("/bus/platform/drivers/of:abc"));
    unregister_below(top);
    root_device_unregister(top);
}

static void of_module_alias(xtest *t) {
    static fdt_blob b;
    b.start(17);
    b.begin("");
    b.begin("dev");
    // Five bytes: two entries of two bytes and one extra NUL.
    b.prop("compatible", "a\0b\0\0", 5);
    b.end();
    b.begin("bare");
    b.end();
    b.end();
    live_tree_swap swap(b.finish());
    device dev = {};
    dev.of_node = of_find_node_by_path("/dev");
    char buf[64];
    // Extra terminators do not count.
    ssize_t n = of_device_alias_build(&dev, buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "of:NdevT<NULL>CaCb");
    XT_EXPECT_EQ(t, n, (ssize_t)strlen(buf));
    // A short buffer: the full length, and still a terminated text.
    memset(buf, 'x', sizeof(buf));
    // As with snprintf, the return value is the untruncated length, 18 here, while 16 bytes hold
    // 15 characters and the NUL.
    XT_EXPECT_EQ(t, of_device_alias_build(&dev, buf, 16), n);
    XT_EXPECT_STREQ(t, buf, "of:NdevT<NULL>C");
    of_node_put(dev.of_node);
    dev.of_node = of_find_node_by_path("/bare");
    XT_EXPECT_EQ(t, of_device_alias_build(&dev, buf, sizeof(buf)), 15);
    XT_EXPECT_STREQ(t, buf, "of:NbareT<NULL>");
    of_node_put(dev.of_node);

    static uevent_env env;
    dev.of_node = nullptr;
    // Without a node there is nothing to describe: the call fails and env gets no partial keys.
    XT_EXPECT_EQ(t, of_uevent_keys_add(&dev, &env), -ENODEV);
    XT_EXPECT_EQ(t, env.envp_idx, 0);
}

// The board's own tree: every node under the SoC is a platform device.
static void of_board_devices(xtest *t) {
    char buf[512];
    // The SoC itself is named by the running count and its children by full 36-bit addresses:
    // 0xfe0000000 + 0x4500 gives fe0004500.
    struct {
        const char *node, *name;
    } devices[] = {
        {"/soc@fe0000000", "soc.0"},
        {"/soc@fe0000000/serial@4500", "fe0004500.serial"},
        {"/soc@fe0000000/serial@4600", "fe0004600.serial"},
        {"/soc@fe0000000/i2c@3000", "fe0003000.i2c"},
        {"/soc@fe0000000/pic@40000", "fe0040000.pic"},
        {"/soc@fe0000000/global-utilities@e0000", "fe00e0000.global-utilities"},
        {"/soc@fe0000000/gpio@ff000", "fe00ff000.gpio"},
    };
    for (auto &d : devices) {
        of_device *dev = device_of(d.node);
        XT_ASSERT(t, dev);
        XT_EXPECT_STREQ(t, dev_name(&dev->dev), d.name);
        char path[96];
        snprintf(path, sizeof(path), "/bus/platform/devices/%s", d.name);
        XT_EXPECT(t, sysfs_is_link(path));
    }
    // The clock chip sits below the I2C controller, which is no bus here.
    XT_EXPECT(t, !device_of("/soc@fe0000000/i2c@3000/rtc@68"));
    XT_EXPECT(t, !device_of("/cpus") && !device_of("/memory"));
    // The link leads to the device's real place, below the SoC's own device soc.0.
    XT_EXPECT_STREQ(t, sysfs_link_target("/bus/platform/devices/fe0004500.serial", buf,
                                         sizeof(buf)),
                    "/devices/soc.0/fe0004500.serial");

    of_device *uart = device_of("/soc@fe0000000/serial@4500");
    XT_ASSERT(t, uart && uart->num_resources == 2);
    XT_EXPECT_EQ(t, uart->resource[0].start, 0xfe0004500ull);
    XT_EXPECT_EQ(t, resource_type(&uart->resource[1]), (unsigned long)RESOURCE_IRQ);
    XT_EXPECT_EQ(t, virq_to_hw(uart->resource[1].start), 42ul);
    XT_EXPECT(t, uart->dev.archdata.dma_ops == &dma_direct_ops);
    XT_EXPECT(t, sysfs_read("/devices/soc.0/fe0004500.serial/uevent", buf, sizeof(buf)) > 0);
    XT_EXPECT(t, strstr(buf, "OF_NAME=serial\nOF_TYPE=serial\nOF_COMPATIBLE_0=ns16550\n"
                             "OF_COMPATIBLE_N=1\nMODALIAS=of:NserialTserialCns16550\n"));
}

XTEST_SUITE(of_platform, XTEST_CASE(of_platform_bus_walk), XTEST_CASE(of_platform_drivers),
            XTEST_CASE(of_module_alias), XTEST_CASE(of_board_devices));
