// Mounting file systems on MTD devices: the device name ("mtd:NAME",
// "mtdN" or an mtdblock node) turned into a device, and the one super block
// of a type on that device found or made and filled.
#include <xumel/blkdev.h>
#include <xumel/cmdline.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kdev_t.h>
#include <xumel/mount.h>
#include <xumel/mtd/mtd.h>
#include <xumel/mtd/super.h>
#include <xumel/printk.h>
#include <xumel/string.h>

// Turns a mount's device name into an MTD device and shares its super block among mounts of the
// same type. The routes through get_sb_mtd that find a device take a use of it with get_mtd_device
// and end in mtd_sb_get_for_dev, where sget picks an existing super block by comparing s_mtd or
// sets up a new one. A new super block owns that use until kill_mtd_super gives it back.
static int mtd_sb_match(super_block *sb, void *data) { return sb->s_mtd == data; }

static int mtd_sb_attach(super_block *sb, void *data) {
    mtd_device *mtd = (mtd_device *)data;
    sb->s_mtd = mtd;
    sb->s_dev = MKDEV(MTD_BLOCK_MAJOR, mtd->slot_no);
    sb->s_bdi = mtd->backing;
    return 0;
}

// Mounts the device, whose use the caller took; the use is kept by a new
// super block and dropped otherwise.
static int mtd_sb_get_for_dev(fs_type *type, int flags, void *data,
                              int (*fill_super)(super_block *, void *, int), mtd_device *mtd,
                              vfsmount *mnt) {
    super_block *sb = sget(type, mtd_sb_match, mtd_sb_attach, mtd);
    if (IS_ERR(sb)) {
        put_mtd_device(mtd);
        return (int)PTR_ERR(sb);
    }
    lock_assert_held(&sb->s_umount); // as sget returned it
    // A root already set means an earlier mount filled this super block and it holds its own use,
    // so the one taken for this mount is surplus.
    if (sb->s_root) {
        put_mtd_device(mtd);
        return simple_set_mnt(mnt, sb);
    }
    sb->s_flags = flags;
    int ret = fill_super(sb, data, (flags & MS_SILENT) ? 1 : 0);
    if (ret) {
        // The attached super block owns the use by now, so its teardown gives it back; a put here
        // would be a second one.
        deactivate_locked_super(sb);
        return ret;
    }
    sb->s_flags |= MS_ACTIVE;
    return simple_set_mnt(mnt, sb);
}

static int mtd_sb_get_by_index(fs_type *type, int flags, void *data,
                               int (*fill_super)(super_block *, void *, int), int index,
                               vfsmount *mnt) {
    mtd_device *mtd = get_mtd_device(nullptr, index);
    if (IS_ERR(mtd))
        return (int)PTR_ERR(mtd);
    return mtd_sb_get_for_dev(type, flags, data, fill_super, mtd, mnt);
}

extern "C" int get_sb_mtd(fs_type *type, int flags, const char *dev_name, void *data,
                          int (*fill_super)(super_block *, void *, int), vfsmount *mnt) {
    if (!dev_name)
        return -EINVAL;
    if (!strncmp(dev_name, "mtd:", 4)) {
        for (int i = 0; i < MTD_MAX_DEVICES; i++) {
            mtd_device *mtd = get_mtd_device(nullptr, i);
            if (IS_ERR(mtd))
                continue;
            if (!strcmp(mtd->name, dev_name + 4))
                return mtd_sb_get_for_dev(type, flags, data, fill_super, mtd, mnt);
            // The lookup took a use of this device, so a mismatch returns it before the next
            // index.
            put_mtd_device(mtd);
        }
        printk("<5>MTD: MTD device with name \"%s\" not found.\n", dev_name + 4);
    } else if (!strncmp(dev_name, "mtd", 3) && dev_name[3] >= '0' && dev_name[3] <= '9') {
        char *end;
        // Base 0 accepts prefixes: "mtd3" gives 3, "mtd010" gives 8 and "mtd0x1f" gives 31.
        // Trailing text, as in "mtd3x", sends the name on to the block device lookup.
        unsigned long n = simple_strtoul(dev_name + 3, &end, 0);
        if (!*end)
            return n < MTD_MAX_DEVICES
                       ? mtd_sb_get_by_index(type, flags, data, fill_super, (int)n, mnt)
                       : -ENODEV;
    }
    block_device *bdev = lookup_bdev(dev_name);
    if (IS_ERR(bdev))
        return (int)PTR_ERR(bdev);
    // The number is copied out first, since bdput may let the block device go.
    dev_t dev = bdev->bd_devnum;
    bdput(bdev);
    if (MAJOR(dev) == MTD_BLOCK_MAJOR)
        return mtd_sb_get_by_index(type, flags, data, fill_super, (int)MINOR(dev), mnt);
    if (!(flags & MS_SILENT))
        printk("<5>MTD: Attempt to mount non-MTD device \"%s\"\n", dev_name);
    return -EINVAL;
}
EXPORT_KSYM(get_sb_mtd);

extern "C" void kill_mtd_super(super_block *sb) {
    // The file system is shut down while it still holds the device, as its last writes may need
    // it.
    generic_shutdown_super(sb);
    put_mtd_device(sb_mtd(sb));
    sb->s_mtd = nullptr;
}
EXPORT_KSYM(kill_mtd_super);
