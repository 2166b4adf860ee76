// Per-process directories: /proc/<pid> and /proc/<pid>/task/<tid> with
// their tables, lookup and listing, the ownership of per-process inodes
// and their revalidation, the links cwd, root, exe and the root's "self",
// the dentries dropped when a task is reaped, and the executable-file
// tracking of address spaces behind the exe link.
#include <asm/leaf_branch.h>
#include <asm/uaccess.h>
#include <xumel/binfmts.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/mount.h>
#include <xumel/ptrace.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "proc_internal.h"

// Room for any int as "%d" writes it: at most 11 characters with the sign, and the NUL.
#define PROC_NUMBUF 13

// Names as numbers: decimal without leading zeros; -ENOENT for anything
// else. An empty name reads as 0.
extern "C" int proc_name_to_number(const hashed_name *name, unsigned *out) {
    const unsigned char *s = name->name;
    unsigned len = name->len;
    // A lone "0" passes, while "01" is refused, so each number has just one name and one cached
    // entry.
    if (len > 1 && *s == '0')
        return -ENOENT;
    unsigned n = 0;
    while (len-- > 0) {
        // The subtraction is unsigned, so a character below '0' wraps to a large value and one
        // test catches both sides.
        unsigned c = *s++ - '0';
        if (c > 9)
            return -ENOENT;
        // Refuses before the multiplication could overflow. The limit is 429496728, so n is at
        // most 429496727 when another digit is added and the largest number accepted is
        // 4294967279.
        if (n >= (~0u - 9) / 10)
            return -ENOENT;
        n = n * 10 + c;
    }
    *out = n;
    return 0;
}

// Helpers for the files.

// The task's address space with a user of its own, or null (no checks).
extern "C" mm_struct *proc_task_mm(task_struct *task) {
    // alloc_lock keeps the task from letting go of the address space between the read of the
    // pointer and the count. A kernel thread may be running on a borrowed address space, which
    // isn't its own to show. The caller returns a result that isn't null with mmput.
    spin_guard g(&task->alloc_lock);
    mm_struct *mm = task->addr_space;
    if (mm && !(task->task_flags & PF_KTHREAD))
        atomic_inc(&mm->users);
    else
        mm = nullptr;
    return mm;
}

// cred_guard_mutex is held over both the fetch and the check, so an exec can't change the
// credentials or the address space between them. A caller sharing the address space needs no
// permission. There are three outcomes: a referenced mm with 0; null with 0 when the task has
// none; null with an error when access is refused (-ESRCH) or the wait for the mutex was ended by
// a kill.
extern "C" int proc_task_mm_access(task_struct *task, mm_struct **out) {
    *out = nullptr;
    int err = mutex_lock_killable(&task->cred_guard_mutex);
    if (err)
        return err;
    mm_struct *mm = proc_task_mm(task);
    if (mm && mm != current->addr_space && !ptrace_access_allowed(task, PTRACE_MODE_READ)) {
        mmput(mm);
        mm = nullptr;
        err = -ESRCH;
    }
    mutex_unlock(&task->cred_guard_mutex);
    *out = mm;
    return err;
}

extern "C" mm_struct *proc_task_mm_checked(task_struct *task) {
    mm_struct *mm;
    // The error can be dropped because out is set to null before anything can fail, so mm is
    // defined on every path.
    proc_task_mm_access(task, &mm);
    return mm;
}

// On 0 the mutex stays locked, and the caller must unlock cred_guard_mutex when its work on the
// task is done. On an error it isn't held.
extern "C" int proc_task_trace_lock(task_struct *task) {
    int err = mutex_lock_killable(&task->cred_guard_mutex);
    if (err)
        return err;
    if (!ptrace_access_allowed(task, PTRACE_MODE_ATTACH)) {
        mutex_unlock(&task->cred_guard_mutex);
        return -EPERM;
    }
    return 0;
}

extern "C" bool proc_task_is_dumpable(task_struct *task) {
    spin_guard g(&task->alloc_lock);
    mm_struct *mm = task->addr_space;
    // Just mode 1 counts; any other mode, or no address space, makes the task's files belong to
    // root.
    return mm && mm_dumpable_mode(mm) == 1;
}

// Per-process inodes.

static void proc_task_owner(inode *ino, task_struct *task, bool owned) {
    // The credentials may be replaced at any time, so both ids are read from one cred inside a
    // single RCU section.
    if (owned) {
        rcu_read_lock();
        const cred *c = __task_cred(task);
        ino->i_uid = c->euid;
        ino->i_gid = c->egid;
        rcu_read_unlock();
    } else {
        ino->i_uid = 0;
        ino->i_gid = 0;
    }
}

// Mode changes are refused outright, since the modes come from the tables; other attributes go
// through the usual inode checks.
extern "C" int proc_task_setattr(dentry *d, attr_change *attr) {
    if (attr->ia_valid & ATTR_MODE)
        return -EPERM;
    inode *ino = d->d_inode;
    int error = inode_change_ok(ino, attr);
    if (error)
        return error;
    return inode_setattr(ino, attr);
}

static const inode_operations proc_task_default_inode_ops = { .attr_set = proc_task_setattr };

// Makes an inode tied to the task's pid rather than to the task, so a cached inode doesn't keep a
// dead task's structure in memory. The mode isn't set yet, so the owner chosen here rests on
// dumpability alone; the makers set the mode and then call proc_task_dentry_revalidate, which
// works the owner out again.
extern "C" inode *proc_task_inode_new(super_block *sb, task_struct *task) {
    inode *ino = new_inode(sb);
    if (!ino)
        return nullptr;
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
    ino->i_op = &proc_task_default_inode_ops;
    PROC_I(ino)->pid = task_pid_get_ref(task, PIDTYPE_PID);
    if (!PROC_I(ino)->pid) {
        iput(ino);
        return nullptr;
    }
    proc_task_owner(ino, task, proc_task_is_dumpable(task));
    return ino;
}

// The owner is worked out afresh from the task and not taken from the inode, whose ids date from
// the last revalidation. Directories with mode 0555 show the task's effective ids even when it
// isn't dumpable; other entries then show root, as does everything once the task is gone.
extern "C" int proc_task_getattr(vfsmount *mnt, dentry *d, stat_record *stat) {
    inode *ino = d->d_inode;
    generic_fillattr(ino, stat);
    stat->uid = 0;
    stat->gid = 0;
    task_struct *task = proc_task_get(ino);
    if (task) {
        if ((ino->i_mode == (S_IFDIR | 0555)) || proc_task_is_dumpable(task)) {
            rcu_read_lock();
            const cred *c = __task_cred(task);
            stat->uid = c->euid;
            stat->gid = c->egid;
            rcu_read_unlock();
        }
        put_task_struct(task);
    }
    return 0;
}

