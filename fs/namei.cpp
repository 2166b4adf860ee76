// Path names: copying them from user memory, the permission checks, the
// walk from a name to a path (component by component through the dentry
// cache, the directories' lookup operations and the mount tree, following
// links within their limits), opening by name, the name operations with
// their checks and lock order, links kept in the page cache and the writer
// count of an inode.
#include <asm/leaf_branch.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fsnotify.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

extern "C" void path_get(const path *p) { path_get_in_line(p); }
EXPORT_KSYM(path_get);

// path_put's way when the dentry's reference is its last.
extern "C" __noinline void path_put_last_dentry(dentry *d, vfsmount *mnt) {
    dput_last(d);
    mntput(mnt);
}

// A leaf with no frame: references that are not the last are dropped in
// line, the dentry's first; a last one goes on by a branch.
extern "C" __noinline void path_put(const path *p) {
    dentry *d = p->dentry;
    vfsmount *mnt = p->mnt;
    if (likely(d) && unlikely(!ref_dec_unless_one(&d->d_count)))
        LEAF_BRANCH2(path_put_last_dentry, d, mnt);
    if (likely(mnt)) {
        mnt->mnt_expiry_mark = 0;
        if (unlikely(!ref_dec_unless_one(&mnt->mnt_count)))
            LEAF_BRANCH1(mntput_no_expire, mnt);
    }
}
EXPORT_KSYM(path_put);

// Names from user memory.

extern "C" long getname_copy_bounded(char *tmp, const char *filename, unsigned long *lenp) {
    unsigned long len = PATH_MAX;
    if (current->thread.addr_limit != KERNEL_ADDR_LIMIT) {
        if ((unsigned long)filename > USER_ADDR_LIMIT)
            return -EFAULT;
        if (USER_ADDR_LIMIT + 1 - (unsigned long)filename < len)
            len = USER_ADDR_LIMIT + 1 - (unsigned long)filename;
    }
    *lenp = len;
    return strncpy_from_user(tmp, filename, (long)len);
}
EXPORT_KSYM(getname_copy_bounded);

extern "C" char *getname(const char *filename) { return getname_in_line<true>(filename); }
EXPORT_KSYM(getname);

// A leaf with no frame: the buffer back on the slot's own slab in line,
// any other on to kmem_cache_free by a branch. This file's own callers free
// the name in line (putname_in_line).
extern "C" __noinline void putname(const char *name) {
    page *p = compound_head(virt_to_page(name));
    unsigned long irq = arch_local_irq_save();
    if (likely(slab_slot_free(&names_cachep->cpu, p, (void *)name, irq)))
        return;
    arch_local_irq_restore(irq);
    LEAF_BRANCH2(kmem_cache_free, names_cachep, name);
}
EXPORT_KSYM(putname);

// Permission checks.

static int mode_bits_permission(inode *ino, int mask, int (*check_acl)(inode *, int)) {
    umode_t mode = ino->i_mode;
    mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
    if (current_fsuid() == ino->i_uid) {
        mode >>= 6;
    } else {
        if ((ino->i_sb->s_flags & MS_POSIXACL) && (mode & S_IRWXG) && check_acl) {
            int error = check_acl(ino, mask);
            if (error != -EAGAIN)
                return error;
        }
        if (in_group_p(ino->i_gid))
            mode >>= 3;
    }
    if ((mask & ~mode) == 0)
        return 0;
    return -EACCES;
}

// The capabilities that may grant what the mode bits refused.
static __noinline int generic_permission_refused(inode *ino, int mask) {
    if (!(mask & PERM_EXEC) || (ino->i_mode & S_IXUGO) || S_ISDIR(ino->i_mode))
        if (capable(CAP_DAC_OVERRIDE))
            return 0;
    mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
    if (mask == PERM_READ || (S_ISDIR(ino->i_mode) && !(mask & PERM_WRITE)))
        if (capable(CAP_DAC_READ_SEARCH))
            return 0;
    return -EACCES;
}

// The mode bits in line; the capabilities only when they refuse.
__attribute__((always_inline)) static inline int
generic_permission_in_line(inode *ino, int mask, int (*check_acl)(inode *, int)) {
    int ret = mode_bits_permission(ino, mask, check_acl);
    if (likely(ret != -EACCES))
        return ret;
    return generic_permission_refused(ino, mask);
}

extern "C" int generic_permission(inode *ino, int mask, int (*check_acl)(inode *, int)) {
    return generic_permission_in_line(ino, mask, check_acl);
}
EXPORT_KSYM(generic_permission);

