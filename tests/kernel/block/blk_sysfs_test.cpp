// The "queue" attributes: each file's read and write with its rules, the
// parsing of written numbers, the directory under a registered disk with
// its "iosched" subdirectory, and every attribute refused after the queue's
// teardown.
#include <tests/kernel/framework/sysfs_tree.h>
#include "block_fixture.h"
#include <block/blk_internal.h>

// Exercises the queue attributes in three ways: by name through the helpers, by path through the
// sysfs tree once a device is registered, and through the kobject's own show and store after the
// teardown. Text read lands in this one shared buffer, so a comparison has to come before the next
// read overwrites it. A store answers with the length it took or a negative error, which says
// nothing of the value kept, so that is read back separately.
static char page[4096];

// The reads expect a fresh queue and so come first; the checks at the end rely on what the last
// writes left.
static void attribute_table(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    static const struct {
        const char *name;
        const char *read;
    } reads[] = {
        { "nr_requests", "128\n" },     { "read_ahead_kb", "128\n" },      { "max_hw_sectors_kb", "127\n" },
        { "max_sectors_kb", "127\n" },  { "hw_sector_size", "512\n" },     { "logical_block_size", "512\n" },
        { "physical_block_size", "512\n" }, { "minimum_io_size", "512\n" }, { "optimal_io_size", "0\n" },
        { "rotational", "1\n" },        { "nomerges", "0\n" },             { "rq_affinity", "1\n" },
        { "iostats", "1\n" },           { "scheduler", "[noop] \n" },
    };
    test_scheds_register();
    for (const auto &r : reads) {
        XT_EXPECT(t, queue_attr_read(q, r.name, page) > 0);
        // The scheduler line also lists the other registered schedulers, so it is just checked to
        // be non-empty.
        if (strcmp(r.name, "scheduler"))
            XT_EXPECT_STREQ(t, page, r.read);
    }

    // Parsing stops at the first character that is no digit, yet the whole length counts as taken:
    // "64 requests" gives 64 and 11. "lots" parses as 0, which is raised to the minimum of 4. A
    // read-ahead of 6 KB comes back as 4.
    static const struct {
        const char *name;
        const char *write;
        ssize_t result;
        const char *then;
    } writes[] = {
        { "nr_requests", "2", 1, "4\n" },
        { "nr_requests", "64 requests", 11, "64\n" },
        { "nr_requests", "lots", 4, "4\n" },
        { "read_ahead_kb", "512\n", 4, "512\n" },
        { "read_ahead_kb", "6", 1, "4\n" },
        { "max_sectors_kb", "128", -EINVAL, "127\n" },
        { "max_sectors_kb", "3", -EINVAL, "127\n" },
        { "max_sectors_kb", "64", 2, "64\n" },
        { "rotational", "0", 1, "0\n" },
        { "rotational", "1", 1, "1\n" },
        { "nomerges", "1", 1, "1\n" },
        { "nomerges", "0", 1, "0\n" },
        { "iostats", "0", 1, "0\n" },
        { "iostats", "7", 1, "1\n" },
        { "rq_affinity", "0", -EINVAL, "1\n" },
        { "rq_affinity", "1", -EINVAL, "1\n" },
        { "max_hw_sectors_kb", "1", -EIO, "127\n" },
        { "optimal_io_size", "1", -EIO, "0\n" },
    };
    for (const auto &w : writes) {
        XT_EXPECT_EQ(t, queue_attr_write(q, w.name, w.write), w.result);
        // Read back after refused writes too, to show that they left the value alone.
        queue_attr_read(q, w.name, page);
        XT_EXPECT_STREQ(t, page, w.then);
    }
    XT_EXPECT_EQ(t, q->limits.max_sectors, 128u);
    // The file has the opposite sense of the flag: writing 1 clears QF_NON_ROTATIONAL.
    XT_EXPECT(t, !blk_queue_flag(q, QF_NON_ROTATIONAL));
    // The last count written was "lots", so these marks belong to a count of 4.
    XT_EXPECT_EQ(t, q->nr_congestion_on, 4u);
    XT_EXPECT_EQ(t, q->nr_congestion_off, 3u);

    // A queue without a request function takes no request count.
    blkdev_queue *bare = blk_alloc_queue(GFP_KERNEL);
    XT_ASSERT(t, bare);
    blk_queue_make_request(bare, blk_default_make_request);
    XT_EXPECT_EQ(t, queue_attr_write(bare, "nr_requests", "64"), -EINVAL);
    blk_cleanup_queue(bare);
}

