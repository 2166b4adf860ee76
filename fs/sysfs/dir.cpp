// The sysfs tree: nodes, their references and lookup, and the directories of
// kernel objects.
//
// Stand-in until the file system exists: the tree is kept and searched, but
// nothing mounts it; the real sysfs completes it in place.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/kobject.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "sysfs.h"

DEFINE_MUTEX(sysfs_tree_mutex);

sysfs_dir_node sysfs_root_node = {
    .count = ATOMIC_INIT(1),
    .name = "",
    .flags = SYSFS_DIR,
    .ino = 1,
    .mode = 0040755,
};

static u32 sysfs_next_ino = 2;

extern "C" sysfs_dir_node *sysfs_get(sysfs_dir_node *sd) {
    if (sd) {
        WARN_ON(!atomic_read(&sd->count));
        atomic_inc(&sd->count);
    }
    return sd;
}
EXPORT_KSYM(sysfs_get);

extern "C" void sysfs_put(sysfs_dir_node *sd) {
    // The cascade up the parents runs as a loop.
    while (sd && atomic_dec_and_test(&sd->count)) {
        sysfs_dir_node *parent = sd->parent;
        if (sysfs_type(sd) == SYSFS_KOBJ_LINK)
            sysfs_put(sd->object.target);
        if (sysfs_type(sd) & (SYSFS_DIR | SYSFS_KOBJ_LINK))
            kfree(sd->name);
        kfree(sd);
        sd = parent;
    }
}
EXPORT_KSYM(sysfs_put);

extern "C" sysfs_dir_node *sysfs_node_new(const char *name, umode_t mode, int type) {
    char *dup = nullptr;
    if (type & (SYSFS_DIR | SYSFS_KOBJ_LINK)) {
        dup = kstrdup(name, GFP_KERNEL);
        if (!dup)
            return nullptr;
        name = dup;
    }
    sysfs_dir_node *sd = (sysfs_dir_node *)kzalloc(sizeof(*sd), GFP_KERNEL);
    if (!sd) {
        kfree(dup);
        return nullptr;
    }
    atomic_set(&sd->count, 1);
    sd->name = name;
    sd->mode = mode;
    sd->flags = type;
    return sd;
}

extern "C" sysfs_dir_node *sysfs_child_find(sysfs_dir_node *dir, const void *tag,
                                            const char *name) {
    for (sysfs_dir_node *sd = dir->children; sd; sd = sd->sibling) {
        if (tag && sd->tag && sd->tag != tag)
            continue;
        if (!strcmp(sd->name, name))
            return sd;
    }
    return nullptr;
}

// The path of dir from the root, then "/" and name.
static char *sysfs_node_path(sysfs_dir_node *dir, const char *name, char *buf, size_t size) {
    size_t end = size - 1;
    buf[end] = '\0';
    auto prepend = [&](const char *s) {
        size_t len = strlen(s);
        if (len + 1 > end)
            return false;
        end -= len;
        memcpy(buf + end, s, len);
        buf[--end] = '/';
        return true;
    };
    if (!prepend(name))
        return buf + end;
    for (sysfs_dir_node *sd = dir; sd && sd->parent; sd = sd->parent)
        if (!prepend(sd->name))
            break;
    return buf + end;
}

static void sysfs_node_link_tail(sysfs_dir_node *dir, sysfs_dir_node *sd) {
    sysfs_dir_node **p = &dir->children;
    while (*p)
        p = &(*p)->sibling;
    sd->sibling = nullptr;
    *p = sd;
}

extern "C" int sysfs_node_add(sysfs_dir_node *dir, sysfs_dir_node *sd) {
    if (sysfs_child_find(dir, sd->tag, sd->name)) {
        char *buf = (char *)kmalloc(4096, GFP_KERNEL);
        printk(KERN_WARNING "sysfs: cannot create duplicate filename '%s'\n",
               buf ? sysfs_node_path(dir, sd->name, buf, 4096) : sd->name);
        kfree(buf);
        dump_stack();
        return -EEXIST;
    }
    sd->ino = sysfs_next_ino++;
    sd->parent = sysfs_get(dir);
    sysfs_node_link_tail(dir, sd);
    return 0;
}

static void sysfs_node_unlink(sysfs_dir_node *sd) {
    sysfs_dir_node **p = &sd->parent->children;
    while (*p != sd)
        p = &(*p)->sibling;
    *p = sd->sibling;
    sd->sibling = nullptr;
    sd->flags |= SYSFS_FLAG_REMOVED;
}

static void sysfs_node_remove(sysfs_dir_node *sd) {
    {
        mutex_guard g(&sysfs_tree_mutex);
        sysfs_node_unlink(sd);
    }
    sysfs_put(sd);
}

extern "C" int sysfs_name_remove(sysfs_dir_node *dir, const void *tag, const char *name) {
    if (!dir)
        return -ENOENT;
    sysfs_dir_node *sd;
    {
        mutex_guard g(&sysfs_tree_mutex);
        sd = sysfs_child_find(dir, tag, name);
        if (!sd || sd->tag != tag)
            return -ENOENT;
        sysfs_node_unlink(sd);
    }
    sysfs_put(sd);
    return 0;
}

