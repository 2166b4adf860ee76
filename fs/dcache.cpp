// The dentry cache: names looked up in directories, hashed by (parent,
// name) for lock-free lookups, attached to inodes, moved by rename, kept on
// their super block's LRU list while unused and pruned under memory
// pressure or at unmount; path names built from them; the start-up of the
// name caches.
#include <asm/leaf_branch.h>
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/cdev.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fsnotify.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/shrinker.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

DEFINE_SPINLOCK(dentry_tree_lock);
seqlock_t dentry_rename_seq = __SEQLOCK_UNLOCKED(dentry_rename_seq.lock);

static kmem_cache *dentry_cache;
kmem_cache *names_cachep;

dentry_counters dentry_stat = { 0, 0, 45, 0, { 0, 0 } };
int sysctl_vfs_cache_pressure = 100;

dentry_hash_table dentry_hash;

static hlist_head *d_hash(const dentry *parent, u32 hash) { return d_hash_chain(parent, hash); }

static bool need_resched_now(void) { return test_tsk_need_resched(current); }

// LRU bookkeeping, under dentry_tree_lock.

static void dentry_lru_add(dentry *d) {
    list_add(&d->d_lru, &d->d_sb->s_dentry_lru);
    d->d_sb->s_nr_dentry_unused++;
    dentry_stat.nr_unused++;
}

static void dentry_lru_add_tail(dentry *d) {
    list_add_tail(&d->d_lru, &d->d_sb->s_dentry_lru);
    d->d_sb->s_nr_dentry_unused++;
    dentry_stat.nr_unused++;
}

static void dentry_lru_del_init(dentry *d) {
    if (list_empty(&d->d_lru))
        return;
    list_del_init(&d->d_lru);
    d->d_sb->s_nr_dentry_unused--;
    dentry_stat.nr_unused--;
}

// Unhashing keeps the back-link set: the dentry was hashed once, and
// lock-free readers may still pass through it.
static void __d_drop(dentry *d) {
    if (d->d_flags & DCACHE_UNHASHED)
        return;
    d->d_flags |= DCACHE_UNHASHED;
    __hlist_del(&d->d_hash);
}

static void __d_rehash(dentry *d, hlist_head *list) {
    d->d_flags &= ~DCACHE_UNHASHED;
    hlist_add_head_rcu(&d->d_hash, list);
}

extern "C" void dentry_drop_hash(dentry *d) {
    spin_lock(&dentry_tree_lock);
    spin_lock(&d->d_lock);
    __d_drop(d);
    spin_unlock(&d->d_lock);
    spin_unlock(&dentry_tree_lock);
}
EXPORT_KSYM(dentry_drop_hash);

extern "C" void dentry_drop_if_count(dentry *d, int count) {
    spin_lock(&dentry_tree_lock);
    spin_lock(&d->d_lock);
    if (atomic_read(&d->d_count) == count)
        __d_drop(d);
    spin_unlock(&d->d_lock);
    spin_unlock(&dentry_tree_lock);
}

extern "C" void d_rehash(dentry *d) {
    spin_lock(&dentry_tree_lock);
    spin_lock(&d->d_lock);
    __d_rehash(d, d_hash(d->d_parent, d->d_name.hash));
    spin_unlock(&d->d_lock);
    spin_unlock(&dentry_tree_lock);
}
EXPORT_KSYM(d_rehash);

static void dentry_release_memory_now(dentry *d) {
    WARN_ON(!list_empty(&d->d_alias));
    if (d->d_name.name != d->d_iname)
        kfree(d->d_name.name);
    kmem_cache_free_fast(dentry_cache, d);
}

static void dentry_free_rcu(rcu_head *head) {
    dentry_release_memory_now(container_of(head, dentry, d_rcu));
}

static void dentry_release_memory(dentry *d) {
    if (d->d_op && d->d_op->release)
        d->d_op->release(d);
    if (!d->d_hash.pprev)
        dentry_release_memory_now(d);
    else
        call_rcu(&d->d_rcu, dentry_free_rcu);
}