// In line for the name operations' own checks; inode_permission out of line.
static __always_inline int inode_permission_in_line(inode *ino, int mask) {
    if (mask & PERM_WRITE) {
        umode_t mode = ino->i_mode;
        if (IS_RDONLY(ino) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (IS_IMMUTABLE(ino))
            return -EACCES;
    }
    if (ino->i_op->permission)
        return ino->i_op->permission(ino, mask);
    return generic_permission_in_line(ino, mask, ino->i_op->check_acl);
}

// inode_permission's road when its quick grant does not hold; this file's
// own callers call it.
extern "C" __noinline int inode_permission_full(inode *ino, int mask) {
    return inode_permission_in_line(ino, mask);
}

// The owner asking no write, of an inode with no permission operation,
// whose owner bits grant the rest: what the full check grants, with no
// frame.
static __always_inline bool inode_permission_owner_grants(const inode *ino, int mask) {
    return !(mask & PERM_WRITE) && !ino->i_op->permission && current_fsuid() == ino->i_uid &&
           !(mask & (PERM_READ | PERM_EXEC) & ~(ino->i_mode >> 6));
}

// Leaves with no frame: the quick grant, or on to inode_permission_full by
// a branch.
extern "C" __noinline int inode_permission(inode *ino, int mask) {
    if (likely(inode_permission_owner_grants(ino, mask)))
        return 0;
    LEAF_BRANCH2(inode_permission_full, ino, mask);
}
EXPORT_KSYM(inode_permission);

extern "C" __noinline int file_permission(file *f, int mask) {
    inode *ino = file_inode(f);
    if (likely(inode_permission_owner_grants(ino, mask)))
        return 0;
    LEAF_BRANCH2(inode_permission_full, ino, mask);
}
EXPORT_KSYM(file_permission);

// Search permission on a directory the walk passes, iop its operations;
// the capabilities are asked only when the mode bits refuse.
static int walk_may_search(inode *ino, const inode_operations *iop, uid_t fsuid) {
    if (iop->permission)
        return iop->permission(ino, PERM_EXEC);
    // The owner's search bit first, the walk's usual case, straight through.
    if (fsuid == ino->i_uid && (ino->i_mode & S_IXUSR)) [[likely]]
        return 0;
    int ret = mode_bits_permission(ino, PERM_EXEC, iop->check_acl);
    if (likely(!ret))
        return 0;
    if (capable(CAP_DAC_OVERRIDE) || capable(CAP_DAC_READ_SEARCH))
        return 0;
    return ret;
}

// The walk.

static void walk_set_root(lookup_state *ls) {
    fs_struct *fs = current->fs;
    read_lock(&fs->lock);
    ls->root = fs->root;
    path_get(&ls->root);
    read_unlock(&fs->lock);
}

// A walk from "/": the root and the start are the same place, so both of
// its references are taken by one add each under the lock.
static __always_inline void walk_set_root_start(lookup_state *ls) {
    fs_struct *fs = current->fs;
    read_lock(&fs->lock);
    path r = fs->root;
    // The context's root is set whole or not at all: one test for both.
    if (r.mnt) {
        __atomic_fetch_add(&r.mnt->mnt_count.counter, 2, __ATOMIC_RELAXED);
        BUG_ON(!atomic_read(&r.dentry->d_count));
        __atomic_fetch_add(&r.dentry->d_count.counter, 2, __ATOMIC_RELAXED);
    }
    read_unlock(&fs->lock);
    ls->root = r;
    ls->path = r;
}

// CLEAR: the state lives on, so its root is made none; a walk whose state
// ends with its caller leaves the fields as they are.
template <bool CLEAR = true>
static __always_inline void walk_release_root(lookup_state *ls) {
    // Both loaded before the atomics, which would have them loaded again.
    vfsmount *mnt = ls->root.mnt;
    if (mnt) {
        dentry *d = ls->root.dentry;
        __builtin_assume(d != nullptr);
        dput_nonnull(d); // path_put's, in line
        mnt->mnt_expiry_mark = 0;
        if (!ref_dec_unless_one(&mnt->mnt_count))
            mntput_no_expire(mnt);
        if (CLEAR) {
            ls->root.mnt = nullptr;
            ls->root.dentry = nullptr;
        }
    }
}

// A looked-up path shares the walk's mount reference when it is on the
// walk's mount.
static void walk_release_looked_up(path *p, lookup_state *ls) {
    dput(p->dentry);
    if (p->mnt != ls->path.mnt)
        mntput(p->mnt);
}

static void walk_move_to(path *p, lookup_state *ls) {
    dput_nonnull(ls->path.dentry);
    if (ls->path.mnt != p->mnt)
        mntput(ls->path.mnt);
    ls->path = *p;
}

// The same with the walk's place as the caller loaded it before the
// lookup, which the atomics since would have loaded again.
static __always_inline void walk_move_from(path *p, dentry *dir, vfsmount *mnt,
                                           lookup_state *ls) {
    dput_nonnull(dir);
    if (mnt != p->mnt)
        mntput(mnt);
    ls->path = *p;
}

// Moves a looked-up path onto the top of the mounts stacked on it; the
// first mount carries no reference of its own. 1 when it moved.
// A child mount is never its parent: whether it moved is the mount's
// change, with no flag kept across the calls.
static __always_inline int cross_mounts_down(path *p) {
    vfsmount *const first = p->mnt;
    vfsmount *mnt = first;
    dentry *d = p->dentry;
    while (d_mountpoint(d)) {
        vfsmount *m = mnt_lookup_child_at(mnt, d);
        if (!m)
            break;
        dput_nonnull(d);
        if (mnt != first)
            mntput(mnt);
        mnt = m;
        d = dentry_get_inline(m->mnt_root);
    }
    p->mnt = mnt;
    p->dentry = d;
    return mnt != first;
}

// The same for a path that holds both references.
static int follow_mounts(path *p) {
    int moved = 0;
    while (d_mountpoint(p->dentry)) {
        vfsmount *m = mnt_lookup_child(p);
        if (!m)
            break;
        dput(p->dentry);
        mntput(p->mnt);
        p->mnt = m;
        p->dentry = dentry_get(m->mnt_root);
        moved = 1;
    }
    return moved;
}

extern "C" int follow_up(path *p) {
    spin_guard g(&mount_tree_lock);
    vfsmount *parent = p->mnt->mnt_parent;
    if (parent == p->mnt)
        return 0;
    mntget(parent);
    dentry *mountpoint = dentry_get(p->mnt->mnt_mountpoint);
    g.unlock();
    dput(p->dentry);
    p->dentry = mountpoint;
    mntput(p->mnt);
    p->mnt = parent;
    return 1;
}
EXPORT_KSYM(follow_up);

extern "C" int follow_down(path *p) {
    vfsmount *m = mnt_lookup_child(p);
    if (!m)
        return 0;
    dput(p->dentry);
    mntput(p->mnt);
    p->mnt = m;
    p->dentry = dentry_get(m->mnt_root);
    return 1;
}
EXPORT_KSYM(follow_down);

// "..": never above the walk's root, and at the top of the name space it
// stays where it is.
static void walk_dotdot(lookup_state *ls) {
    if (!ls->root.mnt)
        walk_set_root(ls);
    for (;;) {
        dentry *old = ls->path.dentry;
        if (old == ls->root.dentry && ls->path.mnt == ls->root.mnt)
            break;
        {
            spin_guard g(&dentry_tree_lock);
            if (old != ls->path.mnt->mnt_root) {
                ls->path.dentry = dentry_get(old->d_parent);
                g.unlock();
                dput(old);
                break;
            }
        }
        spin_guard mg(&mount_tree_lock);
        vfsmount *parent = ls->path.mnt->mnt_parent;
        if (parent == ls->path.mnt)
            break;
        mntget(parent);
        ls->path.dentry = dentry_get(ls->path.mnt->mnt_mountpoint);
        mg.unlock();

        dput(old);
        mntput(ls->path.mnt);
        ls->path.mnt = parent;
    }
    follow_mounts(&ls->path);
}

// A revalidated entry, null when it was invalidated, or an error.
static __noinline dentry *walk_revalidate(dentry *d, lookup_state *ls) {
    int status = d->d_op->revalidate(d, ls);
    if (status > 0)
        return d;
    if (status < 0) {
        dput(d);
        return (dentry *)ERR_PTR(status);
    }
    if (!d_invalidate(d)) {
        dput(d);
        return nullptr;
    }
    return d; // a directory still in use stays
}

static __noinline dentry *walk_lookup_slow(dentry *parent, hashed_name *name, lookup_state *ls) {
    inode *dir = parent->d_inode;
    mutex_guard g(&dir->i_mutex);
    dentry *d = d_lookup(parent, name);
    if (d) {
        g.unlock();
        if (d->d_op && d->d_op->revalidate) {
            d = walk_revalidate(d, ls);
            if (!d)
                d = (dentry *)ERR_PTR(-ENOENT);
        }
        return d;
    }
    if (IS_DEADDIR(dir)) {
        d = (dentry *)ERR_PTR(-ENOENT);
    } else {
        dentry *n = d_alloc(parent, name);
        d = (dentry *)ERR_PTR(-ENOMEM);
        if (n) {
            d = dir->i_op->lookup(dir, n, ls);
            if (d)
                dput(n);
            else
                d = n;
        }
    }
    return d;
}

// One component below the current directory, crossed onto what is mounted
// on it; pops are the directory's entry operations and mnt the walk's
// mount. A cached entry takes no directory or global lock. MIDDLE: a
// component before the last, for which the file system's calls see
// WALK_CONTINUE (the walk sets it only for them).
template <bool MIDDLE>
static __always_inline int walk_lookup_component(lookup_state *ls, dentry *parent,
                                                 const dentry_ops *pops, vfsmount *mnt,
                                                 hashed_name *name, path *next) {
    // A component has a byte at least: the name compare needs no test of none.
    __builtin_assume(name->len != 0);
    dentry *d = dentry_hash_lookup_inline(parent, pops, name);
    // Only the two unusual roads can give an error.
    if (d && unlikely(d->d_op.bits() & DENTRY_OPS_REVALIDATE)) {
        if (MIDDLE)
            ls->flags |= WALK_CONTINUE;
        d = walk_revalidate(d, ls);
        if (IS_ERR(d))
            return (int)PTR_ERR(d);
    }
    if (!d) {
        if (MIDDLE)
            ls->flags |= WALK_CONTINUE;
        hashed_name t = *name;
        d = walk_lookup_slow(parent, &t, ls);
        if (IS_ERR(d))
            return (int)PTR_ERR(d);
    }
    next->mnt = mnt;
    next->dentry = d;
    if (unlikely(d_mountpoint(d)))
        cross_mounts_down(next);
    return 0;
}

static int walk_with_retry(const char *name, lookup_state *ls);

extern "C" int vfs_follow_link(lookup_state *ls, const char *link) {
    if (IS_ERR(link)) {
        path_put(&ls->path);
        return (int)PTR_ERR(link);
    }
    if (*link == '/') {
        if (!ls->root.mnt)
            walk_set_root(ls);
        path_put(&ls->path);
        ls->path = ls->root;
        path_get(&ls->root);
    }
    int res = walk_with_retry(link, ls);
    if (ls->depth || res || ls->last_type != WALK_LAST_NAME)
        return res;
    // The text may go with link_done: the last name moves to a buffer of
    // the caller's.
    char *name = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
    if (!name) {
        path_put(&ls->path);
        return -ENOMEM;
    }
    strcpy(name, (const char *)ls->last.name);
    ls->last.name = (const unsigned char *)name;
    return 0;
}
EXPORT_KSYM(vfs_follow_link);

// Runs the link at l: its text is walked from the link's own place. The
// current path is released on failure.
static int walk_link_body(path *l, lookup_state *ls) {
    dentry *d = l->dentry;
    touch_atime(l->mnt, d);
    ls->saved_names[ls->depth] = nullptr;
    if (l->mnt != ls->path.mnt) {
        walk_move_to(l, ls);
        dentry_get(d);
    }
    mntget(l->mnt);
    void *cookie = d->d_inode->i_op->link_follow(d, ls);
    if (IS_ERR(cookie)) {
        path_put(&ls->path);
        return (int)PTR_ERR(cookie);
    }
    int err = 0;
    char *s = ls->saved_names[ls->depth];
    if (s)
        err = vfs_follow_link(ls, s);
    if (d->d_inode->i_op->link_done)
        d->d_inode->i_op->link_done(d, ls, cookie);
    return err;
}

static int walk_follow_link(path *l, lookup_state *ls) {
    task_struct *tsk = current;
    if (tsk->link_count >= MAX_NESTED_LINKS || tsk->total_link_count >= MAX_WALK_LINKS) {
        walk_release_looked_up(l, ls);
        path_put(&ls->path);
        return -ELOOP;
    }
    BUG_ON(ls->depth >= MAX_NESTED_LINKS);
    cond_resched();
    tsk->link_count++;
    tsk->total_link_count++;
    ls->depth++;
    int err = walk_link_body(l, ls);
    path_put(l);
    tsk->link_count--;
    ls->depth--;
    return err;
}

// The hash op gets a copy, so that the walk's name may stay in registers.
static __always_inline int walk_hash_op(lookup_state *ls, const dentry_ops *pops,
                                        hashed_name *name) {
    dentry *dir = ls->path.dentry;
    if (unlikely(pops && pops->hash)) {
        hashed_name t = *name;
        int err = pops->hash(dir, &t);
        *name = t;
        return err;
    }
    return 0;
}

// The looked-up component below dir in next, the walk's mount in mnt: a
// copy of the lookup for a directory whose entries have no hash or compare
// operation, which tests for neither, and one for a directory whose entries
// have either, whose table is known to be there, so that no test of it is
// kept in a condition field the walk would save.
template <bool MIDDLE>
static __always_inline int walk_lookup_any(lookup_state *ls, dentry *dir, vfsmount *mnt,
                                           hashed_name *name, path *next) {
    if (likely(!(dir->d_op.bits() & DENTRY_OPS_NAME)))
        return walk_lookup_component<MIDDLE>(ls, dir, nullptr, mnt, name, next);
    const dentry_ops *pops = dir->d_op;
    __builtin_assume(pops != nullptr);
    int err = walk_hash_op(ls, pops, name);
    if (err < 0)
        return err;
    return walk_lookup_component<MIDDLE>(ls, dir, pops, mnt, name, next);
}

// Each byte's term in the name hash, partial_name_hash(c, h) being
// (h + term) * 11; -1 for the bytes that end a component, NUL and '/'.
static constexpr struct name_hash_term_table {
    s32 term[256];
    constexpr name_hash_term_table() : term() {
        for (int c = 0; c < 256; c++)
            term[c] = c == 0 || c == '/' ? -1 : (c << 4) + (c >> 4);
    }
} name_hash_terms;
static_assert([] {
    for (u32 c = 1; c < 256; c++)
        if (c != '/' && (0x12345u + (u32)name_hash_terms.term[c]) * 11 !=
                            partial_name_hash(c, 0x12345u))
            return false;
    return true;
}());

extern "C" int walk_components(const char *name, lookup_state *ls) {
    path next;
    inode *ino;
    // The current directory's inode operations, loaded once a component.
    const inode_operations *iop;
    // The current directory's entry, ls->path.dentry, carried across the
    // components rather than loaded again after the stores of each.
    dentry *dir;
    vfsmount *mnt;
    int err;
    u32 lookup_flags = ls->flags;
    hashed_name cur;
    uid_t fsuid;

    while (*name == '/')
        name++;
    if (!*name)
        goto end_check;

    dir = ls->path.dentry;
    ino = dir->d_inode;
    iop = ino->i_op;
    // Inside a link its end is always followed.
    if (unlikely(ls->depth))
        lookup_flags = WALK_FOLLOW | (ls->flags & WALK_CONTINUE);

    // WALK_CONTINUE is set for the file system's calls on the components
    // before the last (a lookup, a revalidation, a link); the last one's
    // calls see it as the walk found it, as a link's own walk may have it.
    // The walk's credentials stay the task's own throughout.
    fsuid = current_fsuid();
    for (;;) {
        err = walk_may_search(ino, iop, fsuid);
        if (err)
            break;

        // The component's hash in the scan that finds its end: one load
        // of the byte's term both hashes it and tests for the end.
        cur.name = (const unsigned char *)name;
        {
            // The first byte ends no component: its term starts the hash.
            u32 hash = (u32)name_hash_terms.term[(unsigned char)*name] * 11;
            s32 term = name_hash_terms.term[(unsigned char)*++name];
            while (term >= 0) {
                hash = (hash + (u32)term) * 11;
                term = name_hash_terms.term[(unsigned char)*++name];
            }
            // The length by a subtraction the compiler cannot see, which
            // would have it keep a count in the scan.
            asm("subf %0,%1,%2" : "=r"(cur.len) : "r"(cur.name), "r"(name));
            cur.hash = hash;
        }

        if (!*name)
            goto last_component;
        while (*++name == '/')
            ;
        if (!*name)
            goto last_with_slashes;

        if (cur.name[0] == '.') {
            if (cur.len == 1)
                continue;
            if (cur.len == 2 && cur.name[1] == '.') {
                walk_dotdot(ls);
                dir = ls->path.dentry;
                ino = dir->d_inode;
                iop = ino->i_op;
                continue;
            }
        }
        mnt = ls->path.mnt;
        err = walk_lookup_any<true>(ls, dir, mnt, &cur, &next);
        if (err)
            break;
        ino = next.dentry->d_inode;
        if (!ino) {
            path t = next;
            walk_release_looked_up(&t, ls);
            err = -ENOENT;
            break;
        }
        iop = ino->i_op;
        if (iop->link_follow) {
            path t = next;
            ls->flags |= WALK_CONTINUE;
            err = walk_follow_link(&t, ls);
            if (err)
                return err;
            ls->flags |= WALK_CONTINUE;
            dir = ls->path.dentry;
            ino = dir->d_inode;
            err = -ENOENT;
            if (!ino)
                break;
            iop = ino->i_op;
        } else {
            walk_move_from(&next, dir, mnt, ls);
            dir = next.dentry;
        }
        err = -ENOTDIR;
        if (!iop->lookup)
            break;
        continue;

    last_with_slashes:
        lookup_flags |= WALK_FOLLOW | WALK_DIRECTORY;
    last_component:
        ls->flags = (ls->flags & ~WALK_CONTINUE) | (lookup_flags & WALK_CONTINUE);
        if (lookup_flags & WALK_PARENT) {
            ls->last = cur;
            ls->last_type = WALK_LAST_NAME;
            if (cur.name[0] == '.') {
                if (cur.len == 1)
                    ls->last_type = WALK_LAST_DOT;
                else if (cur.len == 2 && cur.name[1] == '.')
                    ls->last_type = WALK_LAST_DOTDOT;
            }
            if (ls->last_type == WALK_LAST_NAME)
                return 0;
            goto end_check;
        }
        if (cur.name[0] == '.') {
            if (cur.len == 1)
                goto end_check;
            if (cur.len == 2 && cur.name[1] == '.') {
                walk_dotdot(ls);
                goto end_check;
            }
        }
        mnt = ls->path.mnt;
        err = walk_lookup_any<false>(ls, dir, mnt, &cur, &next);
        if (err)
            break;
        ino = next.dentry->d_inode;
        if (ino && ino->i_op->link_follow &&
            ((lookup_flags & WALK_FOLLOW) || S_ISDIR(ino->i_mode))) {
            path t = next;
            err = walk_follow_link(&t, ls);
            if (err)
                return err;
            ino = ls->path.dentry->d_inode;
        } else {
            walk_move_from(&next, dir, mnt, ls);
        }
        err = -ENOENT;
        if (!ino)
            break;
        if (lookup_flags & WALK_DIRECTORY) {
            err = -ENOTDIR;
            if (!ino->i_op->lookup)
                break;
        }
        return 0;
    }
    path_put(&ls->path);
    return err;

end_check:
    // Places reached without a lookup are revalidated where the type asks.
    {
        dentry *d = ls->path.dentry;
        if (unlikely(d->d_sb->s_type->fs_flags & FS_REVAL_DOT) && !d->d_op->revalidate(d, ls)) {
            path_put(&ls->path);
            return -ESTALE;
        }
    }
    return 0;
}
EXPORT_KSYM(walk_components);

// A walk that a file system answered with -ESTALE runs once more from the
// same start, asking it to revalidate. A start at the walk's root (at_root)
// needs no reference of its own: the root's is held until the walk ends.
static __always_inline int walk_with_retry_at(const char *name, lookup_state *ls, bool at_root) {
    path save = {};
    if (!at_root) {
        save = ls->path;
        mntget(save.mnt);
        dentry_get_inline(save.dentry);
    }
    int res = walk_components(name, ls);
    // After the walk the saved start says which start it was (a path
    // always has its mount): a flag kept across the call would sit in a
    // condition field the caller saves and restores.
    if (unlikely(res == -ESTALE)) {
        ls->path = save.mnt ? save : ls->root;
        path_get(&ls->path);
        ls->flags |= WALK_REVAL;
        res = walk_components(name, ls);
        asm("" : "+r"(save.mnt));
    }
    if (save.mnt) {
        dput_nonnull(save.dentry);
        save.mnt->mnt_expiry_mark = 0;
        if (!ref_dec_unless_one(&save.mnt->mnt_count))
            mntput_no_expire(save.mnt);
    }
    return res;
}

static __always_inline int walk_with_retry(const char *name, lookup_state *ls) {
    return walk_with_retry_at(
        name, ls, ls->path.dentry == ls->root.dentry && ls->path.mnt == ls->root.mnt);
}

static __always_inline int walk_from_here_inline(const char *name, lookup_state *ls) {
    current->total_link_count = 0;
    return walk_with_retry(name, ls);
}

extern "C" int walk_from_here(const char *name, lookup_state *ls) {
    return walk_from_here_inline(name, ls);
}
EXPORT_KSYM(walk_from_here);

// 1 for a start at the root, which the walk's root then is; 0 for one
// elsewhere, with no root set; or an error.
static __always_inline int walk_start(int dfd, const char *name, u32 flags, lookup_state *ls) {
    ls->last_type = WALK_LAST_ROOT;
    ls->flags = flags;
    ls->depth = 0;

    if (*name == '/') {
        walk_set_root_start(ls);
        return 1;
    }
    ls->root.mnt = nullptr;
    ls->root.dentry = nullptr;
    if (dfd == AT_FDCWD) {
        fs_struct *fs = current->fs;
        read_lock(&fs->lock);
        ls->path = fs->pwd;
        path_get(&fs->pwd);
        read_unlock(&fs->lock);
        return 0;
    }
    int fput_needed;
    file *f = fget_if_shared((unsigned)dfd, &fput_needed);
    if (!f)
        return -EBADF;
    int err = -ENOTDIR;
    dentry *d = f->f_path.dentry;
    if (dir_can_lookup(d->d_inode)) {
        err = inode_permission_full(d->d_inode, PERM_EXEC);
        if (!err) {
            ls->path = f->f_path;
            path_get(&f->f_path);
        }
    }
    if (fput_needed)
        fput(f);
    return err;
}

extern "C" int walk_start_at(int dfd, const char *name, u32 flags, lookup_state *ls) {
    int err = walk_start(dfd, name, flags, ls);
    return err < 0 ? err : 0;
}
EXPORT_KSYM(walk_start_at);

// PRIVATE: ls is the caller's own and ends with it, past its path and last
// name; its root is not made none after its release.
template <bool PRIVATE = false>
static __always_inline int walk_path_at_inline(int dfd, const char *name, u32 flags,
                                               lookup_state *ls) {
    int err = walk_start(dfd, name, flags, ls);
    if (err >= 0) {
        current->total_link_count = 0;
        // A start at the root begins past the '/' that walk_start found.
        err = walk_with_retry_at(name + err, ls, err);
    }
    walk_release_root<!PRIVATE>(ls);
    return err;
}

extern "C" int walk_path_at(int dfd, const char *name, u32 flags, lookup_state *ls) {
    return walk_path_at_inline(dfd, name, flags, ls);
}

extern "C" int path_lookup(const char *name, u32 flags, lookup_state *ls) {
    return walk_path_at(AT_FDCWD, name, flags, ls);
}
EXPORT_KSYM(path_lookup);

extern "C" int kern_path(const char *name, u32 flags, path *p) {
    lookup_state ls;
    int err = path_lookup(name, flags, &ls);
    if (!err)
        *p = ls.path;
    return err;
}
EXPORT_KSYM(kern_path);

extern "C" int vfs_path_lookup(dentry *d, vfsmount *mnt, const char *name, u32 flags,
                               lookup_state *ls) {
    ls->last_type = WALK_LAST_ROOT;
    ls->flags = flags;
    ls->depth = 0;
    ls->path.dentry = d;
    ls->path.mnt = mnt;
    path_get(&ls->path);
    ls->root = ls->path;
    path_get(&ls->root);
    int err = walk_from_here(name, ls);
    walk_release_root(ls);
    return err;
}
EXPORT_KSYM(vfs_path_lookup);

extern "C" int user_path_at(int dfd, const char *name, u32 flags, path *p) {
    BUG_ON(flags & WALK_PARENT);
    char *tmp = getname_in_line<true>(name);
    if (IS_ERR(tmp))
        return (int)PTR_ERR(tmp);
    lookup_state ls;
    int err = walk_path_at_inline<true>(dfd, tmp, flags, &ls);
    putname_in_line(tmp);
    if (!err)
        *p = ls.path;
    return err;
}
EXPORT_KSYM(user_path_at);

template <bool ERR_FIRST = false>
static __always_inline int walk_user_parent_in_line(int dfd, const char *name, lookup_state *ls,
                                                    char **namebuf) {
    char *s = getname_in_line<ERR_FIRST>(name);
    if (IS_ERR(s))
        return (int)PTR_ERR(s);
    int err = walk_path_at_inline(dfd, s, WALK_PARENT, ls);
    if (err)
        putname_in_line(s);
    else
        *namebuf = s;
    return err;
}

extern "C" int walk_user_parent(int dfd, const char *name, lookup_state *ls, char **namebuf) {
    return walk_user_parent_in_line(dfd, name, ls, namebuf);
}

// Lookups of one name in a directory whose i_mutex the caller holds.

static __always_inline dentry *lookup_hashed_name_in_line(dentry *base, hashed_name *name,
                                                          lookup_state *ls) {
    inode *ino = base->d_inode;
    if (base->d_op && base->d_op->hash) {
        int err = base->d_op->hash(base, name);
        if (err < 0)
            return (dentry *)ERR_PTR(err);
    }
    dentry *d = d_lookup_inline(base, name);
    if (d && d->d_op && d->d_op->revalidate)
        d = walk_revalidate(d, ls);
    if (d)
        return d;
    if (IS_DEADDIR(ino))
        return (dentry *)ERR_PTR(-ENOENT);
    dentry *n = d_alloc(base, name);
    if (!n)
        return (dentry *)ERR_PTR(-ENOMEM);
    d = ino->i_op->lookup(ino, n, ls);
    if (d) {
        dput(n);
        return d;
    }
    return n;
}

extern "C" dentry *lookup_hashed_name(dentry *base, hashed_name *name, lookup_state *ls) {
    return lookup_hashed_name_in_line(base, name, ls);
}

static __always_inline dentry *lookup_last_component_in_line(lookup_state *ls) {
    int err = inode_permission_in_line(ls->path.dentry->d_inode, PERM_EXEC);
    if (err)
        return (dentry *)ERR_PTR(err);
    return lookup_hashed_name_in_line(ls->path.dentry, &ls->last, ls);
}

extern "C" dentry *lookup_last_component(lookup_state *ls) { return lookup_last_component_in_line(ls); }

static int hash_one_name(const char *name, int len, hashed_name *q) {
    if (!len)
        return -EACCES;
    u32 hash = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c == '/' || c == '\0')
            return -EACCES;
        hash = partial_name_hash(c, hash);
    }
    q->name = (const unsigned char *)name;
    q->len = (u32)len;
    q->hash = hash;
    return 0;
}

