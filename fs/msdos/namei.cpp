// "msdos": 8.3 names only.
#include <xumel/dcache.h>
#include <xumel/init.h>

#include "../fat/fat_internal.h"

static dentry *msdos_lookup(inode *dir, dentry *d, lookup_state *ls) {
    return fat_lookup_common(dir, d);
}

static const inode_operations msdos_dir_inode_operations = {
    .lookup = msdos_lookup,
};

static int msdos_fill_super(super_block *sb, void *data, int silent) {
    return fat_fill_super(sb, data, silent, &msdos_dir_inode_operations, 0);
}

static int msdos_get_sb(fs_type *type, int flags, const char *dev_name, void *data,
                       vfsmount *mnt) {
    return get_sb_bdev(type, flags, dev_name, data, msdos_fill_super, mnt);
}

static fs_type fat_msdos_type = {
    .name = "msdos",
    .fs_flags = FS_REQUIRES_DEV,
    .get_sb = msdos_get_sb,
    .kill_super = kill_block_super,
};

static int __init msdos_register(void) { return register_filesystem(&fat_msdos_type); }
device_initcall_ranked(msdos_register, 157);
