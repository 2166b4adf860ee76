// Disks and device numbers: the major registry and its hash slots, the
// numbers of partitions (extended ones under 259), the lookups from
// numbers and names to disks, the partition table's growth, the sector
// lookup and the walks, the read-only state, the attributes and the /proc
// views, and the change events.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/sysfs_tree.h>
#include <xumel/genhd.h>
#include <xumel/kdev_t.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/workqueue.h>
#include <tests/kernel/framework/xtest.h>

static char text[8192];

static const blkdev_operations gd_ops = {};

// A registered disk without a queue: name, minors, flags, capacity.
static gendisk *gd_make(int major, int first_minor, int minors, int flags, const char *name, u64 sectors) {
    gendisk *disk = alloc_disk(minors);
    if (!disk)
        return nullptr;
    disk->major = major;
    disk->first_minor = first_minor;
    disk->flags = flags;
    disk->fops = &gd_ops;
    strlcpy(disk->disk_name, name, sizeof(disk->disk_name));
    // Sized after registration: no table is read from a disk without a queue.
    add_disk(disk);
    set_capacity(disk, sectors);
    return disk;
}

static void gd_drop(gendisk *disk) {
    del_gendisk(disk);
    put_disk(disk);
}

static void genhd_majors(xtest *t) {
    // The image's drivers leave the top slots free.
    XT_EXPECT_EQ(t, register_blkdev(0, "xtdyn-a"), 254);
    XT_EXPECT_EQ(t, register_blkdev(0, "xtdyn-b"), 253);
    // 507 lives in slot 252, which then counts as used.
    XT_EXPECT_EQ(t, register_blkdev(507, "xtfar"), 0);
    XT_EXPECT_EQ(t, register_blkdev(0, "xtdyn-c"), 251);
    XT_EXPECT_EQ(t, register_blkdev(4, "xtfour"), 0);
    XT_EXPECT_EQ(t, register_blkdev(200, "a-name-of-twenty-chr"), 0);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, register_blkdev(254, "again"), -EBUSY);
    XT_EXPECT(t, log_contains(mark, "register_blkdev: cannot get major 254 for again\n"));

    XT_ASSERT(t, proc_read_text("devices", text, sizeof(text)) > 0);
    const char *block = strstr(text, "\nBlock devices:\n");
    XT_ASSERT(t, block);
    // 259 and 4 share slot 4, in registration order; 15 characters kept.
    XT_EXPECT(t, strstr(block, "\n259 blkext\n  4 xtfour\n"));
    XT_EXPECT(t, strstr(block, "\n200 a-name-of-twent\n"));
    XT_EXPECT(t, strstr(block, "\n251 xtdyn-c\n507 xtfar\n253 xtdyn-b\n254 xtdyn-a\n"));

    // A wrong name leaves the entry.
    mark = log_mark();
    unregister_blkdev(254, "other");
    XT_EXPECT(t, log_contains(mark, "Badness at"));
    XT_EXPECT_EQ(t, register_blkdev(254, "again"), -EBUSY);
    static const struct {
        unsigned major;
        const char *name;
    } regs[] = {{254, "xtdyn-a"}, {253, "xtdyn-b"}, {251, "xtdyn-c"}, {507, "xtfar"}, {4, "xtfour"},
                {200, "a-name-of-twenty-chr"}};
    for (auto &e : regs)
        unregister_blkdev(e.major, e.name);
    XT_ASSERT(t, proc_read_text("devices", text, sizeof(text)) > 0);
    XT_EXPECT(t, !strstr(text, "xtdyn") && !strstr(text, "xtf"));
    XT_EXPECT_EQ(t, register_blkdev(0, "xtdyn-a"), 254);
    unregister_blkdev(254, "xtdyn-a");
}

static void genhd_majors_exhausted(xtest *t) {
    static int taken[255];
    int n = 0, m;
    while ((m = register_blkdev(0, "xtfill")) > 0)
        taken[n++] = m;
    XT_EXPECT_EQ(t, m, -EBUSY);
    // Slot 0 is never handed out; major 1 is the RAM disks'.
    XT_EXPECT(t, n > 0 && taken[n - 1] == 2);
    XT_EXPECT(t, log_contains("register_blkdev: failed to get major for xtfill\n"));
    for (int i = 0; i < n; i++)
        unregister_blkdev((unsigned)taken[i], "xtfill");
}

