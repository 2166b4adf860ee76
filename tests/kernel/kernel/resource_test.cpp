// The resource tree: direct insertion and its conflicts, insertion that
// adopts covered nodes, first-fit allocation, adjustment, busy regions
// inside windows and their release, splitting reservations, the proc text,
// the boot options and the managed claims.
#include <tests/kernel/framework/log_text.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/ioport.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <drivers/base/base_internal.h>
#include <kernel/kernel_internal.h>

static resource make_root(void) { return {0, 0xffff, "root", RESOURCE_IO}; }

static void resource_request_conflicts(xtest *t) {
    resource root = make_root();
    resource a = {0x1000, 0x1fff, "a", RESOURCE_IO};
    XT_ASSERT(t, request_resource(&root, &a) == 0);
    XT_EXPECT(t, a.parent == &root && root.child == &a);

    struct {
        resource_size_t start, end;
        int want;
    } cases[] = {
        {0x1000, 0x1fff, -EBUSY},  // the same range again
        {0x1800, 0x27ff, -EBUSY},  // overlapping the end
        {0x0800, 0x1000, -EBUSY},  // touching the first address
        {0x2000, 0x1fff, -EBUSY},  // start above end
        {0xff00, 0x10000, -EBUSY}, // beyond the parent
        {0x2000, 0x2fff, 0},       // the free range after
        {0x0000, 0x0fff, 0},       // and before
    };
    resource r[ARRAY_SIZE(cases)];
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        r[i] = {cases[i].start, cases[i].end, "r", RESOURCE_IO};
        XT_EXPECT_EQ(t, request_resource(&root, &r[i]), cases[i].want);
    }
    // Siblings in ascending order.
    XT_EXPECT(t, root.child == &r[6] && r[6].sibling == &a && a.sibling == &r[5]);
    XT_EXPECT_EQ(t, release_resource(&a), 0);
    XT_EXPECT(t, !a.parent && r[6].sibling == &r[5]);
    XT_EXPECT_EQ(t, release_resource(&r[5]), 0);
    XT_EXPECT_EQ(t, release_resource(&r[6]), 0);
}

static void resource_insert_adopts(xtest *t) {
    resource c1 = {0x100, 0x1ff, "c1", RESOURCE_IO}, c2 = {0x200, 0x2ff, "c2", RESOURCE_IO};
    resource after = {0x20000, 0x2ffff, "after", RESOURCE_IO};
    resource big_root = {0, 0xfffff, "big", RESOURCE_IO};
    XT_ASSERT(t, request_resource(&big_root, &c1) == 0 && request_resource(&big_root, &c2) == 0);
    XT_ASSERT(t, request_resource(&big_root, &after) == 0);
    resource win = {0x0, 0xffff, "win", RESOURCE_IO};
    XT_ASSERT(t, resource_insert(&big_root, &win) == 0);
    XT_EXPECT(t, big_root.child == &win && win.sibling == &after);
    XT_EXPECT(t, win.child == &c1 && c1.sibling == &c2 && !c2.sibling);
    XT_EXPECT(t, c1.parent == &win && c2.parent == &win);

    // A node inside a window goes under it; one that sticks out fails.
    resource inner = {0x180, 0x18f, "inner", RESOURCE_IO};
    XT_EXPECT_EQ(t, resource_insert(&big_root, &inner), 0);
    XT_EXPECT(t, inner.parent == &c1);
    resource straddle = {0xff00, 0x100ff, "straddle", RESOURCE_IO};
    XT_EXPECT_EQ(t, resource_insert(&big_root, &straddle), -EBUSY);
    XT_EXPECT(t, !straddle.parent && big_root.child == &win && win.sibling == &after);

    // Over a child that ends beyond it.
    resource child = {0xff00, 0x1ffff, "child", RESOURCE_IO};
    resource root2 = {0, 0xfffff, "root2", RESOURCE_IO};
    XT_ASSERT(t, request_resource(&root2, &child) == 0);
    resource low = {0x0, 0xffff, "low", RESOURCE_IO};
    XT_EXPECT_EQ(t, resource_insert(&root2, &low), -EBUSY);
    XT_EXPECT(t, root2.child == &child && !child.sibling);

    // Partial overlaps widen a node until it fits.
    resource grow = {0x150, 0x250, "grow", RESOURCE_IO};
    u32 mark = log_mark();
    insert_resource_expand_to_fit(&win, &grow);
    XT_EXPECT(t, grow.start == 0x100 && grow.end == 0x2ff && grow.parent == &win);
    XT_EXPECT(t, c1.parent == &grow && c2.parent == &grow);
    XT_EXPECT(t, log_contains(mark, "Expanded resource grow due to conflict with c1\n"));
}

