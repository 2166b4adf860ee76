// The MTD device table on RAM devices: slots and device numbers, the class
// attributes, uses and removal, users and their order, a full table, the
// vector write built on write_bytes, the RAM device's programming, the
// backing-device defaults, the class power hooks and /proc/mtd read in
// pieces.
#include <xumel/backing-dev.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/mtd/mtd.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/mtd/mtd_ram.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/sysfs_tree.h>

// Builds devices with mtd_ram_new, passes them to the MTD core and checks return codes, the table,
// sysfs and proc text, logged lines and the RAM device's own counters. Most cases keep their
// devices in a ram_set, whose destructor unregisters and frees them, so the next case starts again
// at slot 0; several expected slots, node names and messages depend on that. attr reads one sysfs
// text of a slot. The user hooks append to the shared events string, which a case empties before
// each step it checks.
static char events[512];

// Appends "what:name " at the string's end, so the order of calls can be compared as one text. The
// size passed is the room left, so a full buffer cuts the text rather than overrunning.
static void event(const char *what, mtd_device *mtd) {
    size_t len = strlen(events);
    snprintf(events + len, sizeof(events) - len, "%s:%s ", what, mtd->name);
}

// Up to 32 RAM devices, registered in order; freed (and removed) by drop.
struct ram_set {
    // One place more than the table has slots: mtd_core_table_full keeps a 33rd device here. add
    // does not compare count with this size, so a case must stay within it.
    mtd_ram *dev[MTD_MAX_DEVICES + 1] = {};
    int count = 0;
    // The device keeps the name pointer, not a copy, so the string must outlive the set. With reg
    // false the caller can set flags, type or hooks that add_mtd_device looks at, and then
    // register the device itself.
    mtd_ram *add(const char *name, u32 erasesize = 0x10000, bool reg = true) {
        mtd_ram *r = mtd_ram_new(name, 0x40000, erasesize);
        if (!r)
            return nullptr;
        // Stored before registration, so the destructor frees the device whether or not it got a
        // slot.
        dev[count++] = r;
        if (reg)
            add_mtd_device(&r->mtd);
        return r;
    }
    // Removal comes before the free, as the table points into the mtd_ram. Devices never
    // registered or already removed just get -ENODEV here. A case must put back every use it took:
    // a device in use is refused with -EBUSY and would stay in the table after its memory is gone.
    ~ram_set() {
        for (int i = 0; i < count; i++) {
            del_mtd_device(&dev[i]->mtd);
            mtd_ram_free(dev[i]);
        }
    }
};

// name follows the slot number directly: "/dev" reads mtd3/dev, while "ro/dev" reads the read-only
// node's mtd3ro/dev. A failed read gives "(none)", which matches no expected text, so buf needs at
// least 7 bytes.
static const char *attr(int slot, const char *name, char *buf, size_t size) {
    char path[64];
    snprintf(path, sizeof(path), "/class/mtd/mtd%d%s", slot, name);
    if (sysfs_read(path, buf, size) < 0)
        strcpy(buf, "(none)");
    return buf;
}

// Holds only while no other MTD device is registered: the header line must be the whole text.
static void mtd_core_empty_table(xtest *t) {
    char text[256];
    XT_ASSERT(t, proc_read_text("mtd", text, sizeof(text)) >= 0);
    XT_EXPECT_STREQ(t, text, "dev:    size   erasesize  name\n");
}