extern "C" dentry *lookup_one_len(const char *name, dentry *base, int len) {
    WARN_ON_ONCE(!mutex_is_locked(&base->d_inode->i_mutex));
    hashed_name q;
    int err = hash_one_name(name, len, &q);
    if (!err)
        err = inode_permission_full(base->d_inode, PERM_EXEC);
    if (err)
        return (dentry *)ERR_PTR(err);
    return lookup_hashed_name(base, &q, nullptr);
}
EXPORT_KSYM(lookup_one_len);

extern "C" dentry *lookup_name_in_dir_noperm(const char *name, dentry *base) {
    hashed_name q;
    int err = hash_one_name(name, (int)strlen(name), &q);
    if (err)
        return (dentry *)ERR_PTR(err);
    return lookup_hashed_name(base, &q, nullptr);
}
EXPORT_KSYM(lookup_name_in_dir_noperm);

// The name operations.

static __always_inline int may_create(inode *dir, dentry *child) {
    if (child->d_inode)
        return -EEXIST;
    if (IS_DEADDIR(dir))
        return -ENOENT;
    return inode_permission_in_line(dir, PERM_WRITE | PERM_EXEC);
}

static bool sticky_refuses(inode *dir, inode *ino) {
    if (!(dir->i_mode & S_ISVTX))
        return false;
    uid_t fsuid = current_fsuid();
    if (ino->i_uid == fsuid || dir->i_uid == fsuid)
        return false;
    return !capable(CAP_FOWNER);
}