// Refreshes the owner, as a task can change credentials or dumpability while its entry stays
// cached, and clears the set-id bits. When the task is gone the entry is unhashed and 0 returned.
// The makers also call this directly with a null lookup state, which isn't used.
extern "C" int proc_task_dentry_revalidate(dentry *d, lookup_state *ls) {
    inode *ino = d->d_inode;
    task_struct *task = proc_task_get(ino);
    if (task) {
        proc_task_owner(ino, task,
                        ino->i_mode == (S_IFDIR | 0555) || proc_task_is_dumpable(task));
        ino->i_mode &= ~(S_ISUID | S_ISGID);
        put_task_struct(task);
        return 1;
    }
    d_drop(d);
    return 0;
}

// Nonzero when no task is attached to the inode's pid any more, so there is no use in keeping the
// entry cached. An entry without an inode gives 0.
extern "C" int proc_task_dentry_delete(dentry *d) {
    inode *ino = d->d_inode;
    if (!ino)
        return 0;
    rcu_read_lock();
    bool gone = !pid_task(proc_pid(ino), PIDTYPE_PID);
    rcu_read_unlock();
    return gone;
}

const dentry_ops proc_task_dentry_ops = {
    .revalidate = proc_task_dentry_revalidate,
    .delete_op = proc_task_dentry_delete,
};

// Process and thread directories in the dentry cache, counted from their
// making to their free: while there are none, an exit has no entry to drop.
static atomic_t proc_task_dirs_cached = ATOMIC_INIT(0);

// Balances the increment in proc_task_dir_make. That function installs these operations right
// after counting, so a dentry whose making failed earlier has no release and isn't subtracted.
static void proc_task_dir_release(dentry *d) { atomic_dec(&proc_task_dirs_cached); }

static const dentry_ops proc_task_dir_dentry_ops = {
    .revalidate = proc_task_dentry_revalidate,
    .delete_op = proc_task_dentry_delete,
    .release = proc_task_dir_release,
};

// Turns the unhashed dentry d into an entry for the task. Null means d itself was used, another
// dentry is to be used in its place, and an error pointer means nothing was made. ptr is the table
// row, or null for process and thread directories.
typedef dentry *(*proc_instantiate_t)(inode *dir, dentry *d, task_struct *task, const void *ptr);

// Lists one name and puts its dentry in the cache on the way, so the lookup that often follows a
// listing finds it ready and both report the same inode number. A failure to make the entry isn't
// an error here: the name is still listed, with an unknown type and a substitute inode number.
// Returns what fill returned, nonzero when the caller's buffer took no more.
extern "C" int proc_fill_dir_cached(file *f, void *ctx, proc_filldir_t fill, const char *name,
                                    int len, proc_instantiate_t instantiate, task_struct *task,
                                    const void *ptr) {
    dentry *dir = f->f_path.dentry;
    hashed_name qname = { full_name_hash((const unsigned char *)name, (u32)len), (u32)len,
                          (const unsigned char *)name };
    dentry *child = d_lookup(dir, &qname);
    if (!child) {
        dentry *fresh = d_alloc(dir, &qname);
        if (fresh) {
            // Whichever dentry isn't kept gives up its reference here, so child ends up with the
            // one reference that the dput below returns.
            dentry *res = instantiate(dir->d_inode, fresh, task, ptr);
            if (IS_ERR(res)) {
                dput(fresh);
            } else if (res) {
                dput(fresh);
                child = res;
            } else {
                child = fresh;
            }
        }
    }
    u64 ino = 0;
    unsigned type = DT_UNKNOWN;
    if (child && child->d_inode) {
        ino = child->d_inode->i_ino;
        // The type bits of a mode shifted down by 12 are the DT_ values: a directory's 0040000
        // becomes 4, DT_DIR.
        type = child->d_inode->i_mode >> 12;
    }
    dput(child);
    if (!ino)
        ino = find_inode_number(dir, &qname);
    // A zero inode number commonly means a deleted entry to readers of directories, so 1 is given
    // when no number is known.
    if (!ino)
        ino = 1;
    return fill(ctx, name, len, f->f_pos, ino, type);
}

// Table directories.

static dentry *proc_table_entry_make(inode *dir, dentry *d, task_struct *task, const void *ptr) {
    const proc_table_entry *p = (const proc_table_entry *)ptr;
    inode *ino = proc_task_inode_new(dir->i_sb, task);
    if (!ino)
        return (dentry *)ERR_PTR(-ENOENT);
    ino->i_mode = p->mode;
    // A directory starts with two links, its name and its own ".".
    if (S_ISDIR(ino->i_mode))
        ino->i_nlink = 2;
    if (p->iop)
        ino->i_op = p->iop;
    if (p->fop)
        ino->i_fop = p->fop;
    PROC_I(ino)->op = p->op;
    // The operations are set before d_add, because from then on other lookups can find the dentry.
    d->d_op = &proc_task_dentry_ops;
    d_add(d, ino);
    // The task may have been reaped while the entry was being made, and its exit may have flushed
    // the cache before the entry was in it. Checking once more after d_add drops such an entry.
    if (!proc_task_dentry_revalidate(d, nullptr))
        return (dentry *)ERR_PTR(-ENOENT);
    return nullptr;
}

// Searches the rows in order and makes the entry for the first match. The lengths are compared
// first, so memcmp doesn't run past the end of either name. A task that is gone and a name not in
// the table both give -ENOENT.
static dentry *proc_table_lookup(inode *dir, dentry *d, const proc_table_entry *table,
                                 unsigned n) {
    task_struct *task = proc_task_get(dir);
    if (!task)
        return (dentry *)ERR_PTR(-ENOENT);
    dentry *r = (dentry *)ERR_PTR(-ENOENT);
    for (unsigned i = 0; i < n; i++) {
        const proc_table_entry *p = &table[i];
        if (p->len == (int)d->d_name.len && !memcmp(d->d_name.name, p->name, p->len)) {
            r = proc_table_entry_make(dir, d, task, p);
            break;
        }
    }
    put_task_struct(task);
    return r;
}