// Moves the start to the next multiple of 0x1000 plus 0x10.
static void align_plus_10(void *data, resource *res, resource_size_t size,
                          resource_size_t align) {
    ++*(int *)data;
    res->start = ((res->start + 0xfff) & ~0xfffull) + 0x10;
}

static void resource_allocate_first_fit(xtest *t) {
    resource root = make_root();
    resource first = {0x0, 0x17f, "first", RESOURCE_IO};
    XT_ASSERT(t, request_resource(&root, &first) == 0);
    resource a = {0, 0, "a", RESOURCE_IO};
    XT_EXPECT_EQ(t, allocate_resource(&root, &a, 0x100, 0, 0xffff, 0x100, nullptr, nullptr), 0);
    XT_EXPECT(t, a.start == 0x200 && a.end == 0x2ff && a.parent == &root);

    // A gap that is too small is skipped; the limits are honoured.
    resource gap_end = {0x340, 0x3ff, "gap_end", RESOURCE_IO};
    XT_ASSERT(t, request_resource(&root, &gap_end) == 0);
    resource b = {0, 0, "b", RESOURCE_IO};
    XT_EXPECT_EQ(t, allocate_resource(&root, &b, 0x80, 0, 0xffff, 0, nullptr, nullptr), 0);
    XT_EXPECT(t, b.start == 0x180 && b.end == 0x1ff);
    resource c = {0, 0, "c", RESOURCE_IO};
    XT_EXPECT_EQ(t, allocate_resource(&root, &c, 0x40, 0x300, 0x33f, 0, nullptr, nullptr), 0);
    XT_EXPECT(t, c.start == 0x300 && c.end == 0x33f);
    resource d = {0, 0, "d", RESOURCE_IO};
    XT_EXPECT_EQ(t, allocate_resource(&root, &d, 0x10, 0x300, 0x3ff, 0, nullptr, nullptr),
                 -EBUSY);
    XT_EXPECT(t, !d.parent);

    int calls = 0;
    resource e = {0, 0, "e", RESOURCE_IO};
    XT_EXPECT_EQ(t, allocate_resource(&root, &e, 0x10, 0, 0xffff, 0, align_plus_10, &calls), 0);
    XT_EXPECT(t, e.start == 0x1010 && calls > 0);
}

static void resource_adjust(xtest *t) {
    resource root = make_root();
    resource a = {0x100, 0x1ff, "a", RESOURCE_IO}, b = {0x400, 0x4ff, "b", RESOURCE_IO};
    XT_ASSERT(t, request_resource(&root, &a) == 0 && request_resource(&root, &b) == 0);
    resource kid = {0x180, 0x1bf, "kid", RESOURCE_IO};
    XT_ASSERT(t, request_resource(&a, &kid) == 0);

    XT_EXPECT_EQ(t, adjust_resource(&a, 0x100, 0x300), 0); // grows up to b
    XT_EXPECT(t, a.end == 0x3ff);
    XT_EXPECT_EQ(t, adjust_resource(&a, 0x100, 0x301), -EBUSY); // into b
    XT_EXPECT_EQ(t, adjust_resource(&b, 0x3ff, 0x10), -EBUSY);  // into a
    XT_EXPECT_EQ(t, adjust_resource(&a, 0x190, 0x100), -EBUSY); // drops kid's start
    XT_EXPECT_EQ(t, adjust_resource(&b, 0xff00, 0x200), -EBUSY); // beyond the root
    XT_EXPECT(t, a.start == 0x100 && a.end == 0x3ff && b.start == 0x400);

    resource sized = {0x1000, 0x1fff, "s", RESOURCE_IO | RESOURCE_SIZE_ALIGN};
    resource started = {0x3000, 0x3fff, "s", RESOURCE_IO | RESOURCE_START_ALIGN};
    resource plain = {0x3000, 0x3fff, "s", RESOURCE_IO};
    XT_EXPECT_EQ(t, resource_required_alignment(&sized), 0x1000ull);
    XT_EXPECT_EQ(t, resource_required_alignment(&started), 0x3000ull);
    XT_EXPECT_EQ(t, resource_required_alignment(&plain), 0ull);
}

