// The static /proc tree: entries created under a parent (or the root) by a
// path of directory names, their inode numbers, lookup and listing of
// static directories, removal that waits for the entry's users and releases
// its open files, and the old-style read and write callbacks.
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/idr.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "proc_internal.h"

proc_dir_entry proc_root_entry = {
    .low_ino = 1,
    .namelen = 5,
    .name = "/proc",
    .mode = S_IFDIR | 0555,
    .nlink = 2,
    .parent = &proc_root_entry,
    .count = ATOMIC_INIT(1),
    .pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root_entry.pde_unload_lock),
    .pde_openers = LIST_HEAD_INIT(proc_root_entry.pde_openers),
};
EXPORT_KSYM(proc_root_entry);

DEFINE_SPINLOCK(proc_tree_lock);

static ida proc_ino_ids;
static DEFINE_SPINLOCK(proc_ino_lock);

extern "C" void proc_ino_ids_init(void) { ida_init(&proc_ino_ids); }

#define PROC_DYNAMIC_IDS 0x0FFFFFFFu

// A dynamic inode number, or 0 when none could be had.
static unsigned int proc_ino_alloc(void) {
    int id, error;
    do {
        if (!ida_pre_get(&proc_ino_ids, GFP_KERNEL))
            return 0;
        spin_lock(&proc_ino_lock);
        error = ida_get_new(&proc_ino_ids, &id);
        spin_unlock(&proc_ino_lock);
    } while (error == -EAGAIN);
    if (error)
        return 0;
    if ((unsigned)id > PROC_DYNAMIC_IDS) {
        spin_guard g(&proc_ino_lock);
        ida_remove(&proc_ino_ids, id);
        return 0;
    }
    return PROC_DYNAMIC_FIRST + (unsigned)id;
}

static void proc_ino_free(unsigned int ino) {
    if (ino < PROC_DYNAMIC_FIRST)
        return;
    spin_guard g(&proc_ino_lock);
    ida_remove(&proc_ino_ids, (int)(ino - PROC_DYNAMIC_FIRST));
}