static __always_inline int name_removal_check(inode *dir, dentry *victim, int isdir) {
    if (!victim->d_inode)
        return -ENOENT;
    BUG_ON(victim->d_parent->d_inode != dir);
    int err = inode_permission_in_line(dir, PERM_WRITE | PERM_EXEC);
    if (err)
        return err;
    if (IS_APPEND(dir))
        return -EPERM;
    inode *ino = victim->d_inode;
    if (sticky_refuses(dir, ino) || IS_APPEND(ino) || IS_IMMUTABLE(ino) || IS_SWAPFILE(ino))
        return -EPERM;
    if (isdir) {
        if (!S_ISDIR(ino->i_mode))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (S_ISDIR(ino->i_mode)) {
        return -EISDIR;
    }
    if (IS_DEADDIR(dir))
        return -ENOENT;
    if (victim->d_flags & DCACHE_NFSFS_RENAMED)
        return -EBUSY;
    return 0;
}

static __always_inline int vfs_create_in_line(inode *dir, dentry *d, int mode, lookup_state *ls) {
    int err = may_create(dir, d);
    if (err)
        return err;
    if (!dir->i_op->create)
        return -EACCES;
    mode = (mode & S_IALLUGO) | S_IFREG;
    err = dir->i_op->create(dir, d, mode, ls);
    if (!err)
        fsnotify_create(dir, d);
    return err;
}

extern "C" int vfs_create(inode *dir, dentry *d, int mode, lookup_state *ls) {
    return vfs_create_in_line(dir, d, mode, ls);
}
EXPORT_KSYM(vfs_create);

extern "C" int vfs_mkdir(inode *dir, dentry *d, int mode) {
    int err = may_create(dir, d);
    if (err)
        return err;
    if (!dir->i_op->mkdir)
        return -EPERM;
    err = dir->i_op->mkdir(dir, d, mode & (S_IRWXUGO | S_ISVTX));
    if (!err)
        fsnotify_mkdir(dir, d);
    return err;
}
EXPORT_KSYM(vfs_mkdir);

extern "C" int vfs_mknod(inode *dir, dentry *d, int mode, dev_t dev) {
    int err = may_create(dir, d);
    if (err)
        return err;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
        return -EPERM;
    if (!dir->i_op->mknod)
        return -EPERM;
    err = dir->i_op->mknod(dir, d, mode, dev);
    if (!err)
        fsnotify_create(dir, d);
    return err;
}
EXPORT_KSYM(vfs_mknod);

extern "C" int vfs_symlink(inode *dir, dentry *d, const char *oldname) {
    int err = may_create(dir, d);
    if (err)
        return err;
    if (!dir->i_op->symlink)
        return -EPERM;
    err = dir->i_op->symlink(dir, d, oldname);
    if (!err)
        fsnotify_create(dir, d);
    return err;
}
EXPORT_KSYM(vfs_symlink);

extern "C" int vfs_link(dentry *old, inode *dir, dentry *d) {
    inode *ino = old->d_inode;
    if (!ino)
        return -ENOENT;
    int err = may_create(dir, d);
    if (err)
        return err;
    if (dir->i_sb != ino->i_sb)
        return -EXDEV;
    if (IS_APPEND(ino) || IS_IMMUTABLE(ino) || !dir->i_op->link || S_ISDIR(ino->i_mode))
        return -EPERM;
    mutex_lock(&ino->i_mutex);
    err = dir->i_op->link(old, dir, d);
    mutex_unlock(&ino->i_mutex);
    if (!err)
        fsnotify_link(dir, ino, d);
    return err;
}
EXPORT_KSYM(vfs_link);

extern "C" void dentry_unhash(dentry *d) {
    dentry_get(d);
    shrink_dcache_parent(d);
    dentry_drop_if_count(d, 2);
}
EXPORT_KSYM(dentry_unhash);

// With put, the caller's reference on d goes too, whatever the result: a
// removed name's d_delete and that dput are one step.
static __always_inline int vfs_unlink_in_line(inode *dir, dentry *d, bool put) {
    int err = name_removal_check(dir, d, 0);
    if (!err && !dir->i_op->unlink)
        err = -EPERM;
    if (err) {
        if (put)
            dput(d);
        return err;
    }
    inode *ino = d->d_inode;
    mutex_lock(&ino->i_mutex);
    if (d_mountpoint(d))
        err = -EBUSY;
    else
        err = dir->i_op->unlink(dir, d);
    mutex_unlock(&ino->i_mutex);
    if (!err && !(d->d_flags & DCACHE_NFSFS_RENAMED)) {
        fsnotify_link_count(ino);
        if (put)
            d_delete_put(d);
        else
            d_delete(d);
    } else if (put) {
        dput(d);
    }
    return err;
}

extern "C" int vfs_unlink(inode *dir, dentry *d) { return vfs_unlink_in_line(dir, d, false); }
EXPORT_KSYM(vfs_unlink);

extern "C" int vfs_rmdir(inode *dir, dentry *d) {
    int err = name_removal_check(dir, d, 1);
    if (err)
        return err;
    if (!dir->i_op->rmdir)
        return -EPERM;
    inode *ino = d->d_inode;
    mutex_lock(&ino->i_mutex);
    dentry_unhash(d);
    if (d_mountpoint(d)) {
        err = -EBUSY;
    } else {
        err = dir->i_op->rmdir(dir, d);
        if (!err)
            ino->i_flags |= S_DEAD;
    }
    mutex_unlock(&ino->i_mutex);
    if (!err)
        d_delete(d);
    dput(d);
    return err;
}
EXPORT_KSYM(vfs_rmdir);

// Unchecked: the target's i_mutex is taken only when there is a target.
static int vfs_rename_dir(inode *old_dir, dentry *old, inode *new_dir, dentry *nd)
    NO_THREAD_SAFETY_ANALYSIS {
    inode *target = nd->d_inode;
    // The moved directory's ".." changes.
    if (new_dir != old_dir) {
        int err = inode_permission_full(old->d_inode, PERM_WRITE);
        if (err)
            return err;
    }
    if (target) {
        mutex_lock(&target->i_mutex);
        dentry_unhash(nd);
    }
    int err;
    if (d_mountpoint(old) || d_mountpoint(nd))
        err = -EBUSY;
    else
        err = old_dir->i_op->rename(old_dir, old, new_dir, nd);
    if (target) {
        if (!err)
            target->i_flags |= S_DEAD;
        mutex_unlock(&target->i_mutex);
        if (d_unhashed(nd))
            d_rehash(nd);
        dput(nd);
    }
    if (!err && !(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))
        d_move(old, nd);
    return err;
}

// Unchecked, as vfs_rename_dir: the target's i_mutex only with a target.
static int vfs_rename_other(inode *old_dir, dentry *old, inode *new_dir, dentry *nd)
    NO_THREAD_SAFETY_ANALYSIS {
    inode *target = nd->d_inode;
    dentry_get(nd);
    if (target)
        mutex_lock(&target->i_mutex);
    int err;
    if (d_mountpoint(old) || d_mountpoint(nd))
        err = -EBUSY;
    else
        err = old_dir->i_op->rename(old_dir, old, new_dir, nd);
    if (!err && !(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))
        d_move(old, nd);
    if (target)
        mutex_unlock(&target->i_mutex);
    dput(nd);
    return err;
}

extern "C" int vfs_rename(inode *old_dir, dentry *old, inode *new_dir, dentry *nd) {
    if (old->d_inode == nd->d_inode)
        return 0;
    int is_dir = S_ISDIR(old->d_inode->i_mode);
    int err = name_removal_check(old_dir, old, is_dir);
    if (err)
        return err;
    err = nd->d_inode ? name_removal_check(new_dir, nd, is_dir) : may_create(new_dir, nd);
    if (err)
        return err;
    if (!old_dir->i_op->rename)
        return -EPERM;
    const char *old_name = fsnotify_oldname_init(old->d_name.name);
    if (is_dir)
        err = vfs_rename_dir(old_dir, old, new_dir, nd);
    else
        err = vfs_rename_other(old_dir, old, new_dir, nd);
    if (!err)
        fsnotify_move(old_dir, new_dir, old_name, is_dir, nd->d_inode, old);
    fsnotify_oldname_free(old_name);
    return err;
}
EXPORT_KSYM(vfs_rename);

// Unchecked: one directory's i_mutex when p1 is p2, else the rename mutex
// and both, in an order found at run time; unlock_rename lets go of the
// same set.
extern "C" dentry *lock_rename(dentry *p1, dentry *p2) NO_THREAD_SAFETY_ANALYSIS {
    if (p1 == p2) {
        mutex_lock(&p1->d_inode->i_mutex);
        return nullptr;
    }
    mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    for (dentry *p = p1; !IS_ROOT(p); p = p->d_parent) {
        if (p->d_parent == p2) {
            mutex_lock(&p2->d_inode->i_mutex);
            mutex_lock(&p1->d_inode->i_mutex);
            return p;
        }
    }
    for (dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
        if (p->d_parent == p1) {
            mutex_lock(&p1->d_inode->i_mutex);
            mutex_lock(&p2->d_inode->i_mutex);
            return p;
        }
    }
    mutex_lock(&p1->d_inode->i_mutex);
    mutex_lock(&p2->d_inode->i_mutex);
    return nullptr;
}
EXPORT_KSYM(lock_rename);

// Lets go of what lock_rename took, as it took it.
extern "C" void unlock_rename(dentry *p1, dentry *p2) NO_THREAD_SAFETY_ANALYSIS {
    mutex_unlock(&p1->d_inode->i_mutex);
    if (p1 != p2) {
        mutex_unlock(&p2->d_inode->i_mutex);
        mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    }
}
EXPORT_KSYM(unlock_rename);

// Returns, even with an error, holding the parent's i_mutex, which the
// caller lets go of: the lock of the walk's record, which no attribute at
// the callers names.
extern "C" dentry *lookup_create(lookup_state *ls, int is_dir) NO_THREAD_SAFETY_ANALYSIS {
    mutex_lock(&ls->path.dentry->d_inode->i_mutex);
    if (ls->last_type != WALK_LAST_NAME)
        return (dentry *)ERR_PTR(-EEXIST);
    ls->flags &= ~WALK_PARENT;
    ls->flags |= WALK_CREATE | WALK_EXCL;
    ls->intent.flags = O_EXCL;
    dentry *d = lookup_last_component(ls);
    if (IS_ERR(d))
        return d;
    int err = 0;
    if (d->d_inode)
        err = -EEXIST;
    else if (!is_dir && ls->last.name[ls->last.len])
        err = -ENOENT;
    if (err) {
        dput(d);
        return (dentry *)ERR_PTR(err);
    }
    return d;
}
EXPORT_KSYM(lookup_create);

// Ends a name operation on a parent that lookup_create locked.
static void name_op_finish(lookup_state *ls, char *name) NO_THREAD_SAFETY_ANALYSIS {
    mutex_unlock(&ls->path.dentry->d_inode->i_mutex);
    path_put(&ls->path);
    putname_in_line(name);
}

extern "C" long sys_mknodat(int dfd, const char *filename, int mode, unsigned dev) {
    if (S_ISDIR(mode))
        return -EPERM;
    lookup_state ls;
    char *tmp;
    int err = walk_user_parent(dfd, filename, &ls, &tmp);
    if (err)
        return err;
    dentry *d = lookup_create(&ls, 0);
    if (IS_ERR(d)) {
        err = (int)PTR_ERR(d);
        goto out;
    }
    if (!IS_POSIXACL(ls.path.dentry->d_inode))
        mode &= ~current_umask();
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        break;
    default:
        err = -EINVAL;
        goto out_dput;
    }
    err = mnt_want_write(ls.path.mnt);
    if (err)
        goto out_dput;
    {
        inode *dir = ls.path.dentry->d_inode;
        switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
            err = vfs_create(dir, d, mode, &ls);
            break;
        case S_IFCHR:
        case S_IFBLK:
            err = vfs_mknod(dir, d, mode, new_decode_dev(dev));
            break;
        default:
            err = vfs_mknod(dir, d, mode, 0);
            break;
        }
    }
    mnt_drop_write(ls.path.mnt);