static void mtd_core_slots_and_nodes(xtest *t) {
    ram_set s;
    static const char *const names[] = { "a", "b", "c", "d" };
    for (const char *name : names)
        XT_ASSERT(t, s.add(name));
    char buf[64];
    XT_EXPECT_EQ(t, s.dev[3]->mtd.slot_no, 3);
    // Each slot takes two minors, the even one for the writable node and the odd one for the
    // read-only node: slot 3 has 3 * 2 = 6 and 7.
    XT_EXPECT_STREQ(t, attr(3, "/dev", buf, sizeof(buf)), "90:6\n");
    XT_EXPECT_STREQ(t, attr(3, "ro/dev", buf, sizeof(buf)), "90:7\n");
    // The lowest free slot is taken again.
    XT_ASSERT(t, del_mtd_device(&s.dev[1]->mtd) == 0);
    // Removing the device takes its read-only node away too.
    XT_EXPECT(t, !sysfs_exists("/class/mtd/mtd1ro"));
    mtd_ram *e = s.add("e");
    XT_ASSERT(t, e);
    XT_EXPECT_EQ(t, e->mtd.slot_no, 1);
    XT_EXPECT(t, mtd_table[1] == &e->mtd);

    // The values come from mtd_ram_new and ram_set::add: 0x40000 bytes is 262144, 0x10000 is
    // 65536, and 0xc00 is the writable and bit-writable flags together.
    struct {
        const char *name, *want;
    } attrs[] = {
        { "/type", "nor\n" },       { "/flags", "0xc00\n" },     { "/size", "262144\n" },
        { "/erasesize", "65536\n" }, { "/writesize", "1\n" },     { "/subpagesize", "1\n" },
        { "/oobsize", "0\n" },       { "/numeraseregions", "0\n" }, { "/name", "d\n" },
    };
    for (const auto &a : attrs)
        XT_EXPECT_STREQ(t, attr(3, a.name, buf, sizeof(buf)), a.want);

    // Type texts: the gaps and the values past the table read "unknown".
    struct {
        u8 type;
        const char *want;
    } types[] = { { 0, "absent\n" }, { 2, "rom\n" }, { 5, "unknown\n" },
                  { 6, "dataflash\n" }, { 7, "ubi\n" }, { 9, "unknown\n" } };
    for (const auto &ty : types) {
        // The text is made anew at each read, so changing the field of a registered device is
        // enough.
        s.dev[3]->mtd.type = ty.type;
        XT_EXPECT_STREQ(t, attr(3, "/type", buf, sizeof(buf)), ty.want);
    }
}

static void mtd_core_size_logs(xtest *t) {
    ram_set s;
    struct {
        // Only a power of two has a shift and a mask: 0x20000 is 1 << 17 with mask 0x1ffff, while
        // 0x30000 gets 0 for both.
        u32 erasesize, log2, mask;
    } cases[] = { { 0x30000, 0, 0 }, { 0x20000, 17, 0x1ffff }, { 0x10000, 16, 0xffff } };
    for (const auto &c : cases) {
        mtd_ram *r = s.add("x", c.erasesize);
        XT_ASSERT(t, r);
        XT_EXPECT_EQ(t, r->mtd.erasesize_log2, c.log2);
        XT_EXPECT_EQ(t, r->mtd.erasesize_lowmask, c.mask);
        // Here 0 is the true result, not the mark of an odd size: a write size of 1 is 1 << 0, and
        // its mask is 1 - 1.
        XT_EXPECT_EQ(t, r->mtd.writesize_log2, 0u);
        XT_EXPECT_EQ(t, r->mtd.writesize_lowmask, 0u);
    }
}

