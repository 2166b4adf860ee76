// Block-device files on registered test disks: records in the bdev file
// system, opening with the driver's operations and sizes, partitions that
// open their whole disk, claims, soft block sizes, the device cache's
// get_block, reads and writes through the device cache, media change and
// resize, freezing and thawing a file system on the device, and nodes
// opened as files.
#include <xumel/backing-dev.h>
#include <xumel/buffer_head.h>
#include <xumel/err.h>
#include <xumel/fs.h>
#include <xumel/highmem.h>
#include <xumel/kdev_t.h>
#include <xumel/pagemap.h>
#include <xumel/ramfs.h>
#include <xumel/slab.h>
#include <xumel/vmalloc.h>
#include <xumel/workqueue.h>

#include <tests/kernel/fs/fs_fixture.h>

#include "bdev_disk_fixture.h"
#include <fs/ramfs/ramfs_internal.h>

// The driver callbacks below share this one state, whichever disk they are called for. They count
// into it and take their answers from it. Attaching a disk zeroes it, so a test sets open_result
// or media_changed only after its fixture is built.
bdev_disk_ops_state bdev_disk_ops;

// The call is counted before the result is returned, so a refused open raises opens too, although
// no release need follow it.
static int xd_open(block_device *bdev, unsigned mode) {
    bdev_disk_ops.opens++;
    return bdev_disk_ops.open_result;
}
static int xd_release(gendisk *disk, unsigned mode) {
    bdev_disk_ops.releases++;
    return 0;
}
static int xd_media_check(gendisk *disk) { return bdev_disk_ops.media_changed; }
static int xd_revalidate(gendisk *disk) {
    bdev_disk_ops.revalidates++;
    return 0;
}
static const blkdev_operations xd_ops = {
    .on_open = xd_open,
    .on_release = xd_release,
    .media_check = xd_media_check,
    .revalidate = xd_revalidate,
};

// The partition number is the distance from the disk's first device number: first + 3 gives 3,
// whether or not the table has such a partition. A missing one is therefore refused later, by the
// open itself.
static kobject *xd_probe(dev_t devt, int *partno, void *data) {
    gendisk *disk = (gendisk *)data;
    *partno = (int)(devt - disk_devt(disk));
    return &disk_to_dev(disk)->kobj;
}
// Turns get_disk's pointer into the 0 or negative result that the region code expects of a lock
// callback.
static int xd_lock(dev_t devt, void *data) { return get_disk((gendisk *)data) ? 0 : -1; }

// Makes a test disk openable by its device number. The first error is returned before the region
// is registered, which is why the fixture undoes these steps only when ok is set.
int bdev_disk_attach(test_disk *d, const char *name) {
    memset(&bdev_disk_ops, 0, sizeof(bdev_disk_ops));
    int err = test_disk_register(d, name);
    if (!err)
        err = bdi_register_dev(&d->q->backing_dev_info, disk_devt(&d->disk));
    if (err)
        return err;
    d->disk.fops = &xd_ops;
    d->disk.flags |= DISK_REGISTERED;
    // Comes last, because from here on a lookup by number can reach the disk, and by then its
    // operations and flag must be in place. The range covers the disk and its partitions, and
    // unregistering has to name the same one.
    blk_register_region(disk_devt(&d->disk), TD_MAX_PARTS, nullptr, xd_probe, xd_lock, &d->disk);
    return 0;
}

int bdev_disk_add_partition(test_disk *d, int partno, u64 start, u64 nr) {
    int err = test_disk_add_partition(d, partno, start, nr);
    // The table entry is read only after success. Initialising the device gives its kobject a
    // first reference, on which an open of the partition can take its own.
    if (!err)
        device_initialize(part_to_dev(d->disk.part_tbl->part[partno]));
    return err;
}

bdev_disk_fixture::bdev_disk_fixture(u64 sectors, const char *name) : f(td_config(sectors)) {
    // The attach is skipped when the disk itself could not be created; ok then stays false, and
    // the tests assert it before they use the disk.
    ok = f.ok && !bdev_disk_attach(&f.d, name);
}

