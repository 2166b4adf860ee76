// /proc inodes: the record with its pid, entry, sysctl and namespace fields
// and its cache, the inode made for a static entry, and the wrapped file
// operations through which an entry's operations are withdrawn while its
// files are open.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/libfs.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/proc_ns.h>
#include <xumel/slab.h>
#include <xumel/sysctl.h>
#include <xumel/time.h>

#include "proc_internal.h"

kmem_cache *proc_inode_cache;

extern "C" proc_dir_entry *PDE(const inode *ino) { return PROC_I(ino)->pde; }
EXPORT_KSYM(PDE);

static inode *proc_inode_alloc(super_block *sb) {
    proc_inode_info *ei = (proc_inode_info *)kmem_cache_alloc(proc_inode_cache, GFP_KERNEL);
    if (!ei)
        return nullptr;
    ei->pid = nullptr;
    ei->fd = 0;
    ei->op.get_link = nullptr;
    ei->pde = nullptr;
    ei->sysctl = nullptr;
    ei->sysctl_entry = nullptr;
    ei->ns = nullptr;
    ei->ns_ops = nullptr;
    inode *ino = &ei->vfs_inode;
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
    return ino;
}

static void proc_inode_destroy(inode *ino) { kmem_cache_free(proc_inode_cache, PROC_I(ino)); }

static void proc_inode_delete(inode *ino) {
    truncate_inode_pages(&ino->i_data, 0);
    proc_inode_info *ei = PROC_I(ino);
    put_pid(ei->pid);
    ei->pid = nullptr;
    if (ei->pde) {
        de_put(ei->pde);
        ei->pde = nullptr;
    }
    if (ei->sysctl) {
        sysctl_head_put(ei->sysctl);
        ei->sysctl = nullptr;
    }
    if (ei->ns_ops && ei->ns)
        ei->ns_ops->put(ei->ns);
    clear_inode(ino);
}

extern "C" const super_block_ops proc_super_ops = {
    .inode_alloc = proc_inode_alloc,
    .inode_free = proc_inode_destroy,
    .inode_last_put = generic_delete_inode,
    .inode_delete = proc_inode_delete,
    .statfs = simple_statfs,
};

static void proc_inode_init_once(void *obj) {
    proc_inode_info *ei = (proc_inode_info *)obj;
    inode_init_once(&ei->vfs_inode);
}

extern "C" void proc_inode_cache_create(void) {
    proc_inode_cache = kmem_cache_create("proc_inode_cache", sizeof(proc_inode_info), 0,
                                         CACHE_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD | CACHE_PANIC,
                                         proc_inode_init_once);
}

// The unload protocol.

extern "C" bool proc_users_enter(proc_dir_entry *de) {
    spin_guard g(&de->pde_unload_lock);
    if (!de->proc_fops)
        return false;
    de->pde_users++;
    return true;
}

// Under pde_unload_lock.
static void proc_users_leave_locked(proc_dir_entry *de) {
    if (--de->pde_users == 0 && de->pde_unload_completion)
        complete(de->pde_unload_completion);
}

extern "C" void proc_users_leave(proc_dir_entry *de) {
    spin_guard g(&de->pde_unload_lock);
    proc_users_leave_locked(de);
}

// Enters as a user and hands out the entry's operations; null once removal
// has begun.
static const file_operations *proc_wrap_enter(proc_dir_entry *de) {
    spin_guard g(&de->pde_unload_lock);
    const file_operations *fops = de->proc_fops;
    if (fops)
        de->pde_users++;
    return fops;
}

static loff_t proc_wrap_seek(file *f, loff_t offset, int whence) {
    proc_dir_entry *de = PDE(file_inode(f));
    const file_operations *fops = proc_wrap_enter(de);
    if (!fops)
        return -EINVAL;
    auto seek = fops->seek ? fops->seek : default_llseek;
    loff_t rv = seek(f, offset, whence);
    proc_users_leave(de);
    return rv;
}

static ssize_t proc_wrap_read(file *f, char *buf, size_t count, loff_t *ppos) {
    proc_dir_entry *de = PDE(file_inode(f));
    const file_operations *fops = proc_wrap_enter(de);
    if (!fops)
        return -EIO;
    ssize_t rv = fops->read ? fops->read(f, buf, count, ppos) : -EIO;
    proc_users_leave(de);
    return rv;
}

static ssize_t proc_wrap_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    proc_dir_entry *de = PDE(file_inode(f));
    const file_operations *fops = proc_wrap_enter(de);
    if (!fops)
        return -EIO;
    ssize_t rv = fops->write ? fops->write(f, buf, count, ppos) : -EIO;
    proc_users_leave(de);
    return rv;
}

#define PROC_POLL_DEFAULT 0x145 // readable, writable, normal data

