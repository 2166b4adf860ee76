// MTD partitions over a RAM parent: offsets that follow, move to the next
// block, lie out of reach or run past the end, the read-only forcing,
// forwarding with ranges checked, the window under a partition, erase
// addresses seen by the requester, error and bad-block counts, the erase
// size of regions, removal of a partition in use, the power hooks and the
// table readers.
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/mtd/partitions.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/mtd/mtd_ram.h>
#include <tests/kernel/framework/log_text.h>

// A parent of size bytes with blocks of erasesize, not itself registered.
struct part_fixture {
    // Null when the allocation failed, so each case asserts it before use, and the destructor
    // tests it before it takes the address of its mtd member.
    mtd_ram *parent;
    part_fixture(u32 size = 0x1000000, u32 erasesize = 0x20000)
        : parent(mtd_ram_new("parent", size, erasesize)) {}
    // The partitions go before the parent's memory, because each partition record keeps a pointer
    // to the parent and forwards to it. Partitions made on top of another partition have a
    // different parent, so a case that adds some has to remove them itself.
    ~part_fixture() {
        if (parent)
            del_mtd_partitions(&parent->mtd);
        mtd_ram_free(parent);
    }
    // Indexes the global device table, not a list of this parent. The numbers used by the cases
    // hold only while no other MTD device is registered: the parent takes no slot, so its first
    // partition lands in slot 0.
    mtd_device *slot(int n) { return mtd_table[n]; }
};

// Entries are placed in table order, and the relative offsets depend on where the entry before
// ended. p0 ends at 0x30000, so "next block" rounds p1 up to 0x40000, and p2 follows at 0x60000.
// p3 names 0x90000, four and a half blocks in. p4 would end at 0x1080000 on a device of 0x1000000,
// which leaves it 0x80000. p5 starts exactly at the device's end. p7 takes the rest, 0x1000000 -
// 0xe00000 = 0x200000.
static void part_table_offsets(xtest *t) {
    part_fixture fx;
    XT_ASSERT(t, fx.parent);
    static const mtd_partition table[] = {
        { "p0", 0x30000, 0, 0, nullptr },
        { "p1", 0x20000, MTDPART_OFFSET_NEXT_BLOCK, 0, nullptr },
        { "p2", 0x20000, MTDPART_OFFSET_FOLLOW, 0, nullptr },
        { "p3", 0x20000, 0x90000, 0, nullptr },
        { "p4", 0x100000, 0xf80000, 0, nullptr },
        { "p5", 0x10000, 0x1000000, 0, nullptr },
        { "p6", 0x20000, MTDPART_OFFSET_NEXT_BLOCK, 0, nullptr },
        { "p7", MTDPART_SIZE_REST, 0xe00000, 0, nullptr },
    };
    // Taken before the partitions are added, so that the searches below look at the messages of
    // this call.
    u32 mark = log_mark();
    XT_ASSERT(t, add_mtd_partitions(&fx.parent->mtd, table, ARRAY_SIZE(table)) == 0);
    static const char *const lines[] = {
        "Creating 8 MTD partitions on \"parent\":\n",
        "0x000000000000-0x000000030000 : \"p0\"\n",
        "mtd: partition \"p0\" doesn't end on an erase block -- force read-only\n",
        "Moving partition 1: 0x000000030000 -> 0x000000040000\n",
        "0x000000040000-0x000000060000 : \"p1\"\n",
        "0x000000060000-0x000000080000 : \"p2\"\n",
        "mtd: partition \"p3\" doesn't start on an erase block boundary -- force read-only\n",
        ("mtd: partition \"p4\" extends beyond the end of device \"parent\" -- size truncated "
         "to 0x80000\n"),
        "0x000001000000-0x000001010000 : \"p5\"\n",
        "mtd: partition \"p5\" is out of reach -- disabled\n",
        // After the disabled entry the running end is 0 again: on a boundary.
        "0x000000000000-0x000000020000 : \"p6\"\n",
        "0x000000e00000-0x000001000000 : \"p7\"\n",
    };
    for (const char *line : lines)
        XT_EXPECT(t, log_contains(mark, line));
    // A move is reported only when rounding changes the start. p6 begins at 0, already a multiple
    // of 0x20000, while p1 had to go from 0x30000 to 0x40000.
    XT_EXPECT(t, !log_contains(mark, "Moving partition 6"));

    // Expected results in table order. p0 loses its write flag because 0x30000 is one and a half
    // blocks, p3 because of its start. p4 keeps the flag, since its truncated size is still four
    // whole blocks. The disabled p5 has size 0 but keeps the flag too.
    struct {
        u64 start, size;
        bool writable;
    } want[] = { { 0, 0x30000, false },       { 0x40000, 0x20000, true },
                 { 0x60000, 0x20000, true },  { 0x90000, 0x20000, false },
                 { 0xf80000, 0x80000, true }, { 0, 0, true },
                 { 0, 0x20000, true },        { 0xe00000, 0x200000, true } };
    for (int i = 0; i < 8; i++) {
        mtd_device *m = fx.slot(i);
        XT_ASSERT(t, m);
        // The table holds the mtd_device embedded in the partition record, and container_of steps
        // back to the record. This is valid only because these slots hold partitions; on a plain
        // MTD device it would yield a bad pointer.
        mtd_part_device *p = container_of(m, mtd_part_device, mtd);
        XT_EXPECT_EQ(t, p->part_start, want[i].start);
        XT_EXPECT_EQ(t, m->size, want[i].size);
        XT_EXPECT_EQ(t, (bool)(m->flags & MTD_FLAG_WRITABLE), want[i].writable);
        // The disabled entry skips the erase size.
        XT_EXPECT_EQ(t, m->erasesize, i == 5 ? 0u : 0x20000u);
        XT_EXPECT(t, p->parent_mtd == &fx.parent->mtd);
    }
}

