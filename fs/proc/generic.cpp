// The static /proc tree: entries created under a parent (or the root) by a
// path of directory names, and their removal.
//
// Stand-in until /proc exists: the tree of entries is kept, with no inode
// numbers, operations or open files; nothing mounts it yet.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/proc_fs.h>
#include <xumel/slab.h>
#include <xumel/string.h>

proc_dir_entry proc_root_entry = {
    .low_ino = 1,
    .namelen = 5,
    .name = "/proc",
    .mode = S_IFDIR | 0555,
    .nlink = 2,
    .parent = &proc_root_entry,
    .count = ATOMIC_INIT(1),
};

DEFINE_SPINLOCK(proc_tree_lock);

// The directory that holds the last component of name, and that component;
// -ENOENT when a directory on the way is missing.
static int proc_path_resolve(const char *name, proc_dir_entry **ret, const char **residual) {
    proc_dir_entry *de = *ret ? *ret : &proc_root_entry;
    const char *cp = name;
    spin_guard g(&proc_tree_lock);
    for (const char *next; (next = strchr(cp, '/'));) {
        size_t len = next - cp;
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
    ent->namelen = len;
    ent->mode = mode;
    ent->nlink = nlink;
    atomic_set(&ent->count, 1);
    spin_lock_init(&ent->pde_unload_lock);
    INIT_LIST_HEAD(&ent->pde_openers);
    return ent;
}

static void proc_entry_register(proc_dir_entry *dir, proc_dir_entry *dp) {
    if (S_ISDIR(dp->mode))
        dir->nlink++;
    spin_guard g(&proc_tree_lock);
    for (proc_dir_entry *tmp = dir->subdir; tmp; tmp = tmp->next) {
        if (!strcmp(tmp->name, dp->name)) {
            printk(KERN_WARNING "proc_dir_entry '%s/%s' already registered\n", dir->name,
                   dp->name);
            WARN_ON(1);
            break;
        }
    }
    dp->next = dir->subdir;
    dp->parent = dir;
    dir->subdir = dp;
}

// Inodes of /proc come with the file system; they will carry their entry.
extern "C" proc_dir_entry *PDE(const inode *ino) { return (proc_dir_entry *)ino->i_private; }

extern "C" proc_dir_entry *proc_create_data(const char *name, unsigned int mode,
                                            proc_dir_entry *parent,
                                            const file_operations *proc_fops, void *data) {
    unsigned short nlink;
    if (S_ISDIR(mode)) {
        if ((mode & S_IALLUGO) == 0)
            mode |= S_IRUGO | S_IXUGO;
        nlink = 2;
    } else {
        if ((mode & S_IFMT) == 0)
            mode |= S_IFREG;
        if ((mode & S_IALLUGO) == 0)
            mode |= S_IRUGO;
        nlink = 1;
    }
    proc_dir_entry *pde = proc_entry_alloc(&parent, name, mode, nlink);
    if (!pde)
        return nullptr;
    pde->proc_fops = proc_fops;
    pde->data = data;
    proc_entry_register(parent, pde);
    return pde;
}
EXPORT_KSYM(proc_create_data);

extern "C" proc_dir_entry *create_proc_entry(const char *name, unsigned int mode,
                                             proc_dir_entry *parent) {
    return proc_create_data(name, mode, parent, nullptr, nullptr);
}
EXPORT_KSYM(create_proc_entry);

extern "C" proc_dir_entry *proc_mkdir_with_mode(const char *name, unsigned int mode,
                                                proc_dir_entry *parent) {
    proc_dir_entry *ent = proc_entry_alloc(&parent, name, S_IFDIR | mode, 2);
    if (ent)
        proc_entry_register(parent, ent);
    return ent;
}
EXPORT_KSYM(proc_mkdir_with_mode);

extern "C" proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent) {
    return proc_mkdir_with_mode(name, S_IRUGO | S_IXUGO, parent);
}
EXPORT_KSYM(proc_mkdir);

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
    if (S_ISDIR(de->mode))
        parent->nlink--;
    de->nlink = 0;
    if (de->subdir) {
        printk(KERN_WARNING "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
               "remove_proc_entry", de->parent->name, de->name, de->subdir->name);
        WARN_ON(1);
    }
    if (atomic_dec_and_test(&de->count))
        kfree(de);
}
EXPORT_KSYM(remove_proc_entry);