// The parent's inode watches its children: flag 0x80.
static void dentry_parent_watch_update(dentry *d) {
    inode *pino = d->d_parent ? d->d_parent->d_inode : nullptr;
    if (pino && (pino->i_fsnotify_mask & 0x08000000) && (pino->i_fsnotify_mask & 0x3ff))
        d->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
    else
        d->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

// Called with dentry_tree_lock and d_lock held; releases both.
static __always_inline void dentry_drop_inode(dentry *d) RELEASE(dentry_tree_lock) RELEASE(d->d_lock) {
    inode *ino = d->d_inode;
    if (!ino) {
        spin_unlock(&d->d_lock);
        spin_unlock(&dentry_tree_lock);
        return;
    }
    d->d_inode = nullptr;
    list_del_init(&d->d_alias);
    spin_unlock(&d->d_lock);
    spin_unlock(&dentry_tree_lock);
    if (!ino->i_nlink)
        fsnotify_inoderemove(ino);
    if (d->d_op && d->d_op->iput)
        d->d_op->iput(d, ino);
    else
        iput(ino);
}

// Kills a dentry off the LRU whose locks are held, releasing them; returns
// its parent (whose reference the caller now drops), or null for a root.
static dentry *dentry_discard(dentry *d) RELEASE(dentry_tree_lock) RELEASE(d->d_lock) {
    list_del(&d->d_child);
    dentry_stat.nr_dentry--;
    dentry_drop_inode(d);
    dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
    dentry_release_memory(d);
    return parent;
}

// The decrement under dentry_tree_lock still races the lock-free ones: it
// is atomic, with no barrier (one processor; the lock's own code orders
// the accesses around it). True when it reached 0.
static __always_inline bool dentry_ref_drop_locked(dentry *d) {
    return __atomic_sub_fetch(&d->d_count.counter, 1, __ATOMIC_RELAXED) == 0;
}

// The drop that may be the last: under dentry_tree_lock the entry is kept
// on its LRU or killed, and a kill drops its parent in turn. Reached from
// dput below, which saw a count of 1, so the first drop goes under the
// lock at once; a parent's count above 1 is lowered without it.

// One drop under dentry_tree_lock, which it lets go: the parent whose
// reference the caller drops next, or null.
static __always_inline dentry *dput_locked_step(dentry *d) RELEASE(dentry_tree_lock) {
    spin_guard tg(&dentry_tree_lock, guard_adopt);
    if (!dentry_ref_drop_locked(d))
        return nullptr;
    spin_guard dg(&d->d_lock);
    // Each exit lets go where it is: left to the guards, the two would
    // share one tail, a branch more on the common one.
    if (atomic_read(&d->d_count)) {
        dg.unlock();
        tg.unlock();
        return nullptr;
    }
    if (d->d_op && d->d_op->delete_op && d->d_op->delete_op(d)) {
        __d_drop(d);
    } else if (!d_unhashed(d)) {
        if (list_empty(&d->d_lru)) {
            d->d_flags |= DCACHE_REFERENCED;
            dentry_lru_add(d);
        }
        dg.unlock();
        tg.unlock();
        return nullptr;
    }

    dentry_lru_del_init(d);
    dg.hand_over();
    tg.hand_over();
    return dentry_discard(d);
}

// dput_last's way for an entry with a delete operation or unhashed, which
// a drop to 0 may kill.
extern "C" void dput_last_other(dentry *d) {
    spin_lock(&dentry_tree_lock);
    while ((d = dput_locked_step(d)) && !atomic_dec_unless_one(&d->d_count))
        spin_lock(&dentry_tree_lock);
}

// A leaf with no frame: a hashed entry with no delete operation is never
// killed by its drop, which goes under both locks at once and keeps it on
// the LRU; any other goes on to dput_last_other by a branch.
extern "C" __noinline __attribute__((used)) void dput_last(dentry *d) {
    {
        spin_guard tg(&dentry_tree_lock);
        spin_guard dg(&d->d_lock);
        if (likely(!(d->d_op.bits() & DENTRY_OPS_DELETE) && !d_unhashed(d))) {
            if (dentry_ref_drop_locked(d) && list_empty(&d->d_lru)) {
                d->d_flags |= DCACHE_REFERENCED;
                dentry_lru_add(d);
            }
            return;
        }
    }
    LEAF_BRANCH1(dput_last_other, d);
}

// dput(d): null does nothing; a count above 1 is lowered (lwarx and stwcx.,
// as atomic_dec_unless_one) with no frame; a count of 1 goes on to
// dput_last, a jump, as the compiler makes no tail calls.
asm(".pushsection .text.dput,\"ax\",@progbits\n"
    "\t.balign 4\n"
    "\t.globl dput\n"
    "\t.type dput,@function\n"
    "dput:\n"
    "\tcmplwi 3,0\n"
    "\tbeqlr-\n"
    "1:\tlwarx 4,0,3\n"
    "\tcmpwi 4,1\n"
    "\tbeq- 2f\n"
    "\taddi 4,4,-1\n"
    "\tstwcx. 4,0,3\n"
    "\tbne- 1b\n"
    "\tblr\n"
    "2:\tb dput_last\n"
    "\t.size dput,.-dput\n"
    ".popsection\n");
EXPORT_KSYM(dput);

extern "C" dentry *dentry_get(dentry *d) { return dentry_get_inline(d); }
EXPORT_KSYM(dentry_get);

extern "C" dentry *dget_locked(dentry *d) {
    dentry_ref_locked(d);
    dentry_lru_del_init(d);
    return d;
}

extern "C" dentry *d_alloc(dentry *parent, const hashed_name *name) {
    dentry *d = (dentry *)kmem_cache_alloc_fast(dentry_cache, GFP_KERNEL);
    if (!d)
        return nullptr;
    // Loaded once: the stores into d below might alias them.
    u32 len = name->len;
    u32 hash = name->hash;
    unsigned char *dname;
    if (len > DNAME_INLINE_LEN - 1) {
        dname = (unsigned char *)kmalloc(len + 1, GFP_KERNEL);
        if (!dname) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
    } else {
        dname = d->d_iname;
    }
    d->d_name.name = dname;
    d->d_name.len = len;
    d->d_name.hash = hash;
    // Whole words, then the last bytes: the names are short, a call costs
    // more. A word is loaded from the name wherever it lies (one load on
    // this processor); both name areas are word-aligned.
    struct __attribute__((packed, may_alias)) name_word {
        u32 w;
    };
    const name_word *s = (const name_word *)name->name;
    u32 *w = (u32 *)dname;
    for (u32 n = len >> 2; n; n--)
        *w++ = (s++)->w;
    const unsigned char *sb = (const unsigned char *)s;
    unsigned char *db = (unsigned char *)w;
    switch (len & 3) {
    case 3:
        db[2] = sb[2];
        [[fallthrough]];
    case 2:
        db[1] = sb[1];
        [[fallthrough]];
    case 1:
        db[0] = sb[0];
    }
    dname[len] = 0;

    atomic_set(&d->d_count, 1);
    d->d_flags = DCACHE_UNHASHED;
    spin_lock_init(&d->d_lock);
    d->d_inode = nullptr;
    d->d_op = nullptr;
    d->d_fsdata = nullptr;
    d->d_mounted = 0;
    d->d_time = 0;
    INIT_HLIST_NODE(&d->d_hash);
    INIT_LIST_HEAD(&d->d_lru);
    INIT_LIST_HEAD(&d->d_subdirs);
    INIT_LIST_HEAD(&d->d_alias);
    // With a parent, d_child is set when linked among its children.
    if (parent) {
        d->d_parent = dentry_get(parent);
        d->d_sb = parent->d_sb;
    } else {
        d->d_parent = nullptr;
        d->d_sb = nullptr;
        INIT_LIST_HEAD(&d->d_child);
    }
    spin_lock(&dentry_tree_lock);
    if (parent)
        list_add(&d->d_child, &parent->d_subdirs);
    dentry_stat.nr_dentry++;
    spin_unlock(&dentry_tree_lock);
    return d;
}
EXPORT_KSYM(d_alloc);

extern "C" dentry *d_alloc_name(dentry *parent, const char *name) {
    hashed_name q;
    q.name = (const unsigned char *)name;
    q.len = (u32)strlen(name);
    q.hash = full_name_hash(q.name, q.len);
    return d_alloc(parent, &q);
}
EXPORT_KSYM(d_alloc_name);

// Under dentry_tree_lock; with hash, the entry is hashed under the same
// hold of its d_lock.
__attribute__((always_inline)) static inline void dentry_attach_inode(dentry *d, inode *ino,
                                                                      bool hash = false) {
    if (ino)
        list_add(&d->d_alias, &ino->i_dentry);
    d->d_inode = ino;
    spin_lock(&d->d_lock);
    dentry_parent_watch_update(d);
    fsnotify_d_instantiate(d, ino);
    if (hash)
        __d_rehash(d, d_hash(d->d_parent, d->d_name.hash));
    spin_unlock(&d->d_lock);
}

extern "C" void d_instantiate(dentry *d, inode *ino) {
    BUG_ON(!list_empty(&d->d_alias));
    spin_lock(&dentry_tree_lock);
    dentry_attach_inode(d, ino);
    spin_unlock(&dentry_tree_lock);
}
EXPORT_KSYM(d_instantiate);

static __always_inline void d_add_in_line(dentry *d, inode *ino) {
    BUG_ON(!list_empty(&d->d_alias));
    spin_lock(&dentry_tree_lock);
    dentry_attach_inode(d, ino, true);
    spin_unlock(&dentry_tree_lock);
}

extern "C" void d_add(dentry *d, inode *ino) { d_add_in_line(d, ino); }
EXPORT_KSYM(d_add);

extern "C" dentry *d_instantiate_unique(dentry *d, inode *ino) {
    BUG_ON(!list_empty(&d->d_alias));
    spin_guard g(&dentry_tree_lock);
    if (ino) {
        dentry *alias;
        list_for_each_entry(alias, &ino->i_dentry, d_alias) {
            if (alias->d_name.hash != d->d_name.hash || alias->d_parent != d->d_parent)
                continue;
            if (alias->d_name.len != d->d_name.len ||
                memcmp(alias->d_name.name, d->d_name.name, d->d_name.len))
                continue;
            dget_locked(alias);
            g.unlock();
            iput(ino);
            return alias;
        }
    }
    dentry_attach_inode(d, ino);
    return nullptr;
}
EXPORT_KSYM(d_instantiate_unique);

extern "C" dentry *d_alloc_root(inode *root) {
    if (!root)
        return nullptr;
    static const hashed_name name = { 0, 1, (const unsigned char *)"/" };
    dentry *d = d_alloc(nullptr, &name);
    if (d) {
        d->d_sb = root->i_sb;
        d->d_parent = d;
        d_instantiate(d, root);
    }
    return d;
}
EXPORT_KSYM(d_alloc_root);

// Under dentry_tree_lock: a hashed alias (any alias of a directory), with a
// disconnected root alias only as the last choice or when asked for.
static dentry *dentry_alias_find_locked(inode *ino, int want_discon) {
    dentry *alias, *discon = nullptr;
    list_for_each_entry(alias, &ino->i_dentry, d_alias) {
        if (!S_ISDIR(ino->i_mode) && d_unhashed(alias))
            continue;
        if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
            discon = alias;
        } else if (!want_discon) {
            return dget_locked(alias);
        }
    }
    return discon ? dget_locked(discon) : nullptr;
}

