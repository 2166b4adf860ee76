// A FAT image on a region disk, mounted "vfat" for in-kernel tests.
#pragma once
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/dcache.h>
#include <xumel/exportfs.h>
#include <xumel/kdev_t.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/string.h>

#include <tests/kernel/block/block_fixture.h>
#include <tests/kernel/fs/bdev_disk_fixture.h>
#include <tests/kernel/fs/fs_fixture.h>

// A region disk holding an image, mounted "vfat" at base/m of a scratch tree.
struct fat_region_vol {
    ns_scratch s;
    td_fixture f;
    bool attached = false, mounted = false;
    path root = {};

    static test_disk_config region(const char *label) {
        test_disk_config cfg = td_config(0);
        cfg.region = label;
        return cfg;
    }
    explicit fat_region_vol(const char *label) : f(region(label)) {
        attached = f.ok && !bdev_disk_attach(&f.d, label);
        if (!attached || s.setup() || sys_mknod(s.at("dev"), S_IFBLK | 0600, new_encode_dev(disk_devt(&f.d.disk))) ||
            sys_mkdir(s.at("m"), 0755))
            return;
        mounted = !sys_mount(s.at("dev"), s.at("m"), "vfat", 0, nullptr);
        if (mounted && kern_path(s.at("m"), 0, &root))
            root = {};
    }
    ~fat_region_vol() {
        if (root.dentry)
            path_put(&root);
        if (mounted)
            sys_umount2(s.at("m"), 0);
        if (attached) {
            blk_unregister_region(disk_devt(&f.d.disk), TD_MAX_PARTS);
            bdi_unregister(&f.q()->backing_dev_info);
        }
    }
    bool ok() const { return root.dentry; }
    super_block *sb() const { return root.mnt->mnt_sb; }
    const export_operations *ops() const { return (const export_operations *)sb()->s_export_op; }
    // The dentry of a name under the mount, with a reference; null if none.
    dentry *get(const char *rel) {
        char name[128];
        snprintf(name, sizeof(name), "m/%s", rel);
        path p;
        if (kern_path(s.at(name), 0, &p))
            return nullptr;
        dentry *d = dentry_get(p.dentry);
        path_put(&p);
        return d;
    }
    // Writes everything back and evicts every unused dentry and inode.
    void evict() {
        anon_down_read(&sb()->s_umount);
        sync_filesystem(sb());
        anon_up_read(&sb()->s_umount);
        shrink_dcache_sb(sb());
        invalidate_inodes(sb());
    }
};