static void mtd_core_locked_at_powerup(xtest *t) {
    ram_set s;
    mtd_ram *a = s.add("locked", 0x10000, false);
    XT_ASSERT(t, a);
    // Flag and hook go in before add_mtd_device, since the unlock happens during registration.
    a->mtd.flags |= MTD_FLAG_LOCKED_AT_POWERUP;
    a->mtd.unlock_range = ram_unlock;
    add_mtd_device(&a->mtd);
    XT_EXPECT_EQ(t, a->unlocks, 1);
    char buf[32];
    // The flag stays set after the unlock: 0xc00 from mtd_ram_new plus 0x2000.
    XT_EXPECT_STREQ(t, attr(a->mtd.slot_no, "/flags", buf, sizeof(buf)), "0x2c00\n");

    // A failed unlock warns and registers the device all the same.
    mtd_ram *b = s.add("stuck", 0x10000, false);
    XT_ASSERT(t, b);
    b->mtd.flags |= MTD_FLAG_LOCKED_AT_POWERUP;
    b->mtd.unlock_range = ram_unlock;
    b->unlock_result = -EIO;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, add_mtd_device(&b->mtd), 0);
    XT_EXPECT(t, log_contains(mark, "stuck: unlock failed, writes may not work\n"));
    // Read-only devices are not unlocked.
    mtd_ram *c = s.add("ro", 0x10000, false);
    XT_ASSERT(t, c);
    // A plain assignment, not |=, so the writable flag of mtd_ram_new is dropped.
    c->mtd.flags = MTD_FLAG_LOCKED_AT_POWERUP;
    c->mtd.unlock_range = ram_unlock;
    add_mtd_device(&c->mtd);
    XT_EXPECT_EQ(t, c->unlocks, 0);
}

static int refuse_get(mtd_device *mtd) { return -EPERM; }

static void mtd_core_uses(xtest *t) {
    ram_set s;
    mtd_ram *a = s.add("first"), *b = s.add("second");
    XT_ASSERT(t, a && b);
    struct {
        mtd_device *dev;
        // In order: a slot past the table, a negative slot other than -1, a device that is not the
        // one in the slot named, and a free slot.
        int slot;
    } missing[] = { { nullptr, 32 }, { nullptr, -2 }, { &a->mtd, b->mtd.slot_no }, { nullptr, 5 } };
    for (const auto &m : missing)
        XT_EXPECT_EQ(t, PTR_ERR(get_mtd_device(m.dev, m.slot)), -ENODEV);
    XT_EXPECT_EQ(t, PTR_ERR(get_mtd_device_nm("third")), -ENODEV);

    // Slot -1 means look the device up by its pointer alone.
    XT_EXPECT(t, get_mtd_device(&a->mtd, -1) == &a->mtd);
    XT_EXPECT(t, get_mtd_device_nm("second") == &b->mtd);
    XT_EXPECT(t, get_mtd_device(nullptr, b->mtd.slot_no) == &b->mtd);
    XT_EXPECT_EQ(t, a->mtd.use_count, 1);
    // One use by name and one by number; each needs its own put before the device can go.
    XT_EXPECT_EQ(t, b->mtd.use_count, 2);

    u32 mark = log_mark();
    XT_EXPECT_EQ(t, del_mtd_device(&b->mtd), -EBUSY);
    XT_EXPECT(t, log_contains(mark, "Removing MTD device #1 (second) with use count 2\n"));
    // The refused removal leaves the device in its slot.
    XT_EXPECT(t, mtd_table[1] == &b->mtd);
    put_mtd_device(&b->mtd);
    put_mtd_device(&b->mtd);
    put_mtd_device(&a->mtd);
    XT_EXPECT_EQ(t, del_mtd_device(&b->mtd), 0);
    XT_EXPECT_EQ(t, del_mtd_device(&b->mtd), -ENODEV);

    // A refusing hook keeps the count.
    a->mtd.on_get = refuse_get;
    XT_EXPECT_EQ(t, PTR_ERR(get_mtd_device(&a->mtd, -1)), -EPERM);
    XT_EXPECT_EQ(t, a->mtd.use_count, 0);
    a->mtd.on_get = nullptr;
}

static void user1_add(mtd_device *mtd) { event("add1", mtd); }
static void user1_remove(mtd_device *mtd) { event("remove1", mtd); }
static void user2_add(mtd_device *mtd) { event("add2", mtd); }
static void user2_remove(mtd_device *mtd) { event("remove2", mtd); }