extern "C" dentry *d_find_alias(inode *ino) {
    if (list_empty(&ino->i_dentry))
        return nullptr;
    spin_lock(&dentry_tree_lock);
    dentry *d = dentry_alias_find_locked(ino, 0);
    spin_unlock(&dentry_tree_lock);
    return d;
}
EXPORT_KSYM(d_find_alias);

extern "C" dentry *d_obtain_alias(inode *ino) {
    if (!ino)
        return (dentry *)ERR_PTR(-ESTALE);
    if (IS_ERR(ino))
        return (dentry *)ino;
    dentry *res = d_find_alias(ino);
    if (res) {
        iput(ino);
        return res;
    }
    static const hashed_name anon = { 0, 0, (const unsigned char *)"" };
    dentry *tmp = d_alloc(nullptr, &anon);
    if (!tmp) {
        iput(ino);
        return (dentry *)ERR_PTR(-ENOMEM);
    }
    tmp->d_parent = tmp;
    spin_guard g(&dentry_tree_lock);
    res = dentry_alias_find_locked(ino, 0);
    if (res) {
        g.unlock();
        dput(tmp);
        iput(ino);
        return res;
    }
    spin_lock(&tmp->d_lock);
    tmp->d_sb = ino->i_sb;
    tmp->d_inode = ino;
    tmp->d_flags = (tmp->d_flags | DCACHE_DISCONNECTED) & ~DCACHE_UNHASHED;
    list_add(&tmp->d_alias, &ino->i_dentry);
    hlist_add_head(&tmp->d_hash, &ino->i_sb->s_anon);
    spin_unlock(&tmp->d_lock);
    return tmp;
}
EXPORT_KSYM(d_obtain_alias);

extern "C" dentry *dentry_hash_lookup(dentry *parent, hashed_name *name) {
    return dentry_hash_lookup_inline(parent, parent->d_op, name);
}