out_dput:
    dput(d);
out:
    name_op_finish(&ls, tmp);
    return err;
}

extern "C" long sys_mknod(const char *filename, int mode, unsigned dev) {
    return sys_mknodat(AT_FDCWD, filename, mode, dev);
}

extern "C" long sys_mkdirat(int dfd, const char *pathname, int mode) {
    lookup_state ls;
    char *tmp;
    int err = walk_user_parent(dfd, pathname, &ls, &tmp);
    if (err)
        return err;
    dentry *d = lookup_create(&ls, 1);
    err = (int)PTR_ERR(d);
    if (!IS_ERR(d)) {
        if (!IS_POSIXACL(ls.path.dentry->d_inode))
            mode &= ~current_umask();
        err = mnt_want_write(ls.path.mnt);
        if (!err) {
            err = vfs_mkdir(ls.path.dentry->d_inode, d, mode);
            mnt_drop_write(ls.path.mnt);
        }
        dput(d);
    }
    name_op_finish(&ls, tmp);
    return err;
}

extern "C" long sys_mkdir(const char *pathname, int mode) {
    return sys_mkdirat(AT_FDCWD, pathname, mode);
}

static long rmdir_in_dir(int dfd, const char *pathname) {
    lookup_state ls;
    char *name;
    int err = walk_user_parent(dfd, pathname, &ls, &name);
    if (err)
        return err;
    switch (ls.last_type) {
    case WALK_LAST_DOTDOT:
        err = -ENOTEMPTY;
        goto out;
    case WALK_LAST_DOT:
        err = -EINVAL;
        goto out;
    case WALK_LAST_ROOT:
        err = -EBUSY;
        goto out;
    }
    ls.flags &= ~WALK_PARENT;
    mutex_lock(&ls.path.dentry->d_inode->i_mutex);
    {
        dentry *d = lookup_last_component(&ls);
        err = (int)PTR_ERR(d);
        if (!IS_ERR(d)) {
            err = mnt_want_write(ls.path.mnt);
            if (!err) {
                err = vfs_rmdir(ls.path.dentry->d_inode, d);
                mnt_drop_write(ls.path.mnt);
            }
            dput(d);
        }
    }
    mutex_unlock(&ls.path.dentry->d_inode->i_mutex);
out:
    path_put(&ls.path);
    putname_in_line(name);
    return err;
}