// A new user is told of the devices already there, in slot order. Later events reach the newest
// user first, for removals as well as additions, and a user that leaves gets a remove for each
// device still registered.
static void mtd_core_users_order(xtest *t) {
    ram_set s;
    XT_ASSERT(t, s.add("a") && s.add("b"));
    mtd_user u1 = { user1_add, user1_remove, {} };
    mtd_user u2 = { user2_add, user2_remove, {} };
    events[0] = '\0';
    register_mtd_user(&u1);
    XT_EXPECT_STREQ(t, events, "add1:a add1:b ");
    register_mtd_user(&u2);
    // Drops the add2 events that registering u2 has just recorded for a and b.
    events[0] = '\0';
    mtd_ram *c = s.add("c");
    XT_ASSERT(t, c);
    XT_EXPECT_STREQ(t, events, "add2:c add1:c ");
    events[0] = '\0';
    del_mtd_device(&c->mtd);
    XT_EXPECT_STREQ(t, events, "remove2:c remove1:c ");
    events[0] = '\0';
    unregister_mtd_user(&u1);
    XT_EXPECT_STREQ(t, events, "remove1:a remove1:b ");
    // Both users live on the stack and must be off the list before the return, as the destructor
    // of s removes a and b and would call their hooks.
    unregister_mtd_user(&u2);
}

static void mtd_core_table_full(xtest *t) {
    ram_set s;
    for (int i = 0; i < MTD_MAX_DEVICES; i++)
        XT_ASSERT(t, s.add("x"));
    mtd_ram *extra = s.add("extra", 0x10000, false);
    XT_ASSERT(t, extra);
    // A full table answers 1, not a negative error, so a check for values below 0 would miss it.
    XT_EXPECT_EQ(t, add_mtd_device(&extra->mtd), 1);
    XT_EXPECT_EQ(t, get_mtd_device_nm("extra"), (mtd_device *)ERR_PTR(-ENODEV));
    XT_EXPECT_EQ(t, del_mtd_device(&extra->mtd), -ENODEV);
}

static void mtd_core_writev(xtest *t) {
    // Never registered, so it is freed by hand; the vector write needs only the device's
    // write_bytes.
    mtd_ram *r = mtd_ram_new("v", 0x10000, 0x10000);
    XT_ASSERT(t, r);
    static u8 a[] = { 1, 2, 3 }, b[] = { 4, 5 };
    // A value no write here gives, so the 0 after an empty vector must have been stored by the
    // call.
    size_t total = 99;
    XT_EXPECT_EQ(t, default_mtd_writev(&r->mtd, nullptr, 0, 0, &total), 0);
    XT_EXPECT_EQ(t, total, 0u);
    kvec v[] = { { a, 3 }, { b, 0 }, { b, 2 } };
    XT_EXPECT_EQ(t, default_mtd_writev(&r->mtd, v, 3, 0x100, &total), 0);
    XT_EXPECT_EQ(t, total, 5u);
    // Three entries but two writes: the empty one is skipped.
    XT_EXPECT_EQ(t, r->writes, 2);
    // The trailing 0xff is erased flash and shows that nothing was written past the five bytes.
    static const u8 want[] = { 1, 2, 3, 4, 5, 0xff };
    XT_EXPECT(t, !memcmp(r->mem + 0x100, want, sizeof(want)));
    // A short write ends the vector, with success and the count so far.
    r->short_write = true;
    // The first entry asks for 3 bytes and 2 are reported, so the entries after it are not tried
    // and the total is 2.
    XT_EXPECT_EQ(t, default_mtd_writev(&r->mtd, v, 3, 0x200, &total), 0);
    XT_EXPECT_EQ(t, total, 2u);
    r->mtd.write_bytes = nullptr;
    XT_EXPECT_EQ(t, default_mtd_writev(&r->mtd, v, 3, 0, &total), -EROFS);
    mtd_ram_free(r);
}