static void part_forwarding(xtest *t) {
    part_fixture fx;
    XT_ASSERT(t, fx.parent);
    // The fourth field names flags the partition is to lose, not flags it gets: "ro" passes
    // MTD_FLAG_WRITABLE and so refuses writes.
    static const mtd_partition table[] = {
        { "rw", 0x20000, 0xc00000, 0, nullptr },
        { "ro", 0x20000, MTDPART_OFFSET_FOLLOW, MTD_FLAG_WRITABLE, nullptr },
    };
    XT_ASSERT(t, add_mtd_partitions(&fx.parent->mtd, table, 2) == 0);
    mtd_device *rw = fx.slot(0), *ro = fx.slot(1);
    static u8 buf[128];
    size_t got = 0;
    // 0xc1fff6 is 0xc00000 + 0x20000 - 10, the last ten bytes of "rw". The read of 100 bytes that
    // starts there must be cut to 10, with buf[9] the last byte of the partition.
    memset(fx.parent->mem + 0xc1fff6, 0x5a, 10);
    XT_EXPECT_EQ(t, rw->read(rw, 0x20000 - 10, 100, &got, buf), 0);
    XT_EXPECT_EQ(t, got, 10u);
    XT_EXPECT_EQ(t, buf[9], 0x5a);
    // A read that starts exactly at the end is not an error but returns no bytes. The count was 10
    // before the call, so the 0 shows that it is written on this path too.
    XT_EXPECT_EQ(t, rw->read(rw, 0x20000, 100, &got, buf), 0);
    XT_EXPECT_EQ(t, got, 0u);
    memset(buf, 0x11, sizeof(buf));
    // From 0x1fff0 there are 16 bytes left before 0x20000, so 16 of the 100 are written. Parent
    // address 0xc20000 is the first byte of "ro"; it still reads 0xff and not 0x11, so nothing
    // spilled over.
    XT_EXPECT_EQ(t, rw->write_bytes(rw, 0x1fff0, 100, &got, buf), 0);
    XT_EXPECT_EQ(t, got, 16u);
    XT_EXPECT_EQ(t, fx.parent->mem[0xc20000], 0xff);

    XT_EXPECT_EQ(t, ro->write_bytes(ro, 0, 4, &got, buf), -EROFS);
    XT_EXPECT_EQ(t, ro->read(ro, 0, 4, &got, buf), 0);
    erase_info req = {};
    req.target = ro;
    req.erase_len = 0x20000;
    XT_EXPECT_EQ(t, ro->erase_blocks(ro, &req), -EROFS);
    // The parent counted no erase, so the refusal came from the partition before the request was
    // forwarded.
    XT_EXPECT_EQ(t, fx.parent->erases, 0);
    // A partition of a parent without the slots gets none.
    XT_EXPECT(t, !rw->point && !rw->lock_range && !rw->sync_all && !rw->is_bad_block);
}

