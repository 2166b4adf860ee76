// The live device tree: lookups, references, property readers, matching and
// run-time property changes, on a small tree built for the test.
#include <drivers/of/of_internal.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/fdt_blob.h>

// Checks the device-tree functions against a small tree that every test builds afresh and swaps in
// as the live one, so changes made by one test do not reach the next. A node of that tree rests at
// a reference count of 1, and a lookup adds one that the caller gives back with of_node_put or
// passes on to the next step of a search. Several tests compare the counter at the end to show
// that the calls in between kept that balance. The buffer here receives the kernel messages that
// the reference test searches.
static char log[1024];

// Builds seven nodes: the root, chosen, gpio@100, bus with its two serial ports, and other. The
// tests count nodes by name, type and property, so a node added here changes the numbers they
// expect.
static boot_param_header *lookup_tree(fdt_blob &b) {
    b.start(17);
    b.begin("");
    b.prop_u32("#address-cells", 2);
    b.prop_u32("#size-cells", 1);
    static const char machine[] = "vendor,board\0generic-board";
    // sizeof takes in the final terminator, so the value is two complete strings back to back, as
    // a compatible list requires.
    b.prop("compatible", machine, sizeof(machine));
    b.begin("chosen");
    b.end();
    b.begin("gpio@100");
    b.prop_u32("phandle", 3);
    b.prop_u32("#gpio-cells", 2);
    b.prop_str("status", "okay");
    b.end();
    b.begin("bus");
    b.prop_u32("#address-cells", 1);
    b.prop_str("device_type", "soc");
    b.begin("serial@4500");
    b.prop_str("device_type", "serial");
    static const char ns[] = "fsl,ns16550\0ns16550";
    b.prop("compatible", ns, sizeof(ns));
    b.prop_str("status", "disabled");
    // Cell 3 is the phandle of gpio@100, whose #gpio-cells of 2 makes each of its entries three
    // cells long; the lone 0 is an empty entry of one cell. The seven cells thus hold three
    // entries, starting at cells 0, 3 and 4.
    static const u32 list[] = { 3, 1, 2, 0, 3, 4, 5 };
    b.prop_cells("gpios", list, ARRAY_SIZE(list));
    static const u32 short_list[] = { 3, 1 };
    b.prop_cells("short-gpios", short_list, 2);
    static const u32 bad_list[] = { 9 };
    b.prop_cells("bad-gpios", bad_list, 1);
    b.prop_u32("no-cells-gpios", 4);
    b.end();
    b.begin("serial@4600");
    b.prop_str("device_type", "serial");
    b.prop_str("compatible", "plain");
    // Present but empty, which counts as not available, whereas a node with no status at all is
    // available.
    b.prop("status", nullptr, 0);
    static const u32 two[] = { 0x11, 0x22 };
    b.prop_cells("two", two, 2);
    // Four nonzero bytes, so a string reader finds no terminator within the property's length.
    b.prop_u32("unterminated", 0x41424344);
    b.end();
    b.end();
    b.begin("other");
    b.prop_u32("phandle", 4); // a gpio list target without the cells property
    b.prop_str("status", "ok");
    b.end();
    b.end();
    return b.finish();
}

// Counts the matches of any finder that continues after the node it is given. The finder drops the
// reference on that node and takes one on its result, so nothing is left to release when it
// returns null.
static int count_nodes(of_node *(*next)(of_node *from, const char *text), const char *text) {
    int n = 0;
    for (of_node *np = nullptr; (np = next(np, text));)
        n++;
    return n;
}

