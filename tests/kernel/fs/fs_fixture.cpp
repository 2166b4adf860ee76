// Test file systems.
#include "fs_fixture.h"

#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/timer.h>
#include <xumel/mm.h>
#include <xumel/mnt_namespace.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/rcupdate.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/vmstat.h>
#include <xumel/workqueue.h>
#include <fs/fs_internal.h>
#include <mm/swap_internal.h>

// The option parsers write into the text.
static char *options_copy(const char *opts) {
    static char buf[64];
    if (!opts)
        return nullptr;
    strlcpy(buf, opts, sizeof(buf));
    return buf;
}

int ramfs_fixture::mount_type(const char *type, const char *opts) {
    vfsmount *m = do_kern_mount(type, 0, type, options_copy(opts));
    if (IS_ERR(m))
        return error = (int)PTR_ERR(m);
    mnt = m;
    return 0;
}

int ramfs_fixture::remount(const char *opts) {
    super_block *sb = mnt->mnt_sb;
    anon_down_write(&sb->s_umount);
    int err = sb_remount(sb, (int)sb->s_flags, options_copy(opts), 0);
    anon_up_write(&sb->s_umount);
    return err ? error = err : 0;
}

void ramfs_fixture::umount() {
    if (mnt)
        mntput(mnt);
    mnt = nullptr;
}

dentry *ramfs_fixture::make(dentry *dir, const char *name, int mode) {
    inode *di = dir->d_inode;
    mutex_lock(&di->i_mutex);
    dentry *d = d_alloc_name(dir, name);
    if (!d) {
        mutex_unlock(&di->i_mutex);
        error = -ENOMEM;
        return nullptr;
    }
    int err = S_ISDIR(mode)   ? di->i_op->mkdir(di, d, mode & 07777)
              : S_ISREG(mode) ? di->i_op->create(di, d, mode & 07777, nullptr)
                              : di->i_op->mknod(di, d, mode, node_dev);
    if (!err)
        d_rehash(d);
    mutex_unlock(&di->i_mutex);
    dput(d); // the file system keeps its own reference
    if (err) {
        error = err;
        return nullptr;
    }
    return d;
}

dentry *ramfs_fixture::mknod(dentry *dir, const char *name, int mode, dev_t dev) {
    node_dev = dev;
    return make(dir, name, mode);
}

int ramfs_fixture::remove(dentry *d) {
    inode *di = d->d_parent->d_inode;
    dentry_get(d);
    mutex_lock(&di->i_mutex);
    int err = S_ISDIR(d->d_inode->i_mode) ? di->i_op->rmdir(di, d) : di->i_op->unlink(di, d);
    if (!err)
        d_delete(d);
    mutex_unlock(&di->i_mutex);
    dput(d);
    return err;
}

int ramfs_fixture::rename(dentry *d, dentry *new_dir, const char *name) {
    dentry *target = lookup(new_dir, name);
    if (!target) {
        target = d_alloc_name(new_dir, name);
        if (!target)
            return -ENOMEM;
        d_rehash(target);
    }
    inode *od = d->d_parent->d_inode, *nd = new_dir->d_inode;
    int err = od->i_op->rename(od, d, nd, target);
    if (!err)
        d_move(d, target);
    dput(target);
    return err;
}

dentry *ramfs_fixture::lookup(dentry *dir, const char *name) {
    hashed_name q = { 0, (u32)strlen(name), (const unsigned char *)name };
    return dentry_lookup_by_name(dir, &q);
}

file *ramfs_fixture::open(dentry *d, u32 mode, u32 flags) {
    inode *ino = d->d_inode;
    file *f = alloc_file(mnt, dentry_get(d), mode, ino->i_fop);
    if (!f) {
        dput(d);
        error = -ENFILE;
        return nullptr;
    }
    f->f_flags = flags;
    // A regular file or directory opened by name can seek and transfer at
    // positions.
    f->f_mode |= file_can_seek | file_can_pread | file_can_pwrite;
    if (mode & file_can_write)
        atomic_inc(&ino->i_writecount);
    file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
    file_list_move_to(f, &ino->i_sb->s_files);
    if (f->f_op && f->f_op->open) {
        int err = f->f_op->open(ino, f);
        if (err) {
            // As a failed open by name: no release of what never opened.
            f->f_op = nullptr;
            fput(f);
            error = err;
            return nullptr;
        }
    }
    return f;
}

files_guard::files_guard() {
    saved = current->files;
    int err;
    // A copy of an empty table: the test's descriptors start at 0.
    static files_struct empty;
    static bool made;
    if (!made) {
        atomic_set(&empty.count, 1);
        spin_lock_init(&empty.file_lock);
        spin_guard g(&empty.file_lock);
        empty.fdtab.max_fds = NR_OPEN_DEFAULT;
        empty.fdtab.fd = empty.fd_array;
        empty.fdtab.open_fds = &empty.open_fds_init;
        empty.fdtab.close_on_exec = &empty.close_on_exec_init;
        empty.fdt = &empty.fdtab;
        made = true;
    }
    mine = files_table_copy(&empty, &err);
    if (mine)
        current->files = mine;
}