// Recorded inside the completion hook, because the request's address is shifted to the parent's
// for the erase and shifted back afterwards. Looking at the request only after the call would not
// show which address the hook saw.
static erase_info *seen_req;
static u64 seen_start;
static void erase_seen(erase_info *req) {
    seen_req = req;
    seen_start = req->erase_start;
}

// The device a user that stays inside a partition may call directly: the
// parent under each writable partition of a bit-writable one, at the sum of
// the starts; the partition itself when it refuses writes or its parent
// needs more than the offset.
static void part_window(xtest *t) {
    part_fixture fx;
    XT_ASSERT(t, fx.parent);
    static const mtd_partition table[] = {
        { "rw", 0x40000, 0xc00000, 0, nullptr },
        { "ro", 0x20000, MTDPART_OFFSET_FOLLOW, MTD_FLAG_WRITABLE, nullptr },
    };
    XT_ASSERT(t, add_mtd_partitions(&fx.parent->mtd, table, 2) == 0);
    mtd_device *parent = &fx.parent->mtd, *rw = fx.slot(0), *ro = fx.slot(1);
    // A partition of a partition: "in" starts 0x20000 into "rw", which starts at 0xc00000, so its
    // window on the parent opens at 0xc20000.
    static const mtd_partition inner_table[] = { { "in", 0x20000, 0x20000, 0, nullptr } };
    XT_ASSERT(t, add_mtd_partitions(rw, inner_table, 1) == 0);
    mtd_device *in = fx.slot(2);
    XT_ASSERT(t, in);
    struct {
        mtd_device *dev, *want;
        u64 start;
    } rows[] = { { parent, parent, 0 }, { rw, parent, 0xc00000 }, { ro, ro, 0 },
                 { in, parent, 0xc20000 } };
    for (const auto &row : rows) {
        // A value no row expects, so a start of 0 proves that the call stored it.
        u64 start = 99;
        XT_EXPECT(t, mtd_part_window(row.dev, &start) == row.want);
        XT_EXPECT_EQ(t, start, row.start);
    }
    // A parent that is not bit-writable: the walk stops above it.
    parent->flags &= ~MTD_FLAG_BIT_WRITABLE;
    u64 start = 99;
    XT_EXPECT(t, mtd_part_window(rw, &start) == rw);
    XT_EXPECT_EQ(t, start, 0u);
    // Only the parent's own flag was cleared, so "rw" still counts as bit-writable and the walk
    // from "in" gets as far as "rw". The start then covers that one step, 0x20000.
    XT_EXPECT(t, mtd_part_window(in, &start) == rw);
    XT_EXPECT_EQ(t, start, 0x20000u);
    // The inner partition has "rw" as its parent, so it must go before the fixture's destructor
    // removes "rw".
    XT_EXPECT_EQ(t, del_mtd_partitions(rw), 0);
}