// A huge request count: the thresholds and the batching cap keep their
// meaning instead of wrapping.
static void huge_request_count(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    XT_EXPECT_EQ(t, queue_attr_write(q, "nr_requests", "4000000000"), 10);
    XT_EXPECT_EQ(t, q->nr_requests, 4000000000ul);
    // An eighth of the count is 500000000; taking it off and adding one gives 3500000001. The
    // lower mark loses a sixteenth as well, 250000000, and one more: 3249999999. Held in a signed
    // int, either would turn negative and a single request would pass it.
    XT_EXPECT_EQ(t, q->nr_congestion_on, 3500000001u);
    XT_EXPECT_EQ(t, q->nr_congestion_off, 3249999999u);
    // Requests still come: nothing counts as full or congested.
    request *rq = blk_get_request(q, 0, GFP_ATOMIC);
    XT_ASSERT(t, rq);
    XT_EXPECT(t, !queue_has(q, QF_SYNC_FULL));
    XT_EXPECT(t, !bdi_read_congested(&q->backing_dev_info));
    blk_put_request(rq);
    // Back to a count the pool's fills: the marks follow at once.
    static request *rqs[8];
    for (int i = 0; i < 8; i++)
        XT_ASSERT(t, (rqs[i] = blk_get_request(q, 0, GFP_ATOMIC)));
    // Eight reads are out when the count becomes 8, and no request follows, so the resize itself
    // has to set the full and congested states.
    XT_EXPECT_EQ(t, queue_attr_write(q, "nr_requests", "8"), 1);
    XT_EXPECT(t, queue_has(q, QF_SYNC_FULL));
    XT_EXPECT(t, bdi_read_congested(&q->backing_dev_info));
    XT_EXPECT(t, !bdi_write_congested(&q->backing_dev_info));
    for (request *r : rqs)
        blk_put_request(r);
    XT_EXPECT(t, !queue_has(q, QF_SYNC_FULL));
    XT_EXPECT(t, !bdi_read_congested(&q->backing_dev_info));
}