// d_lookup's way when the name's chain holds an entry.
extern "C" __noinline dentry *d_lookup_chain(dentry *parent, hashed_name *name) {
    return d_lookup_inline(parent, name);
}

// A leaf with no frame: an empty chain, with no move meanwhile, is a miss
// without the walk; any other goes on to d_lookup_chain by a branch. The
// compiler sees only its null result, so this file calls d_lookup_chain.
extern "C" __noinline dentry *d_lookup(dentry *parent, hashed_name *name) {
    u32 seq = read_seqbegin(&dentry_rename_seq);
    if (READ_ONCE(d_hash_chain(parent, name->hash)->first) ||
        read_seqretry(&dentry_rename_seq, seq))
        LEAF_BRANCH2(d_lookup_chain, parent, name);
    return nullptr;
}
EXPORT_KSYM(d_lookup);

extern "C" dentry *dentry_lookup_by_name(dentry *parent, hashed_name *name) {
    name->hash = full_name_hash(name->name, name->len);
    if (parent->d_op && parent->d_op->hash && parent->d_op->hash(parent, name) < 0)
        return nullptr;
    return d_lookup_chain(parent, name);
}

extern "C" unsigned long find_inode_number(dentry *dir, hashed_name *name) {
    dentry *d = dentry_lookup_by_name(dir, name);
    unsigned long ino = 0;
    if (d) {
        if (d->d_inode)
            ino = d->d_inode->i_ino;
        dput(d);
    }
    return ino;
}

extern "C" int d_validate(dentry *d, dentry *parent) {
    if (!kmem_ptr_validate(dentry_cache, d) || d->d_parent != parent)
        return 0;
    spin_guard g(&dentry_tree_lock);
    hlist_node *node;
    hlist_for_each(node, d_hash(parent, d->d_name.hash)) {
        if (hlist_entry(node, dentry, d_hash) == d) {
            atomic_inc(&d->d_count);
            dentry_lru_del_init(d);
            return 1;
        }
    }
    return 0;
}

extern "C" void d_delete(dentry *d) {
    int isdir = d->d_inode && S_ISDIR(d->d_inode->i_mode);
    spin_guard tg(&dentry_tree_lock);
    spin_guard dg(&d->d_lock);
    if (atomic_read(&d->d_count) == 1) {
        dg.hand_over();
        tg.hand_over();
        dentry_drop_inode(d);
        fsnotify_nameremove(d, isdir);
        return;
    }
    __d_drop(d);
    dg.unlock();
    tg.unlock();
    fsnotify_nameremove(d, isdir);
}
EXPORT_KSYM(d_delete);

// d_delete and the caller's dput after it, for an unlink that drops its
// reference at once: as the sole user of a hashed entry with no delete or
// iput operation and no watcher to hear of it, it turns negative and its
// count reaches 0 in one hold of the locks, the put keeping it on the LRU.
// d_delete_put's way for an entry it cannot turn negative alone.
extern "C" void d_delete_put_other(dentry *d) {
    d_delete(d);
    dput(d);
}

// A leaf with no frame: its rare ways go on by a branch or a keeping call.
extern "C" __noinline void d_delete_put(dentry *d) {
    inode *ino;
    {
        spin_guard tg(&dentry_tree_lock);
        spin_guard dg(&d->d_lock);
        ino = d->d_inode;
        const dentry_ops *op = d->d_op;
        if (unlikely(atomic_read(&d->d_count) != 1 || !ino ||
                     (op && (op->delete_op || op->iput)) ||
                     (d->d_flags & (DCACHE_UNHASHED | DCACHE_INOTIFY_PARENT_WATCHED |
                                    DCACHE_FSNOTIFY_PARENT_WATCHED)))) {
            ino = nullptr;
        } else {
            d->d_inode = nullptr;
            list_del_init(&d->d_alias);
            dentry_ref_drop_locked(d);
            if (list_empty(&d->d_lru)) {
                d->d_flags |= DCACHE_REFERENCED;
                dentry_lru_add(d);
            }
        }
    }
    if (unlikely(!ino))
        LEAF_BRANCH1(d_delete_put_other, d);
    // fsnotify_inoderemove's tests, its event by a keeping call.
    if (!ino->i_nlink && unlikely(fsnotify_inode_heard(ino, IN_DELETE_SELF) ||
                                  !list_empty(&ino->i_fsnotify_marks)))
        keeping_call(fsnotify_inoderemove_event, ino);
    // iput's lock-free drop, the loop's own count test branching on to iput
    // for the last reference.
    if (likely(ino->i_state != I_CLEAR)) {
        atomic_add_unless_goto(&ino->i_count.counter, "beq", 1, -1, last);
        return;
    }
last:
    LEAF_BRANCH1(iput, ino);
}

extern "C" int d_invalidate(dentry *d) {
    spin_guard tree(&dentry_tree_lock);
    if (d_unhashed(d))
        return 0;
    if (!list_empty(&d->d_subdirs)) {
        tree.unlock();
        shrink_dcache_parent(d);
        tree.relock();
    }
    spin_guard g(&d->d_lock);
    if (atomic_read(&d->d_count) > 1 && d->d_inode && S_ISDIR(d->d_inode->i_mode))
        return -EBUSY;
    __d_drop(d);
    return 0;
}
EXPORT_KSYM(d_invalidate);

template <typename T> static void swap_vals(T &a, T &b) {
    T t = a;
    a = b;
    b = t;
}