bdev_disk_fixture::~bdev_disk_fixture() {
    if (ok) {
        // The region goes first, so that no new open finds the disk while the rest is taken down.
        // The member f is destroyed after this body has run.
        blk_unregister_region(devt(), TD_MAX_PARTS);
        bdi_unregister(&f.q()->backing_dev_info);
    }
}

// Each step runs only if the one before it succeeded, and a failure is not reported: the disk is
// then simply absent. With partition set, partition 1 covers sectors 64 to 575 of the 2048.
void bdev_user_disk_setup(const char *region, bool partition) {
    // Kept for the programs that run after the suites: never torn down.
    test_disk *d = (test_disk *)vmalloc(sizeof(test_disk));
    test_disk_config cfg = td_config(2048);
    cfg.region = region;
    if (d && !test_disk_create(d, &cfg) && !bdev_disk_attach(d, "xtbdev-user") && partition)
        bdev_disk_add_partition(d, 1, 64, 512);
}

static backing_dev_info *bdev_cache_bdi(block_device *b) { return b->bd_host_inode->i_mapping->backing_dev_info; }

// Looks the record up by number, so it also works for a device the caller has not opened. The
// count is read before the reference is dropped, as the record may go away with it.
static int open_count(dev_t dev) {
    block_device *b = bdget(dev);
    int n = b->bd_open_count;
    bdput(b);
    return n;
}

static void bdget_one_record(xtest *t) {
    // a and b are expected to be one record with two references, so both are put at the end.
    block_device *a = bdget(MKDEV(240, 100)), *b = bdget(MKDEV(240, 100)), *c = bdget(MKDEV(240, 101));
    XT_ASSERT(t, a && b && c);
    XT_EXPECT(t, a == b);
    XT_EXPECT(t, a != c);
    inode *ino = a->bd_host_inode;
    XT_EXPECT(t, I_BDEV(ino) == a);
    XT_EXPECT_EQ(t, ino->i_sb->s_magic, 0x62646576ul);
    XT_EXPECT(t, S_ISBLK(ino->i_mode));
    XT_EXPECT_EQ(t, ino->i_rdev, MKDEV(240, 100));
    // bdget only finds or makes the record. The disk, the whole device and the open count are
    // filled in by an open, and none has happened here.
    XT_EXPECT(t, !a->bd_gendisk && !a->bd_whole && !a->bd_open_count);
    bdput(a);
    bdput(b);
    bdput(c);
}

// The soft block size follows the size: 512 while it does not divide.
static void open_sets_size(xtest *t) {
    // The block size doubles from 512 while it divides the size, up to the 4096-byte page. 2049
    // sectors are an odd number of 512-byte units and stay at 512; 2050 sectors are 1025 units of
    // 1024 and stop there; 2048 sectors reach 4096.
    struct {
        u64 sectors;
        unsigned blocksize;
    } cases[] = { { 2049, 512 }, { 2048, 4096 }, { 2050, 1024 } };
    for (auto &c : cases) {
        bdev_disk_fixture x(c.sectors);
        XT_ASSERT(t, x.ok);
        block_device *b = bdget(x.devt());
        XT_ASSERT(t, b);
        // blkdev_put gives up a reference along with the open. This second one keeps the record
        // valid for the checks after the close, and the bdput at the end of the loop returns it.
        bdev_hold(b);
        XT_ASSERT(t, blkdev_get(b, file_can_read) == 0);
        XT_EXPECT_EQ(t, i_size_read(b->bd_host_inode), (loff_t)(c.sectors << 9));
        XT_EXPECT_EQ(t, b->bd_blocksize, c.blocksize);
        XT_EXPECT(t, b->bd_whole == b && b->bd_gendisk == x.disk());
        XT_EXPECT(t, bdev_cache_bdi(b) == &x.f.q()->backing_dev_info);
        XT_EXPECT_EQ(t, bdev_disk_ops.opens, 1);
        XT_EXPECT_EQ(t, blkdev_put(b, file_can_read), 0);
        XT_EXPECT_EQ(t, bdev_disk_ops.releases, 1);
        // The last close must clear what the open had set, or the record would go on pointing at a
        // disk it no longer holds.
        XT_EXPECT(t, !b->bd_gendisk && !b->bd_whole && !b->bd_partition);
        bdput(b);
    }
}