// Registered under its disk, the queue shows its directory with the
// scheduler's; a switch moves "iosched" to the new scheduler's tunables.
static void directory_with_disk(xtest *t) {
    test_scheds_register();
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    XT_ASSERT(t, test_disk_register(&f.d, "xtdisk") == 0);
    XT_EXPECT(t, sysfs_exists("/devices/xtdisk/queue/iosched"));
    XT_EXPECT_EQ(t, sysfs_read("/devices/xtdisk/queue/rotational", page, sizeof(page)), 2);
    XT_EXPECT_STREQ(t, page, "1\n");
    XT_EXPECT_EQ(t, sysfs_write("/devices/xtdisk/queue/nomerges", "1"), 1);
    XT_EXPECT(t, queue_has(f.q(), QF_NO_MERGES));
    XT_EXPECT_EQ(t, sysfs_write("/devices/xtdisk/queue/scheduler", "xtsort"), 6);
    XT_EXPECT_STREQ(t, f.q()->elevator->elevator_type->elevator_name, "xtsort");
    XT_EXPECT(t, sysfs_exists("/devices/xtdisk/queue/iosched"));
    // The brackets mark the scheduler in use; names, spaces, brackets and newline come to 48
    // bytes.
    XT_EXPECT_EQ(t, sysfs_read("/devices/xtdisk/queue/scheduler", page, sizeof(page)), 48);
    XT_EXPECT_STREQ(t, page, "noop anticipatory deadline cfq [xtsort] xtfail \n");
    // A scheduler's tunables are the files of "iosched".
    XT_EXPECT_EQ(t, sysfs_write("/devices/xtdisk/queue/scheduler", "cfq"), 3);
    XT_EXPECT_EQ(t, sysfs_read("/devices/xtdisk/queue/iosched/quantum", page, sizeof(page)), 2);
    XT_EXPECT_STREQ(t, page, "4\n");
    // A quantum of 0 is accepted but kept as 1.
    XT_EXPECT_EQ(t, sysfs_write("/devices/xtdisk/queue/iosched/quantum", "0"), 1);
    XT_EXPECT_EQ(t, sysfs_read("/devices/xtdisk/queue/iosched/quantum", page, sizeof(page)), 2);
    XT_EXPECT_STREQ(t, page, "1\n");
    XT_EXPECT_EQ(t, sysfs_write("/devices/xtdisk/queue/scheduler", "deadline"), 8);
    XT_EXPECT(t, sysfs_exists("/devices/xtdisk/queue/iosched/fifo_batch"));
    XT_EXPECT(t, !sysfs_exists("/devices/xtdisk/queue/iosched/quantum"));
    test_disk_unregister(&f.d);
    XT_EXPECT(t, !sysfs_exists("/devices/xtdisk"));
}

// A bare queue has no "iosched" directory.
static void bare_queue_directory(xtest *t) {
    static gendisk disk;
    memset(&disk, 0, sizeof(disk));
    disk.queue = blk_alloc_queue(GFP_KERNEL);
    XT_ASSERT(t, disk.queue);
    blk_queue_make_request(disk.queue, blk_default_make_request);
    device *dev = disk_to_dev(&disk);
    device_initialize(dev);
    // The driver core calls release when the last reference goes; the disk is static, so there is
    // nothing to free.
    dev->release = [](device *) {};
    XT_ASSERT(t, dev_set_name(dev, "xtbare") == 0);
    XT_ASSERT(t, device_add(dev) == 0);
    // The queue's directory sits under the device's, so the device is added before it and deleted
    // after it.
    XT_EXPECT_EQ(t, blk_queue_sysfs_add(&disk), 0);
    XT_EXPECT(t, sysfs_exists("/devices/xtbare/queue/nr_requests"));
    XT_EXPECT(t, !sysfs_exists("/devices/xtbare/queue/iosched"));
    blk_queue_sysfs_remove(&disk);
    blk_cleanup_queue(disk.queue);
    device_del(dev);
    put_device(dev);
}

// After the teardown every attribute answers -ENOENT, read or written.
static void after_cleanup(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    // This reference keeps the queue's memory valid after the disk is destroyed, until the last
    // line gives it back.
    XT_EXPECT_EQ(t, blk_get_queue(q), 0);
    test_disk_destroy(&f.d);
    f.ok = false;
    for (sysfs_attribute **a = q->kobj.ktype->default_attrs; *a; a++) {
        XT_EXPECT_EQ(t, q->kobj.ktype->sysfs_ops->show(&q->kobj, *a, page), -ENOENT);
        ssize_t w = q->kobj.ktype->sysfs_ops->store(&q->kobj, *a, "1", 1);
        // Read-only attributes answer a write with -EIO even on a live queue, as the table of
        // writes shows, so that is accepted too.
        XT_EXPECT(t, w == -ENOENT || w == -EIO);
    }
    // Tried again with a real scheduler name, so that the error can't come from the name.
    XT_EXPECT_EQ(t, queue_attr_write(q, "scheduler", "noop"), -ENOENT);
    blk_put_queue(q);
}

XTEST_SUITE(blk_sysfs, XTEST_CASE(attribute_table), XTEST_CASE(huge_request_count),
            XTEST_CASE(directory_with_disk), XTEST_CASE(bare_queue_directory), XTEST_CASE(after_cleanup));
