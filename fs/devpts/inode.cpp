// Devpts: the file system of the Unix98 pseudo-terminal slaves, one
// character-device node per open pair named by its index, in one instance
// shared by every mount; the index allocator behind /dev/ptmx.
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/devpts_fs.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/fsnotify.h>
#include <xumel/idr.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/libfs.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/parser.h>
#include <xumel/printk.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/tty.h>

// Hands out pseudo-terminal indexes and keeps a device node for each slave. Setup registers the
// file system and mounts it internally, so the super block, its options and the index allocator
// exist before any user mount. An index comes from devpts_index_alloc, devpts_node_create then
// publishes the slave's node under that number, and devpts_inode_tty leads from an opened node
// back to its tty. devpts_node_remove takes the node away, while devpts_index_release separately
// frees the number for reuse.
#define DEVPTS_DEFAULT_MODE 0600
// The inode of slave n is n + 3 (1 is the root).
#define DEVPTS_INO_BASE 3

struct devpts_mount_info {
    ida allocated;
    // Flags saying that uid= or gid= was given, not permission bits. While one is 0, new nodes
    // take that id from the creating process.
    int setuid, setgid;
    uid_t uid;
    gid_t gid;
    u16 mode;
    u16 ptmx_mode;
};

static vfsmount *devpts_mount_point;
// Guards changes to the allocated set, both when an index is taken and when it is given back.
static DEFINE_MUTEX(devpts_index_mutex);

static devpts_mount_info *devpts_info(void) {
    return (devpts_mount_info *)devpts_mount_point->mnt_sb->s_fs_info;
}

enum { opt_uid, opt_gid, opt_mode, opt_err };

static const struct match_token devpts_tokens[] = {
    { opt_uid, "uid=%u" },
    { opt_gid, "gid=%u" },
    { opt_mode, "mode=%o" },
    { opt_err, nullptr },
};