// "." and "..": 0 when the caller refused one.
static int proc_list_dots(file *f, void *ctx, proc_filldir_t fill) {
    dentry *d = f->f_path.dentry;
    if (f->f_pos == 0) {
        if (fill(ctx, ".", 1, 0, d->d_inode->i_ino, DT_DIR))
            return 0;
        f->f_pos++;
    }
    if (f->f_pos == 1) {
        if (fill(ctx, "..", 2, 1, d->d_parent->d_inode->i_ino, DT_DIR))
            return 0;
        f->f_pos++;
    }
    return 1;
}

// Positions 0 and 1 are the dots and row i stands at i + 2, so a call with f_pos 5 resumes at row
// 3. The position moves on after a row was accepted, so a refused row is offered again next time.
// Returns 1 at the end of the table, 0 when the buffer was full and -ENOENT when the task is gone.
static int proc_table_list(file *f, void *ctx, proc_filldir_t fill, const proc_table_entry *table,
                           unsigned n) {
    task_struct *task = proc_task_get(file_inode(f));
    if (!task)
        return -ENOENT;
    int ret = 1;
    if (!proc_list_dots(f, ctx, fill)) {
        ret = 0;
    } else {
        for (unsigned i = (unsigned)(f->f_pos - 2); i < n; i++) {
            const proc_table_entry *p = &table[i];
            if (proc_fill_dir_cached(f, ctx, fill, p->name, p->len, proc_table_entry_make, task,
                                     p)) {
                ret = 0;
                break;
            }
            f->f_pos++;
        }
    }
    put_task_struct(task);
    return ret;
}

// Links.

static bool proc_link_access_allowed(inode *ino) {
    task_struct *task = proc_task_get(ino);
    if (!task)
        return false;
    bool allowed = ptrace_access_allowed(task, PTRACE_MODE_READ);
    put_task_struct(task);
    return allowed;
}

static int proc_link_readlink_checked(dentry *d, char *buffer, int buflen) {
    inode *ino = d->d_inode;
    if (!proc_link_access_allowed(ino))
        return -EACCES;
    path p;
    // On success p holds references to the mount and the dentry, which each later way out has to
    // return.
    int error = PROC_I(ino)->op.get_link(ino, &p);
    if (error)
        return error;
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page) {
        path_put(&p);
        return -ENOMEM;
    }
    // d_path builds the text inside the page and returns a pointer into it, so the page is freed
    // through its own address and not through pathname.
    char *pathname = d_path(&p, page, PAGE_SIZE);
    int len;
    if (IS_ERR(pathname)) {
        len = (int)PTR_ERR(pathname);
    } else {
        len = (int)strlen(pathname);
        // A longer path is cut to the buffer without an error, and no NUL is added, as readlink
        // does.
        if (len > buflen)
            len = buflen;
        if (copy_to_user(buffer, pathname, (unsigned long)len))
            len = -EFAULT;
    }
    free_page((unsigned long)page);
    path_put(&p);
    return len;
}

// The walk continues at the path the link names, which is not looked up
// again.
static void *proc_link_follow_checked(dentry *d, lookup_state *ls) {
    inode *ino = d->d_inode;
    // The walk's present path is given up first and its pointers cleared, so that an error return
    // leaves no pointer to a path already put.
    path_put(&ls->path);
    ls->path.mnt = nullptr;
    ls->path.dentry = nullptr;
    if (!proc_link_access_allowed(ino))
        return ERR_PTR(-EACCES);
    int error = PROC_I(ino)->op.get_link(ino, &ls->path);
    ls->last_type = WALK_LAST_BOUND;
    return error ? ERR_PTR(error) : nullptr;
}

const inode_operations proc_link_checked_inode_ops = {
    .readlink = proc_link_readlink_checked,
    .link_follow = proc_link_follow_checked,
    .attr_set = proc_task_setattr,
};

// Two locks are nested here: alloc_lock keeps task->fs in place, and fs->lock keeps the mount and
// dentry of one path together while they are copied. The references are taken before either is
// released. An exiting task without an fs gives -ENOENT.
static int proc_fs_path_get(inode *ino, path *p, bool root) {
    task_struct *task = proc_task_get(ino);
    if (!task)
        return -ENOENT;
    int result = -ENOENT;
    {
        spin_guard g(&task->alloc_lock);
        fs_struct *fs = task->fs;
        if (fs) {
            read_lock(&fs->lock);
            *p = root ? fs->root : fs->pwd;
            path_get(p);
            read_unlock(&fs->lock);
            result = 0;
        }
    }
    put_task_struct(task);
    return result;
}

static int proc_cwd_link_get(inode *ino, path *p) { return proc_fs_path_get(ino, p, false); }
static int proc_root_link_get(inode *ino, path *p) { return proc_fs_path_get(ino, p, true); }

static int proc_exe_link_get(inode *ino, path *p) {
    task_struct *task = proc_task_get(ino);
    if (!task)
        return -ENOENT;
    mm_struct *mm = proc_task_mm(task);
    // The address space has a reference of its own by now, so the task isn't needed any longer.
    put_task_struct(task);
    if (!mm)
        return -ENOENT;
    file *exe = mm_exe_file_get(mm);
    mmput(mm);
    if (!exe)
        return -ENOENT;
    *p = exe->f_path;
    // The path borrows the file's references, so it gets its own before fput may release the file.
    path_get(p);
    fput(exe);
    return 0;
}

// "self".

static int proc_self_readlink(dentry *d, char *buffer, int buflen) {
    pid_namespace *ns = (pid_namespace *)d->d_sb->s_fs_info;
    pid_t tgid = task_tgid_nr_ns(current, ns);
    // A reader that has no number in the namespace of this /proc gets 0, and for it "self" doesn't
    // exist.
    if (!tgid)
        return -ENOENT;
    char tmp[PROC_NUMBUF];
    snprintf(tmp, sizeof(tmp), "%d", tgid);
    return vfs_readlink(d, buffer, buflen, tmp);
}

static void *proc_self_follow(dentry *d, lookup_state *ls) {
    pid_namespace *ns = (pid_namespace *)d->d_sb->s_fs_info;
    pid_t tgid = task_tgid_nr_ns(current, ns);
    if (!tgid)
        return ERR_PTR(-ENOENT);
    // The walk uses the name after this function has returned, so it can't live on the stack. The
    // same pointer is returned as the cookie, which proc_self_put_link frees.
    char *name = (char *)kmalloc(PROC_NUMBUF, GFP_KERNEL);
    if (!name)
        return ERR_PTR(-ENOMEM);
    snprintf(name, PROC_NUMBUF, "%d", tgid);
    ls->saved_names[ls->depth] = name;
    return name;
}

