// What the files of sysfs share: the node of the tree and the operations on
// it.
//
// Stand-in until the file system exists: the tree of nodes only, with no
// inodes, open files or active references; the real sysfs completes it.
#pragma once

#include <xumel/atomic.h>
#include <xumel/mutex.h>
#include <xumel/sysfs.h>

enum : u32 {
    SYSFS_DIR = 0x0001,
    SYSFS_KOBJ_ATTR = 0x0002,
    SYSFS_KOBJ_BIN_ATTR = 0x0004,
    SYSFS_KOBJ_LINK = 0x0008,
    SYSFS_TYPE_MASK = 0x00ff,
    SYSFS_NS_TYPE_SHIFT = 8,
    SYSFS_NS_TYPE_MASK = 0xff00,
    SYSFS_FLAG_REMOVED = 0x20000,
};

struct sysfs_dir_node {
    atomic_t count;
    atomic_t active;
    sysfs_dir_node *parent;
    sysfs_dir_node *sibling;
    const char *name;
    const void *tag;
    union {
        kobject *kobj;              // directory
        sysfs_dir_node *target;     // link
        sysfs_attribute *attr;      // attribute
        sysfs_bin_attribute *bin;   // binary attribute
    } object;
    sysfs_dir_node *children; // directory: first child, in creation order
    u32 flags;
    u32 ino;
    umode_t mode;
};

static inline unsigned int sysfs_type(const sysfs_dir_node *sd) { return sd->flags & SYSFS_TYPE_MASK; }
static inline int sysfs_ns_type(const sysfs_dir_node *sd) {
    return (sd->flags & SYSFS_NS_TYPE_MASK) >> SYSFS_NS_TYPE_SHIFT;
}

extern "C" {
extern mutex sysfs_tree_mutex;
extern sysfs_dir_node sysfs_root_node;

sysfs_dir_node *sysfs_node_new(const char *name, umode_t mode, int type);
// Both under sysfs_tree_mutex.
int sysfs_node_add(sysfs_dir_node *dir, sysfs_dir_node *sd);
sysfs_dir_node *sysfs_child_find(sysfs_dir_node *dir, const void *tag, const char *name);
int sysfs_name_remove(sysfs_dir_node *dir, const void *tag, const char *name);
int sysfs_node_move(sysfs_dir_node *sd, sysfs_dir_node *new_parent, const void *new_tag,
                    const char *new_name);
int sysfs_subdir_create(kobject *kobj, const char *name, sysfs_dir_node **out);
void sysfs_subdir_remove(sysfs_dir_node *sd);
int sysfs_file_add(sysfs_dir_node *dir, const sysfs_attribute *attr, int type);
int sysfs_file_add_mode(sysfs_dir_node *dir, const sysfs_attribute *attr, int type,
                        unsigned int mode);
}