// Options start from their defaults at every mount and remount.
static int devpts_options_parse(char *data, devpts_mount_info *opts) {
    opts->setuid = opts->setgid = 0;
    opts->uid = 0;
    opts->gid = 0;
    opts->mode = DEVPTS_DEFAULT_MODE;
    opts->ptmx_mode = 0;
    char *p;
    // Null data ends the loop at once and leaves the defaults. For "uid=5,,mode=620" the empty
    // middle piece is skipped, giving uid 5, setuid 1 and mode 0620.
    while ((p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        substring_t args[MAX_OPT_ARGS];
        int option;
        switch (match_token(p, devpts_tokens, args)) {
        case opt_uid:
            if (match_int(&args[0], &option))
                return -EINVAL;
            opts->uid = (uid_t)option;
            opts->setuid = 1;
            break;
        case opt_gid:
            if (match_int(&args[0], &option))
                return -EINVAL;
            opts->gid = (gid_t)option;
            opts->setgid = 1;
            break;
        case opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            // Keeps the permission bits only, since devpts_node_create adds the file type itself:
            // 0100620 becomes 0620.
            opts->mode = (u16)(option & S_IALLUGO);
            break;
        default:
            printk(KERN_ERR "devpts: called with bogus options\n");
            return -EINVAL;
        }
    }
    return 0;
}

// Nodes that already exist keep their owner and mode, as the options are read only when a node is
// created.
static int devpts_remount(super_block *sb, int *flags, char *data) {
    return devpts_options_parse(data, (devpts_mount_info *)sb->s_fs_info);
}

static int devpts_options_show(seq_file *m, vfsmount *mnt) {
    devpts_mount_info *opts = (devpts_mount_info *)mnt->mnt_sb->s_fs_info;
    if (opts->setuid)
        seq_printf(m, ",uid=%u", opts->uid);
    if (opts->setgid)
        seq_printf(m, ",gid=%u", opts->gid);
    seq_printf(m, ",mode=%03o", opts->mode);
    return 0;
}

static const super_block_ops devpts_super_ops = {
    .statfs = simple_statfs,
    .fs_remount = devpts_remount,
    .options_show = devpts_options_show,
};

static int devpts_super_fill(super_block *s, void *data, int silent) {
    // The two size fields must agree: 1 << 10 is 1024.
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = DEVPTS_SUPER_MAGIC;
    s->s_op = &devpts_super_ops;
    s->s_time_gran = 1;

    devpts_mount_info *fsi = (devpts_mount_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
    if (!fsi)
        return -ENOMEM;
    ida_init(&fsi->allocated);
    // Set here because data is not parsed in this function; kzalloc has already left both id flags
    // at 0.
    fsi->mode = DEVPTS_DEFAULT_MODE;
    s->s_fs_info = fsi;

    inode *ino = new_inode(s);
    if (!ino)
        goto fail;
    ino->i_ino = 1;
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(s);
    ino->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
    ino->i_op = &simple_dir_inode_operations;
    ino->i_fop = &simple_dir_operations;
    ino->i_nlink = 2;

    s->s_root = d_alloc_root(ino);
    if (s->s_root)
        return 0;
    printk(KERN_ERR "devpts: get root dentry failed\n");
    // d_alloc_root takes over the inode reference only on success, so a failure leaves it to be
    // dropped here.
    iput(ino);
fail:
    ida_destroy(&fsi->allocated);
    kfree(fsi);
    // devpts_kill_sb tests this pointer, so clearing it prevents a second free when the half-built
    // super block is torn down.
    s->s_fs_info = nullptr;
    return -ENOMEM;
}

// One instance: later mounts remount it with their options.
static int devpts_get_sb(fs_type *type, int flags, const char *dev_name, void *data,
                         vfsmount *mnt) {
    return get_sb_single(type, flags, data, devpts_super_fill, mnt);
}

static void devpts_kill_sb(super_block *sb) RELEASE(sb->s_umount) {
    devpts_mount_info *fsi = (devpts_mount_info *)sb->s_fs_info;
    if (fsi) {
        ida_destroy(&fsi->allocated);
        kfree(fsi);
    }
    kill_litter_super(sb);
}

static fs_type devpts_fs_type = {
    .name = "devpts",
    .get_sb = devpts_get_sb,
    .kill_super = devpts_kill_sb,
};

extern "C" int devpts_index_alloc(inode *ptmx_inode) {
    devpts_mount_info *fsi = devpts_info();
    int index;
    // ida_pre_get may sleep to allocate, so it runs before the mutex is taken. Another caller can
    // use up that memory first; ida_get_new then gives -EAGAIN, and continue drops the mutex and
    // stocks up again.
    for (;;) {
        if (!ida_pre_get(&fsi->allocated, GFP_KERNEL))
            return -ENOMEM;
        mutex_guard g(&devpts_index_mutex);
        int err = ida_get_new(&fsi->allocated, &index);
        if (err == -EAGAIN)
            continue;
        if (err < 0)
            return -EIO;
        // Valid indexes run from 0 to pty_limit - 1. With a limit of 10, index 9 is returned,
        // while 10 is put back and the call fails.
        if (index >= pty_limit) {
            ida_remove(&fsi->allocated, index);
            return -EIO;
        }
        return index;
    }
}
EXPORT_KSYM(devpts_index_alloc);

extern "C" void devpts_index_release(inode *ptmx_inode, int index) {
    mutex_guard g(&devpts_index_mutex);
    ida_remove(&devpts_info()->allocated, index);
}
EXPORT_KSYM(devpts_index_release);

extern "C" int devpts_node_create(inode *ptmx_inode, tty *slave) {
    tty_driver *d = slave->driver;
    BUG_ON(d->type != TTY_DRIVER_TYPE_PTY || d->subtype != PTY_TYPE_SLAVE);
    super_block *sb = devpts_mount_point->mnt_sb;
    devpts_mount_info *opts = (devpts_mount_info *)sb->s_fs_info;
    dentry *root = sb->s_root;
    int index = slave->index;

    inode *ino = new_inode(sb);
    if (!ino)
        return -ENOMEM;
    // With index 5 and minor_start 0, the node is named "5" and has inode number 8 and minor 5.
    ino->i_ino = (unsigned long)(index + DEVPTS_INO_BASE);
    ino->i_uid = opts->setuid ? opts->uid : current_fsuid();
    ino->i_gid = opts->setgid ? opts->gid : current_fsgid();
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
    init_special_inode(ino, S_IFCHR | opts->mode, MKDEV(d->major, d->minor_start + index));
    ino->i_private = slave;
    slave->drv_data = ino;

    char name[16];
    sprintf(name, "%d", index);
    mutex_guard g(&root->d_inode->i_mutex);
    dentry *dn = d_alloc_name(root, name);
    if (!dn) {
        // No name for the slave: the open of /dev/ptmx must not succeed
        // with a node nobody can find.
        slave->drv_data = nullptr;
        iput(ino);
        return -ENOMEM;
    }
    // No dput follows: the reference from d_alloc_name keeps the node in memory until
    // devpts_node_remove drops it.
    d_add(dn, ino);
    fsnotify_create(root->d_inode, dn);
    return 0;
}
EXPORT_KSYM(devpts_node_create);

extern "C" tty *devpts_inode_tty(inode *pts_inode) {
    BUG_ON(pts_inode->i_rdev == MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
    if (list_empty(&pts_inode->i_dentry))
        return nullptr;
    // A node with the same device number can exist on another file system, where i_private is not
    // a tty, so the magic number is checked before the cast.
    if (pts_inode->i_sb->s_magic != DEVPTS_SUPER_MAGIC)
        return nullptr;
    return (tty *)pts_inode->i_private;
}
EXPORT_KSYM(devpts_inode_tty);

extern "C" void devpts_node_remove(tty *slave) {
    inode *ino = (inode *)slave->drv_data;
    if (!ino)
        return;
    BUG_ON(ino->i_rdev == MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
    dentry *root = devpts_mount_point->mnt_sb->s_root;
    char name[16];
    sprintf(name, "%d", slave->index);
    mutex_guard g(&root->d_inode->i_mutex);
    dentry *dn = lookup_name_in_dir_noperm(name, root);
    if (IS_ERR(dn))
        return;
    if (dn->d_inode) {
        drop_nlink(dn->d_inode);
        d_delete(dn);
        dput(dn); // the reference creation held
    }
    // Balances the lookup, which took a reference of its own even if the name had no inode.
    dput(dn);
}
EXPORT_KSYM(devpts_node_remove);

static int __init devpts_register_fs(void) {
    int err = register_filesystem(&devpts_fs_type);
    if (err)
        return err;
    // This mount keeps the shared instance alive, and devpts_info and the node functions reach the
    // super block through it, so they depend on its success.
    devpts_mount_point = kern_mount_data(&devpts_fs_type, nullptr);
    if (IS_ERR(devpts_mount_point)) {
        err = (int)PTR_ERR(devpts_mount_point);
        unregister_filesystem(&devpts_fs_type);
        return err;
    }
    return 0;
}
fs_initcall(devpts_register_fs);
