// Test helpers over the sysfs tree: the node at a path (following links on
// the way), a link's target path, and attribute reads and writes through the
// owning object's type, as an open file would make them.
#pragma once

#include <fs/sysfs/sysfs_internal.h>
#include <xumel/errno.h>
#include <xumel/kobject.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// The node at path ("/bus/platform/devices/x"), or null. Links in the middle
// of the path are followed; the last component is returned as it is.
static inline sysfs_dir_node *sysfs_node_at(const char *path) {
    mutex_guard g(&sysfs_tree_mutex);
    sysfs_dir_node *cur = &sysfs_root_node;
    char comp[128];
    while (*path) {
        while (*path == '/')
            path++;
        if (!*path)
            break;
        size_t n = 0;
        while (path[n] && path[n] != '/' && n < sizeof(comp) - 1)
            n++;
        memcpy(comp, path, n);
        comp[n] = '\0';
        path += n;
        if (sysfs_type(cur) == SYSFS_KOBJ_LINK)
            cur = cur->object.target;
        if (sysfs_type(cur) != SYSFS_DIR)
            return nullptr;
        cur = sysfs_child_find(cur, nullptr, comp);
        if (!cur)
            return nullptr;
    }
    return cur;
}

static inline bool sysfs_exists(const char *path) { return sysfs_node_at(path) != nullptr; }

static inline bool sysfs_is_link(const char *path) {
    sysfs_dir_node *sd = sysfs_node_at(path);
    return sd && sysfs_type(sd) == SYSFS_KOBJ_LINK;
}

// The absolute path of a node ("/devices/platform").
static inline const char *sysfs_node_path_of(sysfs_dir_node *sd, char *buf, size_t size) {
    size_t end = size - 1;
    buf[end] = '\0';
    for (; sd && sd->parent; sd = sd->parent) {
        size_t len = strlen(sd->name);
        if (len + 1 > end)
            break;
        end -= len;
        memcpy(buf + end, sd->name, len);
        buf[--end] = '/';
    }
    return buf + end;
}

// The absolute path a link points at, or "" when path is no link.
static inline const char *sysfs_link_target(const char *path, char *buf, size_t size) {
    sysfs_dir_node *sd = sysfs_node_at(path);
    if (!sd || sysfs_type(sd) != SYSFS_KOBJ_LINK) {
        buf[0] = '\0';
        return buf;
    }
    return sysfs_node_path_of(sd->object.target, buf, size);
}

// The object whose directory holds an attribute node (a group's
// subdirectory belongs to the object too).
static inline kobject *sysfs_attr_owner(sysfs_dir_node *sd) { return sd->parent->object.kobj; }

// Reads an attribute file into buf (one page at most): the show result.
static inline ssize_t sysfs_read(const char *path, char *buf, size_t size) {
    sysfs_dir_node *sd = sysfs_node_at(path);
    if (!sd || sysfs_type(sd) != SYSFS_KOBJ_ATTR)
        return -ENOENT;
    kobject *kobj = sysfs_attr_owner(sd);
    const sysfs_attr_ops *ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    if (!ops || !ops->show)
        return -EACCES;
    char *page = (char *)kzalloc(4096, GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t n = ops->show(kobj, sd->object.attr, page);
    if (n >= 0) {
        size_t copy = (size_t)n < size - 1 ? (size_t)n : size - 1;
        memcpy(buf, page, copy);
        buf[copy] = '\0';
    }
    kfree(page);
    return n;
}

// Writes text to an attribute file: the store result.
static inline ssize_t sysfs_write(const char *path, const char *text) {
    sysfs_dir_node *sd = sysfs_node_at(path);
    if (!sd || sysfs_type(sd) != SYSFS_KOBJ_ATTR)
        return -ENOENT;
    kobject *kobj = sysfs_attr_owner(sd);
    const sysfs_attr_ops *ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    if (!ops || !ops->store)
        return -EACCES;
    size_t len = strlen(text);
    char *page = (char *)kzalloc(4096, GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    memcpy(page, text, len);
    ssize_t n = ops->store(kobj, sd->object.attr, page, len);
    kfree(page);
    return n;
}

// Binary files: the callbacks with the object and the offset.
static inline ssize_t sysfs_bin_io(const char *path, bool write, char *buf, loff_t off,
                                   size_t count) {
    sysfs_dir_node *sd = sysfs_node_at(path);
    if (!sd || sysfs_type(sd) != SYSFS_KOBJ_BIN_ATTR)
        return -ENOENT;
    sysfs_bin_attribute *attr = sd->object.bin;
    auto fn = write ? attr->write : attr->read;
    if (!fn)
        return -EIO;
    return fn(sysfs_attr_owner(sd), attr, buf, off, count);
}

// The number of entries of a directory.
static inline int sysfs_entry_count(const char *path) {
    sysfs_dir_node *dir = sysfs_node_at(path);
    if (dir && sysfs_type(dir) == SYSFS_KOBJ_LINK)
        dir = dir->object.target;
    if (!dir || sysfs_type(dir) != SYSFS_DIR)
        return -1;
    mutex_guard g(&sysfs_tree_mutex);
    int n = 0;
    for (sysfs_dir_node *c = dir->children; c; c = c->sibling)
        n++;
    return n;
}