static void proc_self_put_link(dentry *d, lookup_state *ls, void *cookie) {
    // When following failed the cookie is an error pointer and there is nothing to free.
    if (!IS_ERR(cookie))
        kfree(cookie);
}

static const inode_operations proc_self_inode_ops = {
    .readlink = proc_self_readlink,
    .link_follow = proc_self_follow,
    .link_done = proc_self_put_link,
};

static int proc_self_dentry_revalidate(dentry *d, lookup_state *ls) {
    rcu_read_lock();
    // The pid here is the one of the task passed to proc_self_entry_make, the task of the /proc
    // root, and not the reader's. The entry therefore stays valid for all readers until that task
    // is gone.
    bool alive = pid_task(proc_pid(d->d_inode), PIDTYPE_PID) != nullptr;
    rcu_read_unlock();
    if (!alive)
        d_drop(d);
    return alive;
}

static const dentry_ops proc_self_dentry_ops = {
    .revalidate = proc_self_dentry_revalidate,
    .delete_op = proc_task_dentry_delete,
};

static const proc_table_entry proc_root_extra_entries[] = {
    { "self", 4, S_IFLNK | S_IRWXUGO, &proc_self_inode_ops, nullptr, {} },
};

// The inode holds no process number: the readlink and follow operations work it out from current
// on each use, so one cached entry serves every reader. Unlike the table entries it isn't given
// the task's owner.
static dentry *proc_self_entry_make(inode *dir, dentry *d, task_struct *task, const void *ptr) {
    const proc_table_entry *p = (const proc_table_entry *)ptr;
    inode *ino = new_inode(dir->i_sb);
    if (!ino)
        return (dentry *)ERR_PTR(-ENOMEM);
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(dir->i_sb);
    PROC_I(ino)->pid = task_pid_get_ref(task, PIDTYPE_PID);
    if (!PROC_I(ino)->pid) {
        iput(ino);
        return (dentry *)ERR_PTR(-ENOMEM);
    }
    ino->i_mode = p->mode;
    if (S_ISDIR(ino->i_mode))
        ino->i_nlink = 2;
    if (S_ISLNK(ino->i_mode))
        ino->i_size = 64;
    if (p->iop)
        ino->i_op = p->iop;
    if (p->fop)
        ino->i_fop = p->fop;
    PROC_I(ino)->op = p->op;
    d->d_op = &proc_self_dentry_ops;
    d_add(d, ino);
    return nullptr;
}

// The tables.

#define DIR_ROW(n, m, iops, fops) { n, sizeof(n) - 1, (umode_t)(S_IFDIR | (m)), iops, fops, {} }
// In the row macros sizeof(n) - 1 leaves out the NUL, so the length can be compared directly with
// that of a looked-up name. It works for string literals, not for pointers.
#define REG_ROW(n, m, fops) { n, sizeof(n) - 1, (umode_t)(S_IFREG | (m)), nullptr, fops, {} }
// PAGE_ROW, SHOW_ROW and LINK_ROW each fill the member of op that belongs to the operations they
// name; a handler of one kind can't be put in a row of another.
#define PAGE_ROW(n, m, fn)                                                                      \
    { n, sizeof(n) - 1, (umode_t)(S_IFREG | (m)), nullptr, &proc_task_page_file_ops,           \
      { .read = fn } }
#define SHOW_ROW(n, m, fn)                                                                      \
    { n, sizeof(n) - 1, (umode_t)(S_IFREG | (m)), nullptr, &proc_task_single_file_ops,         \
      { .show = fn } }
#define LINK_ROW(n, fn)                                                                         \
    { n, sizeof(n) - 1, (umode_t)(S_IFLNK | S_IRWXUGO), &proc_link_checked_inode_ops, nullptr,  \
      { .get_link = fn } }

// Declared ahead because the process table refers to them, while their definitions come after the
// functions that make thread directories.
extern const inode_operations proc_threads_inode_ops;
extern const file_operations proc_threads_file_ops;

// The order of the rows is the order of the listing, and a row's index gives its file position.
// proc_table_dir_rows counts the directory rows for the link count, so a new directory needs no
// other change.
static const proc_table_entry proc_process_entries[] = {
    DIR_ROW("task", 0555, &proc_threads_inode_ops, &proc_threads_file_ops),
    DIR_ROW("fd", 0500, &proc_fd_inode_ops, &proc_fd_file_ops),
    DIR_ROW("fdinfo", 0500, &proc_fdinfo_inode_ops, &proc_fdinfo_file_ops),
    DIR_ROW("ns", 0511, &proc_ns_dir_inode_ops, &proc_ns_dir_file_ops),
    DIR_ROW("net", 0555, &proc_net_dir_inode_ops, &proc_net_dir_file_ops),
    REG_ROW("environ", 0400, &proc_environ_ops),
    PAGE_ROW("auxv", 0400, proc_auxv_text),
    SHOW_ROW("status", 0444, proc_status_show),
    SHOW_ROW("personality", 0444, proc_personality_show),
    PAGE_ROW("limits", 0400, proc_limits_text),
    REG_ROW("sched", 0644, &proc_sched_ops),
    PAGE_ROW("syscall", 0444, proc_syscall_text),
    PAGE_ROW("cmdline", 0444, proc_cmdline_text),
    SHOW_ROW("stat", 0444, proc_process_stat_show),
    SHOW_ROW("statm", 0444, proc_statm_show),
    REG_ROW("maps", 0444, &proc_maps_ops),
    REG_ROW("mem", 0600, &proc_mem_ops),
    LINK_ROW("cwd", proc_cwd_link_get),
    LINK_ROW("root", proc_root_link_get),
    LINK_ROW("exe", proc_exe_link_get),
    REG_ROW("mounts", 0444, &proc_mounts_ops),
    REG_ROW("mountinfo", 0444, &proc_mountinfo_ops),
    REG_ROW("mountstats", 0400, &proc_mountstats_ops),
    REG_ROW("clear_refs", 0200, &proc_clear_refs_ops),
    REG_ROW("smaps", 0444, &proc_smaps_ops),
    REG_ROW("pagemap", 0400, &proc_pagemap_ops),
    REG_ROW("fault_notify", 0600, &proc_fault_notify_ops),
    REG_ROW("times", 0600, &proc_times_ops),
    PAGE_ROW("wchan", 0444, proc_wchan_text),
    PAGE_ROW("schedstat", 0444, proc_schedstat_text),
    PAGE_ROW("oom_score", 0444, proc_oom_score_text),
    REG_ROW("oom_adj", 0644, &proc_oom_adj_ops),
    REG_ROW("coredump_filter", 0644, &proc_coredump_filter_ops),
};
// Adding or removing a row stops the build until this number is changed too.
static_assert(ARRAY_SIZE(proc_process_entries) == 33);