static void open_errors(xtest *t) {
    bdev_disk_fixture x(2048);
    XT_ASSERT(t, x.ok);
    // No disk serves the number.
    XT_EXPECT(t, PTR_ERR(open_by_devnum(MKDEV(240, 200), file_can_read)) == -ENXIO);
    // The driver refuses: nothing stays set.
    bdev_disk_ops.open_result = -EROFS;
    XT_EXPECT(t, PTR_ERR(open_by_devnum(x.devt(), file_can_read)) == -EROFS);
    // The failed open handed back only an error, so the record is looked up again to see what it
    // left behind.
    block_device *b = bdget(x.devt());
    XT_EXPECT(t, !b->bd_gendisk && !b->bd_whole && !b->bd_open_count);
    bdput(b);
    // Refused on an open disk: the disk's references stay as they were.
    bdev_disk_ops.open_result = 0;
    b = open_by_devnum(x.devt(), file_can_read);
    XT_ASSERT(t, !IS_ERR(b));
    // Taken while b holds the disk open, so the number includes that open's own references. The
    // refused open must return to exactly this value: one too many would keep the disk alive for
    // good, one too few would free it under b.
    int refs = atomic_read(&disk_to_dev(x.disk())->kobj.kref.refcount);
    bdev_disk_ops.open_result = -EROFS;
    XT_EXPECT(t, PTR_ERR(open_by_devnum(x.devt(), file_can_read)) == -EROFS);
    XT_EXPECT_EQ(t, atomic_read(&disk_to_dev(x.disk())->kobj.kref.refcount), refs);
    // Only the first open counts; the refused one must not have raised this.
    XT_EXPECT_EQ(t, b->bd_open_count, 1);
    blkdev_put(b, file_can_read);
}

static void partition_opens_whole(xtest *t) {
    bdev_disk_fixture x(2048);
    XT_ASSERT(t, x.ok);
    XT_ASSERT(t, x.add_partition(1, 64, 512) == 0);
    block_device *p = open_by_devnum(x.devt(1), file_can_read);
    XT_ASSERT(t, !IS_ERR(p));
    block_device *whole = p->bd_whole;
    XT_EXPECT(t, whole && whole != p && whole->bd_devnum == x.devt());
    // Nobody opened the whole disk directly: its single open was made on behalf of the partition,
    // and the second counter records it as such.
    XT_EXPECT_EQ(t, whole->bd_open_count, 1);
    XT_EXPECT_EQ(t, whole->bd_part_open_count, 1);
    // The size is the partition's 512 sectors, 262144 bytes, and not the disk's 2048 sectors.
    XT_EXPECT_EQ(t, i_size_read(p->bd_host_inode), 512ll << 9);
    XT_EXPECT(t, bdev_cache_bdi(p) == &x.f.q()->backing_dev_info);
    XT_EXPECT_EQ(t, bdev_disk_ops.opens, 1);
    // A partition not in the table: the whole disk's count stays as it
    // was, each driver open matched by a release.
    XT_EXPECT(t, PTR_ERR(open_by_devnum(x.devt(3), file_can_read)) == -ENXIO);
    XT_EXPECT_EQ(t, open_count(x.devt()), 1);
    blkdev_put(p, file_can_read);
    XT_EXPECT_EQ(t, open_count(x.devt()), 0);
    // The counters are compared with each other and not with a fixed number, so the check does not
    // depend on how often the refused open called the driver.
    XT_EXPECT_EQ(t, bdev_disk_ops.releases, bdev_disk_ops.opens);
}