static void of_lookups(xtest *t) {
    static fdt_blob b;
    live_tree_swap swap(lookup_tree(b));
    XT_ASSERT(t, of_all_nodes);

    // Paths match without regard to case but must be complete: leaving out the unit address or
    // giving just the start of a name finds nothing.
    static const struct {
        const char *path;
        const char *found; // full name found, or null
    } paths[] = {
        { "/", "/" },
        { "/bus/serial@4500", "/bus/serial@4500" },
        { "/BUS/Serial@4500", "/bus/serial@4500" },
        { "/bus/serial", nullptr },
        { "/bu", nullptr },
    };
    for (auto &p : paths) {
        of_node *np = of_find_node_by_path(p.path);
        if (p.found)
            XT_EXPECT(t, np && !strcmp(np->full_name, p.found));
        else
            XT_EXPECT(t, np == nullptr);
        of_node_put(np);
    }

    // The name compared is the part before the @, so both ports match, again in either case but
    // only as a whole.
    XT_EXPECT_EQ(t, count_nodes(of_find_node_by_name, "serial"), 2);
    XT_EXPECT_EQ(t, count_nodes(of_find_node_by_name, "SERIAL"), 2);
    XT_EXPECT_EQ(t, count_nodes(of_find_node_by_name, "seria"), 0);
    XT_EXPECT_EQ(t, count_nodes(of_find_node_by_type, "serial"), 2);
    XT_EXPECT_EQ(t, count_nodes(of_find_node_by_type, "soc"), 1);
    XT_EXPECT_EQ(t, count_nodes(of_find_node_with_property, "phandle"), 2);

    of_node *np = of_find_compatible_node(nullptr, nullptr, "NS16550");
    XT_EXPECT(t, np && !strcmp(np->full_name, "/bus/serial@4500"));
    // The search resumes after np and uses up its reference, which is why no of_node_put stands
    // between the two calls.
    np = of_find_compatible_node(np, nullptr, "ns16550");
    XT_EXPECT(t, np == nullptr);
    // The type narrows the search: a port with this compatible string exists, but its type is
    // serial.
    np = of_find_compatible_node(nullptr, "cpu", "ns16550");
    XT_EXPECT(t, np == nullptr);
    np = of_find_compatible_node(nullptr, "serial", "plain");
    XT_EXPECT(t, np && !strcmp(np->full_name, "/bus/serial@4600"));
    of_node_put(np);

    // Phandle 0 is the first node without one: the root.
    np = of_find_node_by_phandle(0);
    XT_EXPECT(t, np == of_all_nodes);
    of_node_put(np);
    np = of_find_node_by_phandle(3);
    XT_EXPECT(t, np && !strcmp(np->full_name, "/gpio@100"));
    of_node_put(np);
    XT_EXPECT(t, of_find_node_by_phandle(77) == nullptr);

    int all = 0;
    for (np = nullptr; (np = of_find_all_nodes(np));)
        all++;
    XT_EXPECT_EQ(t, all, 7);

    // Children and parents.
    of_node *bus = of_find_node_by_path("/bus");
    XT_ASSERT(t, bus);
    int children = 0;
    of_node *child;
    // The loop moves its reference from child to child and holds none once it has run to the end;
    // leaving it early would require an of_node_put on child.
    for_each_child_of_node(bus, child) {
        of_node *parent = of_get_parent(child);
        XT_EXPECT(t, parent == bus);
        of_node_put(parent);
        children++;
    }
    XT_EXPECT_EQ(t, children, 2);
    XT_EXPECT(t, of_get_parent(of_all_nodes) == nullptr);
    // One reference is the tree's own and one is from the lookup of bus, so the loop and
    // of_get_parent have left none behind.
    XT_EXPECT_EQ(t, bus->refcount.counter, 2);
    of_node_put(bus);
    // Reading the node after the put is fine because the tree's own reference keeps it in memory.
    XT_EXPECT_EQ(t, bus->refcount.counter, 1);
}