// Six entries of the process table are missing here: task, net, mountstats, fault_notify, times
// and coredump_filter. stat has its own function, which reports the one thread instead of sums
// over the group.
static const proc_table_entry proc_thread_entries[] = {
    DIR_ROW("fd", 0500, &proc_fd_inode_ops, &proc_fd_file_ops),
    DIR_ROW("fdinfo", 0500, &proc_fdinfo_inode_ops, &proc_fdinfo_file_ops),
    DIR_ROW("ns", 0511, &proc_ns_dir_inode_ops, &proc_ns_dir_file_ops),
    REG_ROW("environ", 0400, &proc_environ_ops),
    PAGE_ROW("auxv", 0400, proc_auxv_text),
    SHOW_ROW("status", 0444, proc_status_show),
    SHOW_ROW("personality", 0444, proc_personality_show),
    PAGE_ROW("limits", 0400, proc_limits_text),
    REG_ROW("sched", 0644, &proc_sched_ops),
    PAGE_ROW("syscall", 0444, proc_syscall_text),
    PAGE_ROW("cmdline", 0444, proc_cmdline_text),
    SHOW_ROW("stat", 0444, proc_thread_stat_show),
    SHOW_ROW("statm", 0444, proc_statm_show),
    REG_ROW("maps", 0444, &proc_maps_ops),
    REG_ROW("mem", 0600, &proc_mem_ops),
    LINK_ROW("cwd", proc_cwd_link_get),
    LINK_ROW("root", proc_root_link_get),
    LINK_ROW("exe", proc_exe_link_get),
    REG_ROW("mounts", 0444, &proc_mounts_ops),
    REG_ROW("mountinfo", 0444, &proc_mountinfo_ops),
    REG_ROW("clear_refs", 0200, &proc_clear_refs_ops),
    REG_ROW("smaps", 0444, &proc_smaps_ops),
    REG_ROW("pagemap", 0400, &proc_pagemap_ops),
    PAGE_ROW("wchan", 0444, proc_wchan_text),
    PAGE_ROW("schedstat", 0444, proc_schedstat_text),
    PAGE_ROW("oom_score", 0444, proc_oom_score_text),
    REG_ROW("oom_adj", 0644, &proc_oom_adj_ops),
};
static_assert(ARRAY_SIZE(proc_thread_entries) == 27);

static unsigned proc_table_dir_rows(const proc_table_entry *table, unsigned n) {
    unsigned dirs = 0;
    for (unsigned i = 0; i < n; i++)
        dirs += S_ISDIR(table[i].mode);
    return dirs;
}

static dentry *proc_process_entries_lookup(inode *dir, dentry *d, lookup_state *ls) {
    return proc_table_lookup(dir, d, proc_process_entries, ARRAY_SIZE(proc_process_entries));
}

static int proc_process_entries_list(file *f, void *ctx, proc_filldir_t fill) {
    return proc_table_list(f, ctx, fill, proc_process_entries, ARRAY_SIZE(proc_process_entries));
}

static dentry *proc_thread_entries_lookup(inode *dir, dentry *d, lookup_state *ls) {
    return proc_table_lookup(dir, d, proc_thread_entries, ARRAY_SIZE(proc_thread_entries));
}

static int proc_thread_entries_list(file *f, void *ctx, proc_filldir_t fill) {
    return proc_table_list(f, ctx, fill, proc_thread_entries, ARRAY_SIZE(proc_thread_entries));
}

static const inode_operations proc_process_inode_ops = {
    .lookup = proc_process_entries_lookup,
    .attr_set = proc_task_setattr,
    .attr_get = proc_task_getattr,
};

static const file_operations proc_process_file_ops = {
    .read = generic_read_dir,
    .list_dir = proc_process_entries_list,
};

static const inode_operations proc_thread_inode_ops = {
    .lookup = proc_thread_entries_lookup,
    .attr_set = proc_task_setattr,
    .attr_get = proc_task_getattr,
};

static const file_operations proc_thread_file_ops = {
    .read = generic_read_dir,
    .list_dir = proc_thread_entries_list,
};

// Shared by the process and the thread directories, which differ in their operations and in the
// number of directory rows. Five such rows in the process table give 7 links, three in the thread
// table give 5.
static dentry *proc_task_dir_make(inode *dir, dentry *d, task_struct *task,
                                  const inode_operations *iop, const file_operations *fop,
                                  unsigned dir_rows) {
    inode *ino = proc_task_inode_new(dir->i_sb, task);
    if (!ino)
        return (dentry *)ERR_PTR(-ENOENT);
    ino->i_mode = S_IFDIR | 0555;
    ino->i_op = iop;
    ino->i_fop = fop;
    ino->i_flags |= S_IMMUTABLE;
    ino->i_nlink = 2 + dir_rows;
    // The count goes up before the dentry can be found and together with the operations that take
    // it down again. If the revalidation below fails, the last put of the dentry still lowers it.
    atomic_inc(&proc_task_dirs_cached);
    d->d_op = &proc_task_dir_dentry_ops;
    d_add(d, ino);
    if (!proc_task_dentry_revalidate(d, nullptr))
        return (dentry *)ERR_PTR(-ENOENT);
    return nullptr;
}

static dentry *proc_process_dir_make(inode *dir, dentry *d, task_struct *task, const void *ptr) {
    return proc_task_dir_make(dir, d, task, &proc_process_inode_ops, &proc_process_file_ops,
                              proc_table_dir_rows(proc_process_entries,
                                                  ARRAY_SIZE(proc_process_entries)));
}

static dentry *proc_thread_dir_make(inode *dir, dentry *d, task_struct *task, const void *ptr) {
    return proc_task_dir_make(dir, d, task, &proc_thread_inode_ops, &proc_thread_file_ops,
                              proc_table_dir_rows(proc_thread_entries,
                                                  ARRAY_SIZE(proc_thread_entries)));
}

// The root's processes.