static void dentry_exchange_names(dentry *d, dentry *t) {
    bool d_ext = d->d_name.name != d->d_iname;
    bool t_ext = t->d_name.name != t->d_iname;
    if (d_ext && t_ext) {
        swap_vals(d->d_name.name, t->d_name.name);
    } else if (t_ext) {
        memcpy(t->d_iname, d->d_name.name, d->d_name.len + 1);
        d->d_name.name = t->d_name.name;
        t->d_name.name = t->d_iname;
    } else if (d_ext) {
        memcpy(d->d_iname, t->d_name.name, t->d_name.len + 1);
        t->d_name.name = d->d_name.name;
        d->d_name.name = d->d_iname;
    } else {
        memcpy(d->d_iname, t->d_name.name, t->d_name.len + 1);
        d->d_name.len = t->d_name.len;
        return;
    }
    swap_vals(d->d_name.len, t->d_name.len);
}

// Under dentry_tree_lock.
static void dentry_move_body(dentry *d, dentry *target) {
    if (!d->d_inode)
        printk(KERN_WARNING "VFS: moving negative dcache entry\n");
    write_seqlock(&dentry_rename_seq);
    if (target < d) {
        spin_lock(&target->d_lock);
        spin_lock(&d->d_lock);
    } else {
        spin_lock(&d->d_lock);
        spin_lock(&target->d_lock);
    }
    if (!d_unhashed(d))
        __hlist_del(&d->d_hash);
    __d_rehash(d, d_hash(target->d_parent, target->d_name.hash));
    __d_drop(target);

    list_del(&d->d_child);
    list_del(&target->d_child);
    dentry_exchange_names(d, target);
    swap_vals(d->d_name.hash, target->d_name.hash);
    if (IS_ROOT(d)) {
        d->d_parent = target->d_parent;
        target->d_parent = target;
        INIT_LIST_HEAD(&target->d_child);
    } else {
        swap_vals(d->d_parent, target->d_parent);
        list_add(&target->d_child, &target->d_parent->d_subdirs);
    }
    list_add(&d->d_child, &d->d_parent->d_subdirs);
    spin_unlock(&target->d_lock);
    dentry_parent_watch_update(d);
    fsnotify_d_move(d);
    spin_unlock(&d->d_lock);
    write_sequnlock(&dentry_rename_seq);
}

extern "C" void d_move(dentry *d, dentry *target) {
    spin_lock(&dentry_tree_lock);
    dentry_move_body(d, target);
    spin_unlock(&dentry_tree_lock);
}
EXPORT_KSYM(d_move);

// d_splice_alias for a directory's inode, which may have an alias to move.
extern "C" dentry *d_splice_alias_dir(inode *ino, dentry *d) {
    {
        spin_guard g(&dentry_tree_lock);
        dentry *alias = dentry_alias_find_locked(ino, 1);
        if (alias) {
            BUG_ON(!(alias->d_flags & DCACHE_DISCONNECTED));
            spin_lock(&d->d_lock);
            __d_rehash(d, d_hash(d->d_parent, d->d_name.hash));
            spin_unlock(&d->d_lock);
            dentry_move_body(alias, d);
            g.unlock();
            iput(ino);
            return alias;
        }
        dentry_attach_inode(d, ino, true);
        return nullptr;
    }
}

static dentry *d_splice_alias_in_file(inode *ino, dentry *d) {
    if (ino && S_ISDIR(ino->i_mode))
        return d_splice_alias_dir(ino, d);
    d_add_in_line(d, ino);
    return nullptr;
}

// A leaf with no frame: a lookup's usual end, d_add's body, in line; a
// directory goes on to d_splice_alias_dir by a branch. The compiler sees
// only its null result, so this file calls d_splice_alias_in_file.
extern "C" __noinline dentry *d_splice_alias(inode *ino, dentry *d) {
    if (ino && S_ISDIR(ino->i_mode))
        LEAF_BRANCH2(d_splice_alias_dir, ino, d);
    d_add_in_line(d, ino);
    return nullptr;
}
EXPORT_KSYM(d_splice_alias);

extern "C" dentry *d_add_ci(dentry *d, inode *ino, hashed_name *name) {
    dentry *found = dentry_lookup_by_name(d->d_parent, name);
    if (!found) {
        dentry *nd = d_alloc(d->d_parent, name);
        if (!nd) {
            iput(ino);
            return (dentry *)ERR_PTR(-ENOMEM);
        }
        found = d_splice_alias_in_file(ino, nd);
        if (found) {
            dput(nd);
            return found;
        }
        return nd;
    }
    if (found->d_inode) {
        if (found->d_inode != ino) {
            BUG_ON(!is_bad_inode(ino));
            BUG_ON(!is_bad_inode(found->d_inode));
        }
        iput(ino);
        return found;
    }
    spin_guard g(&dentry_tree_lock);
    if (!S_ISDIR(ino->i_mode) || list_empty(&ino->i_dentry)) {
        dentry_attach_inode(found, ino);
        return found;
    }
    dentry *alias = list_first_entry(&ino->i_dentry, dentry, d_alias);
    dget_locked(alias);
    g.unlock();
    d_move(alias, found);
    iput(ino);
    dput(found);
    return alias;
}
EXPORT_KSYM(d_add_ci);

extern "C" void d_prune_aliases(inode *ino) {
    for (;;) {
        spin_guard tree(&dentry_tree_lock);
        dentry *d, *unused = nullptr;
        list_for_each_entry(d, &ino->i_dentry, d_alias) {
            spin_guard g(&d->d_lock);
            if (!atomic_read(&d->d_count)) {
                dget_locked(d);
                __d_drop(d);
                unused = d;
                break;
            }
        }
        if (!unused)
            return;
        tree.unlock();
        dput(unused);
    }
}
EXPORT_KSYM(d_prune_aliases);

// At the unmount of a memory-only file system only the file system's pins
// and the children's references to their parents hold its dentries. An
// unhashed positive dentry (invalidated, or unlinked while a child still
// held it) keeps its pin only when it has more references than children.
static bool genocide_pinned(dentry *d) REQUIRES(dentry_tree_lock) {
    if (!d_unhashed(d))
        return true;
    int children = 0;
    for (list_head *p = d->d_subdirs.next; p != &d->d_subdirs; p = p->next)
        children++;
    return atomic_read(&d->d_count) > children;
}

