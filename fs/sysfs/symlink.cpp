// Symbolic links between kernel-object directories; the link body is the
// relative path from the link's directory to its target, made on follow.
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/kobject.h>
#include <xumel/namei.h>
#include <xumel/string.h>

#include "sysfs_internal.h"

// The tag a link to target carries in a directory that separates namespaces.
static const void *sysfs_link_tag(sysfs_dir_node *dir, kobject *target) {
    // Tags matter only in a directory that separates namespaces; elsewhere, or for a type without
    // a namespace callback, the link gets a null tag.
    if (!sysfs_ns_type(dir) || !target->ktype || !target->ktype->namespace_)
        return nullptr;
    return target->ktype->namespace_(target);
}

extern "C" int sysfs_create_link(kobject *kobj, kobject *target, const char *name) {
    BUG_ON(!name);
    sysfs_dir_node *dir = kobj ? kobj->sd : &sysfs_root_node;
    if (!dir)
        return -EFAULT;
    sysfs_dir_node *target_sd;
    {
        // The lock keeps target->sd from changing between the read and the taking of the
        // reference.
        spin_guard g(&sysfs_kobject_link_lock);
        target_sd = sysfs_get(target->sd);
    }
    if (!target_sd)
        return -ENOENT;
    sysfs_dir_node *sd = sysfs_node_new(name, S_IFLNK | 0777, SYSFS_KOBJ_LINK);
    if (!sd) {
        sysfs_put(target_sd);
        return -ENOMEM;
    }
    // The node now holds the target reference, so the failure path below puts only sd.
    sd->object.target = target_sd;
    sd->tag = sysfs_link_tag(dir, target);
    sysfs_change_ctx ctx;
    sysfs_change_begin(&ctx, dir);
    int err;
    // A directory that separates by one kind refuses a target filed under another: type 1 against
    // a parent of type 0 fails with -EINVAL, while a directory of type 0 passes this test for any
    // target.
    if (sysfs_ns_type(dir) && target_sd->parent &&
        sysfs_ns_type(dir) != sysfs_ns_type(target_sd->parent)) {
        printk("sysfs: symlink across ns_types %s/%s -> %s/%s\n", dir->name, name,
               target_sd->parent->name, target_sd->name);
        dump_stack();
        err = -EINVAL;
    } else {
        err = sysfs_node_add(&ctx, sd);
    }
    sysfs_change_end(&ctx);
    if (err)
        sysfs_put(sd);
    return err;
}
EXPORT_KSYM_GPL(sysfs_create_link);

extern "C" void sysfs_remove_link(kobject *kobj, const char *name) {
    sysfs_name_remove(kobj ? kobj->sd : &sysfs_root_node, nullptr, name);
}
EXPORT_KSYM_GPL(sysfs_remove_link);

// Unlike sysfs_remove_link it needs a kobj, since kobj->sd is read without a fallback to the root.
extern "C" void sysfs_link_delete_tagged(kobject *kobj, kobject *target, const char *name) {
    const void *tag = nullptr;
    {
        spin_guard g(&sysfs_kobject_link_lock);
        if (target->sd && sysfs_ns_type(kobj->sd))
            tag = target->sd->tag;
    }
    sysfs_name_remove(kobj->sd, tag, name);
}

// The link is looked up by the tag the target's node carries now and moved to the one its type's
// callback reports, so call this before the target's node itself changes tag.
extern "C" int sysfs_rename_link(kobject *kobj, kobject *target, const char *old_name,
                                 const char *new_name) {
    sysfs_dir_node *dir = kobj ? kobj->sd : &sysfs_root_node;
    const void *old_tag = target->sd ? target->sd->tag : nullptr;
    sysfs_dir_node *sd = sysfs_get_dirent(dir, old_tag, old_name);
    if (!sd)
        return -ENOENT;
    int err = -EINVAL;
    // The type test comes first because object is a union: target is meaningful only for a link.
    if (sysfs_type(sd) == SYSFS_KOBJ_LINK && sd->object.target->object.kobj == target)
        err = sysfs_node_move(sd, dir, sysfs_link_tag(dir, target), new_name);
    sysfs_put(sd);
    return err;
}
EXPORT_KSYM_GPL(sysfs_rename_link);

static bool sysfs_is_ancestor(const sysfs_dir_node *a, const sysfs_dir_node *sd) {
    for (; sd; sd = sd->parent)
        if (sd == a)
            return true;
    return false;
}

// The path from the directory parent to target, "../" up to a common
// ancestor, under sysfs_tree_mutex.
static int sysfs_link_path(sysfs_dir_node *parent, sysfs_dir_node *target, char *path) {
    sysfs_dir_node *base = parent;
    char *s = path;
    // Testing against target->parent makes a link inside its own target climb one level more: in
    // directory a, pointing at a, it gives "../a" rather than an empty path.
    while (base->parent && !sysfs_is_ancestor(base, target->parent)) {
        strcpy(s, "../");
        s += 3;
        base = base->parent;
    }
    size_t len = 0;
    for (sysfs_dir_node *sd = target; sd->parent && sd != base; sd = sd->parent)
        len += strlen(sd->name) + 1;
    // Each name counts its length plus a slash, so below 2 there is no name, as when the target is
    // the root.
    if (len < 2)
        return -EINVAL;
    len--;
    if ((size_t)(s - path) + len > PATH_MAX)
        return -ENAMETOOLONG;
    // Fills the names from the last back to the first. From /devices/a to /class/net/eth0 the
    // prefix is "../../" and len is 14: eth0 lands at 10, net at 6 and class at 0, with the
    // slashes at 9 and 5.
    for (sysfs_dir_node *sd = target; sd->parent && sd != base; sd = sd->parent) {
        size_t n = strlen(sd->name);
        len -= n;
        memcpy(s + len, sd->name, n);
        if (len)
            s[--len] = '/';
    }
    return 0;
}

static void *sysfs_link_follow(dentry *d, lookup_state *ls) {
    char *page = (char *)get_zeroed_page(GFP_KERNEL);
    int err = -ENOMEM;
    if (page) {
        sysfs_dir_node *sd = sysfs_dentry_node(d);
        mutex_guard g(&sysfs_tree_mutex);
        err = sysfs_link_path(sd->parent, sd->object.target, page);
    }
    if (err) {
        if (page)
            free_page((unsigned long)page);
        page = (char *)ERR_PTR(err);
    }
    // An error is stored as a pointer in the same slot as the page, and sysfs_link_done tests for
    // it before freeing.
    ls->saved_names[ls->depth] = page;
    return nullptr;
}

static void sysfs_link_done(dentry *d, lookup_state *ls, void *cookie) {
    char *page = ls->saved_names[ls->depth];
    if (!IS_ERR(page))
        free_page((unsigned long)page);
}

extern "C" const inode_operations sysfs_link_inode_operations = {
    .readlink = generic_readlink,
    .link_follow = sysfs_link_follow,
    .link_done = sysfs_link_done,
    .permission = sysfs_permission,
    .attr_set = sysfs_setattr,
    .attr_get = sysfs_getattr,
    .xattr_set = sysfs_setxattr,
};