extern "C" long sys_rmdir(const char *pathname) { return rmdir_in_dir(AT_FDCWD, pathname); }

// A final release of the victim (which may free a large file) runs after
// the directory is unlocked.
static __always_inline long unlink_in_dir(int dfd, const char *pathname) {
    lookup_state ls;
    char *name;
    int err = walk_user_parent_in_line<true>(dfd, pathname, &ls, &name);
    if (err)
        return err;
    inode *ino = nullptr;
    err = -EISDIR;
    if (ls.last_type != WALK_LAST_NAME)
        goto out;
    ls.flags &= ~WALK_PARENT;
    mutex_lock(&ls.path.dentry->d_inode->i_mutex);
    {
        dentry *d = lookup_last_component_in_line(&ls);
        err = (int)PTR_ERR(d);
        if (!IS_ERR(d)) {
            if (ls.last.name[ls.last.len]) {
                err = !d->d_inode ? -ENOENT : S_ISDIR(d->d_inode->i_mode) ? -EISDIR : -ENOTDIR;
                dput(d);
            } else {
                ino = d->d_inode;
                // Beside the entry's own reference: no ordering needed.
                if (ino)
                    __atomic_fetch_add(&ino->i_count.counter, 1, __ATOMIC_RELAXED);
                err = mnt_want_write_in_line(ls.path.mnt);
                if (!err) {
                    // The unlink puts the entry's reference itself.
                    err = vfs_unlink_in_line(ls.path.dentry->d_inode, d, true);
                    mnt_drop_write_in_line(ls.path.mnt);
                } else {
                    dput(d);
                }
            }
        }
    }
    mutex_unlock(&ls.path.dentry->d_inode->i_mutex);
    if (ino)
        iput(ino);
out:
    dput_nonnull(ls.path.dentry); // path_put's, in line
    mntput(ls.path.mnt);
    putname_in_line(name);
    return err;
}

extern "C" long sys_unlinkat(int dfd, const char *pathname, int flag) {
    if (flag & ~AT_REMOVEDIR)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return rmdir_in_dir(dfd, pathname);
    return unlink_in_dir(dfd, pathname);
}

extern "C" long sys_unlink(const char *pathname) { return unlink_in_dir(AT_FDCWD, pathname); }

extern "C" long sys_symlinkat(const char *oldname, int newdfd, const char *newname) {
    char *from = getname(oldname);
    if (IS_ERR(from))
        return PTR_ERR(from);
    lookup_state ls;
    char *to;
    int err = walk_user_parent(newdfd, newname, &ls, &to);
    if (!err) {
        dentry *d = lookup_create(&ls, 0);
        err = (int)PTR_ERR(d);
        if (!IS_ERR(d)) {
            err = mnt_want_write(ls.path.mnt);
            if (!err) {
                err = vfs_symlink(ls.path.dentry->d_inode, d, from);
                mnt_drop_write(ls.path.mnt);
            }
            dput(d);
        }
        name_op_finish(&ls, to);
    }
    putname_in_line(from);
    return err;
}

extern "C" long sys_symlink(const char *oldname, const char *newname) {
    return sys_symlinkat(oldname, AT_FDCWD, newname);
}

extern "C" long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname,
                           int flags) {
    if (flags & ~AT_SYMLINK_FOLLOW)
        return -EINVAL;
    path old_path;
    int err = user_path_at(olddfd, oldname, (flags & AT_SYMLINK_FOLLOW) ? WALK_FOLLOW : 0,
                           &old_path);
    if (err)
        return err;
    lookup_state ls;
    char *to;
    err = walk_user_parent(newdfd, newname, &ls, &to);
    if (!err) {
        if (old_path.mnt != ls.path.mnt) {
            err = -EXDEV;
            path_put(&ls.path);
            putname_in_line(to);
        } else {
            dentry *d = lookup_create(&ls, 0);
            err = (int)PTR_ERR(d);
            if (!IS_ERR(d)) {
                err = mnt_want_write(ls.path.mnt);
                if (!err) {
                    err = vfs_link(old_path.dentry, ls.path.dentry->d_inode, d);
                    mnt_drop_write(ls.path.mnt);
                }
                dput(d);
            }
            name_op_finish(&ls, to);
        }
    }
    path_put(&old_path);
    return err;
}

extern "C" long sys_link(const char *oldname, const char *newname) {
    return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

extern "C" long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname) {
    lookup_state oldls, newls;
    char *from, *to;
    int err = walk_user_parent(olddfd, oldname, &oldls, &from);
    if (err)
        return err;
    err = walk_user_parent(newdfd, newname, &newls, &to);
    if (err)
        goto exit1;

    {
        dentry *old_dir = oldls.path.dentry, *new_dir = newls.path.dentry;
        err = -EXDEV;
        if (oldls.path.mnt != newls.path.mnt)
            goto exit2;
        err = -EBUSY;
        if (oldls.last_type != WALK_LAST_NAME || newls.last_type != WALK_LAST_NAME)
            goto exit2;
        oldls.flags &= ~WALK_PARENT;
        newls.flags &= ~WALK_PARENT;
        newls.flags |= WALK_RENAME_TARGET;

        dentry *trap = lock_rename(new_dir, old_dir);
        dentry *old = lookup_last_component(&oldls);
        err = (int)PTR_ERR(old);
        if (IS_ERR(old))
            goto exit3;
        err = -ENOENT;
        if (!old->d_inode)
            goto exit4;
        // Trailing slashes only on directories.
        if (!S_ISDIR(old->d_inode->i_mode)) {
            err = -ENOTDIR;
            if (oldls.last.name[oldls.last.len] || newls.last.name[newls.last.len])
                goto exit4;
        }
        err = -EINVAL; // into its own subdirectory
        if (old == trap)
            goto exit4;
        {
            dentry *nd = lookup_last_component(&newls);
            err = (int)PTR_ERR(nd);
            if (IS_ERR(nd))
                goto exit4;
            err = -ENOTEMPTY; // onto its own ancestor
            if (nd != trap) {
                err = mnt_want_write(oldls.path.mnt);
                if (!err) {
                    err = vfs_rename(old_dir->d_inode, old, new_dir->d_inode, nd);
                    mnt_drop_write(oldls.path.mnt);
                }
            }
            dput(nd);
        }
    exit4:
        dput(old);
    exit3:
        unlock_rename(new_dir, old_dir);
    }
exit2:
    path_put(&newls.path);
    putname_in_line(to);
exit1:
    path_put(&oldls.path);
    putname_in_line(from);
    return err;
}

