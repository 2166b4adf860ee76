// The JFFS2 super block: mounting on an MTD device (sizing the medium,
// preparing the device kind, building the in-memory picture, reading the
// root), the super-block operations, file handles, and start-up of the
// caches, the compressors and the "jffs2" type.
#include <asm/leaf_branch.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/exportfs.h>
#include <xumel/init.h>
#include <xumel/libfs.h>
#include <xumel/mount.h>
#include <xumel/mtd/super.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "jffs2_internal.h"

// Ties a JFFS2 medium to the VFS: jffs2_fs_init makes the caches, the compressors and the type,
// and a mount then runs through jffs2_sb_get, jffs2_sb_fill and jffs2_fill_common. The state of a
// mount is one jffs2_mount_info hung on s_fs_info, which jffs2_sb_kill frees last because the
// other operations reach it from there. The collector is started only for a writable mount, and
// remount and kill stop it before they change what it works on. Set-up steps that fail are undone
// in reverse order.
static kmem_cache *jffs2_i_cache;

// Runs when the slab cache first sets up a record, not at every allocation, so a record must be
// freed with its mutex released and its inode back in the initialised state.
static void jffs2_i_ctor(void *obj) {
    jffs2_i *f = (jffs2_i *)obj;
    __mutex_init(&f->sem, "&f->sem", nullptr);
    inode_init_once(&f->vfs_inode);
}


// A leaf with no frame: the record from its cache's slot, or from
// kmem_cache_alloc by a branch; its address is its inode's, null when none
// is left.
extern "C" __noinline inode *jffs2_inode_alloc(super_block *sb) {
    if (void *x = cache_slot_take_irq(&jffs2_i_cache->cpu))
        return (inode *)x;
    LEAF_BRANCH2(kmem_cache_alloc, jffs2_i_cache, GFP_KERNEL);
}

// A leaf with no frame: the record back on its cache's slot, or on to
// kmem_cache_free by a branch.
extern "C" __noinline void jffs2_inode_free(inode *ino) {
    jffs2_i *f = JFFS2_INODE_INFO(ino);
    // The slab state is kept on the head page, and the record may lie in a tail page of a larger
    // slab.
    page *p = compound_head(virt_to_page(f));
    unsigned long irq = arch_local_irq_save();
    if (likely(slab_slot_free(&jffs2_i_cache->cpu, p, f, irq)))
        return;
    arch_local_irq_restore(irq);
    LEAF_BRANCH2(kmem_cache_free, jffs2_i_cache, f);
}

// The periodic super-block write, which the erase trigger others pull asks
// for: a writable mount wakes its collector and erases every queued block.
static void jffs2_sb_flush(super_block *sb) {
    lock_super(sb);
    // Cleared before the work, so that an erase trigger pulled during the flush can ask for
    // another one.
    sb->s_dirt = 0;
    if (!(sb->s_flags & MS_RDONLY)) {
        jffs2_mount_info *c = JFFS2_SB_INFO(sb);
        jffs2_gcd_poke(c);
        jffs2_erase_queue_run(c, 0);
        jffs2_wbuf_gc_flush(c, 0);
    }
    unlock_super(sb);
}

// Does the same flush whatever wait says.
static int jffs2_sb_sync(super_block *sb, int wait) {
    jffs2_sb_flush(sb);
    return 0;
}

// Shared by unmount and failed mounts. The block table goes last, as the node references are
// chained from its blocks.
static void jffs2_free_picture(jffs2_mount_info *c) {
    jffs2_release_all_icaches(c);
    jffs2_release_all_node_refs(c);
    jffs2_free_block_table(c);
}

// Reached through kill_mtd_super once the mount has a root. The flush comes first because it still
// needs the picture and the write buffer that the next calls free.
static void jffs2_sb_release(super_block *sb) {
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    if (sb->s_dirt)
        jffs2_sb_flush(sb);
    jffs2_free_picture(c);
    jffs2_flash_teardown(c);
    kfree(c->icache_table);
    c->icache_table = nullptr;
    if (c->mtd->sync_all)
        c->mtd->sync_all(c->mtd);
}