static void resource_busy_regions(xtest *t) {
    resource root = make_root();
    resource win = {0x1000, 0x1fff, "win", RESOURCE_IO};
    XT_ASSERT(t, request_resource(&root, &win) == 0);

    resource *r = __request_region(&root, 0x1100, 0x100, "drv", 0);
    XT_ASSERT(t, r);
    XT_EXPECT(t, r->parent == &win && r->flags == RESOURCE_BUSY && r->end == 0x11ff);
    // Inside a busy region nothing more is claimed; the same range neither.
    XT_EXPECT(t, !__request_region(&root, 0x1140, 0x10, "inner", 0));
    XT_EXPECT(t, !__request_region(&root, 0x1100, 0x100, "again", 0));
    XT_EXPECT(t, !__request_region(&root, 0x0f00, 0x200, "straddle", 0));
    XT_EXPECT_EQ(t, __check_region(&root, 0x1100, 0x10), -EBUSY);
    XT_EXPECT_EQ(t, __check_region(&root, 0x1300, 0x10), 0);
    XT_EXPECT(t, !win.child->sibling); // the check left nothing behind

    u32 mark = log_mark();
    __release_region(&root, 0x1100, 0x80);
    XT_EXPECT(t, log_contains(mark, "<4>Trying to free nonexistent resource "
                                    "<0000000000001100-000000000000117f>\n"));
    XT_EXPECT(t, win.child == r);
    mark = log_mark();
    __release_region(&root, 0x1100, 0x100);
    XT_EXPECT(t, !log_contains(mark, "nonexistent"));
    XT_EXPECT(t, !win.child);

    resource *ex = __request_region(&root, 0x2000, 0x10, "ex", RESOURCE_EXCLUSIVE);
    XT_ASSERT(t, ex);
    XT_EXPECT_EQ(t, ex->flags, (unsigned long)(RESOURCE_BUSY | RESOURCE_EXCLUSIVE));
    __release_region(&root, 0x2000, 0x10);
}

static void resource_split_reservation(xtest *t) {
    resource root = make_root();
    resource a = {0x200, 0x2ff, "a", RESOURCE_IO}, b = {0x500, 0x5ff, "b", RESOURCE_IO};
    XT_ASSERT(t, request_resource(&root, &a) == 0 && request_resource(&root, &b) == 0);
    reserve_region_with_split(&root, 0x100, 0x3ff, "res");
    // Split around a: 0x100-0x1ff and 0x300-0x3ff.
    resource *p = root.child;
    XT_ASSERT(t, p && p->start == 0x100 && p->end == 0x1ff && (p->flags & RESOURCE_BUSY));
    XT_EXPECT(t, p->sibling == &a);
    resource *q = a.sibling;
    XT_ASSERT(t, q && q->start == 0x300 && q->end == 0x3ff && !strcmp(q->name, "res"));
    XT_EXPECT(t, q->sibling == &b);
    // Inside an existing node: nothing.
    reserve_region_with_split(&root, 0x510, 0x520, "none");
    XT_EXPECT(t, !b.child && b.sibling == nullptr);
    release_resource(p);
    release_resource(q);
    kfree(p);
    kfree(q);
}

static const char *resource_text(resource *root, char *buf, size_t size) {
    seq_file m = {};
    m.buf = buf;
    m.size = size - 1;
    m.private_data = root;
    loff_t pos = 0;
    void *v = resource_seq_ops.start(&m, &pos);
    while (v) {
        resource_seq_ops.show(&m, v);
        v = resource_seq_ops.next(&m, v, &pos);
    }
    resource_seq_ops.stop(&m, v);
    buf[m.count] = '\0';
    return buf;
}

static void resource_proc_text(xtest *t) {
    resource root = {0, 0xffffffffull, "root", RESOURCE_MEM};
    resource a = {0x1000, 0x1fff, "a", RESOURCE_MEM}, b = {0x1000, 0x10ff, "b", RESOURCE_MEM};
    resource c = {0x1000, 0x100f, nullptr, RESOURCE_MEM}, e = {0x3000, 0x3fff, "e", RESOURCE_MEM};
    XT_ASSERT(t, request_resource(&root, &a) == 0 && request_resource(&a, &b) == 0);
    XT_ASSERT(t, request_resource(&b, &c) == 0 && request_resource(&root, &e) == 0);
    char buf[256];
    XT_EXPECT_STREQ(t, resource_text(&root, buf, sizeof(buf)),
                    "00001000-00001fff : a\n"
                    "  00001000-000010ff : b\n"
                    "    00001000-0000100f : <BAD>\n"
                    "00003000-00003fff : e\n");

    // Small trees print four digits; the walk survives a short buffer.
    resource small = {0, 0xffff, "small", RESOURCE_IO}, s1 = {0x10, 0x1f, "s1", RESOURCE_IO};
    XT_ASSERT(t, request_resource(&small, &s1) == 0);
    XT_EXPECT_STREQ(t, resource_text(&small, buf, sizeof(buf)), "0010-001f : s1\n");
}