// The RAM device programs as NOR flash does, clearing bits only: each
// length through the eight-word steps, the single words and the bytes after
// them, from every alignment of both sides, leaves the bytes around alone.
static void mtd_core_ram_programs(xtest *t) {
    mtd_ram *r = mtd_ram_new("p", 0x10000, 0x10000);
    XT_ASSERT(t, r);
    // The furthest byte read is at 3 + 72 = 75.
    static u8 src[80];
    for (u32 i = 0; i < sizeof(src); i++)
        src[i] = (u8)(0x5a ^ (i * 37));
    u32 bad = 0;
    // Four neighbouring offsets on each side cover every alignment whatever the buffers' own, so
    // exactly one of the 16 pairs takes ram_write's word path. Length 73 there is two eight-word
    // steps (64), two single words (8) and one byte.
    for (u32 dofs = 0; dofs < 4; dofs++)
        for (u32 sofs = 0; sofs < 4; sofs++)
            for (u32 len = 0; len <= 73; len++) {
                u8 *mem = r->mem + 0x100;
                // Refilled for each run, as programming only clears bits and earlier runs would
                // show through. The data starts at 8 + dofs and ends at 83 at most, which leaves
                // untouched bytes to check on both sides.
                for (u32 i = 0; i < 88; i++)
                    mem[i] = (u8)(0xc3 + i * 11);
                size_t done = 99;
                int ret = ram_write(&r->mtd, 0x108 + dofs, len, &done, src + sofs);
                for (u32 i = 0; i < 88; i++) {
                    u8 old = (u8)(0xc3 + i * 11);
                    // Wraps to a huge number for bytes before the data; the test of i comes first,
                    // so src is indexed only inside the range.
                    u32 at = i - 8 - dofs;
                    u8 want = i >= 8 + dofs && at < len ? (u8)(old & src[sofs + at]) : old;
                    bad += mem[i] != want;
                }
                bad += ret != 0 || done != len;
            }
    XT_EXPECT_EQ(t, bad, 0u);
    mtd_ram_free(r);
}

static void mtd_core_backing_defaults(xtest *t) {
    ram_set s;
    struct {
        u8 type;
        backing_dev_info *bdi;
        unsigned caps;
    } cases[] = { { MTD_TYPE_RAM, &mtd_bdi_rw_mappable, 0x7c },
                  { MTD_TYPE_ROM, &mtd_bdi_ro_mappable, 0x5c },
                  { MTD_TYPE_NOR, &mtd_bdi_unmappable, 0x04 } };
    for (const auto &c : cases) {
        mtd_ram *r = s.add("b", 0x10000, false);
        XT_ASSERT(t, r);
        // Set before registration, as the default is chosen by type for a device that brings no
        // backing of its own.
        r->mtd.type = c.type;
        add_mtd_device(&r->mtd);
        XT_EXPECT(t, r->mtd.backing == c.bdi);
        XT_EXPECT_EQ(t, r->mtd.backing->capabilities, c.caps);
    }
    XT_EXPECT_STREQ(t, mtd_bdi_ro_mappable.name, "mtd-romap");
}

static int suspends;
// Counts 1 and resume adds 10, so 11 means exactly one call of each. The error returned must come
// back through the class hook.
static int count_suspend(mtd_device *mtd) {
    suspends++;
    return -EAGAIN;
}
static void count_resume(mtd_device *mtd) { suspends += 10; }

static void mtd_core_class_power(xtest *t) {
    ram_set s;
    mtd_ram *r = s.add("p", 0x10000, false);
    XT_ASSERT(t, r);
    r->mtd.power_suspend = count_suspend;
    r->mtd.power_resume = count_resume;
    add_mtd_device(&r->mtd);
    suspends = 0;
    XT_EXPECT_EQ(t, mtd_class.suspend(&r->mtd.devobj, pm_message_t{ 2 }), -EAGAIN);
    XT_EXPECT_EQ(t, mtd_class.resume(&r->mtd.devobj), 0);
    XT_EXPECT_EQ(t, suspends, 11);
    // The read-only node has no device behind it.
    device *ro = class_find_device(&mtd_class, nullptr, (void *)"mtd0ro",
                                   [](device *d, void *name) {
                                       // A nonzero result ends the search with this node, and the
                                       // reference taken on it is given back by put_device below.
                                       return !strcmp(dev_name(d), (const char *)name) ? 1 : 0;
                                   });
    XT_ASSERT(t, ro);
    XT_EXPECT_EQ(t, mtd_class.suspend(ro, pm_message_t{ 2 }), 0);
    put_device(ro);
    XT_EXPECT_EQ(t, suspends, 11);
}