extern "C" dentry *proc_process_lookup(inode *dir, dentry *d) {
    dentry *result = (dentry *)ERR_PTR(-ENOENT);
    task_struct *reaper = proc_task_get(dir);
    if (reaper) {
        if (d->d_name.len == 4 && !memcmp(d->d_name.name, "self", 4))
            result = proc_self_entry_make(dir, d, reaper, &proc_root_extra_entries[0]);
        put_task_struct(reaper);
    }
    // Null, for success, and errors such as -ENOMEM end the lookup here; -ENOENT means the name
    // wasn't "self".
    if (PTR_ERR(result) != -ENOENT)
        return result;
    unsigned tgid;
    if (proc_name_to_number(&d->d_name, &tgid))
        return result;
    pid_namespace *ns = (pid_namespace *)dir->i_sb->s_fs_info;
    rcu_read_lock();
    task_struct *task = task_find_by_pid_ns((int)tgid, ns);
    // The reference has to be taken inside the RCU section, as the task could be freed right after
    // it.
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return result;
    result = proc_process_dir_make(dir, d, task, nullptr);
    put_task_struct(task);
    return result;
}

// "self" stands at position 256 and process n at 257 + n, so process 1 is at 258. The end, 33025,
// leaves places for the numbers 0 to 32767.
#define PROC_POS_SELF 256
#define PROC_POS_FIRST_PID 257
#define PROC_POS_END (32768 + PROC_POS_FIRST_PID)

// The first thread-group leader at or above tgid, with a reference; its
// number in *tgid.
static task_struct *proc_next_leader(pid_namespace *ns, int *tgid) {
    rcu_read_lock();
    task_struct *task = nullptr;
    // A number can be in use without being a leader's: it may belong to another thread, or be kept
    // just as a group or session id, in which case pid_task gives null. If 100 and 105 are leaders
    // and 101 is a thread, a search from 101 finds 101, passes over it and ends at 105.
    for (;;) {
        pid *p = pid_find_at_or_above(*tgid, ns);
        if (!p)
            break;
        *tgid = pid_number_in_namespace(p, ns);
        task = pid_task(p, PIDTYPE_PID);
        if (task && task->pid == task->tgid) {
            get_task_struct(task);
            break;
        }
        task = nullptr;
        ++*tgid;
    }
    rcu_read_unlock();
    return task;
}

// The position holds a process number and not an index, so processes that start or exit between
// two calls don't shift the others. f_pos must be at least PROC_POS_SELF on entry; below that
// "self" would be missed and the first number would be negative.
extern "C" int proc_process_list(file *f, void *ctx, proc_filldir_t fill) {
    if (f->f_pos >= PROC_POS_END)
        return 0;
    inode *root = file_inode(f);
    task_struct *reaper = proc_task_get(root);
    if (!reaper)
        return 0;
    if (f->f_pos == PROC_POS_SELF) {
        if (proc_fill_dir_cached(f, ctx, fill, "self", 4, proc_self_entry_make, reaper,
                                 &proc_root_extra_entries[0]))
            goto out;
        f->f_pos++;
    }
    {
        pid_namespace *ns = (pid_namespace *)root->i_sb->s_fs_info;
        int tgid = (int)(f->f_pos - PROC_POS_FIRST_PID);
        for (;;) {
            task_struct *task = proc_next_leader(ns, &tgid);
            if (!task)
                break;
            // Set before the entry is offered, so a refused process is the first one tried by the
            // next call.
            f->f_pos = tgid + PROC_POS_FIRST_PID;
            char name[PROC_NUMBUF];
            int len = snprintf(name, sizeof(name), "%d", tgid);
            int refused = proc_fill_dir_cached(f, ctx, fill, name, len, proc_process_dir_make,
                                               task, nullptr);
            put_task_struct(task);
            if (refused)
                goto out;
            tgid++;
        }
        // Marks the listing as finished, so the next call returns at once.
        f->f_pos = PROC_POS_END;
    }
out:
    put_task_struct(reaper);
    return 0;
}

// The thread directory.

static dentry *proc_thread_lookup(inode *dir, dentry *d, lookup_state *ls) {
    task_struct *leader = proc_task_get(dir);
    if (!leader)
        return (dentry *)ERR_PTR(-ENOENT);
    dentry *result = (dentry *)ERR_PTR(-ENOENT);
    unsigned tid;
    if (!proc_name_to_number(&d->d_name, &tid)) {
        pid_namespace *ns = (pid_namespace *)dir->i_sb->s_fs_info;
        rcu_read_lock();
        task_struct *task = task_find_by_pid_ns((int)tid, ns);
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
        if (task) {
            // A valid thread number from another process gives -ENOENT, as this directory holds
            // the threads of one group.
            if (task->tgid == leader->tgid)
                result = proc_thread_dir_make(dir, d, task, nullptr);
            put_task_struct(task);
        }
    }
    put_task_struct(leader);
    return result;
}

static int proc_thread_count(task_struct *task) {
    int count = 0;
    rcu_read_lock();
    // A task whose handlers are gone has left its group, and its thread list isn't walked; the
    // count is then 0.
    if (READ_ONCE(task->handlers)) {
        task_struct *t = task;
        do {
            count++;
        } while_each_thread(task, t);
    }
    rcu_read_unlock();
    return count;
}

// The first thread to list at position n (from the start of the threads),
// with a reference: the remembered one when it is still in the group.
static task_struct *proc_thread_first(task_struct *leader, int tid, int n, pid_namespace *ns) {
    task_struct *pos = nullptr;
    rcu_read_lock();
    // The remembered thread saves walking the list from the leader on each call. It may have
    // exited, or its number may have passed to another process, so it is used only while its
    // group_head is still this leader.
    if (tid && n) {
        pos = task_find_by_pid_ns(tid, ns);
        if (pos && pos->group_head == leader)
            goto found;
    }
    pos = nullptr;
    if (n && n >= proc_thread_count(leader))
        goto out;
    // Without a remembered thread, n steps are taken from the leader: n = 3 gives the third thread
    // after it. The list is a ring, so coming back to the leader means that fewer than n + 1
    // threads are left.
    for (pos = leader; n > 0; --n) {
        pos = next_thread(pos);
        if (pos == leader) {
            pos = nullptr;
            goto out;
        }
    }
found:
    get_task_struct(pos);
out:
    rcu_read_unlock();
    return pos;
}