// The directory that holds the last component of name, and that component;
// -ENOENT when a directory on the way is missing.
static int proc_path_resolve(const char *name, proc_dir_entry **ret, const char **residual) {
    proc_dir_entry *de = *ret ? *ret : &proc_root_entry;
    const char *cp = name;
    spin_guard g(&proc_tree_lock);
    for (const char *next; (next = strchr(cp, '/'));) {
        size_t len = (size_t)(next - cp);
        proc_dir_entry *child = de->subdir;
        while (child && !(child->namelen == len && !memcmp(child->name, cp, len)))
            child = child->next;
        if (!child)
            return -ENOENT;
        de = child;
        cp = next + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

static proc_dir_entry *proc_entry_alloc(proc_dir_entry **parent, const char *name,
                                        unsigned int mode, unsigned short nlink) {
    const char *fn = name;
    if (!name || !*name || proc_path_resolve(name, parent, &fn) || !*fn || strchr(fn, '/'))
        return nullptr;
    size_t len = strlen(fn);
    proc_dir_entry *ent = (proc_dir_entry *)kzalloc(sizeof(*ent) + len + 1, GFP_KERNEL);
    if (!ent)
        return nullptr;
    char *copy = (char *)(ent + 1);
    memcpy(copy, fn, len + 1);
    ent->name = copy;
    ent->namelen = (unsigned short)len;
    ent->mode = mode;
    ent->nlink = nlink;
    atomic_set(&ent->count, 1);
    __raw_spin_lock_init(&ent->pde_unload_lock, "&(&ent->pde_unload_lock)->rlock", nullptr);
    INIT_LIST_HEAD(&ent->pde_openers);
    return ent;
}

extern const file_operations proc_dir_file_ops;
extern const inode_operations proc_dir_inode_ops, proc_link_inode_ops, proc_file_inode_ops;
extern const file_operations proc_file_ops;

static int proc_entry_register(proc_dir_entry *dir, proc_dir_entry *dp) {
    unsigned int ino = proc_ino_alloc();
    if (!ino)
        return -EAGAIN;
    dp->low_ino = ino;
    if (S_ISDIR(dp->mode)) {
        if (!dp->proc_iops) {
            dp->proc_fops = &proc_dir_file_ops;
            dp->proc_iops = &proc_dir_inode_ops;
        }
        dir->nlink++;
    } else if (S_ISLNK(dp->mode)) {
        if (!dp->proc_iops)
            dp->proc_iops = &proc_link_inode_ops;
    } else if (S_ISREG(dp->mode)) {
        if (!dp->proc_fops)
            dp->proc_fops = &proc_file_ops;
        if (!dp->proc_iops)
            dp->proc_iops = &proc_file_inode_ops;
    }
    spin_lock(&proc_tree_lock);
    for (proc_dir_entry *tmp = dir->subdir; tmp; tmp = tmp->next) {
        if (!strcmp(tmp->name, dp->name)) {
            spin_unlock(&proc_tree_lock);
            printk(KERN_WARNING "proc_dir_entry '%s/%s' already registered\n", dir->name,
                   dp->name);
            dump_stack();
            spin_lock(&proc_tree_lock);
            break;
        }
    }
    dp->next = dir->subdir;
    dp->parent = dir;
    dir->subdir = dp;
    spin_unlock(&proc_tree_lock);
    return 0;
}

static void proc_entry_free(proc_dir_entry *de) {
    proc_ino_free(de->low_ino);
    if (S_ISLNK(de->mode))
        kfree(de->data);
    kfree(de);
}

extern "C" proc_dir_entry *proc_entry_get(proc_dir_entry *de) {
    atomic_inc(&de->count);
    return de;
}

extern "C" void de_put(proc_dir_entry *de) {
    int v = atomic_read(&de->count);
    do {
        if (!v) {
            printk("de_put: entry %s already free!\n", de->name);
            return;
        }
    } while (!__atomic_compare_exchange_n(&de->count.counter, &v, v - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    if (v == 1)
        proc_entry_free(de);
}

// The default defaulting of the creation calls.
static unsigned int proc_mode_default(unsigned int mode, unsigned short *nlink) {
    if (S_ISDIR(mode)) {
        if ((mode & S_IALLUGO) == 0)
            mode |= S_IRUGO | S_IXUGO;
        *nlink = 2;
    } else {
        if ((mode & S_IFMT) == 0)
            mode |= S_IFREG;
        if ((mode & S_IALLUGO) == 0)
            mode |= S_IRUGO;
        *nlink = 1;
    }
    return mode;
}

static proc_dir_entry *proc_entry_make(proc_dir_entry *parent, const char *name,
                                       unsigned int mode, unsigned short nlink,
                                       const file_operations *fops, void *data) {
    proc_dir_entry *pde = proc_entry_alloc(&parent, name, mode, nlink);
    if (!pde)
        return nullptr;
    pde->proc_fops = fops;
    pde->data = data;
    if (proc_entry_register(parent, pde)) {
        proc_entry_free(pde);
        return nullptr;
    }
    return pde;
}

extern "C" proc_dir_entry *proc_create_data(const char *name, unsigned int mode,
                                            proc_dir_entry *parent,
                                            const file_operations *proc_fops, void *data) {
    unsigned short nlink;
    mode = proc_mode_default(mode, &nlink);
    return proc_entry_make(parent, name, mode, nlink, proc_fops, data);
}
EXPORT_KSYM(proc_create_data);

extern "C" proc_dir_entry *create_proc_entry(const char *name, unsigned int mode,
                                             proc_dir_entry *parent) {
    unsigned short nlink;
    mode = proc_mode_default(mode, &nlink);
    return proc_entry_make(parent, name, mode, nlink, nullptr, nullptr);
}
EXPORT_KSYM(create_proc_entry);

extern "C" proc_dir_entry *proc_mkdir_with_mode(const char *name, unsigned int mode,
                                                proc_dir_entry *parent) {
    return proc_entry_make(parent, name, S_IFDIR | mode, 2, nullptr, nullptr);
}
EXPORT_KSYM(proc_mkdir_with_mode);

extern "C" proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent) {
    return proc_mkdir_with_mode(name, S_IRUGO | S_IXUGO, parent);
}
EXPORT_KSYM(proc_mkdir);

extern "C" proc_dir_entry *proc_net_mkdir(net_namespace *ns, const char *name, proc_dir_entry *parent) {
    return proc_entry_make(parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2, nullptr, ns);
}
EXPORT_KSYM_GPL(proc_net_mkdir);

extern "C" proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent,
                                        const char *dest) {
    proc_dir_entry *ent = proc_entry_alloc(&parent, name, S_IFLNK | S_IRWXUGO, 1);
    if (!ent)
        return nullptr;
    ent->data = kstrdup(dest, GFP_KERNEL);
    if (!ent->data) {
        kfree(ent);
        return nullptr;
    }
    ent->size = (loff_t)strlen(dest);
    if (proc_entry_register(parent, ent)) {
        proc_entry_free(ent);
        return nullptr;
    }
    return ent;
}
EXPORT_KSYM(proc_symlink);

extern "C" void remove_proc_entry(const char *name, proc_dir_entry *parent) {
    const char *fn = name;
    if (proc_path_resolve(name, &parent, &fn))
        return;
    size_t len = strlen(fn);
    proc_dir_entry *de = nullptr;
    {
        spin_guard g(&proc_tree_lock);
        for (proc_dir_entry **p = &parent->subdir; *p; p = &(*p)->next) {
            if ((*p)->namelen == len && !memcmp((*p)->name, fn, len)) {
                de = *p;
                *p = de->next;
                de->next = nullptr;
                break;
            }
        }
    }
    if (!de)
        return;

    // No new call enters once the operations are gone; those inside finish.
    spin_lock(&de->pde_unload_lock);
    de->proc_fops = nullptr;
    if (de->pde_users > 0) {
        completion c;
        init_completion(&c);
        if (!de->pde_unload_completion)
            de->pde_unload_completion = &c;
        completion *wait = de->pde_unload_completion;
        spin_unlock(&de->pde_unload_lock);
        wait_for_completion(wait);
        spin_lock(&de->pde_unload_lock);
    }
    // Files still open are released now; their close only frees memory.
    while (!list_empty(&de->pde_openers)) {
        proc_open_record *rec = list_first_entry(&de->pde_openers, proc_open_record, lh);
        list_del(&rec->lh);
        spin_unlock(&de->pde_unload_lock);
        rec->release(rec->ino, rec->f);
        kfree(rec);
        spin_lock(&de->pde_unload_lock);
    }
    spin_unlock(&de->pde_unload_lock);

    if (S_ISDIR(de->mode))
        parent->nlink--;
    de->nlink = 0;
    if (de->subdir) {
        printk(KERN_WARNING "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
               "remove_proc_entry", de->parent->name, de->name, de->subdir->name);
        WARN_ON(1);
    }
    de_put(de);
}
EXPORT_KSYM(remove_proc_entry);

// Lookup and listing of static directories.

static int proc_entry_dentry_delete(dentry *d) { return 1; }

const dentry_ops proc_entry_dentry_ops = { .delete_op = proc_entry_dentry_delete };

extern "C" dentry *proc_dir_lookup_entry(proc_dir_entry *de, inode *dir, dentry *d) {
    proc_dir_entry *found = nullptr;
    {
        spin_guard g(&proc_tree_lock);
        for (proc_dir_entry *p = de->subdir; p; p = p->next) {
            if (p->namelen == d->d_name.len && !memcmp(p->name, d->d_name.name, p->namelen)) {
                found = proc_entry_get(p);
                break;
            }
        }
    }
    if (!found)
        return (dentry *)ERR_PTR(-ENOENT);
    inode *ino = proc_entry_inode_get(dir->i_sb, found->low_ino, found);
    if (!ino) {
        de_put(found);
        return (dentry *)ERR_PTR(-EINVAL);
    }
    d->d_op = &proc_entry_dentry_ops;
    d_add(d, ino);
    return nullptr;
}

static dentry *proc_dir_lookup(inode *dir, dentry *d, lookup_state *ls) {
    return proc_dir_lookup_entry(PDE(dir), dir, d);
}

extern "C" int proc_dir_list_entries(proc_dir_entry *de, file *f, void *ctx,
                                     proc_filldir_t fill) {
    inode *ino = file_inode(f);
    loff_t i = f->f_pos;
    if (i == 0) {
        if (fill(ctx, ".", 1, i, ino->i_ino, DT_DIR))
            return 0;
        f->f_pos = ++i;
    }
    if (i == 1) {
        if (fill(ctx, "..", 2, i, f->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR))
            return 0;
        f->f_pos = ++i;
    }
    spin_guard g(&proc_tree_lock);
    proc_dir_entry *p = de->subdir;
    for (loff_t skip = i - 2; p && skip > 0; skip--)
        p = p->next;
    if (!p)
        return 1;
    for (;;) {
        proc_dir_entry *cur = proc_entry_get(p);
        g.unlock();
        if (fill(ctx, cur->name, cur->namelen, f->f_pos, cur->low_ino, cur->mode >> 12)) {
            de_put(cur);
            return 0;
        }
        g.relock();
        f->f_pos++;
        proc_dir_entry *next = cur->next;
        // The reference is dropped with the tree lock held: freeing takes
        // only proc_ino_lock.
        de_put(cur);
        if (!next)
            break;
        p = next;
    }
    return 1;
}

static int proc_dir_readdir(file *f, void *ctx, proc_filldir_t fill) {
    return proc_dir_list_entries(PDE(file_inode(f)), f, ctx, fill);
}

static int proc_entry_getattr(vfsmount *mnt, dentry *d, stat_record *stat) {
    inode *ino = d->d_inode;
    proc_dir_entry *de = PROC_I(ino)->pde;
    if (de && de->nlink)
        ino->i_nlink = de->nlink;
    generic_fillattr(ino, stat);
    return 0;
}

static int proc_entry_setattr(dentry *d, attr_change *attr) {
    inode *ino = d->d_inode;
    proc_dir_entry *de = PDE(ino);
    int error = inode_change_ok(ino, attr);
    if (error)
        return error;
    error = inode_setattr(ino, attr);
    if (error)
        return error;
    de->uid = ino->i_uid;
    de->gid = ino->i_gid;
    de->mode = ino->i_mode;
    return 0;
}

static void *proc_link_follow(dentry *d, lookup_state *ls) {
    ls->saved_names[ls->depth] = (char *)PDE(d->d_inode)->data;
    return nullptr;
}

const file_operations proc_dir_file_ops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .list_dir = proc_dir_readdir,
};

const inode_operations proc_dir_inode_ops = {
    .lookup = proc_dir_lookup,
    .attr_set = proc_entry_setattr,
    .attr_get = proc_entry_getattr,
};

const inode_operations proc_link_inode_ops = {
    .readlink = generic_readlink,
    .link_follow = proc_link_follow,
};

const inode_operations proc_file_inode_ops = { .attr_set = proc_entry_setattr };

// Old-style files.

#define PROC_BLOCK_SIZE (PAGE_SIZE - 1024)

static ssize_t proc_file_read_locked(proc_dir_entry *dp, char *buf, size_t nbytes, loff_t *ppos) {
    if (*ppos > MAX_NON_LFS)
        return 0;
    if ((loff_t)nbytes > MAX_NON_LFS - *ppos)
        nbytes = (size_t)(MAX_NON_LFS - *ppos);
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t retval = 0;
    int eof = 0;
    while (nbytes > 0 && !eof) {
        int count = (int)min((size_t)PROC_BLOCK_SIZE, nbytes);
        char *start = nullptr;
        if (!dp->read_proc)
            break;
        int n = dp->read_proc(page, &start, (loff_t)(u32)*ppos, count, &eof, dp->data);
        if (n == 0)
            break;
        if (n < 0) {
            if (retval == 0)
                retval = n;
            break;
        }
        char *from;
        bool cookie = false;
        if (!start) {
            // The whole text from the page's start: the part at the position.
            if (n > (int)PAGE_SIZE) {
                printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
                n = PAGE_SIZE;
            }
            n -= (int)*ppos;
            if (n <= 0)
                break;
            if (n > count)
                n = count;
            from = page + *ppos;
        } else if (start < page) {
            // A small cookie that the position advances by.
            if (n > (int)PAGE_SIZE) {
                printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
                n = PAGE_SIZE;
            }
            if (n > count) {
                printk(KERN_WARNING "proc_file_read: Read count exceeded\n");
                n = count;
            }
            from = page;
            cookie = true;
        } else {
            unsigned long startoff = (unsigned long)(start - page);
            if (n > (int)(PAGE_SIZE - startoff)) {
                printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
                n = (int)(PAGE_SIZE - startoff);
            }
            if (n > count)
                n = count;
            from = start;
        }
        n -= (int)copy_to_user(buf, from, (unsigned long)n);
        if (n == 0) {
            if (retval == 0)
                retval = -EFAULT;
            break;
        }
        *ppos += cookie ? (loff_t)(unsigned long)start : n;
        nbytes -= (size_t)n;
        buf += n;
        retval += n;
    }
    free_page((unsigned long)page);
    return retval;
}

static ssize_t proc_file_read(file *f, char *buf, size_t nbytes, loff_t *ppos) {
    proc_dir_entry *dp = PDE(file_inode(f));
    if (!proc_users_enter(dp))
        return -EIO;
    ssize_t rv = proc_file_read_locked(dp, buf, nbytes, ppos);
    proc_users_leave(dp);
    return rv;
}

static ssize_t proc_entry_file_write(file *f, const char *buffer, size_t count, loff_t *ppos) {
    proc_dir_entry *dp = PDE(file_inode(f));
    if (!dp->write_proc)
        return -EIO;
    if (!proc_users_enter(dp))
        return -EIO;
    ssize_t rv = dp->write_proc(f, buffer, count, dp->data);
    proc_users_leave(dp);
    return rv;
}

static loff_t proc_file_seek(file *f, loff_t offset, int orig) {
    switch (orig) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += f->f_pos;
        break;
    default:
        return -EINVAL;
    }
    if (offset < 0 || offset > MAX_NON_LFS)
        return -EINVAL;
    f->f_pos = offset;
    return offset;
}

const file_operations proc_file_ops = {
    .seek = proc_file_seek,
    .read = proc_file_read,
    .write = proc_entry_file_write,
};