static void of_properties(xtest *t) {
    static fdt_blob b;
    live_tree_swap swap(lookup_tree(b));
    of_node *np = of_find_node_by_path("/bus/serial@4600");
    XT_ASSERT(t, np);

    int len = -1;
    XT_EXPECT(t, of_get_property(np, "two", &len) && len == 8);
    // Unlike paths and node names, property names are compared with case.
    XT_EXPECT(t, of_get_property(np, "Two", nullptr) == nullptr);
    XT_EXPECT(t, of_find_property(nullptr, "two", &len) == nullptr);

    u32 cells[3] = {};
    XT_EXPECT_EQ(t, of_property_read_u32_array(np, "two", cells, 2), 0);
    XT_EXPECT_EQ(t, cells[0], 0x11u);
    XT_EXPECT_EQ(t, cells[1], 0x22u);
    // Three cells need 12 bytes and the property has 8; a request for more than is there fails
    // instead of being cut short.
    XT_EXPECT_EQ(t, of_property_read_u32_array(np, "two", cells, 3), -EOVERFLOW);
    XT_EXPECT_EQ(t, of_property_read_u32_array(np, "none", cells, 1), -EINVAL);

    const char *s = nullptr;
    XT_EXPECT_EQ(t, of_property_read_string(np, "compatible", &s), 0);
    XT_EXPECT_STREQ(t, s, "plain");
    XT_EXPECT_EQ(t, of_property_read_string(np, "unterminated", &s), -EILSEQ);
    XT_EXPECT_EQ(t, of_property_read_string(np, "none", &s), -EINVAL);

    // A property that exists without a value is told apart from a missing one: the readers answer
    // -ENODATA here and -EINVAL for "none".
    static of_property novalue = { (char *)"novalue", 0, nullptr, nullptr };
    XT_EXPECT_EQ(t, of_node_add_property(np, &novalue), 0);
    XT_EXPECT_EQ(t, of_property_read_u32_array(np, "novalue", cells, 1), -ENODATA);
    XT_EXPECT_EQ(t, of_property_read_string(np, "novalue", &s), -ENODATA);

    // Cell counts: the parent's, the root's for the root, 1 by default.
    of_node *root = of_find_node_by_path("/");
    of_node *gpio = of_find_node_by_path("/gpio@100");
    XT_EXPECT_EQ(t, of_n_addr_cells(np), 1);
    XT_EXPECT_EQ(t, of_n_size_cells(np), 1);
    // The count comes from the parent, so gpio@100 gets the root's 2, while the serial port above
    // gets the 1 that bus declares.
    XT_EXPECT_EQ(t, of_n_addr_cells(gpio), 2);
    XT_EXPECT_EQ(t, of_n_addr_cells(root), 2);
    of_node_put(gpio);
    of_node_put(root);
    of_node_put(np);
}

static void of_compatible_and_status(xtest *t) {
    static fdt_blob b;
    live_tree_swap swap(lookup_tree(b));
    of_node *s0 = of_find_node_by_path("/bus/serial@4500");
    of_node *s1 = of_find_node_by_path("/bus/serial@4600");
    of_node *gpio = of_find_node_by_path("/gpio@100");
    of_node *other = of_find_node_by_path("/other");
    of_node *bus = of_find_node_by_path("/bus");
    XT_ASSERT(t, s0 && s1 && gpio && other && bus);

    // Each string of the node's list is compared whole and without case, so either entry matches
    // but a leading part of one does not.
    static const struct {
        const char *text;
        int want;
    } compat[] = {
        { "fsl,ns16550", 1 }, { "FSL,NS16550", 1 }, { "ns16550", 1 },
        { "fsl,ns", 0 },      { "ns1655", 0 },      { "", 0 },
    };
    for (auto &c : compat)
        if (of_device_is_compatible(s0, c.text) != c.want)
            xtest_fail(t, __FILE__, __LINE__, "compatible \"%s\"", c.text);
    XT_EXPECT_EQ(t, of_device_is_compatible(bus, "ns16550"), 0);
    XT_EXPECT_EQ(t, of_machine_is_compatible("generic-board"), 1);
    XT_EXPECT_EQ(t, of_machine_is_compatible("generic"), 0);

    // status: okay, disabled, empty, ok, absent.
    XT_EXPECT_EQ(t, of_device_is_available(gpio), 1);
    XT_EXPECT_EQ(t, of_device_is_available(s0), 0);
    XT_EXPECT_EQ(t, of_device_is_available(s1), 0);
    XT_EXPECT_EQ(t, of_device_is_available(other), 1);
    XT_EXPECT_EQ(t, of_device_is_available(bus), 1);

    char buf[32];
    // The result is the first compatible string without its vendor part: "fsl,ns16550" gives
    // "ns16550", and "plain", having no comma, stays as it is.
    XT_EXPECT_EQ(t, of_modalias_node(s0, nullptr, buf, sizeof(buf)), 0);
    XT_EXPECT_STREQ(t, buf, "ns16550");
    XT_EXPECT_EQ(t, of_modalias_node(s1, nullptr, buf, sizeof(buf)), 0);
    XT_EXPECT_STREQ(t, buf, "plain");
    XT_EXPECT_EQ(t, of_modalias_node(s0, "of:", buf, sizeof(buf)), 0);
    XT_EXPECT_STREQ(t, buf, "of:ns16550");
    // Four bytes hold just the prefix and its terminator; the cut is not reported as an error,
    // whereas a size of zero is.
    XT_EXPECT_EQ(t, of_modalias_node(s0, "of:", buf, 4), 0);
    XT_EXPECT_STREQ(t, buf, "of:");
    XT_EXPECT_EQ(t, of_modalias_node(s0, nullptr, buf, 0), -EINVAL);
    XT_EXPECT_EQ(t, of_modalias_node(bus, nullptr, buf, sizeof(buf)), -ENODEV);

    // All fields set in an entry must fit the node, and the empty entry ends the table. The port
    // at 4500 has the name of the last real entry but not its compatible string, so it matches by
    // the third.
    static const of_match_entry matches[] = {
        { .name = "other" },
        { .type = "soc" },
        { .compatible = "ns16550" },
        { .name = "serial", .compatible = "plain" },
        {},
    };
    XT_EXPECT(t, of_match_node(matches, other) == &matches[0]);
    XT_EXPECT(t, of_match_node(matches, bus) == &matches[1]);
    XT_EXPECT(t, of_match_node(matches, s0) == &matches[2]);
    XT_EXPECT(t, of_match_node(matches, s1) == &matches[3]);
    XT_EXPECT(t, of_match_node(matches, gpio) == nullptr);
    XT_EXPECT(t, of_match_node(&matches[4], s0) == nullptr);
    // Starting at the third entry leaves the two that fit the serial ports, which are then found
    // in tree order. Each call uses up the reference of the node passed in, so the search itself
    // leaves nothing to put.
    of_node *np = of_find_matching_node(nullptr, &matches[2]);
    XT_EXPECT(t, np == s0);
    XT_EXPECT(t, (np = of_find_matching_node(np, &matches[2])) == s1);
    XT_EXPECT(t, of_find_matching_node(np, &matches[2]) == nullptr);

    of_node *held[] = { s0, s1, gpio, other, bus };
    for (of_node *n : held)
        of_node_put(n);
}

