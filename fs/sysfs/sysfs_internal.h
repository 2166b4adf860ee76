// What the files of sysfs share: the node of the tree, the change of one
// directory, active references and the inode glue.
#pragma once

#include <xumel/atomic.h>
#include <xumel/dcache.h>
#include <xumel/fs.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/sysfs.h>
#include <xumel/time.h>

struct completion;
struct sysfs_open_record;

enum : u32 {
    SYSFS_DIR = 0x0001,
    SYSFS_KOBJ_ATTR = 0x0002,
    SYSFS_KOBJ_BIN_ATTR = 0x0004,
    SYSFS_KOBJ_LINK = 0x0008,
    SYSFS_TYPE_MASK = 0x00ff,
    SYSFS_COPY_NAME = SYSFS_DIR | SYSFS_KOBJ_LINK,
    SYSFS_NS_TYPE_SHIFT = 8,
    SYSFS_NS_TYPE_MASK = 0xff00,
    SYSFS_FLAG_REMOVED = 0x20000,
};

// Added to a node's active count when it is deactivated.
#define SD_DEACTIVATED_BIAS ((int)0x80000000u)

// What changes through the file system, kept while inodes come and go.
struct sysfs_saved_attrs {
    umode_t mode;
    uid_t uid;
    gid_t gid;
    timespec atime, mtime, ctime;
};

struct sysfs_dir_node {
    atomic_t count;
    atomic_t active;
    sysfs_dir_node *parent;
    union {
        sysfs_dir_node *sibling;  // next in the parent, or in a removed list
        completion *deactivated;  // while being deactivated
    };
    const char *name;
    const void *tag;
    union {
        kobject *kobj;              // directory
        sysfs_dir_node *target;     // link
        sysfs_attribute *attr;      // attribute
        sysfs_bin_attribute *bin;   // binary attribute
    } object;
    union {
        sysfs_dir_node *children;   // directory: first child, by inode number
        sysfs_open_record *open;    // attribute: while open anywhere
        hlist_head bin_buffers;     // binary attribute: its open files
    };
    u32 flags;
    u32 ino;
    umode_t mode;
    sysfs_saved_attrs *saved;
};

// A change of one directory: taken under sysfs_tree_mutex; the nodes it
// removed are deactivated and released once the mutex is dropped.
struct sysfs_change_ctx {
    sysfs_dir_node *parent;
    sysfs_dir_node *removed;
};

static inline unsigned int sysfs_type(const sysfs_dir_node *sd) { return sd->flags & SYSFS_TYPE_MASK; }
static inline int sysfs_ns_type(const sysfs_dir_node *sd) {
    return (sd->flags & SYSFS_NS_TYPE_MASK) >> SYSFS_NS_TYPE_SHIFT;
}

extern "C" {
extern mutex sysfs_tree_mutex;
extern spinlock_t sysfs_kobject_link_lock;
extern sysfs_dir_node sysfs_root_node;
extern const dentry_ops sysfs_dentry_ops;
extern const file_operations sysfs_dir_operations;
extern const inode_operations sysfs_dir_inode_operations;
extern const inode_operations sysfs_link_inode_operations;
extern const file_operations sysfs_file_operations;
extern const file_operations sysfs_bin_operations;
extern vfsmount *sysfs_mount;
// The directory nodes' cache (fs/sysfs/dir.cpp), made at start-up.
extern kmem_cache *sysfs_dir_cachep;
// The backing device of sysfs inodes (fs/sysfs/inode.cpp).
int sysfs_bdi_init(void);

sysfs_dir_node *sysfs_node_new(const char *name, umode_t mode, int type);
void sysfs_change_begin(sysfs_change_ctx *ctx, sysfs_dir_node *dir) ACQUIRE(sysfs_tree_mutex);
void sysfs_change_end(sysfs_change_ctx *ctx) RELEASE(sysfs_tree_mutex);
int sysfs_node_link(sysfs_change_ctx *ctx, sysfs_dir_node *sd);
int sysfs_node_add(sysfs_change_ctx *ctx, sysfs_dir_node *sd);
void sysfs_node_unlink(sysfs_change_ctx *ctx, sysfs_dir_node *sd);
// Under sysfs_tree_mutex.
sysfs_dir_node *sysfs_child_find(sysfs_dir_node *dir, const void *tag, const char *name);
int sysfs_name_remove(sysfs_dir_node *dir, const void *tag, const char *name);
int sysfs_node_move(sysfs_dir_node *sd, sysfs_dir_node *new_parent, const void *new_tag,
                    const char *new_name);
int sysfs_subdir_create(kobject *kobj, const char *name, sysfs_dir_node **out);
void sysfs_subdir_remove(sysfs_dir_node *sd);
int sysfs_file_add(sysfs_dir_node *dir, const sysfs_attribute *attr, int type);
int sysfs_file_add_mode(sysfs_dir_node *dir, const sysfs_attribute *attr, int type,
                        unsigned int mode);

sysfs_dir_node *sysfs_active_get(sysfs_dir_node *sd);
void sysfs_active_put(sysfs_dir_node *sd);
sysfs_dir_node *sysfs_active_get_pair(sysfs_dir_node *sd);
void sysfs_active_put_pair(sysfs_dir_node *sd);

// Inodes (fs/sysfs/inode.cpp).
inode *sysfs_inode_get(super_block *sb, sysfs_dir_node *sd);
void sysfs_inode_delete(inode *ino);
// The saved attributes of a node, made on first use (under
// sysfs_tree_mutex); null without memory.
sysfs_saved_attrs *sysfs_saved_attrs_get(sysfs_dir_node *sd);
int sysfs_node_setattr(sysfs_dir_node *sd, const attr_change *attr);
int sysfs_setattr(dentry *d, attr_change *attr);
int sysfs_permission(inode *ino, int mask);
int sysfs_getattr(vfsmount *mnt, dentry *d, stat_record *stat);
int sysfs_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags);

// The namespace tag a super block shows for a kind of children.
const void *sysfs_super_tag(super_block *sb, int type);

// Unmaps every open file of a removed binary node (fs/sysfs/bin.cpp).
void sysfs_bin_unmap(sysfs_dir_node *sd);
}

static inline sysfs_dir_node *sysfs_dentry_node(const dentry *d) {
    return (sysfs_dir_node *)d->d_fsdata;
}