extern "C" void d_genocide(dentry *root) {
    dentry *this_parent = root;
    list_head *next;
    spin_lock(&dentry_tree_lock);
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        dentry *d = list_entry(next, dentry, d_child);
        next = next->next;
        if (!d->d_inode)
            continue;
        if (!list_empty(&d->d_subdirs)) {
            this_parent = d;
            goto repeat;
        }
        if (genocide_pinned(d))
            atomic_dec(&d->d_count);
    }
    if (this_parent != root) {
        next = this_parent->d_child.next;
        if (genocide_pinned(this_parent))
            atomic_dec(&this_parent->d_count);
        this_parent = this_parent->d_parent;
        goto resume;
    }
    spin_unlock(&dentry_tree_lock);
}
EXPORT_KSYM(d_genocide);

extern "C" int have_submounts(dentry *parent) {
    dentry *this_parent = parent;
    list_head *next;
    spin_guard g(&dentry_tree_lock);
    if (d_mountpoint(parent))
        goto positive;
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        dentry *d = list_entry(next, dentry, d_child);
        next = next->next;
        if (d_mountpoint(d))
            goto positive;
        if (!list_empty(&d->d_subdirs)) {
            this_parent = d;
            goto repeat;
        }
    }
    if (this_parent != parent) {
        next = this_parent->d_child.next;
        this_parent = this_parent->d_parent;
        goto resume;
    }
    return 0;
positive:
    return 1;
}
EXPORT_KSYM(have_submounts);

extern "C" int dentry_is_below(dentry *d, dentry *ancestor) {
    if (d == ancestor)
        return 1;
    int result;
    u32 seq;
    do {
        seq = read_seqbegin(&dentry_rename_seq);
        rcu_read_lock();
        dentry *p = d;
        result = 0;
        while (!IS_ROOT(p)) {
            p = p->d_parent;
            if (p == ancestor) {
                result = 1;
                break;
            }
        }
        rcu_read_unlock();
    } while (read_seqretry(&dentry_rename_seq, seq));
    return result;
}

// Pruning.

// Frees a dentry off the LRU whose d_lock and dentry_tree_lock are held,
// then each parent whose last reference that was; returns with
// dentry_tree_lock held.
static void prune_one_dentry(dentry *d) REQUIRES(dentry_tree_lock) RELEASE(d->d_lock) {
    __d_drop(d);
    dentry *p = dentry_discard(d);
    spin_lock(&dentry_tree_lock);
    while (p) {
        spin_lock(&p->d_lock);
        if (atomic_dec_return(&p->d_count)) {
            spin_unlock(&p->d_lock);
            return;
        }
        if (p->d_op && p->d_op->delete_op)
            p->d_op->delete_op(p);
        dentry_lru_del_init(p);
        __d_drop(p);
        p = dentry_discard(p);
        spin_lock(&dentry_tree_lock);
    }
}

// Prunes count unused dentries of sb from the oldest (all of them without a
// count); with DCACHE_REFERENCED in flags a referenced one gets a second
// chance.
static void dentry_shrink_sb_lru(super_block *sb, int *count, int flags) {
    LIST_HEAD(referenced);
    LIST_HEAD(tmp);
    int cnt = count ? *count : 0;
    spin_lock(&dentry_tree_lock);
restart:
    if (!count) {
        list_splice_init(&sb->s_dentry_lru, &tmp);
    } else {
        while (!list_empty(&sb->s_dentry_lru)) {
            dentry *d = list_last_entry(&sb->s_dentry_lru, dentry, d_lru);
            spin_guard dg(&d->d_lock);
            if ((flags & DCACHE_REFERENCED) && (d->d_flags & DCACHE_REFERENCED)) {
                d->d_flags &= ~DCACHE_REFERENCED;
                list_move(&d->d_lru, &referenced);
                dg.unlock();
            } else {
                list_move_tail(&d->d_lru, &tmp);
                dg.unlock();
                if (!--cnt)
                    break;
            }
            cond_resched_lock(&dentry_tree_lock);
        }
    }
    while (!list_empty(&tmp)) {
        dentry *d = list_last_entry(&tmp, dentry, d_lru);
        dentry_lru_del_init(d);
        spin_guard dg(&d->d_lock);
        if (atomic_read(&d->d_count))
            continue;
        dg.hand_over();
        prune_one_dentry(d);
        cond_resched_lock(&dentry_tree_lock);
    }
    if (!count && !list_empty(&sb->s_dentry_lru))
        goto restart;
    if (count)
        *count = cnt;
    if (!list_empty(&referenced))
        list_splice_init(&referenced, &sb->s_dentry_lru);
    spin_unlock(&dentry_tree_lock);
}

extern "C" void shrink_dcache_sb(super_block *sb) { dentry_shrink_sb_lru(sb, nullptr, 0); }
EXPORT_KSYM(shrink_dcache_sb);

// Spreads count over the super blocks in proportion to their unused counts.
static void prune_dcache(int count) {
    int unused = dentry_stat.nr_unused;
    if (unused == 0 || count == 0)
        return;
restart:
    int prune_ratio = count >= unused ? 1 : unused / count;
    spin_guard g(&sb_registry_lock);
    super_block *sb;
    list_for_each_entry(sb, &sb_global_list, s_list) {
        if (sb->s_nr_dentry_unused == 0)
            continue;
        sb->s_count++;
        int w = sb->s_nr_dentry_unused;
        if (prune_ratio != 1)
            w = w / prune_ratio + 1;
        g.unlock();
        int pruned = w;
        if (anon_down_read_trylock(&sb->s_umount)) {
            if (sb->s_root && !list_empty(&sb->s_dentry_lru)) {
                int left = w;
                dentry_shrink_sb_lru(sb, &left, DCACHE_REFERENCED);
                pruned = w - left;
            }
            anon_up_read(&sb->s_umount);
        }
        count -= pruned;
        g.relock();
        if (sb_put_passive_locked(sb)) {
            // The super block left the list: the walk lost its place.
            g.unlock();
            unused = dentry_stat.nr_unused;
            if (count > 0 && unused)
                goto restart;
            return;
        }
        if (count <= 0)
            break;
    }
}