// Takes over the caller's reference on start and returns the next thread with one of its own, so
// the loop in proc_thread_list holds one thread at a time. Null when the ring is back at the
// leader or when start has been unhashed, since its link may then be stale.
static task_struct *proc_thread_next(task_struct *start) {
    task_struct *pos = nullptr;
    rcu_read_lock();
    if (pid_alive(start)) {
        pos = next_thread(start);
        if (thread_group_leader(pos))
            pos = nullptr;
        else
            get_task_struct(pos);
    }
    rcu_read_unlock();
    put_task_struct(start);
    return pos;
}

static int proc_thread_list(file *f, void *ctx, proc_filldir_t fill) {
    inode *ino = file_inode(f);
    task_struct *task = proc_task_get(ino);
    if (!task)
        return -ENOENT;
    task_struct *leader = nullptr;
    rcu_read_lock();
    // The task behind the inode may be any thread, so its leader is looked up, under RCU and while
    // the task is still hashed.
    if (pid_alive(task)) {
        leader = task->group_head;
        get_task_struct(leader);
    }
    rcu_read_unlock();
    put_task_struct(task);
    if (!leader)
        return -ENOENT;
    int retval = 1;
    if (!proc_list_dots(f, ctx, fill)) {
        retval = 0;
    } else {
        pid_namespace *ns = (pid_namespace *)ino->i_sb->s_fs_info;
        // f_version carries the number of the thread that the last call couldn't deliver. It is
        // cleared at once, so a later call doesn't use it again unless this one is refused too.
        int tid = (int)f->f_version;
        f->f_version = 0;
        for (task = proc_thread_first(leader, tid, (int)(f->f_pos - 2), ns); task;
             task = proc_thread_next(task), f->f_pos++) {
            tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
            char name[PROC_NUMBUF];
            int len = snprintf(name, sizeof(name), "%d", tid);
            if (proc_fill_dir_cached(f, ctx, fill, name, len, proc_thread_dir_make, task,
                                     nullptr)) {
                f->f_version = (u64)tid;
                // Leaving the loop skips proc_thread_next, which would have returned this
                // reference, and also the step of f_pos, so the position still names the refused
                // thread.
                put_task_struct(task);
                retval = 0;
                break;
            }
        }
    }
    put_task_struct(leader);
    return retval;
}

static int proc_threads_getattr(vfsmount *mnt, dentry *d, stat_record *stat) {
    inode *ino = d->d_inode;
    generic_fillattr(ino, stat);
    task_struct *task = proc_task_get(ino);
    if (task) {
        // Each thread's directory adds a link to the directory's own two, so three threads show as
        // 5.
        stat->nlink += proc_thread_count(task);
        put_task_struct(task);
    }
    return 0;
}

const inode_operations proc_threads_inode_ops = {
    .lookup = proc_thread_lookup,
    .attr_set = proc_task_setattr,
    .attr_get = proc_threads_getattr,
};

const file_operations proc_threads_file_ops = {
    .read = generic_read_dir,
    .list_dir = proc_thread_list,
};

// Reaped tasks.

// A character's term in full_name_hash before its scale.
static constexpr u32 name_char_term(unsigned c) { return (c << 4) + (c >> 4); }

// The hundred pairs of digits "00" to "99" and the terms of each pair's two
// characters, the low one's scale 1 and the high one's 11.
struct proc_digit_pairs {
    char chars[100][2];
    u32 hash[100];
    constexpr proc_digit_pairs() : chars(), hash() {
        for (unsigned q = 0; q < 100; q++) {
            unsigned hi = '0' + q / 10, lo = '0' + q % 10;
            chars[q][0] = (char)hi;
            chars[q][1] = (char)lo;
            // For "42" the terms are 803 for '2' and 835 for '4', so the entry is 803 + 835 * 11 =
            // 9988. Times the starting scale of 11 this is 109868, the hash of the whole name
            // "42".
            hash[q] = name_char_term(lo) + name_char_term(hi) * 11;
        }
    }
};
// Built at compile time, so the flush path finds it ready.
static constexpr proc_digit_pairs digit_pairs;

// A process number's directory name, as "%d" writes it, without the
// formatter, and its hash, as full_name_hash makes it, in the same pass:
// every exit flushes one or two. Process numbers are positive. Written
// from the end of buf, two digits a step while two or more are left. The
// digits come last first: full_name_hash multiplies each character's term
// by 11 once for itself and once for each character after it.
static void proc_number_name(char buf[PROC_NUMBUF], int nr, hashed_name *name) {
    char *end = buf + PROC_NUMBUF, *p = end;
    unsigned v = (unsigned)nr;
    u32 hash = 0, scale = 11;
    // For 105 the first step writes "05" and leaves v = 1, and the code after the loop adds "1" in
    // front. For 1234 the steps write "34" and "12" and leave 0. Each pair puts two more
    // characters behind those still to come, so the scale grows by 11 * 11.
    while (v >= 10) {
        unsigned q = v % 100;
        v /= 100;
        p -= 2;
        p[0] = digit_pairs.chars[q][0];
        p[1] = digit_pairs.chars[q][1];
        hash += digit_pairs.hash[q] * scale;
        scale *= 11 * 11;
    }
    // Writes the odd leading digit if there is one. The second test is for a number of 0, which
    // would otherwise give an empty name.
    if (v || p == end) {
        unsigned c = '0' + v;
        *--p = (char)c;
        hash += name_char_term(c) * scale;
    }
    // name points into buf, so it can be used only as long as the caller's buffer lives.
    name->hash = hash;
    name->len = (u32)(end - p);
    name->name = (const unsigned char *)p;
}

// A hashed name's cached entry: dentry_lookup_by_name's lookup without
// hashing the name again, unless the directory hashes names its own way.
static inline dentry *proc_cached_entry(dentry *parent, hashed_name *name) {
    // A directory with its own hash function would not find an entry under the ready-made hash, so
    // the name has to be hashed again there.
    if (unlikely(parent->d_op && parent->d_op->hash))
        return dentry_lookup_by_name(parent, name);
    return d_lookup(parent, name);
}

static __always_inline void proc_flush_one(dentry *parent, int nr) {
    char buf[PROC_NUMBUF];
    hashed_name name;
    proc_number_name(buf, nr, &name);
    dentry *d = proc_cached_entry(parent, &name);
    if (d) {
        // The unused entries below d are freed first, as they would otherwise keep it in memory;
        // then it is unhashed so that no lookup finds it, and last the reference from the lookup
        // is returned.
        shrink_dcache_parent(d);
        d_drop(d);
        dput(d);
    }
}