// Claims on a disk and two partitions, in order; the expected answers.
static void claims(xtest *t) {
    bdev_disk_fixture x(2048);
    XT_ASSERT(t, x.ok);
    XT_ASSERT(t, x.add_partition(1, 64, 512) == 0 && x.add_partition(2, 1024, 512) == 0);
    block_device *w = open_by_devnum(x.devt(), file_can_read);
    block_device *p1 = open_by_devnum(x.devt(1), file_can_read);
    block_device *p2 = open_by_devnum(x.devt(2), file_can_read);
    XT_ASSERT(t, !IS_ERR(w) && !IS_ERR(p1) && !IS_ERR(p2));
    // Only the addresses of these serve, as holder identities; the values are never set or read.
    int a, b, c;
    XT_EXPECT_EQ(t, bd_claim(p1, &a), 0);
    XT_EXPECT_EQ(t, bd_claim(p1, &a), 0);      // the same holder again
    XT_EXPECT_EQ(t, bd_claim(p1, &b), -EBUSY); // another holder
    XT_EXPECT_EQ(t, bd_claim(p2, &b), 0);      // another partition
    XT_EXPECT_EQ(t, bd_claim(w, &c), -EBUSY);  // the disk of claimed partitions
    bd_release(p1);
    // p1 was claimed twice by the same holder, and each successful claim needs its own release.
    // The refused claims need none.
    bd_release(p1);
    bd_release(p2);
    // A claim on a partition also marks the whole disk, so releasing the partitions has to clear
    // the disk's claimer and count as well.
    XT_EXPECT(t, !w->bd_claimer && !w->bd_claim_count);
    XT_EXPECT_EQ(t, bd_claim(w, &c), 0);
    // One claim of the whole disk counts twice: once for the device claimed and once for the disk
    // that contains it, which here are the same record. The single release below takes both away.
    XT_EXPECT_EQ(t, w->bd_claim_count, 2);
    XT_EXPECT_EQ(t, bd_claim(p1, &a), -EBUSY); // a partition of a claimed disk
    bd_release(w);
    XT_EXPECT(t, !w->bd_claimer && !w->bd_claim_count);
    blkdev_put(p2, file_can_read);
    blkdev_put(p1, file_can_read);
    blkdev_put(w, file_can_read);
}

static void blocksizes(xtest *t) {
    bdev_disk_fixture x(2048);
    XT_ASSERT(t, x.ok);
    block_device *b = open_by_devnum(x.devt(), file_can_read);
    XT_ASSERT(t, !IS_ERR(b));
    // In order: below 512, not a power of two, larger than a page, zero and negative.
    static const int bad[] = { 256, 1536, 8192, 0, -512 };
    for (int size : bad)
        XT_EXPECT_EQ(t, set_blocksize(b, size), -EINVAL);
    // Still the size chosen at open for 2048 sectors; a refused call must change nothing.
    XT_EXPECT_EQ(t, b->bd_blocksize, 4096u);
    // The current size keeps the cache; another one drops it.
    page *p = read_mapping_page(b->bd_host_inode->i_mapping, 0, nullptr);
    XT_ASSERT(t, !IS_ERR(p));
    // Drops only the reference of this read. The page stays in the cache, which the page count of
    // 1 below relies on.
    page_cache_release(p);
    XT_EXPECT_EQ(t, set_blocksize(b, 4096), 0);
    XT_EXPECT_EQ(t, b->bd_host_inode->i_mapping->nrpages, 1ul);
    XT_EXPECT_EQ(t, set_blocksize(b, 1024), 0);
    XT_EXPECT_EQ(t, b->bd_blocksize, 1024u);
    // The inode keeps the size as a shift, which must follow the block size: 1 << 10 is 1024.
    XT_EXPECT_EQ(t, b->bd_host_inode->i_blkbits, 10u);
    XT_EXPECT_EQ(t, b->bd_host_inode->i_mapping->nrpages, 0ul);
    // Not below the logical block size.
    blk_queue_logical_block_size(x.f.q(), 2048);
    // 1024 was accepted a moment ago; only the queue's new limit of 2048 makes it invalid.
    XT_EXPECT_EQ(t, set_blocksize(b, 1024), -EINVAL);
    XT_EXPECT_EQ(t, set_blocksize(b, 2048), 0);
    blkdev_put(b, file_can_read);
}