extern "C" sysfs_dir_node *sysfs_get_dirent(sysfs_dir_node *parent, const void *tag,
                                            const char *name) {
    mutex_guard g(&sysfs_tree_mutex);
    return sysfs_get(sysfs_child_find(parent, tag, name));
}
EXPORT_KSYM(sysfs_get_dirent);

static int sysfs_dir_make(kobject *kobj, sysfs_dir_node *parent, const void *tag,
                          const char *name, int ns_type, sysfs_dir_node **out) {
    sysfs_dir_node *sd = sysfs_node_new(name, 0040755, SYSFS_DIR);
    if (!sd)
        return -ENOMEM;
    sd->flags |= ns_type << SYSFS_NS_TYPE_SHIFT;
    sd->tag = tag;
    sd->object.kobj = kobj;
    int err;
    {
        mutex_guard g(&sysfs_tree_mutex);
        err = sysfs_node_add(parent, sd);
    }
    if (err) {
        sysfs_put(sd);
        return err;
    }
    *out = sd;
    return 0;
}

extern "C" int sysfs_subdir_create(kobject *kobj, const char *name, sysfs_dir_node **out) {
    return sysfs_dir_make(kobj, kobj->sd, nullptr, name, 0, out);
}

extern "C" void sysfs_subdir_remove(sysfs_dir_node *sd) { sysfs_node_remove(sd); }

// The tag of a kobject's directory: its type's namespace when the parent
// directory separates namespaces.
static const void *sysfs_kobject_tag(kobject *kobj, sysfs_dir_node *parent) {
    if (!sysfs_ns_type(parent) || !kobj->ktype || !kobj->ktype->namespace_)
        return nullptr;
    return kobj->ktype->namespace_(kobj);
}

extern "C" int sysfs_dir_create(kobject *kobj) {
    BUG_ON(!kobj);
    sysfs_dir_node *parent = kobj->parent && kobj->parent->sd ? kobj->parent->sd : &sysfs_root_node;
    int ns_type = 0;
    const kobject_namespace_type_ops *ops = kobject_child_namespace_ops(kobj);
    if (ops) {
        ns_type = ops->type;
        BUG_ON(ns_type <= KOBJ_NS_TYPE_NONE || ns_type >= KOBJ_NS_TYPES);
        BUG_ON(!kobject_namespace_type_is_registered(ns_type));
    }
    return sysfs_dir_make(kobj, parent, sysfs_kobject_tag(kobj, parent), kobject_name(kobj),
                          ns_type, &kobj->sd);
}

extern "C" void sysfs_dir_remove(kobject *kobj) {
    sysfs_dir_node *sd = kobj->sd;
    if (!sd)
        return;
    kobj->sd = nullptr;
    // Child directories stay: their own objects remove them.
    for (;;) {
        sysfs_dir_node *child = nullptr;
        {
            mutex_guard g(&sysfs_tree_mutex);
            for (sysfs_dir_node *c = sd->children; c; c = c->sibling) {
                if (sysfs_type(c) != SYSFS_DIR) {
                    child = c;
                    sysfs_node_unlink(c);
                    break;
                }
            }
        }
        if (!child)
            break;
        sysfs_put(child);
    }
    sysfs_node_remove(sd);
}

extern "C" int sysfs_node_move(sysfs_dir_node *sd, sysfs_dir_node *new_parent, const void *new_tag,
                           const char *new_name) {
    const char *dup_name = nullptr;
    {
        mutex_guard g(&sysfs_tree_mutex);
        if (sd->parent == new_parent && sd->tag == new_tag && !strcmp(sd->name, new_name))
            return 0;
        if (sysfs_child_find(new_parent, new_tag, new_name))
            return -EEXIST;
        if (strcmp(sd->name, new_name)) {
            char *name = kstrdup(new_name, GFP_KERNEL);
            if (!name)
                return -ENOMEM;
            dup_name = sd->name;
            sd->name = name;
        }
        if (sd->parent != new_parent) {
            sysfs_dir_node *old = sd->parent;
            sysfs_node_unlink(sd);
            sd->flags &= ~SYSFS_FLAG_REMOVED;
            sd->parent = sysfs_get(new_parent);
            sysfs_node_link_tail(new_parent, sd);
            sysfs_put(old);
        }
        sd->tag = new_tag;
    }
    kfree(dup_name);
    return 0;
}

extern "C" int sysfs_dir_rename(kobject *kobj, const char *new_name) {
    sysfs_dir_node *sd = kobj->sd;
    return sysfs_node_move(sd, sd->parent, sysfs_kobject_tag(kobj, sd->parent), new_name);
}

extern "C" int sysfs_dir_move(kobject *kobj, kobject *new_parent_kobj) {
    sysfs_dir_node *sd = kobj->sd;
    BUG_ON(!sd->parent);
    sysfs_dir_node *new_parent =
        new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : &sysfs_root_node;
    return sysfs_node_move(sd, new_parent, sysfs_kobject_tag(kobj, sd->parent), sd->name);
}

// No super block holds a tag until sysfs can be mounted.
extern "C" void sysfs_ns_tag_forget(int type, const void *ns) {}