static void of_phandle_lists(xtest *t) {
    static fdt_blob b;
    live_tree_swap swap(lookup_tree(b));
    of_node *np = of_find_node_by_path("/bus/serial@4500");
    of_node *gpio = of_find_node_by_path("/gpio@100");
    XT_ASSERT(t, np && gpio);

    of_node *p = of_parse_phandle(np, "gpios", 0);
    XT_EXPECT(t, p == gpio);
    of_node_put(p);
    // The index counts cells here, and 7 is one past the last of the seven.
    XT_EXPECT(t, of_parse_phandle(np, "gpios", 7) == nullptr);

    // gpios = <&gpio 1 2>, <0>, <&gpio 4 5>
    static const struct {
        const char *list;
        int index;
        int rc;
        u32 arg0, arg1;
    } cases[] = {
        { "gpios", 0, 0, 1, 2 },
        { "gpios", 1, -EEXIST, 0, 0 },
        { "gpios", 2, 0, 4, 5 },
        { "gpios", 3, -ENOENT, 0, 0 },
        { "missing", 0, -ENOENT, 0, 0 },
        { "short-gpios", 0, -EINVAL, 0, 0 },   // runs past the list
        { "bad-gpios", 0, -EINVAL, 0, 0 },     // no such phandle
        { "no-cells-gpios", 0, -EINVAL, 0, 0 }, // target lacks the cells property
    };
    for (auto &c : cases) {
        of_node *out = nullptr;
        const void *args = nullptr;
        int rc = of_parse_phandles_with_args(np, c.list, "#gpio-cells", c.index, &out, &args);
        if (rc != c.rc) {
            xtest_fail(t, __FILE__, __LINE__, "%s[%d]: %d, want %d", c.list, c.index, rc, c.rc);
            continue;
        }
        // Only success hands over a node reference and a pointer to the argument cells.
        if (rc == 0) {
            XT_EXPECT(t, out == gpio);
            XT_EXPECT_EQ(t, of_read_cell(args), c.arg0);
            // The arguments are consecutive 4-byte cells, so the second one starts 4 bytes on.
            XT_EXPECT_EQ(t, of_read_cell((const u8 *)args + 4), c.arg1);
            of_node_put(out);
        }
    }
    // The tree's reference and the lookup above: the walks that passed over a gpio entry or failed
    // on one have given theirs back.
    XT_EXPECT_EQ(t, gpio->refcount.counter, 2);
    of_node_put(gpio);
    of_node_put(np);
}