files_guard::~files_guard() {
    if (mine) {
        current->files = saved;
        put_files_struct(mine);
    }
}

bool fd0_file_fixture::setup() {
    if (fs.mount() || !g.mine)
        return false;
    d = fs.make(fs.root(), "f", S_IFREG | 0644);
    file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
    return f && fd_install_new(f) == 0;
}

file *fd0_file_fixture::at(int fd) { return fcheck_files(current->files, (unsigned)fd); }

fs_context_guard::fs_context_guard() {
    saved = current->fs;
    mine = fs_struct_copy(saved);
    if (mine)
        current->fs = mine;
}

fs_context_guard::~fs_context_guard() {
    if (mine) {
        current->fs = saved;
        fs_struct_free(mine);
    }
}

void fs_context_guard::enter(vfsmount *mnt) {
    path p = mnt ? path{ mnt, mnt->mnt_root } : fs_root_now(saved);
    fs_struct_set_root(mine, &p);
    path pwd = fs_pwd_now(saved);
    fs_struct_set_pwd(mine, mnt ? &p : &pwd);
}

int ns_scratch::setup() {
    static int seq;
    if (!files.mine || !ctx.mine)
        return -ENOMEM;
    snprintf(base, sizeof(base), "/xt-%d", ++seq);
    int err = (int)sys_mkdir(base, 0755);
    if (err)
        return err;
    err = (int)sys_mount("scratch", base, "ramfs", 0, nullptr);
    if (err) {
        sys_rmdir(base);
        base[0] = 0;
    }
    return err;
}

ns_scratch::~ns_scratch() {
    if (!base[0])
        return;
    // Whatever a case left mounted below goes with the tree.
    ctx.enter(nullptr);
    sys_umount2(base, MNT_DETACH);
    sys_rmdir(base);
}

const char *ns_scratch::at(const char *rel) {
    static char bufs[8][256];
    static int next;
    char *b = bufs[next++ & 7];
    snprintf(b, sizeof(bufs[0]), "%s/%s", base, rel);
    return b;
}

int vfs_make_file(const char *path, int mode) {
    long fd = sys_open(path, O_CREAT | O_WRONLY | O_EXCL, mode);
    if (fd < 0)
        return (int)fd;
    sys_close((unsigned)fd);
    return 0;
}

int vfs_make_link(const char *target, const char *path) { return (int)sys_symlink(target, path); }

int vfs_stat_of(const char *path, stat_record *st, bool nofollow) {
    return nofollow ? vfs_lstat(path, st) : vfs_stat(path, st);
}

bool vfs_exists(const char *path) {
    stat_record st;
    return vfs_lstat(path, &st) == 0;
}

int fd_install_new(file *f) {
    if (!f)
        return -ENOMEM;
    int fd = get_unused_fd();
    if (fd >= 0)
        fd_install((unsigned)fd, f);
    return fd;
}

vfs_counts vfs_counts_now() {
    fs_fixture_settle();
    return { dentry_stat.nr_dentry, inode_counters.nr_inodes, files_nr_get(),
             global_page_state(vm_nr_file_pages) };
}

void vfs_counts_expect(xtest *t, const vfs_counts &then, const char *file, int line) {
    vfs_counts now = vfs_counts_now();
    if (now.dentries != then.dentries)
        xtest_fail(t, file, line, "dentries: %d, were %d", now.dentries, then.dentries);
    if (now.inodes != then.inodes)
        xtest_fail(t, file, line, "inodes: %d, were %d", now.inodes, then.inodes);
    if (now.files != then.files)
        xtest_fail(t, file, line, "open files: %ld, were %ld", now.files, then.files);
    if (now.file_pages != then.file_pages)
        xtest_fail(t, file, line, "file pages: %ld, were %ld", now.file_pages, then.file_pages);
}

void fs_fixture_settle(void) {
    lru_drain_this_cpu();
    rcu_barrier();
    flush_scheduled_work();
    rcu_barrier();
}

static int bg_body(void *data) {
    bg_thread *b = (bg_thread *)data;
    files_struct *own = current->files;
    current->files = b->files;
    b->call(b->fn);
    current->files = own;
    put_files_struct(b->files);
    return 0;
}

bool bg_thread::start_raw() {
    files = current->files;
    atomic_inc(&files->count);
    task_struct *p = kthread_create(bg_body, this, "xtest-bg");
    if (IS_ERR(p)) {
        put_files_struct(files);
        return false;
    }
    task = p;
    wake_up_process(p);
    return true;
}

bool bg_thread::wait_blocked() {
    for (int i = 0; i < 1000; i++) {
        if (task->task_flags & PF_EXITPIDONE)
            return false;
        if (task->state == TASK_INTERRUPTIBLE)
            return true;
        schedule_timeout_uninterruptible(1);
    }
    return false;
}

void bg_thread::join() {
    if (!task)
        return;
    while (!(task->task_flags & PF_EXITPIDONE))
        schedule_timeout_uninterruptible(1);
    kthread_stop(task);
    task = nullptr;
}
