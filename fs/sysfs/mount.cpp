// The sysfs file system: one super block for each pair of namespace tags,
// all showing the same tree filtered by tag, and the start-up with its
// internal mount.
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kobject.h>
#include <xumel/libfs.h>
#include <xumel/mount.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "../fs_internal.h"

#include "sysfs_internal.h"

// Finds or makes the super block whose namespace tags match those current at mount time.
// sysfs_get_sb collects the tags and gives them to sget, which compares them through
// sysfs_test_super and stores them through sysfs_set_super; a fresh super block is then filled
// with the root inode and dentry. From then on it owns the tag array, until sysfs_kill_sb frees
// it. sysfs_fs_init makes the node cache and registers the type before it mounts.
#define SYSFS_MAGIC 0x62656572

// A super block's tags, one for each namespace kind.
struct sysfs_mount_tags {
    const void *ns[KOBJ_NS_TYPES];
};

vfsmount *sysfs_mount;

static const super_block_ops sysfs_super_ops = {
    .inode_last_put = generic_delete_inode,
    .inode_delete = sysfs_inode_delete,
    .statfs = simple_statfs,
};

extern "C" const void *sysfs_super_tag(super_block *sb, int type) {
    return ((sysfs_mount_tags *)sb->s_fs_info)->ns[type];
}

static int sysfs_fill_super(super_block *sb, int flags) {
    sb->s_flags = (u32)flags;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = SYSFS_MAGIC;
    sb->s_op = &sysfs_super_ops;
    sb->s_time_gran = 1;
    inode *ino;
    {
        mutex_guard g(&sysfs_tree_mutex);
        ino = sysfs_inode_get(sb, &sysfs_root_node);
    }
    if (!ino) {
        printk(KERN_DEBUG "sysfs: could not get root inode\n");
        return -ENOMEM;
    }
    dentry *root = d_alloc_root(ino);
    if (!root) {
        printk(KERN_DEBUG "%s: could not get root dentry!\n", "sysfs_fill_super");
        // d_alloc_root takes over the inode reference only on success, so a failure has to drop it
        // here.
        iput(ino);
        return -ENOMEM;
    }
    // sysfs_dentry_node reads this field, so attribute calls on the root need it set.
    root->d_fsdata = &sysfs_root_node;
    sb->s_root = root;
    return 0;
}

static int sysfs_test_super(super_block *sb, void *data) {
    const sysfs_mount_tags *a = (const sysfs_mount_tags *)sb->s_fs_info;
    const sysfs_mount_tags *b = (const sysfs_mount_tags *)data;
    for (int i = 0; i < KOBJ_NS_TYPES; i++)
        if (a->ns[i] != b->ns[i])
            return 0;
    return 1;
}

static int sysfs_set_super(super_block *sb, void *data) {
    int err = set_anon_super(sb, nullptr);
    if (!err)
        sb->s_fs_info = data;
    return err;
}

static int sysfs_get_sb(fs_type *type, int flags, const char *dev_name, void *data,
                        vfsmount *mnt) {
    sysfs_mount_tags *tags = (sysfs_mount_tags *)kzalloc(sizeof(*tags), GFP_KERNEL);
    if (!tags)
        return -ENOMEM;
    for (int i = 0; i < KOBJ_NS_TYPES; i++)
        tags->ns[i] = kobject_namespace_current(i);
    super_block *sb = sget(type, sysfs_test_super, sysfs_set_super, tags);
    // The array belongs to the super block only if sget made a new one; a reused one has its own
    // array and an error leaves no owner, so this copy goes.
    if (IS_ERR(sb) || sb->s_fs_info != tags)
        kfree(tags);
    if (IS_ERR(sb))
        return (int)PTR_ERR(sb);
    lock_assert_held(&sb->s_umount); // as sget returned it
    // No root yet means a new super block; a reused one skips the fill.
    if (!sb->s_root) {
        int err = sysfs_fill_super(sb, flags);
        if (err) {
            // Drops s_umount and ends in sysfs_kill_sb, which frees the tags, so there is no kfree
            // here.
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= MS_ACTIVE;
    }
    return simple_set_mnt(mnt, sb);
}

static void sysfs_kill_sb(super_block *sb) RELEASE(sb->s_umount) {
    void *tags = sb->s_fs_info;
    kill_anon_super(sb);
    // Comes after the super block has left the type's list, since sysfs_ns_tag_forget can reach
    // the tags through that list until then.
    kfree(tags);
}

static fs_type sysfs_fs_type = {
    .name = "sysfs",
    .get_sb = sysfs_get_sb,
    .kill_super = sysfs_kill_sb,
};

extern "C" void sysfs_ns_tag_forget(int type, const void *ns) {
    mutex_guard g(&sysfs_tree_mutex);
    spin_guard sg(&sb_registry_lock);
    super_block *sb;
    list_for_each_entry(sb, &sysfs_fs_type.fs_supers, s_instances) {
        // Being unmounted: the count lost its bias. A live super block
        // holds exactly the bias when nobody else has a passive reference.
        if (sb->s_count < 0x40000000)
            continue;
        sysfs_mount_tags *tags = (sysfs_mount_tags *)sb->s_fs_info;
        // With the tag cleared, a later namespace allocated at the same address cannot match this
        // super block in sysfs_test_super.
        if (tags->ns[type] == ns)
            tags->ns[type] = nullptr;
    }
}

extern "C" int sysfs_fs_init(void) {
    sysfs_dir_cachep = kmem_cache_create("sysfs_dir_cache", sizeof(sysfs_dir_node), 0, 0, nullptr);
    if (!sysfs_dir_cachep)
        return -ENOMEM;
    int err = sysfs_bdi_init();
    if (!err)
        err = register_filesystem(&sysfs_fs_type);
    if (err) {
        kmem_cache_destroy(sysfs_dir_cachep);
        sysfs_dir_cachep = nullptr;
        return err;
    }
    sysfs_mount = kern_mount_data(&sysfs_fs_type, nullptr);
    if (IS_ERR(sysfs_mount)) {
        printk(KERN_ERR "sysfs: could not mount!\n");
        err = (int)PTR_ERR(sysfs_mount);
        // Cleared so that the global does not keep an error pointer.
        sysfs_mount = nullptr;
        unregister_filesystem(&sysfs_fs_type);
        kmem_cache_destroy(sysfs_dir_cachep);
        sysfs_dir_cachep = nullptr;
        return err;
    }
    return 0;
}
