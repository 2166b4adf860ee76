// Open files: allocation against the system-wide limit, the last-reference
// release, the open-file lists of super blocks and terminals, and the
// descriptor-to-file lookups every descriptor call starts with.
#include <asm/cache.h>
#include <asm/leaf_branch.h>
#include <xumel/atomic.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cdev.h>
#include <xumel/errno.h>
#include <xumel/eventpoll.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/filelock.h>
#include <xumel/fsnotify.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/module.h>
#include <xumel/printk.h>

#include <xumel/sysctl.h>

#include "fs_internal.h"

open_file_counts files_stat = { 0, 0, 8192 };
kmem_cache *filp_cachep;

atomic_t nr_files_live;
DEFINE_SPINLOCK(files_list_lock);

extern "C" long files_nr_get(void) { return atomic_read(&nr_files_live); }

extern "C" int get_max_files(void) { return files_stat.max_files; }
EXPORT_KSYM(get_max_files);

// "file-nr": open files, 0, file-max; read only.
extern "C" int file_nr_sysctl_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                      loff_t *ppos) {
    files_stat.nr_files = (int)files_nr_get();
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

static void file_free_deferred(rcu_head *head) {
    file *f = container_of(head, file, fu_rcuhead);
    put_cred(f->f_cred);
    kmem_cache_free(filp_cachep, f);
}

extern "C" file *get_empty_filp(void) {
    static long old_max;
    // One counter on this processor: the exact recount is the same read.
    if (files_nr_get() >= files_stat.max_files && !capable(PRIV_ADMIN)) {
        if (files_nr_get() >= files_stat.max_files) {
            if (files_nr_get() > old_max) {
                printk(KERN_INFO "VFS: file-max limit %d reached\n", get_max_files());
                old_max = files_nr_get();
            }
            return nullptr;
        }
    }
    return get_empty_filp_below_limit();
}
EXPORT_KSYM(get_empty_filp);

extern "C" int init_file(file *f, vfsmount *mnt, dentry *d, u32 mode, const file_operations *fop) {
    f->f_path.dentry = d;
    f->f_path.mnt = mntget(mnt);
    f->f_mapping = d->d_inode->i_mapping;
    f->f_mode = mode;
    f->f_op = fop;
    // A writer of a file (not a device, FIFO or socket) counts on its mount.
    if ((mode & file_can_write) && !special_file(d->d_inode->i_mode)) {
        int err = mnt_clone_write(mnt);
        if (err)
            printk(KERN_WARNING "init_file: write access to a read-only mount\n");
    }
    return 0;
}
EXPORT_KSYM(init_file);

extern "C" file *alloc_file(vfsmount *mnt, dentry *d, u32 mode, const file_operations *fop) {
    file *f = get_empty_filp();
    if (!f)
        return nullptr;
    init_file(f, mnt, d, mode, fop);
    return f;
}
EXPORT_KSYM(alloc_file);

extern "C" void drop_file_write_access(file *f) {
    inode *ino = file_inode(f);
    atomic_dec(&ino->i_writecount);
    if (special_file(ino->i_mode))
        return;
    mnt_drop_write_in_line(f->f_path.mnt);
}

extern "C" void file_list_move_to(file *f, list_head *list) {
    if (list)
        file_list_move_in_line(f, list);
}
EXPORT_KSYM(file_list_move_to);

// Walkers of a list that file_list_move_to fills (a terminal's open files).
extern "C" void file_list_lock(void) { spin_lock(&files_list_lock); }
EXPORT_KSYM(file_list_lock);
extern "C" void file_list_unlock(void) { spin_unlock(&files_list_lock); }
EXPORT_KSYM(file_list_unlock);

static __always_inline void file_list_unlink_in_line(file *f) {
    if (list_empty(&f->fu_list))
        return;
    spin_guard g(&files_list_lock);
    list_del_init(&f->fu_list);
}

extern "C" void file_list_unlink(file *f) { file_list_unlink_in_line(f); }
EXPORT_KSYM(file_list_unlink);

// The same for a released file, unlinked only: the record goes after the
// grace period and no list walk reaches it once off the list.
static __always_inline void file_list_unlink_released(file *f) {
    if (list_empty(&f->fu_list))
        return;
    spin_guard g(&files_list_lock);
    __list_del(f->fu_list.prev, f->fu_list.next);
}

// The release's general road: what the file's operations, locks, watches,
// owner or write access ask for, each in its turn.
extern "C" __attribute__((used)) void file_final_release_full(file *f) {
    dentry *d = f->f_path.dentry;
    vfsmount *mnt = f->f_path.mnt;
    inode *ino = d->d_inode;

    // Either close event tested at once: the event's choice only when
    // someone may hear one.
    if (unlikely(fsnotify_dentry_heard(d, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)))
        fsnotify_close(f);
    if (unlikely(!list_empty(&f->f_ep_links)))
        epoll_file_closing(f);
    // locks_close_file's own first test, in line: most files hold no lock.
    if (unlikely(ino->i_flock))
        locks_close_file(f);
    if (f->f_op && (f->f_flags & FASYNC) && f->f_op->async_notify)
        f->f_op->async_notify(-1, f, 0);
    if (f->f_op && f->f_op->release)
        f->f_op->release(ino, f);
    // The device word first: it is null for most inodes, whatever their type.
    if (unlikely(ino->i_cdev) && S_ISCHR(ino->i_mode))
        cdev_drop(ino->i_cdev);
    if (unlikely(READ_ONCE(f->f_owner.pid))) // fown_clear's test, in line
        fown_clear(f);
    file_list_unlink_released(f);
    if (f->f_mode & file_can_write)
        drop_file_write_access(f);
    if (f->f_op)
        module_put(f->f_op->owner);
    f->f_path.dentry = nullptr;
    f->f_path.mnt = nullptr;
    files_live_add(-1);
    call_rcu(&f->fu_rcuhead, file_free_deferred);
    dput_nonnull(d);
    mntput(mnt);
}

// The release's end when the dentry's reference (d, or null when that one
// was dropped) or the mount's is the last.
extern "C" __attribute__((used)) void file_release_end(file *f, dentry *d, vfsmount *mnt) {
    call_rcu(&f->fu_rcuhead, file_free_deferred);
    if (d)
        dput_nonnull(d);
    mntput(mnt);
}

// A frameless leaf for a file that asks for nothing at its release (no
// watcher, epoll link, lock, release or asynchronous operation, module of
// its operations, device, owner or write access): unlinked, its references
// dropped in line unless one is the last, and its free queued by a branch.
// Any other file goes to file_final_release_full, a last reference to
// file_release_end.
extern "C" __noinline void file_final_release(file *f) {
    dentry *d = f->f_path.dentry;
    inode *ino = d->d_inode;
    const file_operations *fop = f->f_op;
    // Pointers that are null on this road are or-ed: one test for each group.
    if (unlikely(fsnotify_dentry_heard(d, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) ||
        unlikely(!list_empty(&f->f_ep_links)) ||
        unlikely((uintptr_t)ino->i_flock | (uintptr_t)ino->i_cdev |
                 (uintptr_t)READ_ONCE(f->f_owner.pid)) ||
        (fop && (((uintptr_t)fop->release | (uintptr_t)fop->owner) ||
                 ((f->f_flags & FASYNC) && fop->async_notify))) ||
        (f->f_mode & file_can_write))
        LEAF_BRANCH1(file_final_release_full, f);
    vfsmount *mnt = f->f_path.mnt;
    file_list_unlink_released(f);
    f->f_path.dentry = nullptr;
    f->f_path.mnt = nullptr;
    files_live_add(-1);
    if (!ref_dec_unless_one(&d->d_count))
        LEAF_BRANCH3(file_release_end, f, d, mnt);
    if (mnt) {
        mnt->mnt_expiry_mark = 0;
        if (!ref_dec_unless_one(&mnt->mnt_count))
            LEAF_BRANCH3(file_release_end, f, nullptr, mnt);
    }
    LEAF_BRANCH2(call_rcu, &f->fu_rcuhead, file_free_deferred);
}

// fput(f): the count lowered by reservation, without the full barriers of
// the atomic counters (one processor, which sees its own stores in order,
// and no device reads a file's count); the last reference goes on to
// file_final_release by a jump, so neither road keeps a frame.
#define FILE_COUNT_OFFSET 36
static_assert(offsetof(file, f_count) == FILE_COUNT_OFFSET);
asm(".pushsection .text.fput,\"ax\",@progbits\n"
    "\t.balign 4\n"
    "\t.globl fput\n"
    "\t.type fput,@function\n"
    "fput:\n"
    "\taddi 4,3," __stringify(FILE_COUNT_OFFSET) "\n"
    "1:\tlwarx 5,0,4\n"
    "\taddi 6,5,-1\n"
    "\tstwcx. 6,0,4\n"
    "\tbne- 1b\n"
    "\tcmplwi 5,1\n"
    "\tbnelr+\n"
    "\tb file_final_release\n"
    "\t.size fput,.-fput\n"
    ".popsection\n");
EXPORT_KSYM(fput);

extern "C" void file_put_unopened(file *f) {
    if (!atomic_dec_and_test(&f->f_count))
        return;
    file_list_unlink(f);
    files_live_add(-1);
    call_rcu(&f->fu_rcuhead, file_free_deferred);
}

// A new reference by reservation the same way, unless the count is 0: f with the new
// reference, or null when the count was 0. The null is made out of line,
// so the taken reference's road needs no test after the loop.
static inline file *file_ref_get_or_null(file *f) {
    int old, tmp;
    asm volatile("1:	lwarx	%0,0,%3\n"
                 "	cmpwi	%0,0\n"
                 "	beq-	3f\n"
                 "	addi	%1,%0,1\n"
                 "	stwcx.	%1,0,%3\n"
                 "	bne-	1b\n"
                 "2:\n"
                 "	.pushsection .text.unlikely,\"ax\"\n"
                 "3:	li	%2,0\n"
                 "	b	2b\n"
                 "	.popsection"
                 : "=&b"(old), "=&r"(tmp), "+r"(f)
                 : "r"(&f->f_count.counter)
                 : "cc", "memory");
    return f;
}

// A null made on the road that returns it: the compiler would make it in
// the result's register before the bound's test, moving the descriptor out.
static inline file *fget_none() {
    file *f = nullptr;
    asm("" : "+r"(f));
    return f;
}

extern "C" file *fget(unsigned int fd) {
    files_struct *files = current->files;
    rcu_read_lock();
    fd_table *fdt = files_fdtable(files);
    file *f;
    if (likely(fd < fdt->max_fds)) {
        f = READ_ONCE(fdt->fd[fd]);
        if (likely(f))
            f = file_ref_get_or_null(f);
    } else {
        f = fget_none();
    }
    rcu_read_unlock();
    return f;
}
EXPORT_KSYM(fget);

// A table with one user cannot lose the file while its task runs: no
// reference is taken.
extern "C" file *fget_if_shared(unsigned int fd, int *fput_needed) {
    return fget_if_shared_fast(fd, fput_needed);
}

extern "C" void sb_files_revoke_write(super_block *sb) {
    spin_guard g(&files_list_lock);
    file *f;
    list_for_each_entry(f, &sb->s_files, fu_list) {
        if (!S_ISREG(file_inode(f)->i_mode) || !(f->f_mode & file_can_write))
            continue;
        // Both write accesses go: the file's release no longer sees one.
        f->f_mode &= ~file_can_write;
        atomic_dec(&file_inode(f)->i_writecount);
        mnt_drop_write(f->f_path.mnt);
    }
}

extern "C" int sb_files_allow_readonly(super_block *sb) {
    spin_guard g(&files_list_lock);
    file *f;
    list_for_each_entry(f, &sb->s_files, fu_list) {
        inode *ino = file_inode(f);
        if (ino->i_nlink == 0)
            return 0;
        if (S_ISREG(ino->i_mode) && (f->f_mode & file_can_write))
            return 0;
    }
    return 1;
}

// file-max from the pages left after the caches' reserve.
extern "C" void __init files_table_init(unsigned long mempages) {
    filp_cachep = kmem_cache_create("filp", sizeof(file), 0, CACHE_HWCACHE_ALIGN | CACHE_PANIC,
                                    nullptr);
    // get_empty_filp clears its records by whole lines.
    BUG_ON(filp_cachep->slab_size % L1_CACHE_BYTES);
    unsigned long n = mempages * (PAGE_SIZE / 1024) / 10;
    files_stat.max_files = (int)max(n, 8192UL);
}