static void of_property_changes(xtest *t) {
    static fdt_blob b;
    live_tree_swap swap(lookup_tree(b));
    of_node *np = of_find_node_by_path("/other");
    XT_ASSERT(t, np);

    // Static because the tree hands out this very pointer, as the check below shows, so the
    // storage must outlast the call that adds it.
    static u32 value = 0x12345678;
    static of_property added = { (char *)"added", 4, &value, nullptr };
    static of_property dup = { (char *)"status", 4, &value, nullptr };
    XT_EXPECT_EQ(t, of_node_add_property(np, &added), 0);
    XT_EXPECT(t, of_get_property(np, "added", nullptr) == &value);
    // A name can be on the node just once, so the second "status" is refused while the first is in
    // place.
    XT_EXPECT_EQ(t, of_node_add_property(np, &dup), -1);

    of_property *status = of_find_property(np, "status", nullptr);
    XT_ASSERT(t, status);
    XT_EXPECT_EQ(t, of_node_remove_property(np, status), 0);
    XT_EXPECT(t, of_find_property(np, "status", nullptr) == nullptr);
    // Removal moves the property to a separate list instead of freeing it, so a reader that
    // fetched the value earlier can go on using it.
    XT_EXPECT(t, np->deadprops == status);
    XT_EXPECT_STREQ(t, (const char *)status->value, "ok"); // the value stays valid
    // It is no longer on the live list, so a second removal finds nothing.
    XT_EXPECT_EQ(t, of_node_remove_property(np, status), -ENODEV);
    XT_EXPECT(t, of_get_property(np, "added", nullptr) == &value);
    XT_EXPECT_EQ(t, of_node_add_property(np, &dup), 0); // the name is free again
    of_node_put(np);
}

static void of_node_references(xtest *t) {
    static fdt_blob b;
    live_tree_swap swap(lookup_tree(b));
    of_node *np = of_find_node_by_path("/bus");
    XT_ASSERT(t, np);
    of_node_put(np);

    // The last reference of a boot-tree node is reported and the node kept.
    u32 mark = log_mark();
    // The lookup's reference went back above, so this one drops the tree's own; the count returns
    // to 1 and the node can still be found.
    of_node_put(np);
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)), "ERROR: Bad of_node_put() on /bus"));
    XT_EXPECT_EQ(t, np->refcount.counter, 1);
    XT_EXPECT(t, of_find_node_by_path("/bus") == np);
    of_node_put(np);

    of_node_put(nullptr);
    XT_EXPECT(t, of_node_get(nullptr) == nullptr);

    // A detached dynamic node goes at its last reference, with both lists.
    of_node *dyn = (of_node *)kzalloc(sizeof(of_node), GFP_KERNEL);
    XT_ASSERT(t, dyn);
    dyn->full_name = (char *)kzalloc(8, GFP_KERNEL);
    strcpy(dyn->full_name, "/dyn");
    dyn->refcount.counter = 1;
    // Both flags matter: dynamic marks the memory as allocated at run time, and detached says the
    // node is out of the tree, so its last put is legitimate.
    dyn->flags = OF_NODE_DYNAMIC | OF_NODE_DETACHED;
    for (int i = 0; i < 2; i++) {
        of_property *pp = (of_property *)kzalloc(sizeof(of_property), GFP_KERNEL);
        pp->name = (char *)kzalloc(4, GFP_KERNEL);
        strcpy(pp->name, i ? "b" : "a");
        pp->value = kzalloc(4, GFP_KERNEL);
        pp->length = 4;
        XT_EXPECT_EQ(t, of_node_add_property(dyn, pp), 0);
    }
    // Leaves one property on the live list and one on the dead list, so the release has both to
    // clear.
    XT_EXPECT_EQ(t, of_node_remove_property(dyn, dyn->properties), 0);
    mark = log_mark();
    of_node_put(dyn);
    // The node is gone by now and must not be read, so the check relies on the log alone.
    XT_EXPECT(t, !strstr(log_since(mark, log, sizeof(log)), "Bad of_node_put"));
}

XTEST_SUITE(of,
    XTEST_CASE(of_lookups),
    XTEST_CASE(of_properties),
    XTEST_CASE(of_compatible_and_status),
    XTEST_CASE(of_phandle_lists),
    XTEST_CASE(of_property_changes),
    XTEST_CASE(of_node_references));