extern "C" int dentry_cache_shrink(int nr, gfp_t gfp_mask) {
    if (nr) {
        if (!(gfp_mask & __GFP_FS))
            return -1;
        prune_dcache(nr);
    }
    return (dentry_stat.nr_unused / 100) * sysctl_vfs_cache_pressure;
}

static shrinker dcache_shrinker = { .shrink = dentry_cache_shrink, .seeks = DEFAULT_SEEKS };

// Moves the unused dentries below parent to the tail of their LRU list;
// how many.
static int select_parent(dentry *parent) {
    dentry *this_parent = parent;
    list_head *next;
    int found = 0;
    spin_lock(&dentry_tree_lock);
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        dentry *d = list_entry(next, dentry, d_child);
        next = next->next;
        dentry_lru_del_init(d);
        if (!atomic_read(&d->d_count)) {
            dentry_lru_add_tail(d);
            found++;
        }
        if (found && need_resched_now())
            goto out;
        if (!list_empty(&d->d_subdirs)) {
            this_parent = d;
            goto repeat;
        }
    }
    if (this_parent != parent) {
        next = this_parent->d_child.next;
        this_parent = this_parent->d_parent;
        goto resume;
    }
out:
    spin_unlock(&dentry_tree_lock);
    return found;
}

extern "C" void shrink_dcache_parent(dentry *parent) {
    super_block *sb = parent->d_sb;
    int found;
    while ((found = select_parent(parent)) != 0) {
        if (anon_down_read_trylock(&sb->s_umount)) {
            if (sb->s_root)
                dentry_shrink_sb_lru(sb, &found, 0);
            anon_up_read(&sb->s_umount);
        } else {
            yield();
        }
    }
}
EXPORT_KSYM(shrink_dcache_parent);

// Frees a whole tree at unmount; every dentry must be unused.
static void dentry_tree_kill_for_umount(dentry *root) {
    BUG_ON(!IS_ROOT(root));
    spin_lock(&dentry_tree_lock);
    dentry_lru_del_init(root);
    __d_drop(root);
    spin_unlock(&dentry_tree_lock);

    unsigned detached = 0;
    dentry *d = root;
    for (;;) {
        while (!list_empty(&d->d_subdirs)) {
            spin_lock(&dentry_tree_lock);
            dentry *loop;
            list_for_each_entry(loop, &d->d_subdirs, d_child) {
                dentry_lru_del_init(loop);
                __d_drop(loop);
            }
            spin_unlock(&dentry_tree_lock);
            cond_resched();
            d = list_first_entry(&d->d_subdirs, dentry, d_child);
        }
        dentry *parent;
        do {
            if (atomic_read(&d->d_count)) {
                super_block *sb = d->d_sb;
                printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s} still in use (%d) [unmount of %s %s]\n",
                       d, d->d_inode ? d->d_inode->i_ino : 0UL, d->d_name.name,
                       atomic_read(&d->d_count), sb->s_type->name, sb->s_id);
                BUG();
            }
            parent = IS_ROOT(d) ? nullptr : d->d_parent;
            if (parent) {
                atomic_dec(&parent->d_count);
                list_del(&d->d_child);
            }
            detached++;
            inode *ino = d->d_inode;
            if (ino) {
                d->d_inode = nullptr;
                list_del_init(&d->d_alias);
                if (d->d_op && d->d_op->iput)
                    d->d_op->iput(d, ino);
                else
                    iput(ino);
            }
            dentry_release_memory(d);
            if (!parent)
                goto out;
            d = parent;
        } while (list_empty(&d->d_subdirs));
        d = list_first_entry(&d->d_subdirs, dentry, d_child);
    }
out:
    spin_lock(&dentry_tree_lock);
    dentry_stat.nr_dentry -= detached;
    spin_unlock(&dentry_tree_lock);
}

extern "C" void dentry_tree_drop_for_umount(super_block *sb) {
    dentry *d = sb->s_root;
    sb->s_root = nullptr;
    spin_lock(&dentry_tree_lock);
    atomic_dec(&d->d_count);
    spin_unlock(&dentry_tree_lock);
    dentry_tree_kill_for_umount(d);
    while (!hlist_empty(&sb->s_anon))
        dentry_tree_kill_for_umount(hlist_entry(sb->s_anon.first, dentry, d_hash));
}

// Path names.

static int path_prepend(char **buffer, int *buflen, const char *str, int namelen) {
    *buflen -= namelen;
    if (*buflen < 0)
        return -ENAMETOOLONG;
    *buffer -= namelen;
    memcpy(*buffer, str, namelen);
    return 0;
}

static int path_prepend_name(char **buffer, int *buflen, const hashed_name *name) {
    return path_prepend(buffer, buflen, (const char *)name->name, (int)name->len);
}