// Long names make the text several pages long; read in pieces of any size
// it is the text the table gives, and a name is cut at 480 bytes.
static void mtd_core_proc_pieces(xtest *t) {
    // Static because 32 names of 600 bytes are too much for a kernel stack, and because the
    // devices keep pointers to them.
    static char names[MTD_MAX_DEVICES][600];
    ram_set s;
    for (int i = 0; i < MTD_MAX_DEVICES; i++) {
        // Lengths run from 100 to 441, all printed whole; only number 5, with 590, is longer than
        // the 480 bytes shown.
        int len = i == 5 ? 590 : 100 + 11 * i;
        memset(names[i], 'a' + i % 26, len);
        names[i][len] = '\0';
        XT_ASSERT(t, s.add(names[i]));
    }
    size_t want_size = 32 * 1024;
    char *want = (char *)vmalloc(want_size), *got = (char *)vmalloc(want_size);
    XT_ASSERT(t, want && got);
    size_t len = snprintf(want, want_size, "dev:    size   erasesize  name\n");
    for (int i = 0; i < MTD_MAX_DEVICES; i++)
        len += snprintf(want + len, want_size - len, "mtd%d: 00040000 00010000 \"%.480s\"\n", i,
                        names[i]);
    // Otherwise the reads would not have to carry on across page boundaries.
    XT_EXPECT(t, len > 2 * 4096);

    int err = 0;
    file *f = proc_path_open("mtd", file_can_read, &err);
    XT_ASSERT(t, f);
    static const size_t pieces[] = { 1, 97, 3000, 8192 };
    // The same open file serves each pass, so every pass after the first also checks going back to
    // position 0.
    for (size_t piece : pieces) {
        size_t at = 0;
        char *chunk = (char *)kmalloc(piece + 1, GFP_KERNEL);
        XT_ASSERT(t, chunk);
        for (;;) {
            // Single bytes only near a line's end and the text's end.
            if (piece == 1 && at + 600 < len && at > 100)
                at = len - 600;
            // An error ends the loop just as the end of the text does; it shows up below as a
            // position short of len.
            ssize_t n = test_file_read(f, chunk, piece + 1, (loff_t)at);
            if (n <= 0)
                break;
            memcpy(got + at, chunk, (size_t)n);
            at += (size_t)n;
        }
        kfree(chunk);
        XT_EXPECT_EQ(t, at, len);
        // The single-byte pass jumps once, from just past 100 to len - 600, and leaves a gap in
        // got. Only the last 600 bytes are compared for it, enough to hold the whole last line.
        if (piece != 1)
            XT_EXPECT(t, !memcmp(got, want, len));
        else
            XT_EXPECT(t, !memcmp(got + len - 600, want + len - 600, 600));
    }
    fput(f);
    vfree(want);
    vfree(got);
}

XTEST_SUITE(mtd_core, XTEST_CASE(mtd_core_empty_table), XTEST_CASE(mtd_core_slots_and_nodes),
            XTEST_CASE(mtd_core_size_logs), XTEST_CASE(mtd_core_locked_at_powerup),
            XTEST_CASE(mtd_core_uses), XTEST_CASE(mtd_core_users_order),
            XTEST_CASE(mtd_core_table_full), XTEST_CASE(mtd_core_writev),
            XTEST_CASE(mtd_core_ram_programs),
            XTEST_CASE(mtd_core_backing_defaults), XTEST_CASE(mtd_core_class_power),
            XTEST_CASE(mtd_core_proc_pieces));
