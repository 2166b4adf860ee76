// The dentry cache (fs/dcache.cpp): one record per name in a directory,
// hashed by (parent, name), with the unused ones kept on their super
// block's LRU list until pruned.
#pragma once

#include <xumel/bug.h>
#include <xumel/fs.h>
#include <xumel/list.h>
#include <xumel/rcupdate.h>
#include <xumel/spinlock.h>
#include <xumel/stdarg.h>
#include <xumel/types.h>

// A name with its hash; the bytes need not end at len.
struct hashed_name {
    u32 hash;
    u32 len;
    const unsigned char *name;
};

// The name hash of the walk and of every name-based routine.
static constexpr inline u32 partial_name_hash(unsigned long c, u32 prev) {
    return (prev + (c << 4) + (c >> 4)) * 11;
}
static inline u32 full_name_hash(const unsigned char *name, u32 len) {
    u32 h = 0;
    while (len--)
        h = partial_name_hash(*name++, h);
    return h;
}

#define DNAME_INLINE_LEN 40

struct dentry_ops {
    int (*revalidate)(dentry *d, lookup_state *ls);
    int (*hash)(dentry *dir, hashed_name *name);
    int (*compare)(dentry *dir, hashed_name *a, hashed_name *b);
    int (*delete_op)(dentry *d); // the "delete" slot
    void (*release)(dentry *d);
    void (*iput)(dentry *d, inode *ino);
    char *(*synthetic_name)(dentry *d, char *buf, int len);
};

// Which of the operations the walk and the last drop test a table has.
enum : u32 {
    DENTRY_OPS_REVALIDATE = 0x1,
    DENTRY_OPS_NAME = 0x2, // hash or compare
    DENTRY_OPS_DELETE = 0x4,
};

static inline u32 dentry_ops_bits(const dentry_ops *o) {
    if (!o)
        return 0;
    return (o->revalidate ? DENTRY_OPS_REVALIDATE : 0) |
           (o->hash || o->compare ? DENTRY_OPS_NAME : 0) | (o->delete_op ? DENTRY_OPS_DELETE : 0);
}

// An entry's operations, read as the table's address. Setting it sets the
// bits of the slots the hot paths test beside it, so that each of their
// tests is one bit of a word; tables do not change once an entry has them.
class dentry_ops_ref {
    const dentry_ops *ops;
    u32 op_bits;

public:
    dentry_ops_ref &operator=(const dentry_ops *o) {
        ops = o;
        op_bits = dentry_ops_bits(o);
        return *this;
    }
    operator const dentry_ops *() const { return ops; }
    const dentry_ops *operator->() const { return ops; }
    u32 bits() const { return op_bits; }
};

// Flag bits (changed under d_lock).
enum : u32 {
    DCACHE_NFSFS_RENAMED = 0x2,
    DCACHE_DISCONNECTED = 0x4,
    DCACHE_REFERENCED = 0x8,
    DCACHE_UNHASHED = 0x10,
    DCACHE_INOTIFY_PARENT_WATCHED = 0x20,
    DCACHE_FSNOTIFY_PARENT_WATCHED = 0x80,
};

// The tree's shape: children lists and links to parents.
extern "C" spinlock_t dentry_tree_lock;

struct dentry {
    atomic_t d_count;
    u32 d_flags;
    spinlock_t d_lock;
    int d_mounted;
    inode *d_inode;
    hlist_node d_hash; // a hash chain, or the super block's anonymous list
    dentry *d_parent;
    hashed_name d_name;
    list_head d_lru;
    union {
        list_head d_child GUARDED_BY(dentry_tree_lock); // in the parent's children
        rcu_head d_rcu;    // once freed
    };
    list_head d_subdirs GUARDED_BY(dentry_tree_lock);
    list_head d_alias; // in the inode's aliases
    unsigned long d_time;
    dentry_ops_ref d_op;
    super_block *d_sb;
    void *d_fsdata;
    unsigned char d_iname[DNAME_INLINE_LEN];
};

// Counters shown in /proc/sys/fs/dentry-state.
struct dentry_counters {
    int nr_dentry;
    int nr_unused;
    int age_limit;
    int want_pages;
    int dummy[2];
};

extern "C" {
extern dentry_counters dentry_stat;
extern int sysctl_vfs_cache_pressure;
extern spinlock_t dentry_tree_lock;

dentry *d_alloc(dentry *parent, const hashed_name *name);
dentry *d_alloc_name(dentry *parent, const char *name);
dentry *d_alloc_root(inode *root);
void d_instantiate(dentry *d, inode *ino);
dentry *d_instantiate_unique(dentry *d, inode *ino);
// Attaches and hashes: the usual end of a lookup operation.
void d_add(dentry *d, inode *ino);
dentry *d_splice_alias(inode *ino, dentry *d);
dentry *d_add_ci(dentry *d, inode *ino, hashed_name *name);
dentry *d_obtain_alias(inode *ino);
dentry *d_find_alias(inode *ino);
dentry *dentry_get(dentry *d);
// dentry_get in line, for a hot path's reference. The caller's own
// reference keeps the entry, so the increment orders nothing.
static inline dentry *dentry_get_inline(dentry *d) {
    if (d) {
        BUG_ON(!atomic_read(&d->d_count));
        __atomic_fetch_add(&d->d_count.counter, 1, __ATOMIC_RELAXED);
    }
    return d;
}
void dput(dentry *d);
dentry *d_lookup(dentry *parent, hashed_name *name);
dentry *dentry_lookup_by_name(dentry *parent, hashed_name *name);
unsigned long find_inode_number(dentry *dir, hashed_name *name);
void d_rehash(dentry *d);
void dentry_drop_hash(dentry *d);
void d_delete(dentry *d);
int d_invalidate(dentry *d);
void d_move(dentry *d, dentry *target);
void d_prune_aliases(inode *ino);
void d_genocide(dentry *root);
int have_submounts(dentry *parent);
void shrink_dcache_sb(super_block *sb);
void shrink_dcache_parent(dentry *parent);
char *d_path(const path *p, char *buf, int buflen);
char *dentry_name_format(dentry *d, char *buf, int buflen, const char *fmt, ...);
long sys_getcwd(char *buf, unsigned long size);
}


static inline bool d_unhashed(const dentry *d) { return d->d_flags & DCACHE_UNHASHED; }
static inline bool IS_ROOT(const dentry *d) { return d == d->d_parent; }
static inline bool d_mountpoint(const dentry *d) { return d->d_mounted != 0; }
static inline int d_count(const dentry *d) { return READ_ONCE(d->d_count.counter); }
// Unhashes a dentry.
static inline void d_drop(dentry *d) { dentry_drop_hash(d); }