static void map_block_at_end(xtest *t) {
    bdev_disk_fixture x(16); // two 4096-byte blocks
    XT_ASSERT(t, x.ok);
    block_device *b = open_by_devnum(x.devt(), file_can_read);
    XT_ASSERT(t, !IS_ERR(b));
    inode *ino = b->bd_host_inode;
    buffer_head bh = {};
    bh.b_size = 4096;
    // 16 sectors are 8192 bytes, so blocks 0 and 1 exist and this is the last valid one.
    XT_EXPECT_EQ(t, bdev_map_block(ino, 1, &bh, 1), 0);
    XT_EXPECT(t, buffer_mapped(&bh) && bh.b_blocknr == 1 && bh.b_dev == b);
    // The mapped bit of the previous call would otherwise survive and hide that the next call maps
    // nothing.
    bh.b_state = 0;
    // Past the end, a lookup without create succeeds and leaves the buffer unmapped, while one
    // with create fails with -EIO.
    XT_EXPECT_EQ(t, bdev_map_block(ino, 2, &bh, 0), 0);
    XT_EXPECT(t, !buffer_mapped(&bh));
    XT_EXPECT_EQ(t, bdev_map_block(ino, 2, &bh, 1), -EIO);
    // Several blocks: cut at the end, none past it.
    struct {
        u64 block;
        u32 size;
        int create;
        int ret;
        u32 mapped;
    } cases[] = {
        { 0, 16384, 0, 0, 8192 }, { 1, 8192, 1, 0, 4096 }, { 2, 8192, 0, 0, 0 }, { 2, 4096, 1, -EIO, 0 },
    };
    for (auto &c : cases) {
        bh.b_state = 0;
        // b_size goes in as the bytes wanted and comes out as the bytes mapped, so it is set
        // afresh for each case.
        bh.b_size = c.size;
        XT_EXPECT_EQ(t, bdev_map_blocks(ino, c.block, &bh, c.create), c.ret);
        if (!c.ret) {
            XT_EXPECT_EQ(t, bh.b_size, c.mapped);
            XT_EXPECT_EQ(t, buffer_mapped(&bh), c.mapped != 0);
        }
    }
    blkdev_put(b, file_can_read);
}

// Pages of the device cache read the medium and write it back.
static void cache_reads_and_writes(xtest *t) {
    bdev_disk_fixture x(2048);
    XT_ASSERT(t, x.ok);
    XT_ASSERT(t, x.add_partition(1, 64, 512) == 0);
    u8 *buf = (u8 *)kmalloc(4096, GFP_KERNEL);
    for (int i = 0; i < 4096; i++)
        buf[i] = (u8)(i * 7 + 3);
    // The partition starts at sector 64 and page 1 starts 4096 bytes, or 8 sectors, into it: disk
    // sector 72. The read below thus also proves that the partition's offset is added.
    td_poke(&x.f.d, 64 + 8, buf, 4096);
    block_device *p = open_by_devnum(x.devt(1), file_can_read | file_can_write);
    XT_ASSERT(t, !IS_ERR(p));
    address_space *m = p->bd_host_inode->i_mapping;
    page *pg = read_mapping_page(m, 1, nullptr);
    XT_ASSERT(t, !IS_ERR(pg));
    XT_EXPECT(t, !memcmp(kmap(pg), buf, 4096));
    kunmap(pg);
    page_cache_release(pg);
    // A write of 100 bytes into the middle of a block through write_begin.
    page *wp;
    void *fsdata;
    // Byte 8292 lies in page 2 at offset 100. Only 100 bytes are replaced, so the rest of the
    // block has to be read in first if it is to survive the write-back.
    XT_ASSERT(t, pagecache_write_begin(nullptr, m, 8192 + 100, 100, 0, &wp, &fsdata) == 0);
    memset((u8 *)kmap(wp) + 100, 0xa5, 100);
    kunmap(wp);
    XT_EXPECT_EQ(t, pagecache_write_end(nullptr, m, 8192 + 100, 100, 100, wp, fsdata), 100);
    // Until this the change is only in the cache, and td_peek looks at the medium.
    XT_EXPECT_EQ(t, sync_blockdev(p), 0);
    u8 got[512];
    td_peek(&x.f.d, 64 + 16, got, 512);
    // Page 2 of the partition is disk sector 80. Bytes 100 to 199 carry the new value, and their
    // neighbours 99 and 200 still hold the medium's zeros.
    XT_EXPECT(t, got[99] == 0 && got[100] == 0xa5 && got[199] == 0xa5 && got[200] == 0);
    XT_EXPECT_EQ(t, i_size_read(p->bd_host_inode), 512ll << 9);
    blkdev_put(p, file_can_read | file_can_write);
    kfree(buf);
}