static unsigned proc_wrap_poll(file *f, poll_wait_table *pts) {
    proc_dir_entry *de = PDE(file_inode(f));
    const file_operations *fops = proc_wrap_enter(de);
    if (!fops)
        return PROC_POLL_DEFAULT;
    unsigned rv = fops->poll ? fops->poll(f, pts) : PROC_POLL_DEFAULT;
    proc_users_leave(de);
    return rv;
}

static long proc_wrap_ioctl_nolock(file *f, unsigned cmd, unsigned long arg) {
    inode *ino = file_inode(f);
    proc_dir_entry *de = PDE(ino);
    const file_operations *fops = proc_wrap_enter(de);
    if (!fops)
        return -ENOTTY;
    long rv = -ENOTTY;
    if (fops->ioctl_nolock) {
        rv = fops->ioctl_nolock(f, cmd, arg);
        if (rv == -ENOIOCTLCMD)
            rv = -EINVAL;
    } else if (fops->ioctl) {
        rv = fops->ioctl(ino, f, cmd, arg);
    }
    proc_users_leave(de);
    return rv;
}

static int proc_wrap_mmap(file *f, vm_area_struct *vma) {
    proc_dir_entry *de = PDE(file_inode(f));
    const file_operations *fops = proc_wrap_enter(de);
    if (!fops)
        return -EIO;
    int rv = fops->mmap ? fops->mmap(f, vma) : -EIO;
    proc_users_leave(de);
    return rv;
}

static int proc_wrap_open(inode *ino, file *f) {
    proc_dir_entry *de = PDE(ino);
    proc_open_record *rec = (proc_open_record *)kmalloc(sizeof(*rec), GFP_KERNEL);
    if (!rec)
        return -ENOMEM;
    int (*open)(inode *, file *);
    int (*release)(inode *, file *);
    {
        spin_guard g(&de->pde_unload_lock);
        if (!de->proc_fops) {
            kfree(rec);
            return -EINVAL;
        }
        de->pde_users++;
        open = de->proc_fops->open;
        release = de->proc_fops->release;
    }
    int rv = open ? open(ino, f) : 0;
    spin_guard g(&de->pde_unload_lock);
    if (rv == 0 && release) {
        rec->ino = ino;
        rec->f = f;
        rec->release = release;
        list_add(&rec->lh, &de->pde_openers);
    } else {
        kfree(rec);
    }
    proc_users_leave_locked(de);
    return rv;
}

// Under pde_unload_lock: the open record of this file, unlinked, or null.
static proc_open_record *proc_open_record_take(proc_dir_entry *de, inode *ino, file *f) {
    proc_open_record *rec;
    list_for_each_entry(rec, &de->pde_openers, lh) {
        if (rec->ino == ino && rec->f == f) {
            list_del(&rec->lh);
            return rec;
        }
    }
    return nullptr;
}

static int proc_wrap_release(inode *ino, file *f) {
    proc_dir_entry *de = PDE(ino);
    int (*release)(inode *, file *);
    spin_guard g(&de->pde_unload_lock);
    proc_open_record *rec = proc_open_record_take(de, ino, f);
    if (!de->proc_fops) {
        // Removal began: exactly one of the remover and this close calls
        // the release.
        g.unlock();
        if (!rec)
            return 0;
        int rv = rec->release(ino, f);
        kfree(rec);
        return rv;
    }
    de->pde_users++;
    release = de->proc_fops->release;
    g.unlock();
    kfree(rec);
    int rv = release ? release(ino, f) : 0;
    proc_users_leave(de);
    return rv;
}

extern "C" const file_operations proc_wrap_file_ops = {
    .seek = proc_wrap_seek,
    .read = proc_wrap_read,
    .write = proc_wrap_write,
    .poll = proc_wrap_poll,
    .ioctl_nolock = proc_wrap_ioctl_nolock,
    .mmap = proc_wrap_mmap,
    .open = proc_wrap_open,
    .release = proc_wrap_release,
};

extern "C" inode *proc_entry_inode_get(super_block *sb, unsigned int ino, proc_dir_entry *de) {
    inode *i = iget_locked(sb, ino);
    if (!i)
        return nullptr; // the caller drops its reference
    if (!(i->i_state & I_NEW)) {
        de_put(de);
        return i;
    }
    i->i_mtime = i->i_atime = i->i_ctime = current_fs_time(sb);
    PROC_I(i)->fd = 0;
    PROC_I(i)->pde = de;
    if (de->mode) {
        i->i_mode = (umode_t)de->mode;
        i->i_uid = de->uid;
        i->i_gid = de->gid;
    }
    if (de->size)
        i->i_size = de->size;
    if (de->nlink)
        i->i_nlink = de->nlink;
    if (de->proc_iops)
        i->i_op = de->proc_iops;
    if (de->proc_fops)
        i->i_fop = S_ISREG(i->i_mode) ? &proc_wrap_file_ops : de->proc_fops;
    unlock_new_inode(i);
    return i;
}