static dentry *proc_lookup_cached(dentry *parent, const char *s) {
    // The hash can stay 0, because dentry_lookup_by_name works it out itself.
    hashed_name name = { 0, (u32)strlen(s), (const unsigned char *)s };
    return dentry_lookup_by_name(parent, &name);
}

// A thread's entry in its leader's task directory.
static __noinline void proc_flush_thread_entry(dentry *root, int nr, int tgid) {
    char buf[PROC_NUMBUF];
    hashed_name lname;
    proc_number_name(buf, tgid, &lname);
    dentry *leader = proc_cached_entry(root, &lname);
    // If the leader or its task directory isn't cached, nothing below it can be, so there is
    // nothing to drop. Nothing is created on this path.
    if (!leader)
        return;
    dentry *dir = proc_lookup_cached(leader, "task");
    if (dir) {
        proc_flush_one(dir, nr);
        dput(dir);
    }
    dput(leader);
}

static __always_inline void proc_flush_task_mnt(vfsmount *mnt, int nr, int tgid) {
    dentry *root = mnt->mnt_root;
    proc_flush_one(root, nr);
    // A group leader's own directory was the one just dropped: the lookup
    // of its number again could find nothing.
    if (tgid != 0 && tgid != nr)
        proc_flush_thread_entry(root, nr, tgid);
}

// A task numbered in nested namespaces: its entries in each one's /proc.
static __noinline void proc_flush_task_levels(pid *p, pid *tgid) {
    // The task has one number at each level from 0 to p->level, and each namespace may have a
    // /proc mounted that shows it under that number. 0 stands for a leader without a number at
    // this level, and then just the task's own entry is dropped.
    for (unsigned i = 0; i <= p->level; i++) {
        pid_namespace *ns = p->numbers[i].ns;
        if (!ns->proc_mnt)
            continue;
        int leader_nr = tgid && i <= tgid->level ? tgid->numbers[i].nr : 0;
        proc_flush_task_mnt(ns->proc_mnt, p->numbers[i].nr, leader_nr);
    }
    // Number 1 at the innermost level marks the first process of that namespace. Its /proc is
    // unmounted last, because the loop above still uses the mount.
    if (p->numbers[p->level].nr == 1)
        proc_pidns_unmount(p->numbers[p->level].ns);
}

// A group leader's own directory in /proc of one namespace level, numbered
// nr, its one entry to drop.
extern "C" __attribute__((used, noinline)) void proc_flush_leader_entry(dentry *root, int nr) {
    proc_flush_one(root, nr);
}

// The rest once the tests below found more than a leader's one entry.
extern "C" __attribute__((used, noinline)) void proc_flush_task_general(pid *p, pid *tgid) {
    // One level, the common case, without the loop.
    if (unlikely(p->level != 0))
        return proc_flush_task_levels(p, tgid);
    pid_namespace *ns = p->numbers[0].ns;
    int nr = p->numbers[0].nr;
    if (ns->proc_mnt)
        proc_flush_task_mnt(ns->proc_mnt, nr, tgid ? tgid->numbers[0].nr : 0);
    if (nr == 1)
        proc_pidns_unmount(ns);
}

// A leaf with no frame: with no process or thread directory cached, a
// task numbered at one level that is not the namespace's first process
// (whose exit unmounts its /proc) has nothing to drop; else the common
// case, a group leader numbered at one level in a mounted /proc and not
// the namespace's first process, has one entry to drop, which it goes on
// to by a branch; any other goes on to the general way.
extern "C" __noinline void proc_flush_task_dentries(task_struct *task) {
    pid *p = task_pid(task);
    if (!p)
        return;
    if (likely(p->level == 0)) {
        // The test for 1 is needed even with nothing cached, since the first process still has a
        // mount to take down. Tasks in nested namespaces skip this shortcut, as their number 1 is
        // at another level. An entry added too late for the flush is dropped by its next
        // revalidation, which finds no task.
        int nr = p->numbers[0].nr;
        if (likely(!atomic_read(&proc_task_dirs_cached)) && nr != 1)
            return;
    }
    pid *tgid = task_tgid(task);
    if (likely(p->level == 0)) {
        pid_namespace *ns = p->numbers[0].ns;
        int nr = p->numbers[0].nr;
        // 0 when there is no group pid, which is then handled like a leader: one entry to drop.
        int leader_nr = tgid ? tgid->numbers[0].nr : 0;
        vfsmount *mnt = ns->proc_mnt;
        if (likely(mnt && (leader_nr == 0 || leader_nr == nr) && nr != 1))
            LEAF_BRANCH2(proc_flush_leader_entry, mnt->mnt_root, nr);
    }
    LEAF_BRANCH2(proc_flush_task_general, p, tgid);
}
EXPORT_KSYM(proc_flush_task_dentries);

// The executable file of an address space.

extern "C" void mm_exe_file_set(mm_struct *mm, file *f) {
    if (f)
        get_file(f);
    file *old = mm->image_file;
    mm->image_file = f;
    mm->image_file_vmas = 0;
    if (old)
        fput(old);
}

// mm/mmap_internal.h has both counts' steps in line for the mapping calls.
extern "C" void mm_exe_file_vma_added(mm_struct *mm) { mm->image_file_vmas++; }

extern "C" void mm_exe_file_vma_removed(mm_struct *mm) {
    // When the last counted mapping goes, the file is released even though the address space lives
    // on, so a program that has unmapped its image doesn't keep the file in use; the exe link then
    // gives -ENOENT. Every removal must match an earlier mm_exe_file_vma_added, or the file is
    // released too soon or too late.
    if (--mm->image_file_vmas == 0 && mm->image_file) {
        fput(mm->image_file);
        mm->image_file = nullptr;
    }
}

extern "C" void mm_exe_file_copy(mm_struct *oldmm, mm_struct *newmm) {
    // newmm gets a reference of its own, while its mapping count is left untouched. Its old
    // pointer is overwritten without fput, so it must not hold a file yet. No lock is taken, so
    // the caller has to keep oldmm's file in place.
    file *f = oldmm->image_file;
    newmm->image_file = f ? get_file(f) : nullptr;
}

extern "C" file *mm_exe_file_get(mm_struct *mm) {
    // The reference is taken while mmap_sem is still held for reading, so a writer holding it
    // can't release the file between the read and get_file. The caller returns the result with
    // fput.
    rwsem_read_guard g(&mm->mmap_sem);
    file *f = mm->image_file;
    return f ? get_file(f) : nullptr;
}