static void media_change_and_resize(xtest *t) {
    bdev_disk_fixture x(2048);
    XT_ASSERT(t, x.ok);
    block_device *b = open_by_devnum(x.devt(), file_can_read);
    XT_ASSERT(t, !IS_ERR(b));
    XT_EXPECT_EQ(t, check_disk_change(b), 0);
    bdev_disk_ops.media_changed = 1;
    // A reported change must lead to one call of the driver's revalidate and a request to scan the
    // partitions again.
    XT_EXPECT_EQ(t, check_disk_change(b), 1);
    XT_EXPECT_EQ(t, bdev_disk_ops.revalidates, 1);
    XT_EXPECT_EQ(t, b->bd_needs_rescan, 1); // four minors: partitionable
    // A new capacity is taken over once.
    set_capacity(x.disk(), 4096);
    // Setting the capacity does not touch the open device's inode; this call carries the new size
    // over, 4096 sectors or 2097152 bytes.
    XT_EXPECT_EQ(t, revalidate_disk(x.disk()), 0);
    XT_EXPECT_EQ(t, i_size_read(b->bd_host_inode), 4096ll << 9);
    // The sizes already agree here, so this second comparison has nothing to take over.
    check_disk_size_change(x.disk(), b);
    blkdev_put(b, file_can_read);
}

// A memory file system standing on the disk, with freeze and thaw hooks.
static int xfs_freezes, xfs_thaws, xfs_freeze_result;
// A writable copy of ramfs's operations, so that the hooks can be added without altering the table
// other ramfs mounts use.
static super_block_ops xfs_ops;
// Counts before returning the chosen result, so a freeze made to fail is counted too.
static int xfs_freeze(super_block *sb) {
    xfs_freezes++;
    return xfs_freeze_result;
}
static int xfs_thaw(super_block *sb) {
    xfs_thaws++;
    return 0;
}
// Carries the device into xfs_fill, since get_sb_nodev passes none. It must be set before the
// mount.
static block_device *xfs_dev;
static int xfs_fill(super_block *sb, void *data, int silent) {
    int err = ramfs_super_fill(sb, data, silent);
    if (err)
        return err;
    // The table is copied after ramfs has installed its own, then gets the hooks and replaces it.
    // Setting s_bdev is what ties this super block to the disk.
    xfs_ops = *sb->s_op;
    xfs_ops.fs_freeze = xfs_freeze;
    xfs_ops.fs_thaw = xfs_thaw;
    sb->s_op = &xfs_ops;
    sb->s_bdev = xfs_dev;
    return 0;
}
static int xfs_get_sb(fs_type *type, int flags, const char *dev, void *data, vfsmount *mnt) {
    return get_sb_nodev(type, flags, data, xfs_fill, mnt);
}
static void xfs_kill(super_block *sb) NO_THREAD_SAFETY_ANALYSIS {
    // Freed first, because the super block may be gone once kill_litter_super returns.
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}
static fs_type xfs_type = { .name = "xt-bdevfs", .get_sb = xfs_get_sb, .kill_super = xfs_kill };

// Builds up the disk, an open of it and a mount on top, and takes them down in reverse: the
// destructor body unmounts and closes, then the members are destroyed, fs before x.
struct frozen_fixture {
    bdev_disk_fixture x{ 2048 };
    ramfs_fixture fs;
    block_device *b = nullptr;
    super_block *sb = nullptr;
    bool setup() {
        // The type stays registered from one test to the next, and registering the same one again
        // would fail.
        static bool registered;
        if (!registered && register_filesystem(&xfs_type))
            return false;
        registered = true;
        // The hooks' counters and result are shared by all tests with this fixture, so a test
        // chooses its freeze result after setup.
        xfs_freezes = xfs_thaws = xfs_freeze_result = 0;
        b = open_by_devnum(x.devt(), file_can_read);
        if (IS_ERR(b))
            return false;
        xfs_dev = b;
        vfsmount *m = vfs_kern_mount(&xfs_type, 0, "xt-bdevfs", nullptr);
        if (IS_ERR(m))
            return false;
        // Hands the mount to the ramfs fixture, whose umount in the destructor then ends it.
        fs.mnt = m;
        sb = m->mnt_sb;
        return true;
    }
    ~frozen_fixture() {
        fs.umount();
        // The file system is unmounted before its device is closed. A failed open leaves an error
        // pointer in b, which must not be put.
        if (b && !IS_ERR(b))
            blkdev_put(b, file_can_read);
    }
};