static void genhd_numbers_and_lookups(xtest *t) {
    int major = register_blkdev(0, "xtgd");
    XT_ASSERT(t, major > 0);
    gendisk *disk = gd_make(major, 0, 16, DISK_WIDE_NUMBERS, "xgd9", 1000);
    XT_ASSERT(t, disk);
    XT_EXPECT_EQ(t, disk_devt(disk), MKDEV(major, 0));
    XT_EXPECT(t, disk->flags & DISK_REGISTERED);

    int partno = -1;
    XT_EXPECT(t, disk_lookup_by_devt(MKDEV(major, 3), &partno) == disk);
    XT_EXPECT_EQ(t, partno, 3);
    put_disk(disk);
    // Before partition 3 exists, the name gives its number.
    XT_EXPECT_EQ(t, blk_lookup_devt("xgd9", 3), MKDEV(major, 3));
    XT_EXPECT_EQ(t, blk_lookup_devt("xgd9", 16), (dev_t)0);
    XT_EXPECT_EQ(t, blk_lookup_devt("xgd", 0), (dev_t)0);

    disk_partition *p1 = disk_partition_add(disk, 1, 10, 20, 0);
    XT_ASSERT(t, !IS_ERR(p1));
    XT_EXPECT_EQ(t, part_devt(p1), MKDEV(major, 1));
    XT_EXPECT_STREQ(t, dev_name(part_to_dev(p1)), "xgd9p1");
    XT_EXPECT(t, PTR_ERR(disk_partition_add(disk, 1, 40, 5, 0)) == -EBUSY);
    disk_partition *p16 = disk_partition_add(disk, 16, 100, 50, 0);
    XT_ASSERT(t, !IS_ERR(p16));
    XT_EXPECT_EQ(t, MAJOR(part_devt(p16)), (unsigned)BLOCK_EXT_MAJOR);
    disk_partition *p17 = disk_partition_add(disk, 17, 200, 50, 0);
    XT_ASSERT(t, !IS_ERR(p17));
    XT_EXPECT_EQ(t, part_devt(p17), part_devt(p16) + 1);
    XT_EXPECT(t, disk_lookup_by_devt(part_devt(p17), &partno) == disk);
    XT_EXPECT_EQ(t, partno, 17);
    put_disk(disk);
    XT_EXPECT_EQ(t, blk_lookup_devt("xgd9", 17), part_devt(p17));
    XT_EXPECT(t, PTR_ERR(disk_partition_add(disk, 256, 300, 1, 0)) == -EINVAL);
    XT_EXPECT_EQ(t, disk_part_table_grow(disk, 255), 0);
    XT_EXPECT_EQ(t, disk_part_table_grow(disk, 256), -EINVAL);

    disk_partition *got = disk_get_part(disk, 16);
    XT_EXPECT(t, got == p16);
    disk_put_part(got);
    XT_EXPECT(t, !disk_get_part(disk, -1));
    XT_EXPECT(t, !disk_get_part(disk, 2));
    XT_EXPECT(t, !disk_get_part(disk, 256));

    // The sector lookup: the last hit first, then the slots in order.
    static const struct {
        u64 sector;
        int partno;
    } sectors[] = {{9, 0}, {10, 1}, {29, 1}, {30, 0}, {149, 16}, {150, 0}, {200, 17}, {249, 17}, {999, 0}};
    for (auto &c : sectors) {
        rcu_read_lock();
        XT_EXPECT_EQ(t, disk_map_sector_rcu(disk, c.sector)->partno, c.partno);
        rcu_read_unlock();
    }

    // Walks: forward, reverse with the whole disk, empties only on asking.
    disk_partition *p2 = disk_partition_add(disk, 2, 40, 0, 0);
    XT_ASSERT(t, !IS_ERR(p2));
    static const struct {
        int flags;
        const char *order;
    } walks[] = {
        {0, "1 16 17 "},
        {PART_WALK_EMPTY, "1 2 16 17 "},
        {PART_WALK_WHOLE, "0 1 16 17 "},
        {PART_WALK_REVERSE | PART_WALK_WHOLE, "17 16 1 0 "},
        {PART_WALK_REVERSE | PART_WALK_EMPTY, "17 16 2 1 "},
    };
    for (auto &w : walks) {
        char order[64] = "";
        disk_part_cursor piter;
        disk_part_iter_init(&piter, disk, w.flags);
        while (disk_partition *part = disk_part_iter_next(&piter))
            snprintf(order + strlen(order), sizeof(order) - strlen(order), "%d ", part->partno);
        disk_part_iter_exit(&piter);
        XT_EXPECT_STREQ(t, order, w.order);
    }

    // Read-only: the disk and every partition.
    set_disk_ro(disk, 1);
    XT_EXPECT(t, disk->part0.policy && p1->policy && p2->policy && p17->policy);
    set_disk_ro(disk, 1);
    set_disk_ro(disk, 0);
    XT_EXPECT(t, !disk->part0.policy && !p1->policy && !p2->policy);

    // A deleted partition's number goes back; lookups no longer find it.
    dev_t ext16 = part_devt(p16);
    disk_partition_delete(disk, 16);
    XT_EXPECT(t, !disk_get_part(disk, 16));
    XT_EXPECT(t, !disk_lookup_by_devt(ext16, &partno));
    disk_partition *again = disk_partition_add(disk, 18, 100, 10, 0);
    XT_ASSERT(t, !IS_ERR(again));
    XT_EXPECT_EQ(t, part_devt(again), ext16);

    gd_drop(disk);
    int idx = 0;
    XT_EXPECT(t, !disk_lookup_by_devt(MKDEV(major, 1), &idx));
    XT_EXPECT_EQ(t, blk_lookup_devt("xgd9", 0), (dev_t)0);
    unregister_blkdev((unsigned)major, "xtgd");
}