extern "C" long sys_rename(const char *oldname, const char *newname) {
    return sys_renameat(AT_FDCWD, oldname, AT_FDCWD, newname);
}

// Opening by name.

extern "C" void intent_file_release(lookup_state *ls) {
    file *f = ls->intent.file;
    if (!f->f_path.dentry)
        file_put_unopened(f);
    else
        fput(f);
}

// POSITIVE: the caller's walk ended on a positive entry.
template <bool POSITIVE = false>
static __always_inline int open_access_check_in_line(path *p, int acc_mode, int flag) {
    dentry *d = p->dentry;
    inode *ino = d->d_inode;
    if (!POSITIVE && !ino)
        return -ENOENT;
    // A regular file first, with no jump through the type's table.
    if (unlikely(!S_ISREG(ino->i_mode))) {
        switch (ino->i_mode & S_IFMT) {
        case S_IFLNK:
            return -ELOOP;
        case S_IFDIR:
            if (acc_mode & PERM_WRITE)
                return -EISDIR;
            break;
        case S_IFBLK:
        case S_IFCHR:
            if (p->mnt->mnt_flags & MNT_NODEV)
                return -EACCES;
            flag &= ~O_TRUNC;
            break;
        case S_IFIFO:
        case S_IFSOCK:
            flag &= ~O_TRUNC;
            break;
        }
    }
    // The owner's grant in line; any other answer from the full check.
    int err = likely(inode_permission_owner_grants(ino, acc_mode))
                  ? 0
                  : inode_permission_full(ino, acc_mode);
    if (err)
        return err;
    // The internal flags' write bit.
    if (IS_APPEND(ino) && (((flag & file_can_write) && !(flag & O_APPEND)) || (flag & O_TRUNC)))
        return -EPERM;
    if ((flag & O_NOATIME) && !inode_owner_or_capable(ino))
        return -EPERM;
    err = break_lease(ino, flag);
    if (err)
        return err;
    if (flag & O_TRUNC) {
        err = get_write_access(ino);
        if (err)
            return err;
        if (mandatory_locking_on(ino))
            err = mandatory_lock_conflict(ino);
        if (!err)
            err = dentry_truncate(d, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, nullptr);
        put_write_access(ino);
    }
    return err;
}

extern "C" int open_access_check(path *p, int acc_mode, int flag) {
    return open_access_check_in_line(p, acc_mode, flag);
}
EXPORT_KSYM(open_access_check);

// The new entry becomes the walk's current path; the parent is unlocked.
static __always_inline int open_create(lookup_state *ls, path *p, int flag, int mode)
    NO_THREAD_SAFETY_ANALYSIS {
    dentry *dir = ls->path.dentry;
    if (!IS_POSIXACL(dir->d_inode))
        mode &= ~current->fs->umask; // current_umask, in line
    int err = vfs_create_in_line(dir->d_inode, p->dentry, mode, ls);
    mutex_unlock(&dir->d_inode->i_mutex);
    dput_nonnull(ls->path.dentry);
    ls->path.dentry = p->dentry;
    if (err)
        return err;
    // Its own mode never refuses a new file, and it is not truncated.
    return open_access_check_in_line(&ls->path, 0, flag & ~O_TRUNC);
}

// ROOT_HELD: the walk's root is still to be released (the walk of an
// existing object's open has let it go); POSITIVE: the walk ended on a
// positive entry.
template <bool FINISH_IN_LINE = false, bool ROOT_HELD = true, bool POSITIVE = false>
static __always_inline file *open_finish_in_line(lookup_state *ls, int open_flag, int flag,
                                                 int acc_mode) {
    inode *ino = ls->path.dentry->d_inode;
    vfsmount *mnt = ls->path.mnt;
    // The mount stays writable across the truncation; the access ends
    // before the walk's references pass to the file, whose failed open
    // may put the last of them.
    bool will_truncate = (open_flag & O_TRUNC) && !special_file(ino->i_mode);
    int err;
    if (will_truncate) {
        err = mnt_want_write(mnt);
        if (err)
            goto fail;
    }
    if (flag & O_APPEND)
        acc_mode |= PERM_APPEND;
    err = open_access_check_in_line<POSITIVE>(&ls->path, acc_mode, flag);
    if (err) {
        if (will_truncate)
            mnt_drop_write(mnt);
        goto fail;
    }
    if (will_truncate)
        mnt_drop_write(mnt);
    {
        file *f = open_intent_to_file_in_line<FINISH_IN_LINE>(ls, open_flag);
        if (ROOT_HELD)
            walk_release_root(ls);
        return f;
    }
fail:
    if (!IS_ERR(ls->intent.file))
        intent_file_release(ls);
    if (ROOT_HELD)
        walk_release_root(ls);
    path_put(&ls->path);
    return (file *)ERR_PTR(err);
}

// The open's end after a link or a create's lookup; an existing file's
// usual open has it in line.
static __noinline file *open_finish(lookup_state *ls, int open_flag, int flag, int acc_mode) {
    return open_finish_in_line(ls, open_flag, flag, acc_mode);
}

static const int acc_mode_table[4] = { 0, PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE };

// The open of an existing object (no O_CREAT), flag the internal flags: in
// line in filp_open_at and in the exec's open, which has its flags constant.
static __always_inline file *filp_open_existing(int dfd, const char *pathname, int open_flag,
                                                int flag, int acc_mode) {
    lookup_state ls;
    // get_empty_filp_in_line with each road's record tested on that road,
    // so that the usual one's test is the slot's own.
    file *f;
    if (unlikely(atomic_read(&nr_files_live) >= files_stat.max_files)) {
        f = get_empty_filp();
        if (!f)
            return (file *)ERR_PTR(-ENFILE);
    } else {
        f = get_empty_filp_below_limit();
        if (!f)
            return (file *)ERR_PTR(-ENFILE);
    }
    // No create mode: only a create's walk reads it.
    ls.intent.file = f;
    ls.intent.flags = flag;
    u32 wflags = WALK_OPEN;
    if (!(open_flag & O_NOFOLLOW))
        wflags |= WALK_FOLLOW;
    if (open_flag & O_DIRECTORY)
        wflags |= WALK_DIRECTORY;
    int err = walk_path_at_inline<true>(dfd, pathname, wflags, &ls);
    if (IS_ERR(ls.intent.file)) {
        if (err)
            return (file *)ERR_PTR(err);
        path_put(&ls.path);
        return ls.intent.file;
    }
    if (err) {
        intent_file_release(&ls);
        return (file *)ERR_PTR(err);
    }
    // A walk to an object that is not its parent ends on a positive entry,
    // which its reference keeps so.
    return open_finish_in_line<true, false, true>(&ls, open_flag, flag, acc_mode);
}