// An inode of a file system on the disk writes through the disk's queue:
// waits on its pages unplug that queue.
static void inodes_use_the_device_queue(xtest *t) {
    frozen_fixture f;
    XT_ASSERT(t, f.setup());
    backing_dev_info *bdi = f.b->bd_host_inode->i_mapping->backing_dev_info;
    // An inode not tied to the device would get the default info, so the device's must differ from
    // it for the next check to mean anything.
    XT_EXPECT(t, bdi != &default_backing_dev_info);
    inode *ino = new_inode(f.sb);
    XT_ASSERT(t, ino != nullptr);
    XT_EXPECT(t, ino->i_mapping->backing_dev_info == bdi);
    iput(ino);
}

static void freeze_nests(xtest *t) {
    frozen_fixture f;
    XT_ASSERT(t, f.setup());
    XT_EXPECT(t, freeze_bdev(f.b) == f.sb);
    XT_EXPECT_EQ(t, f.sb->s_frozen, (int)SB_FREEZE_TRANS);
    XT_EXPECT(t, freeze_bdev(f.b) == f.sb);
    XT_EXPECT_EQ(t, f.b->bd_freeze_count, 2);
    // Only the first freeze reaches the file system; the second just raises the count.
    XT_EXPECT_EQ(t, xfs_freezes, 1);
    // Twice frozen, once thawed: still frozen.
    XT_EXPECT_EQ(t, thaw_bdev(f.b, f.sb), 0);
    XT_EXPECT_EQ(t, f.sb->s_frozen, (int)SB_FREEZE_TRANS);
    XT_EXPECT_EQ(t, xfs_thaws, 0);
    XT_EXPECT_EQ(t, thaw_bdev(f.b, f.sb), 0);
    XT_EXPECT_EQ(t, f.sb->s_frozen, (int)SB_UNFROZEN);
    XT_EXPECT_EQ(t, xfs_thaws, 1);
    XT_EXPECT_EQ(t, f.b->bd_freeze_count, 0);
    // Not frozen: nothing to do.
    XT_EXPECT_EQ(t, thaw_bdev(f.b, f.sb), 0);
    XT_EXPECT_EQ(t, xfs_thaws, 1);
    // Only the mount's active reference is left: freezing must give back any it took, or the
    // unmount could not end the super block.
    XT_EXPECT_EQ(t, atomic_read(&f.sb->s_active), 1);
}

static void freeze_failure_restores(xtest *t) {
    frozen_fixture f;
    XT_ASSERT(t, f.setup());
    xfs_freeze_result = -EIO;
    XT_EXPECT(t, PTR_ERR(freeze_bdev(f.b)) == -EIO);
    // The count returns to 0 on failure, so the caller owes no thaw.
    XT_EXPECT_EQ(t, f.b->bd_freeze_count, 0);
    XT_EXPECT_EQ(t, f.sb->s_frozen, (int)SB_UNFROZEN);
    XT_EXPECT_EQ(t, atomic_read(&f.sb->s_active), 1);
}

// Without a file system a freeze only counts.
static void freeze_without_fs(xtest *t) {
    bdev_disk_fixture x(2048);
    XT_ASSERT(t, x.ok);
    block_device *b = open_by_devnum(x.devt(), file_can_read);
    XT_ASSERT(t, !IS_ERR(b));
    // There is no super block to return, and null is what the matching thaw is given.
    XT_EXPECT(t, freeze_bdev(b) == nullptr);
    XT_EXPECT(t, freeze_bdev(b) == nullptr);
    XT_EXPECT_EQ(t, thaw_bdev(b, nullptr), 0);
    XT_EXPECT_EQ(t, b->bd_freeze_count, 1);
    XT_EXPECT_EQ(t, thaw_bdev(b, nullptr), 0);
    XT_EXPECT_EQ(t, b->bd_freeze_count, 0);
    blkdev_put(b, file_can_read);
}

