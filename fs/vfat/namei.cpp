// "vfat": long names beside the 8.3 aliases.
#include <xumel/dcache.h>
#include <xumel/init.h>

#include "../fat/fat_internal.h"

static dentry *vfat_lookup(inode *dir, dentry *d, lookup_state *ls) {
    return fat_lookup_common(dir, d);
}

static const inode_operations vfat_dir_inode_operations = {
    .lookup = vfat_lookup,
};

static int vfat_fill_super(super_block *sb, void *data, int silent) {
    return fat_fill_super(sb, data, silent, &vfat_dir_inode_operations, 1);
}

static int vfat_get_sb(fs_type *type, int flags, const char *dev_name, void *data,
                       vfsmount *mnt) {
    return get_sb_bdev(type, flags, dev_name, data, vfat_fill_super, mnt);
}

static fs_type fat_vfat_type = {
    .name = "vfat",
    .fs_flags = FS_REQUIRES_DEV,
    .get_sb = vfat_get_sb,
    .kill_super = kill_block_super,
};

static int __init vfat_register(void) { return register_filesystem(&fat_vfat_type); }
device_initcall_ranked(vfat_register, 156);