static void genhd_extended_exhausted(xtest *t) {
    // Every extended minor handed out, then the next one refused.
    gendisk *disk = alloc_disk(0);
    XT_ASSERT(t, disk);
    disk->flags = DISK_WIDE_NUMBERS;
    disk_partition *part = (disk_partition *)kzalloc(sizeof(*part), GFP_KERNEL);
    XT_ASSERT(t, part);
    part->partno = 1;
    part->__dev.parent = disk_to_dev(disk);
    // Whatever the image's disks hold already is below the first one here.
    dev_t first = 0, devt = 0, last = 0;
    int n = 0;
    while (disk_devt_assign(part, &devt) == 0) {
        if (!n++)
            first = devt;
        last = devt;
    }
    XT_EXPECT_EQ(t, MINOR(last), 0xFFFFFu);
    XT_EXPECT_EQ(t, disk_devt_assign(part, &devt), -EBUSY);
    for (dev_t d = first; d <= last; d++)
        disk_devt_release(d);
    XT_EXPECT_EQ(t, disk_devt_assign(part, &devt), 0);
    XT_EXPECT_EQ(t, devt, first);
    disk_devt_release(devt);
    kfree(part);
    put_disk(disk);
}

static void genhd_views(xtest *t) {
    int major = register_blkdev(0, "xtgd");
    XT_ASSERT(t, major > 0);
    gendisk *a = gd_make(major, 0, 4, 0, "xgda", 2048);
    gendisk *empty = gd_make(major, 4, 4, 0, "xgdb", 0);
    gendisk *hidden = gd_make(major, 8, 4, DISK_HIDE_PARTITIONS, "xgdc", 64);
    gendisk *rem = gd_make(major, 12, 1, DISK_REMOVABLE, "xgdd", 64);
    XT_ASSERT(t, a && empty && hidden && rem);
    XT_ASSERT(t, !IS_ERR(disk_partition_add(a, 1, 63, 1001, 0)));
    XT_ASSERT(t, !IS_ERR(disk_partition_add(a, 3, 1100, 0, 0)));

    XT_ASSERT(t, proc_read_text("partitions", text, sizeof(text)) > 0);
    XT_EXPECT(t, !strncmp(text, "major minor  #blocks  name\n\n", 28));
    char line[128];
    snprintf(line, sizeof(line), "\n%4d  %7d %10llu %s\n%4d  %7d %10llu %s\n", major, 0, 1024ull, "xgda", major, 1,
             500ull, "xgda1");
    XT_EXPECT(t, strstr(text, line + 1) != nullptr);
    XT_EXPECT(t, !strstr(text, "xgda3") && !strstr(text, "xgdb") && !strstr(text, "xgdc") && !strstr(text, "xgdd"));

    XT_ASSERT(t, proc_read_text("diskstats", text, sizeof(text)) > 0);
    snprintf(line, sizeof(line), "%4d %7d xgdb 0 0 0 0 0 0 0 0 0 0 0\n", major, 4);
    XT_EXPECT(t, strstr(text, line));
    snprintf(line, sizeof(line), "%4d %7d xgda1 0 0 0 0 0 0 0 0 0 0 0\n", major, 1);
    XT_EXPECT(t, strstr(text, line));
    XT_EXPECT(t, strstr(text, " xgdc ") && strstr(text, " xgdd ") && !strstr(text, "xgda3"));

    static const struct {
        const char *path, *value;
    } attrs[] = {
        {"/block/xgda/range", "4\n"},     {"/block/xgda/ext_range", "4\n"},
        {"/block/xgda/removable", "0\n"}, {"/block/xgdd/removable", "1\n"},
        {"/block/xgda/ro", "0\n"},        {"/block/xgda/size", "2048\n"},
        {"/block/xgda/capability", "10\n"}, {"/block/xgdd/capability", "11\n"},
        {"/block/xgda/alignment_offset", "0\n"},
        {"/block/xgda/inflight", "       0        0\n"},
        {"/block/xgda/stat", "       0        0        0        0        0        0        0        0        0"
                                 "        0        0\n"},
        {"/block/xgda/xgda1/partition", "1\n"}, {"/block/xgda/xgda1/start", "63\n"},
        {"/block/xgda/xgda1/size", "1001\n"},   {"/block/xgda/xgda1/alignment_offset", "0\n"},
        {"/block/xgda/dev", nullptr},           {"/block/xgda/xgda1/dev", nullptr},
    };
    for (auto &c : attrs) {
        char buf[128];
        XT_EXPECT(t, sysfs_read(c.path, buf, sizeof(buf)) > 0);
        if (c.value)
            XT_EXPECT_STREQ(t, buf, c.value);
    }
    XT_EXPECT(t, sysfs_node_at("/block/xgda/holders") && sysfs_node_at("/block/xgda/slaves") &&
                     sysfs_node_at("/block/xgda/xgda1/holders"));
    XT_EXPECT(t, !sysfs_node_at("/block/xgda/xgda1/whole_disk"));
    set_disk_ro(a, 1);
    char buf[16];
    sysfs_read("/block/xgda/ro", buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "1\n");

    // The choices printed when the root cannot be mounted.
    u32 mark = log_mark();
    disk_print_all_partitions();
    snprintf(line, sizeof(line), "%02x00            1024 xgda (driver?)\n", major);
    XT_EXPECT(t, log_contains(mark, line));
    snprintf(line, sizeof(line), "  %02x01             500 xgda1\n", major);
    XT_EXPECT(t, log_contains(mark, line));

    gd_drop(a);
    gd_drop(empty);
    gd_drop(hidden);
    gd_drop(rem);
    XT_EXPECT(t, !sysfs_node_at("/block/xgda"));
    unregister_blkdev((unsigned)major, "xtgd");
}