static void part_erase_addresses(xtest *t) {
    part_fixture fx;
    XT_ASSERT(t, fx.parent);
    static const mtd_partition table[] = { { "e", 0x100000, 0xc00000, 0, nullptr } };
    XT_ASSERT(t, add_mtd_partitions(&fx.parent->mtd, table, 1) == 0);
    mtd_device *e = fx.slot(0);
    erase_info req = {};
    req.target = e;
    req.erase_start = 0;
    req.erase_len = 0x20000;
    // MTD_FAIL_ADDR_NONE is a marker, not an address. Shifting it back by the partition's start
    // would turn it into a bogus address, so it has to come out unchanged.
    req.failed_at = MTD_FAIL_ADDR_NONE;
    req.done_hook = erase_seen;
    seen_req = nullptr;
    // Zeros make the erase visible: the last byte of the block, 0xc1ffff, must read 0xff
    // afterwards.
    memset(fx.parent->mem + 0xc00000, 0, 0x20000);
    XT_EXPECT_EQ(t, e->erase_blocks(e, &req), 0);
    XT_EXPECT_EQ(t, fx.parent->last_erase_start, 0xc00000ull);
    XT_EXPECT(t, seen_req == &req);
    XT_EXPECT_EQ(t, seen_start, 0ull);
    XT_EXPECT_EQ(t, req.erase_start, 0ull);
    XT_EXPECT_EQ(t, req.failed_at, MTD_FAIL_ADDR_NONE);
    XT_EXPECT_EQ(t, fx.parent->mem[0xc1ffff], 0xff);

    // A refused erase gives the requester its own addresses back.
    req.erase_start = 0x10000;
    // Given as a parent address, as a failing driver would report it: 0xc10000 - 0xc00000 comes
    // back as 0x10000. The start, half a block in, makes the same trip up and down.
    req.failed_at = 0xc10000;
    XT_EXPECT_EQ(t, e->erase_blocks(e, &req), -EINVAL);
    XT_EXPECT_EQ(t, req.erase_start, 0x10000ull);
    XT_EXPECT_EQ(t, req.failed_at, 0x10000ull);
    // Equal to the partition's size, the first address outside it.
    req.erase_start = 0x100000;
    XT_EXPECT_EQ(t, e->erase_blocks(e, &req), -EINVAL);
    // A range that runs past the partition's end reaches no block at all.
    req.erase_start = 0xe0000;
    // 0xe0000 + 0x40000 ends at 0x120000, one block too far. That block is 0xd00000 on the parent,
    // and its zeros must survive.
    req.erase_len = 0x40000;
    memset(fx.parent->mem + 0xd00000, 0, 0x20000);
    XT_EXPECT_EQ(t, e->erase_blocks(e, &req), -EINVAL);
    XT_EXPECT_EQ(t, fx.parent->mem[0xd00000], 0);
    // Of four requests two reached the parent: the aligned one and the misaligned one. The two
    // that leave the partition's range were stopped by the partition.
    XT_EXPECT_EQ(t, fx.parent->erases, 2);
}

