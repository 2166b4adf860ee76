// The proc file system: its type and super block (one per pid namespace),
// the root directory that lists the static entries and then the processes,
// the start-up that registers and mounts it and makes the boot-time
// entries, and /proc/exiting_bays over the system page's bay bits.
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/libfs.h>
#include <xumel/mount.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/syspage.h>

#include "proc_internal.h"

// Mounts proc with one super block per pid namespace and joins two sources in its root directory:
// the tree of static entries and the live processes. proc_super_get finds or creates the super
// block, and proc_super_fill gives a new one its root inode. Lookup and listing of the root try
// the static entries first and then turn to the processes. procfs_init has to prepare the root
// entry and the inode cache before it mounts, and creates the boot-time entries only after the
// mount succeeded.
vfsmount *proc_internal_mount;

static int proc_super_match(super_block *sb, void *data) { return sb->s_fs_info == data; }

static int proc_super_set(super_block *sb, void *data) {
    sb->s_fs_info = data;
    return set_anon_super(sb, nullptr);
}

static int proc_super_get(fs_type *type, int flags, const char *dev_name, void *data,
                          vfsmount *mnt) {
    // An internal mount names its namespace in data; a user's mount gets the caller's own, and its
    // data is not used.
    pid_namespace *ns = (flags & MS_KERNMOUNT) ? (pid_namespace *)data
                                               : task_active_pid_ns(current);
    // The namespace is the key: proc_super_match reuses a super block that already has it, and
    // proc_super_set stores it in a new one.
    super_block *sb = sget(type, proc_super_match, proc_super_set, ns);
    if (IS_ERR(sb))
        return (int)PTR_ERR(sb);
    lock_assert_held(&sb->s_umount); // as sget returned it
    // A root that is already set means an earlier mount filled this super block, so flags and
    // ns->proc_mnt keep the values from that first mount.
    if (!sb->s_root) {
        sb->s_flags = (u32)flags;
        int err = proc_super_fill(sb);
        if (err) {
            // sget returned the super block locked and referenced; this gives up both.
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= MS_ACTIVE;
        ns->proc_mnt = mnt;
    }
    proc_inode_info *ei = PROC_I(sb->s_root->d_inode);
    if (!ei->pid) {
        // The read lock keeps the pid found from being freed before get_pid has counted it. The
        // test above runs at each mount, so a later mount can fill in what an earlier one left
        // empty.
        rcu_read_lock();
        ei->pid = get_pid(find_pid_ns(1, ns));
        rcu_read_unlock();
    }
    return simple_set_mnt(mnt, sb);
}

static void proc_super_kill(super_block *sb) RELEASE(sb->s_umount) { kill_anon_super(sb); }

fs_type proc_filesystem = {
    .name = "proc",
    .get_sb = proc_super_get,
    .kill_super = proc_super_kill,
};

extern "C" int proc_super_fill(super_block *s) {
    s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = 0x9fa0;
    s->s_op = &proc_super_ops;
    s->s_time_gran = 1;
    // This reference is meant for the root inode. Once the inode exists, iput gives it back; if
    // the inode could not be made, de_put must do so.
    proc_entry_get(&proc_root_entry);
    inode *root = proc_entry_inode_get(s, 1, &proc_root_entry);
    if (!root)
        goto out_no_inode;
    root->i_uid = 0;
    root->i_gid = 0;
    s->s_root = d_alloc_root(root);
    if (!s->s_root)
        goto out_no_root;
    return 0;
out_no_root:
    printk("proc_read_super: get root inode failed\n");
    iput(root); // drops the entry reference with the inode
    return -ENOMEM;
out_no_inode:
    printk("proc_read_super: get root inode failed\n");
    de_put(&proc_root_entry);
    return -ENOMEM;
}

extern "C" void proc_pidns_unmount(pid_namespace *ns) {
    vfsmount *mnt = ns->proc_mnt;
    if (!mnt)
        return;
    // Cleared before the mount is let go, so the namespace does not point at a mount that may be
    // gone, and a second call returns early.
    ns->proc_mnt = nullptr;
    mntput(mnt);
}

static dentry *proc_rootdir_lookup(inode *dir, dentry *d, lookup_state *ls) {
    dentry *r = proc_dir_lookup_entry(&proc_root_entry, dir, d);
    // A null result also counts as found, since only error pointers go on to the process lookup. A
    // static entry thus wins over a process of the same name.
    if (!IS_ERR(r))
        return r;
    return proc_process_lookup(dir, d);
}

// Positions below 256 are the static entries'.
static int proc_rootdir_list(file *f, void *ctx, proc_filldir_t fill) {
    if (f->f_pos < 256) {
        int r = proc_dir_list_entries(&proc_root_entry, f, ctx, fill);
        // Zero means the caller's buffer is full and a negative value is an error; in both cases
        // the static part is not finished and the position must stay below 256.
        if (r <= 0)
            return r;
        // The jump gives the processes a fixed start however many static entries there are, and a
        // later call at 256 or above skips the static part.
        f->f_pos = 256;
    }
    return proc_process_list(f, ctx, fill);
}

static int proc_rootdir_getattr(vfsmount *mnt, dentry *d, stat_record *stat) {
    generic_fillattr(d->d_inode, stat);
    // Each process is a subdirectory of the root, so the process count is added to the static
    // links. It is read without a lock and is only a snapshot.
    stat->nlink = proc_root_entry.nlink + (unsigned)READ_ONCE(process_count);
    return 0;
}

extern "C" const inode_operations proc_rootdir_inode_ops = {
    .lookup = proc_rootdir_lookup,
    .attr_get = proc_rootdir_getattr,
};

extern "C" const file_operations proc_rootdir_file_ops = {
    .read = generic_read_dir,
    .list_dir = proc_rootdir_list,
};

// /proc/exiting_bays: bits 0 and 1 of the system page's byte 7.

static ssize_t exiting_bays_read(file *f, char *buf, size_t count, loff_t *ppos) {
    char buffer[21];
    size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%u\n",
                                  sys_page ? sys_page->exiting_bays : 0);
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t exiting_bays_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    char buffer[21] = {};
    // At most 20 bytes are copied into 21 zeroed ones, so the text always ends in a zero byte for
    // simple_strtoul.
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    char *end;
    // Base 0 lets the prefix choose the base, so "3" and "0x3" give the same value.
    unsigned long value = simple_strtoul(buffer, &end, 0);
    if (*end == '\n')
        end++;
    // Nothing parsed leaves the bits as they are.
    if (end == buffer)
        return -EIO;
    set_syspage_exiting_bays((u8)value);
    // Reports the bytes used and not the bytes offered: "3\n" gives 2.
    return end - buffer;
}

static const file_operations exiting_bays_file_ops = {
    .read = exiting_bays_read,
    .write = exiting_bays_write,
};

extern "C" void __init procfs_init(void) {
    proc_ino_ids_init();
    // The root inode is made from this entry during the mount below, so its operations have to be
    // in place by then.
    proc_root_entry.proc_iops = &proc_rootdir_inode_ops;
    proc_root_entry.proc_fops = &proc_rootdir_file_ops;
    proc_inode_cache_create();
    if (register_filesystem(&proc_filesystem))
        return;
    vfsmount *mnt = kern_mount_data(&proc_filesystem, &init_pid_ns);
    if (IS_ERR(mnt)) {
        unregister_filesystem(&proc_filesystem);
        return;
    }
    proc_internal_mount = mnt;
    proc_symlink("mounts", nullptr, "self/mounts");
    proc_create("exiting_bays", 0644, nullptr, &exiting_bays_file_ops);
    proc_net_setup();
    proc_mkdir("sysvipc", nullptr);
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    // The parent "fs" has to exist first, which is why it is created two lines earlier.
    proc_mkdir("fs/nfsd", nullptr);
    proc_tty_setup();
    proc_devtree_setup();
    proc_mkdir("bus", nullptr);
    proc_sys_setup();
}