// The options on this boot's command line: "reserve=" with five pairs and
// "iomem=strict".
static void resource_boot_options(xtest *t) {
    int reserved = 0;
    for (resource *r = ioport_resource.child; r; r = r->sibling)
        if (r->name && !strcmp(r->name, "reserved")) {
            reserved++;
            XT_EXPECT_EQ(t, r->flags, (unsigned long)RESOURCE_BUSY);
        }
    XT_EXPECT_EQ(t, reserved, 4);

    // A busy exclusive region marks its page; an ordinary one does not.
    resource *ex = request_mem_region_exclusive(0x7fff0000ull, 0x10, "ex");
    XT_ASSERT(t, ex);
    XT_EXPECT_EQ(t, iomem_range_is_exclusive(0x7fff0ff0ull), 1);
    XT_EXPECT_EQ(t, iomem_range_is_exclusive(0x7fff1000ull), 0);
    release_mem_region(0x7fff0000ull, 0x10);
    XT_EXPECT_EQ(t, iomem_range_is_exclusive(0x7fff0000ull), 0);

    // A window that covers part of a mapping's pages is reported.
    resource win = {0x7ffe0800ull, 0x7ffe0fffull, "win", RESOURCE_MEM};
    XT_ASSERT(t, request_resource(&iomem_resource, &win) == 0);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, iomem_map_sanity_check(0x7ffe0000ull, 0x2000), -1);
    XT_EXPECT(t, log_contains(mark, "<4>resource map sanity check conflict: 0x7ffe0000 0x7ffe1fff "
                                    "0x7ffe0800 0x7ffe0fff win\n"));
    // Within the window's own pages, and beside it, nothing is reported.
    XT_EXPECT_EQ(t, iomem_map_sanity_check(0x7ffe0000ull, 0x1000), 0);
    XT_EXPECT_EQ(t, iomem_map_sanity_check(0x7ffe1000ull, 0x100), 0);
    release_resource(&win);
}

static void resource_managed_claims(xtest *t) {
    static device dev;
    device_initialize(&dev);
    resource root = make_root();
    resource *r = __devm_request_region(&dev, &root, 0x100, 0x10, "m");
    XT_ASSERT(t, r && r->parent == &root);
    XT_EXPECT(t, !__devm_request_region(&dev, &root, 0x100, 0x10, "m2"));
    XT_EXPECT_EQ(t, devres_release_everything(&dev), 1);
    XT_EXPECT(t, !root.child);

    r = __devm_request_region(&dev, &root, 0x200, 0x10, "m");
    XT_ASSERT(t, r);
    __devm_release_region(&dev, &root, 0x200, 0x10);
    XT_EXPECT(t, !root.child);
    XT_EXPECT_EQ(t, devres_release_everything(&dev), 0);
}

// The board's memory tree: its RAM and the SoC's register block.
static void resource_board_ranges(xtest *t) {
    static char buf[1024];
    XT_EXPECT(t, strstr(resource_text(&iomem_resource, buf, sizeof(buf)),
                        "00000000-0fffffff : System RAM\n"));
    XT_EXPECT(t, strstr(buf, "fe0000000-fe00fffff : /soc@fe0000000\n"));
    // A driver's region nests in the window, indented: the serial driver
    // holds its UART's registers, and a second claim fails.
    XT_EXPECT(t, strstr(buf, "fe0000000-fe00fffff : /soc@fe0000000\n  fe0004500-fe0004507 : serial\n"));
    XT_EXPECT(t, !request_mem_region(0xfe0004500ull, 8, "serial"));
    XT_EXPECT(t, !request_mem_region(0x1000, 8, "in RAM"));
}

XTEST_SUITE(resource, XTEST_CASE(resource_request_conflicts), XTEST_CASE(resource_insert_adopts),
            XTEST_CASE(resource_allocate_first_fit), XTEST_CASE(resource_adjust),
            XTEST_CASE(resource_busy_regions), XTEST_CASE(resource_split_reservation),
            XTEST_CASE(resource_proc_text), XTEST_CASE(resource_boot_options),
            XTEST_CASE(resource_managed_claims), XTEST_CASE(resource_board_ranges));