static void part_error_counts(xtest *t) {
    part_fixture fx;
    XT_ASSERT(t, fx.parent);
    // Set before the partitions are added, since that is when they take over the slots the parent
    // has and count their bad blocks.
    fx.parent->mtd.is_bad_block = ram_isbad;
    // One bit for each parent block. Each partition has 0x100000 / 0x20000 = 8 blocks, so blocks 1
    // and 2 belong to "a", and block 9 is block 1 of "b", at its address 0x20000.
    fx.parent->bad_block_mask = (1u << 1) | (1u << 2) | (1u << 9);
    static const mtd_partition table[] = {
        { "a", 0x100000, 0, 0, nullptr },
        { "b", 0x100000, MTDPART_OFFSET_FOLLOW, MTD_FLAG_WRITABLE, nullptr },
    };
    XT_ASSERT(t, add_mtd_partitions(&fx.parent->mtd, table, 2) == 0);
    mtd_device *a = fx.slot(0), *b = fx.slot(1);
    XT_EXPECT_EQ(t, a->ecc_counts.bad_block_count, 2u);
    XT_EXPECT_EQ(t, b->ecc_counts.bad_block_count, 1u);
    XT_EXPECT_EQ(t, a->is_bad_block(a, 0x20000), 1);
    XT_EXPECT_EQ(t, b->is_bad_block(b, 0x20000), 1);
    XT_EXPECT_EQ(t, b->is_bad_block(b, 0x100000), -EINVAL);

    u8 buf[8];
    size_t got;
    // One read of each kind leaves counts of 2 and 3, so the counters do not simply go up by one
    // for each call. They belong to the partition that was read: "b" shares the parent and stays
    // at 0.
    fx.parent->read_result = -EUCLEAN;
    XT_EXPECT_EQ(t, a->read(a, 0, 8, &got, buf), -EUCLEAN);
    fx.parent->read_result = -EBADMSG;
    XT_EXPECT_EQ(t, a->read(a, 0, 8, &got, buf), -EBADMSG);
    XT_EXPECT_EQ(t, a->ecc_counts.fixed_count, 2u);
    XT_EXPECT_EQ(t, a->ecc_counts.failed_count, 3u);
    XT_EXPECT_EQ(t, b->ecc_counts.fixed_count, 0u);
}

static void part_region_erasesize(xtest *t) {
    part_fixture fx(0x100000, 0x10000);
    XT_ASSERT(t, fx.parent);
    // Eight 8 KiB blocks, then 64 KiB blocks.
    static mtd_region_desc regions[] = { { 0, 0x2000, 8, nullptr }, { 0x10000, 0x10000, 15, nullptr } };
    // Eight blocks of 0x2000 end at 0x10000, where the second region starts, and fifteen of
    // 0x10000 reach 0x100000. The table must be in place before the partitions are added, because
    // their erase size is chosen then.
    fx.parent->mtd.numeraseregions = 2;
    fx.parent->mtd.region_table = regions;
    static const mtd_partition table[] = {
        { "small", 0x8000, 0, 0, nullptr },
        { "both", 0x18000, 0x8000, 0, nullptr },
        { "big", 0x10000, 0x20000, 0, nullptr },
    };
    XT_ASSERT(t, add_mtd_partitions(&fx.parent->mtd, table, 3) == 0);
    XT_EXPECT_EQ(t, fx.slot(0)->erasesize, 0x2000u);
    // "both" spans 0x8000 to 0x20000, four small blocks and one big one, and takes the largest
    // erase size it touches.
    XT_EXPECT_EQ(t, fx.slot(1)->erasesize, 0x10000u);
    // Starts inside a small block region on a small boundary, but its erase
    // size is the big one's: read-only.
    XT_EXPECT(t, !(fx.slot(1)->flags & MTD_FLAG_WRITABLE));
    XT_EXPECT_EQ(t, fx.slot(2)->erasesize, 0x10000u);
    XT_EXPECT(t, fx.slot(2)->flags & MTD_FLAG_WRITABLE);
}