extern "C" char *path_build_in_buffer(const path *p, path *root, char *buffer, int buflen) {
    dentry *d = p->dentry;
    vfsmount *mnt = p->mnt;
    char *end = buffer + buflen;
    char *retval;

    path_prepend(&end, &buflen, "\0", 1);
    if (!IS_ROOT(d) && d_unhashed(d) && path_prepend(&end, &buflen, " (deleted)", 10) != 0)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    if (buflen < 1)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    retval = end - 1;
    *retval = '/';

    spin_guard g(&mount_tree_lock);
    for (;;) {
        if (d == root->dentry && mnt == root->mnt)
            break;
        if (!mnt || d == mnt->mnt_root || IS_ROOT(d)) {
            if (!mnt || mnt->mnt_parent == mnt) {
                // The top of the name space, and the root was not met.
                retval += 1;
                if (path_prepend_name(&retval, &buflen, &d->d_name) != 0)
                    goto elong;
                root->mnt = mnt;
                root->dentry = d;
                break;
            }
            d = mnt->mnt_mountpoint;
            mnt = mnt->mnt_parent;
            continue;
        }
        dentry *parent = d->d_parent;
        if (path_prepend_name(&end, &buflen, &d->d_name) != 0 ||
            path_prepend(&end, &buflen, "/", 1) != 0)
            goto elong;
        retval = end;
        d = parent;
    }
    return retval;
elong:
    g.unlock();
    return (char *)ERR_PTR(-ENAMETOOLONG);
}

extern "C" char *d_path(const path *p, char *buf, int buflen) {
    if (p->dentry->d_op && p->dentry->d_op->synthetic_name)
        return p->dentry->d_op->synthetic_name(p->dentry, buf, buflen);
    fs_struct *fs = current->fs;
    read_lock(&fs->lock);
    path root = fs->root;
    path_get(&root);
    read_unlock(&fs->lock);
    spin_lock(&dentry_tree_lock);
    path tmp = root;
    char *res = path_build_in_buffer(p, &tmp, buf, buflen);
    spin_unlock(&dentry_tree_lock);
    path_put(&root);
    return res;
}
EXPORT_KSYM(d_path);

extern "C" char *dentry_name_format(dentry *d, char *buf, int buflen, const char *fmt, ...) {
    char temp[64];
    va_list args;
    va_start(args, fmt);
    int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    if (sz > (int)sizeof(temp) || sz > buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    buf += buflen - sz;
    return (char *)memcpy(buf, temp, sz);
}

extern "C" char *dentry_path_from_root(dentry *d, char *buf, int buflen) {
    char *end = buf + buflen;
    char *retval = (char *)ERR_PTR(-ENAMETOOLONG);
    spin_lock(&dentry_tree_lock);
    path_prepend(&end, &buflen, "\0", 1);
    if (!IS_ROOT(d) && d_unhashed(d) && path_prepend(&end, &buflen, "//deleted", 9) != 0)
        goto out;
    if (buflen < 1)
        goto out;
    retval = end - 1;
    *retval = '/';
    while (!IS_ROOT(d)) {
        dentry *parent = d->d_parent;
        if (path_prepend_name(&end, &buflen, &d->d_name) != 0 ||
            path_prepend(&end, &buflen, "/", 1) != 0) {
            retval = (char *)ERR_PTR(-ENAMETOOLONG);
            goto out;
        }
        retval = end;
        d = parent;
    }
out:
    spin_unlock(&dentry_tree_lock);
    return retval;
}

extern "C" long sys_getcwd(char *buf, unsigned long size) {
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    fs_struct *fs = current->fs;
    read_lock(&fs->lock);
    path pwd = fs->pwd, root = fs->root;
    path_get(&pwd);
    path_get(&root);
    read_unlock(&fs->lock);

    long error = -ENOENT;
    spin_guard g(&dentry_tree_lock);
    if (IS_ROOT(pwd.dentry) || !d_unhashed(pwd.dentry)) {
        path tmp = root;
        char *cwd = path_build_in_buffer(&pwd, &tmp, page, PAGE_SIZE);
        g.unlock();
        error = PTR_ERR(cwd);
        if (!IS_ERR(cwd)) {
            unsigned long len = PAGE_SIZE + page - cwd;
            error = -ERANGE;
            if (len <= size)
                error = copy_to_user(buf, cwd, len) ? -EFAULT : (long)len;
        }
    } else {
        g.unlock();
    }
    path_put(&pwd);
    path_put(&root);
    free_page((unsigned long)page);
    return error;
}

// "dentry-state": the six counters.
extern "C" void dentry_stat_read(int *values) {
    spin_guard g(&dentry_tree_lock);
    memcpy(values, &dentry_stat, sizeof(dentry_stat));
}

// Start-up.

static unsigned long dhash_entries;
static int __init set_dhash_entries(char *str) {
    if (!str)
        return 0;
    dhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("dhash_entries=", set_dhash_entries);

extern "C" void __init dentry_cache_setup_early(void) {
    dentry_hash.table = (hlist_head *)boot_hash_table_alloc(
        "Dentry cache", sizeof(hlist_head), dhash_entries, 13, HASH_BOOT_MEMORY, &dentry_hash.shift,
        &dentry_hash.mask, 0);
    for (unsigned long i = 0; i < (1UL << dentry_hash.shift); i++)
        dentry_hash.table[i].first = nullptr;
}

extern "C" void __init vfs_caches_setup_early(void) {
    dentry_cache_setup_early();
    inode_hash_setup_early();
}

extern "C" void __init vfs_caches_setup(unsigned long mempages) {
    // Keep a reserve of the pages already in use.
    unsigned long used = mempages - (unsigned long)global_page_state(vm_nr_free_pages);
    unsigned long reserve = min((used * 3) / 2, mempages - 1);
    mempages -= reserve;

    names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0,
                                     CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    dentry_cache = kmem_cache_create("dentry", sizeof(dentry), 4,
                                     CACHE_RECLAIM_ACCOUNT | CACHE_PANIC, nullptr);
    register_shrinker(&dcache_shrinker);
    inode_cache_setup();
    files_table_init(mempages);
    sb_registry_init();
    mnt_init();
    bdev_fs_setup();
    chrdev_setup();
}