static int jffs2_fs_stat(dentry *d, kstatfs *buf) {
    jffs2_mount_info *c = JFFS2_SB_INFO(d->d_sb);
    buf->f_type = JFFS2_SUPER_MAGIC;
    buf->f_bsize = 1 << PAGE_SHIFT;
    buf->f_blocks = c->fs_size >> PAGE_SHIFT;
    buf->f_files = 0;
    buf->f_ffree = 0;
    buf->f_namelen = JFFS2_MAX_NAME_LEN;
    buf->f_fsid[0] = JFFS2_SUPER_MAGIC;
    buf->f_fsid[1] = c->mtd->slot_no;
    spin_guard g(&c->erase_completion_lock);
    u32 reserve = c->reserve_write * c->eblock_size;
    u32 avail = c->dirty_size + c->free_size;
    // Stops at zero instead of wrapping: with five blocks of 64 KiB in reserve, 300 KiB of dirty
    // and free space shows as 0, and 400 KiB as 80 KiB, which is 20 pages of 4 KiB.
    avail = avail > reserve ? avail - reserve : 0;
    buf->f_bavail = buf->f_bfree = avail >> PAGE_SHIFT;
    return 0;
}

static int jffs2_remount_op(super_block *sb, int *flags, char *data) {
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    if ((c->mount_flags & JFFS2_MF_READONLY) && !(*flags & MS_RDONLY))
        return -EROFS;
    // s_flags still holds the old mode and *flags the new one. The collector stops before
    // alloc_sem is taken, since its passes take that mutex too, and the flush needs the mutex
    // held.
    if (!(sb->s_flags & MS_RDONLY)) {
        jffs2_gcd_stop(c);
        mutex_guard g(&c->alloc_sem);
        jffs2_wbuf_pad_flush(c);
    }
    // Before the collector starts, after it stopped.
    jffs2_clears_update(c, *flags & MS_RDONLY);
    // Also brings the collector back for a mount that was writable and stays so.
    if (!(*flags & MS_RDONLY))
        jffs2_gcd_start(c);
    *flags |= MS_NOATIME;
    return 0;
}

static const super_block_ops jffs2_sb_ops = {
    .inode_alloc = jffs2_inode_alloc,
    .inode_free = jffs2_inode_free,
    .inode_dirtied = jffs2_inode_dirtied,
    .sb_teardown = jffs2_sb_release,
    .sb_write = jffs2_sb_flush,
    .fs_sync = jffs2_sb_sync,
    .statfs = jffs2_fs_stat,
    .fs_remount = jffs2_remount_op,
    .inode_clear_hook = jffs2_inode_evict,
};

// The format keeps no generation: a handle finds whatever inode now has the
// number.
static inode *jffs2_export_get_inode(super_block *sb, u64 ino, u32 generation) {
    return jffs2_read_inode(sb, (unsigned long)ino);
}

static dentry *jffs2_export_fh_dentry(super_block *sb, const u32 *fh, int len, int type) {
    return generic_fh_to_dentry(sb, fh, len, type, jffs2_export_get_inode);
}

static dentry *jffs2_export_fh_parent(super_block *sb, const u32 *fh, int len, int type) {
    return generic_fh_to_parent(sb, fh, len, type, jffs2_export_get_inode);
}

static dentry *jffs2_get_parent(dentry *child) {
    // Only for a directory is links_or_parent read as the parent's inode number.
    BUG_ON(!S_ISDIR(child->d_inode->i_mode));
    jffs2_i *f = JFFS2_INODE_INFO(child->d_inode);
    u32 pino = f->inocache->links_or_parent;
    printk("<7>[JFFS2 DBG] (%d) %s: Parent of directory ino #%u is #%u\n", current->pid,
           "jffs2_get_parent", f->inocache->inum, pino);
    // d_obtain_alias takes over the inode reference and passes an error pointer on.
    return d_obtain_alias(jffs2_read_inode(child->d_sb, pino));
}

static const export_operations jffs2_export_ops = {
    .fh_to_dentry = jffs2_export_fh_dentry,
    .fh_to_parent = jffs2_export_fh_parent,
    .get_parent = jffs2_get_parent,
};