// Unchecked: the create path takes the parent's i_mutex and lets go of it on
// each way out of the last step; a symlink's loop back to that step takes
// the new parent's, a lock whose identity changes in the loop.
extern "C" file *filp_open_at(int dfd, const char *pathname, int open_flag, int mode,
                              int acc_mode) NO_THREAD_SAFETY_ANALYSIS {
    int flag = open_flags_internal(open_flag);
    if (!acc_mode)
        acc_mode = PERM_OPEN | acc_mode_table[flag & O_ACCMODE];
    if (flag & O_TRUNC)
        acc_mode |= PERM_WRITE;
    if (!(flag & O_CREAT))
        return filp_open_existing(dfd, pathname, open_flag, flag, acc_mode);

    lookup_state ls;
    int err = walk_start(dfd, pathname, WALK_PARENT, &ls);
    if (err < 0)
        return (file *)ERR_PTR(err);
    current->total_link_count = 0;
    err = walk_with_retry_at(pathname, &ls, err);
    if (err) {
        walk_release_root(&ls);
        return (file *)ERR_PTR(err);
    }
    {
        path p;
        dentry *dir;
        int count = 0;
        file *f;
        err = -EISDIR;
        if (ls.last_type != WALK_LAST_NAME || ls.last.name[ls.last.len])
            goto exit_parent;
        f = get_empty_filp_in_line();
        err = -ENFILE;
        if (!f)
            goto exit_parent;
        ls.intent.file = f;
        ls.intent.flags = flag;
        ls.intent.create_mode = mode;
        ls.flags &= ~WALK_PARENT;
        ls.flags |= WALK_CREATE | WALK_OPEN;
        if (flag & O_EXCL)
            ls.flags |= WALK_EXCL;
        dir = ls.path.dentry;
        mutex_lock(&dir->d_inode->i_mutex);
        p.dentry = lookup_last_component_in_line(&ls);
        p.mnt = ls.path.mnt;

    do_last:
        err = (int)PTR_ERR(p.dentry);
        if (IS_ERR(p.dentry)) {
            mutex_unlock(&dir->d_inode->i_mutex);
            goto exit;
        }
        if (IS_ERR(ls.intent.file)) {
            err = (int)PTR_ERR(ls.intent.file);
            mutex_unlock(&dir->d_inode->i_mutex);
            goto exit_dput;
        }
        if (!p.dentry->d_inode) {
            err = mnt_want_write_in_line(ls.path.mnt);
            if (err) {
                mutex_unlock(&dir->d_inode->i_mutex);
                goto exit_dput;
            }
            err = open_create(&ls, &p, flag, mode);
            // Ended before the references pass to the file, as above.
            mnt_drop_write_in_line(ls.path.mnt);
            if (err)
                goto exit;
            f = open_intent_to_file_in_line(&ls, open_flag);
            walk_release_root(&ls);
            return f;
        }

        // An existing object: the parent was locked for the lookup only.
        mutex_unlock(&dir->d_inode->i_mutex);
        err = -EEXIST;
        if (flag & O_EXCL)
            goto exit_dput;
        if (cross_mounts_down(&p)) {
            err = -ELOOP;
            if (flag & O_NOFOLLOW)
                goto exit_dput;
        }
        err = -ENOENT;
        if (!p.dentry->d_inode)
            goto exit_dput;
        if (p.dentry->d_inode->i_op->link_follow)
            goto do_link;
        walk_move_to(&p, &ls);
        err = -EISDIR;
        if (S_ISDIR(p.dentry->d_inode->i_mode))
            goto exit;
        return open_finish(&ls, open_flag, flag, acc_mode);

    do_link:
        err = -ELOOP;
        if (flag & O_NOFOLLOW)
            goto exit_dput;
        // The link's target is created when missing: the walk of its text
        // stops at the target's parent.
        ls.flags |= WALK_PARENT;
        err = walk_link_body(&p, &ls);
        path_put(&p);
        if (err) {
            if (!IS_ERR(ls.intent.file))
                intent_file_release(&ls);
            walk_release_root(&ls);
            return (file *)ERR_PTR(err);
        }
        ls.flags &= ~WALK_PARENT;
        if (ls.last_type == WALK_LAST_BOUND)
            return open_finish(&ls, open_flag, flag, acc_mode);
        err = -EISDIR;
        if (ls.last_type != WALK_LAST_NAME)
            goto exit;
        if (ls.last.name[ls.last.len]) {
            putname_in_line((const char *)ls.last.name);
            goto exit;
        }
        err = -ELOOP;
        if (count++ == 32) {
            putname_in_line((const char *)ls.last.name);
            goto exit;
        }
        dir = ls.path.dentry;
        mutex_lock(&dir->d_inode->i_mutex);
        p.dentry = lookup_last_component(&ls);
        p.mnt = ls.path.mnt;
        putname_in_line((const char *)ls.last.name);
        goto do_last;

    exit_dput:
        walk_release_looked_up(&p, &ls);
    exit:
        if (!IS_ERR(ls.intent.file))
            intent_file_release(&ls);
    exit_parent:
        walk_release_root(&ls);
        path_put(&ls.path);
        return (file *)ERR_PTR(err);
    }
}
EXPORT_KSYM(filp_open_at);

// The program an exec runs: a regular file on a mount that allows
// execution, its open reported, writers refused while the image runs (the
// exec's end allows them again, close_exec).
extern "C" file *open_exec(const char *name) {
    const int open_flag = O_RDONLY | O_LARGEFILE;
    file *f = filp_open_existing(AT_FDCWD, name, open_flag, open_flags_internal(open_flag),
                                 PERM_EXEC | PERM_OPEN);
    if (IS_ERR(f))
        return f;
    int err = -EACCES;
    {
        // The opened path's own inode, as its open report reads it; an
        // open of a path always has its mount.
        const dentry *d = f->f_path.dentry;
        const vfsmount *mnt = f->f_path.mnt;
        __builtin_assume(mnt != nullptr);
        if (!S_ISREG(d->d_inode->i_mode) || (mnt->mnt_flags & MNT_NOEXEC))
            goto fail;
    }
    fsnotify_open(f->f_path.dentry);
    err = inode_deny_write(f);
    if (err)
        goto fail;
    return f;
fail:
    fput(f);
    return (file *)ERR_PTR(err);
}
EXPORT_KSYM(open_exec);

extern "C" file *filp_open(const char *filename, int flags, int mode) {
    return filp_open_at(AT_FDCWD, filename, flags, mode, 0);
}
EXPORT_KSYM(filp_open);

// Links kept in page 0 of the inode's mapping.

extern "C" int vfs_readlink(dentry *d, char *buffer, int buflen, const char *link) {
    if (IS_ERR(link))
        return (int)PTR_ERR(link);
    int len = (int)strlen(link);
    if (len > buflen)
        len = buflen;
    if (copy_to_user(buffer, link, len))
        return -EFAULT;
    return len;
}
EXPORT_KSYM(vfs_readlink);

static char *page_link_text(dentry *d, page **ppage) {
    address_space *mapping = d->d_inode->i_mapping;
    page *p = read_mapping_page(mapping, 0, nullptr);
    if (IS_ERR(p))
        return (char *)p;
    *ppage = p;
    char *kaddr = (char *)kmap(p);
    loff_t size = i_size_read(d->d_inode);
    kaddr[min<loff_t>(size, PAGE_SIZE - 1)] = 0;
    return kaddr;
}

static void page_link_release(page *p) {
    kunmap(p);
    page_cache_release(p);
}

extern "C" int page_readlink(dentry *d, char *buffer, int buflen) {
    page *p = nullptr;
    int res = vfs_readlink(d, buffer, buflen, page_link_text(d, &p));
    if (p)
        page_link_release(p);
    return res;
}
EXPORT_KSYM(page_readlink);

extern "C" void *page_follow_link_light(dentry *d, lookup_state *ls) {
    page *p = nullptr;
    ls->saved_names[ls->depth] = page_link_text(d, &p);
    return p;
}
EXPORT_KSYM(page_follow_link_light);

extern "C" void page_put_link(dentry *d, lookup_state *ls, void *cookie) {
    if (cookie)
        page_link_release((page *)cookie);
}
EXPORT_KSYM(page_put_link);

extern "C" int generic_readlink(dentry *d, char *buffer, int buflen) {
    lookup_state ls;
    ls.depth = 0;
    ls.saved_names[0] = nullptr;
    void *cookie = d->d_inode->i_op->link_follow(d, &ls);
    int res = (int)PTR_ERR(cookie);
    if (!IS_ERR(cookie)) {
        res = vfs_readlink(d, buffer, buflen, ls.saved_names[0]);
        if (d->d_inode->i_op->link_done)
            d->d_inode->i_op->link_done(d, &ls, cookie);
    }
    return res;
}
EXPORT_KSYM(generic_readlink);

extern "C" int __page_symlink(inode *ino, const char *symname, int len, int nofs) {
    address_space *mapping = ino->i_mapping;
    unsigned flags = AOP_FLAG_UNINTERRUPTIBLE;
    if (nofs)
        flags |= AOP_FLAG_NOFS;
    int err;
    for (;;) {
        page *p;
        void *fsdata;
        err = pagecache_write_begin(nullptr, mapping, 0, (unsigned)(len - 1), flags, &p, &fsdata);
        if (err)
            return err;
        char *kaddr = (char *)kmap_atomic(p, km_user0);
        memcpy(kaddr, symname, len - 1);
        kunmap_atomic(kaddr, km_user0);
        err = pagecache_write_end(nullptr, mapping, 0, (unsigned)(len - 1), (unsigned)(len - 1), p,
                                  fsdata);
        if (err < 0)
            return err;
        if (err >= len - 1)
            break;
    }
    mark_inode_dirty(ino);
    return 0;
}
EXPORT_KSYM(__page_symlink);

extern "C" int page_symlink(inode *ino, const char *symname, int len) {
    return __page_symlink(ino, symname, len, !(mapping_gfp_mask(ino->i_mapping) & __GFP_FS));
}
EXPORT_KSYM(page_symlink);

extern "C" const inode_operations page_symlink_inode_operations = {
    .readlink = generic_readlink,
    .link_follow = page_follow_link_light,
    .link_done = page_put_link,
};
EXPORT_KSYM(page_symlink_inode_operations);

// The writer count: its sign changes atomically, so that a writer and a
// holder that denies writing never both get in.

extern "C" int get_write_access(inode *ino) { return get_write_access_in_line(ino); }
EXPORT_KSYM(get_write_access);

// Lowered by reservation unless a writer holds it, with no barriers, as
// get_write_access raises it (one processor).
extern "C" int inode_deny_write(file *f) {
    atomic_add_unless_goto(&file_inode(f)->i_writecount.counter, "bgt", 0, -1, busy);
    return 0;
busy:
    return -ETXTBSY;
}

extern "C" void inode_allow_write(file *f) { atomic_inc(&file_inode(f)->i_writecount); }