// Each nested freeze thawed with one line; the console shows them.
static void emergency_thaw(xtest *t) {
    frozen_fixture f;
    XT_ASSERT(t, f.setup());
    freeze_bdev(f.b);
    freeze_bdev(f.b);
    emergency_thaw_queue();
    // The thaw runs from the work queue; waiting for it here keeps the checks from looking too
    // early.
    flush_scheduled_work();
    XT_EXPECT_EQ(t, f.b->bd_freeze_count, 0);
    XT_EXPECT_EQ(t, f.sb->s_frozen, (int)SB_UNFROZEN);
    // Two freezes were undone, but the hook runs only when the count reaches 0.
    XT_EXPECT_EQ(t, xfs_thaws, 1);
}

// Nodes on another file system open the device, share its cache and
// claim it with O_EXCL.
static void nodes_open_the_device(xtest *t) {
    bdev_disk_fixture x(2048);
    XT_ASSERT(t, x.ok);
    ramfs_fixture fs;
    XT_ASSERT(t, fs.mount() == 0);
    dentry *d1 = fs.mknod(fs.root(), "xtd", S_IFBLK | 0600, x.devt());
    dentry *d2 = fs.mknod(fs.root(), "xtd-again", S_IFBLK | 0600, x.devt());
    XT_ASSERT(t, d1 && d2);
    file *a = fs.open(d1, file_can_read, O_EXCL);
    XT_ASSERT(t, a);
    block_device *b = d1->d_inode->i_bdev;
    XT_ASSERT(t, b);
    // Reads through the file go to the device's own cache, not to pages of the node's inode on
    // ramfs. The next check shows the node's mapping redirected in the same way.
    XT_EXPECT(t, a->f_mapping == b->bd_host_inode->i_mapping);
    XT_EXPECT(t, d1->d_inode->i_mapping == a->f_mapping);
    // The holder is the open file itself, so an exclusive open through the other node is a
    // different holder and gets -EBUSY.
    XT_EXPECT(t, b->bd_claimer == a);
    XT_EXPECT(t, fs.open(d2, file_can_read, O_EXCL) == nullptr);
    XT_EXPECT_EQ(t, fs.error, -EBUSY);
    file *c = fs.open(d2, file_can_read, 0);
    XT_ASSERT(t, c);
    XT_EXPECT(t, d2->d_inode->i_bdev == b);
    // a and c. The refused exclusive open must have taken its count back, and a plain open is
    // allowed despite the claim.
    XT_EXPECT_EQ(t, b->bd_open_count, 2);
    fput(c);
    fput(a);
    XT_EXPECT(t, !b->bd_claimer);
    XT_EXPECT_EQ(t, b->bd_open_count, 0);
}

XTEST_SUITE(fs_block_dev, XTEST_CASE(bdget_one_record), XTEST_CASE(open_sets_size), XTEST_CASE(open_errors),
            XTEST_CASE(partition_opens_whole), XTEST_CASE(claims), XTEST_CASE(blocksizes),
            XTEST_CASE(map_block_at_end), XTEST_CASE(cache_reads_and_writes), XTEST_CASE(media_change_and_resize),
            XTEST_CASE(inodes_use_the_device_queue), XTEST_CASE(freeze_nests),
            XTEST_CASE(freeze_failure_restores), XTEST_CASE(freeze_without_fs),
            XTEST_CASE(emergency_thaw), XTEST_CASE(nodes_open_the_device));

// These cases check nothing themselves: they leave a disk behind for the programs that run
// afterwards.
static void leave_user_disk(xtest *t) { bdev_user_disk_setup(nullptr); }
static void leave_region_disk(xtest *t) { bdev_user_disk_setup("xtbdev"); }
// The region disk whole, with no partition for its I/O to look past.
static void leave_region_disk_whole(xtest *t) { bdev_user_disk_setup("xtbdev", false); }

// All three cases attach a disk under the same name, xtbdev-user, so each has its own suite and
// can be run without the others.
XTEST_SUITE(fs_block_dev_user_disk, XTEST_CASE(leave_user_disk));
XTEST_SUITE(fs_block_dev_region_disk, XTEST_CASE(leave_region_disk));
XTEST_SUITE(fs_block_dev_region_whole, XTEST_CASE(leave_region_disk_whole));