static int jffs2_fill_common(super_block *sb, void *data, int silent) {
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    c->fs_size = (u32)c->mtd->size;
    c->eblock_size = c->mtd->erasesize;
    if (c->fs_size % c->eblock_size) {
        // A device of 1000 KiB with blocks of 128 KiB has 104 KiB left over, so fs_size becomes
        // 896 KiB, or 7 blocks.
        c->fs_size -= c->fs_size % c->eblock_size;
        printk("<6>jffs2: Flash size not aligned to erasesize, reducing to %dKiB\n",
               c->fs_size / 1024);
    }
    if (c->fs_size / c->eblock_size < 5) {
        printk("<3>jffs2: Too few erase blocks (%d)\n", c->fs_size / c->eblock_size);
        return -EINVAL;
    }
    c->marker_size = sizeof(jffs2_node_header);
    // May replace marker_size, eblock_size and fs_size to suit the device kind, so it has to
    // follow the defaults above and precede the building of the picture.
    int ret = jffs2_flash_setup(c);
    if (ret)
        return ret;
    c->icache_table = jffs2_icache_table_alloc();
    if (!c->icache_table) {
        ret = -ENOMEM;
        goto out_flash;
    }
    ret = jffs2_mount_build(c);
    if (ret)
        goto out_table;
    {
        inode *root = jffs2_read_inode(sb, 1);
        if (IS_ERR(root)) {
            ret = (int)PTR_ERR(root);
            goto out_picture;
        }
        sb->s_root = d_alloc_root(root);
        if (!sb->s_root) {
            // d_alloc_root leaves the inode reference with its caller when it fails.
            iput(root);
            ret = -ENOMEM;
            goto out_picture;
        }
    }
    sb->s_maxbytes = 0xffffffff;
    sb->s_blocksize = 1 << PAGE_SHIFT;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = JFFS2_SUPER_MAGIC;
    // Comes last, so that none of the failure paths has a collector to stop.
    if (!(sb->s_flags & MS_RDONLY))
        jffs2_gcd_start(c);
    return 0;
out_picture:
    jffs2_free_picture(c);
out_table:
    kfree(c->icache_table);
    c->icache_table = nullptr;
out_flash:
    jffs2_flash_teardown(c);
    return ret;
}

static int jffs2_sb_fill(super_block *sb, void *data, int silent) {
    // Zeroed, so that the buffer pointers are null until set and freeing them after an early
    // failure does nothing.
    jffs2_mount_info *c = (jffs2_mount_info *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    jffs2_set_device(c, sb_mtd(sb));
    c->vfs_sb = sb;
    // From here on jffs2_sb_kill finds and frees c, also when the mount fails, so no error path
    // below may free it.
    sb->s_fs_info = c;
    __mutex_init(&c->alloc_sem, "&c->alloc_sem", nullptr);
    __mutex_init(&c->erase_free_sem, "&c->erase_free_sem", nullptr);
    init_waitqueue_head(&c->erase_done_wq);
    init_waitqueue_head(&c->icache_wq);
    __raw_spin_lock_init(&c->erase_completion_lock, "&(&c->erase_completion_lock)->rlock", nullptr);
    __raw_spin_lock_init(&c->inocache_lock, "&(&c->inocache_lock)->rlock", nullptr);
    sb->s_flags |= MS_NOATIME;
    sb->s_op = &jffs2_sb_ops;
    sb->s_export_op = &jffs2_export_ops;
    sb->s_xattr = nullptr;
    return jffs2_fill_common(sb, data, silent);
}

static int jffs2_sb_get(fs_type *type, int flags, const char *dev_name, void *data,
                        vfsmount *mnt) {
    return get_sb_mtd(type, flags, dev_name, data, jffs2_sb_fill, mnt);
}

// c is null when jffs2_sb_fill could not allocate it. It is freed after kill_mtd_super because the
// teardown run from there still reads it.
static void jffs2_sb_kill(super_block *sb) RELEASE(sb->s_umount) {
    jffs2_mount_info *c = JFFS2_SB_INFO(sb);
    if (c && !(sb->s_flags & MS_RDONLY))
        jffs2_gcd_stop(c);
    kill_mtd_super(sb);
    kfree(c);
}

static fs_type jffs2_fs_kind = {
    .name = "jffs2",
    .get_sb = jffs2_sb_get,
    .kill_super = jffs2_sb_kill,
};

static int __init jffs2_fs_init(void) {
    printk("<6>JFFS2 version 2.2, flash file system\n");
    jffs2_i_cache = kmem_cache_create("jffs2_i", sizeof(jffs2_i), 0,
                                      CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD, jffs2_i_ctor);
    if (!jffs2_i_cache) {
        printk("<3>JFFS2 error: Failed to initialise inode cache\n");
        return -ENOMEM;
    }
    int ret = jffs2_compressors_register();
    if (ret) {
        printk("<3>JFFS2 error: Failed to initialise compressors\n");
        kmem_cache_destroy(jffs2_i_cache);
        return ret;
    }
    ret = jffs2_node_caches_create();
    if (ret) {
        printk("<3>JFFS2 error: Failed to initialise slab caches\n");
        jffs2_compressors_unregister();
        kmem_cache_destroy(jffs2_i_cache);
        return ret;
    }
    // Registered last, because a mount may begin as soon as the type is known and needs the caches
    // and compressors ready.
    ret = register_filesystem(&jffs2_fs_kind);
    if (ret) {
        printk("<3>JFFS2 error: Failed to register filesystem\n");
        jffs2_node_caches_destroy();
        jffs2_compressors_unregister();
        kmem_cache_destroy(jffs2_i_cache);
        return ret;
    }
    return 0;
}
device_initcall_ranked(jffs2_fs_init, 162);