// The change events of the read-only state and of a media change, as the
// class sees them.
static char events_seen[128];
static int gd_record_event(device *dev, uevent_env *env) {
    for (int i = 0; i < env->envp_idx; i++) {
        if (!strncmp(env->envp[i], "DISK_RO=", 8) || !strncmp(env->envp[i], "MEDIA_CHANGE=", 13)) {
            strlcat(events_seen, env->envp[i], sizeof(events_seen));
            strlcat(events_seen, " ", sizeof(events_seen));
        }
    }
    return 0;
}

static void genhd_change_events(xtest *t) {
    int major = register_blkdev(0, "xtgd");
    XT_ASSERT(t, major > 0);
    gendisk *disk = gd_make(major, 0, 4, 0, "xgde", 64);
    XT_ASSERT(t, disk);
    disk_partition *p1 = disk_partition_add(disk, 1, 8, 8, 0);
    XT_ASSERT(t, !IS_ERR(p1));
    events_seen[0] = '\0';
    disk_class.dev_uevent = gd_record_event;
    set_disk_ro(disk, 1);
    // The same value again: no event, the partitions still set.
    p1->policy = 0;
    set_disk_ro(disk, 1);
    XT_EXPECT_EQ(t, p1->policy, 1);
    set_disk_ro(disk, 0);
    schedule_work(&disk->media_work);
    flush_scheduled_work();
    disk_class.dev_uevent = nullptr;
    XT_EXPECT_STREQ(t, events_seen, "DISK_RO=1 DISK_RO=0 MEDIA_CHANGE=1 ");
    gd_drop(disk);
    unregister_blkdev((unsigned)major, "xtgd");
}

XTEST_SUITE(genhd, XTEST_CASE(genhd_majors), XTEST_CASE(genhd_majors_exhausted),
            XTEST_CASE(genhd_numbers_and_lookups), XTEST_CASE(genhd_extended_exhausted), XTEST_CASE(genhd_views),
            XTEST_CASE(genhd_change_events));