static void part_removal_in_use(xtest *t) {
    part_fixture fx;
    XT_ASSERT(t, fx.parent);
    static const mtd_partition table[] = {
        { "kept", 0x20000, 0, 0, nullptr },
        { "gone", 0x20000, MTDPART_OFFSET_FOLLOW, 0, nullptr },
    };
    XT_ASSERT(t, add_mtd_partitions(&fx.parent->mtd, table, 2) == 0);
    mtd_device *kept = get_mtd_device(nullptr, 0);
    XT_ASSERT(t, !IS_ERR(kept));
    // The removal does not stop at the partition in use: "gone" is removed although "kept", before
    // it, makes the call return -EBUSY.
    XT_EXPECT_EQ(t, del_mtd_partitions(&fx.parent->mtd), -EBUSY);
    // The partition in use is still registered and its record alive.
    XT_EXPECT(t, mtd_table[0] == kept);
    XT_EXPECT(t, !mtd_table[1]);
    u8 buf[4];
    size_t got;
    XT_EXPECT_EQ(t, kept->read(kept, 0, 4, &got, buf), 0);
    put_mtd_device(kept);
    // With the reference dropped, a second call takes away what the first had to leave, so a busy
    // partition must stay known to its parent.
    XT_EXPECT_EQ(t, del_mtd_partitions(&fx.parent->mtd), 0);
    XT_EXPECT(t, !mtd_table[0]);
}

// The 7 has no meaning of its own; it shows that the parent's result comes back through the
// partition unchanged.
static int parent_suspend(mtd_device *mtd) { return 7; }
static void parent_resume(mtd_device *mtd) {}

// Only the first partition gets the parent's hooks. If each one had them, a single power
// transition would suspend the shared parent once for each partition.
static void part_power_hooks(xtest *t) {
    part_fixture fx;
    XT_ASSERT(t, fx.parent);
    fx.parent->mtd.power_suspend = parent_suspend;
    fx.parent->mtd.power_resume = parent_resume;
    static const mtd_partition table[] = {
        { "one", 0x20000, 0, 0, nullptr },
        { "two", 0x20000, MTDPART_OFFSET_FOLLOW, 0, nullptr },
    };
    XT_ASSERT(t, add_mtd_partitions(&fx.parent->mtd, table, 2) == 0);
    XT_ASSERT(t, fx.slot(0)->power_suspend);
    XT_EXPECT_EQ(t, fx.slot(0)->power_suspend(fx.slot(0)), 7);
    XT_EXPECT(t, !fx.slot(1)->power_suspend && !fx.slot(1)->power_resume);
}

// Static, because the reader hands out its address and the caller uses the table after the reader
// has returned.
static mtd_partition found_table[] = { { "found", MTDPART_SIZE_REST, 0, 0, nullptr } };
static int test_reader_read(mtd_device *parent, mtd_partition **table, unsigned long origin) {
    *table = found_table;
    return 1;
}

static void part_readers(xtest *t) {
    part_fixture fx;
    XT_ASSERT(t, fx.parent);
    // Lives on the stack, so it has to be deregistered before the case returns, or the list of
    // readers would point into a dead frame.
    mtd_part_reader reader = { {}, nullptr, "xtestpart", test_reader_read };
    register_mtd_parser(&reader);
    // Tried in order up to the null. A name without a reader is logged and passed over, and the
    // next one still gets its turn.
    static const char *const names[] = { "xtest_nopart", "xtestpart", nullptr };
    mtd_partition *table = nullptr;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, parse_mtd_partitions(&fx.parent->mtd, names, &table, 0), 1);
    XT_EXPECT(t, table == found_table);
    XT_EXPECT(t, log_contains(mark, "xtest_nopart partition parsing not available\n"));
    XT_EXPECT(t, log_contains(mark, "1 xtestpart partitions found on MTD device parent\n"));
    deregister_mtd_parser(&reader);
    static const char *const gone[] = { "xtestpart", nullptr };
    // No reader for any of the names means 0 partitions, not an error.
    XT_EXPECT_EQ(t, parse_mtd_partitions(&fx.parent->mtd, gone, &table, 0), 0);
}

XTEST_SUITE(mtd_part, XTEST_CASE(part_table_offsets), XTEST_CASE(part_forwarding),
            XTEST_CASE(part_window),
            XTEST_CASE(part_erase_addresses), XTEST_CASE(part_error_counts),
            XTEST_CASE(part_region_erasesize), XTEST_CASE(part_removal_in_use),
            XTEST_CASE(part_power_hooks), XTEST_CASE(part_readers));
