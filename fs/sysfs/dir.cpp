// The sysfs tree: nodes with their references and inode numbers, changes
// of a directory with removal that waits for active users, the
// directories of kernel objects, and the dentry and directory glue. The
// tree is the truth: dentries are made from it on lookup and checked
// against it on every use.
#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/idr.h>
#include <xumel/kernel.h>
#include <xumel/kobject.h>
#include <xumel/libfs.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#include "../fs_internal.h"

#include "sysfs_internal.h"

// Guards the shape of the tree: parent, children and sibling links, names, tags and the removed
// flag. It is not held while waiting for active users, whose callbacks may need it themselves.
DEFINE_MUTEX(sysfs_tree_mutex);
// Taken to clear kobj->sd on removal, so that a holder of this lock sees either the directory or
// null.
DEFINE_SPINLOCK(sysfs_kobject_link_lock);
static DEFINE_SPINLOCK(sysfs_inum_lock);
// Inode numbers in use, guarded by sysfs_inum_lock and set up on the first allocation.
static ida sysfs_ino_ida;
static bool sysfs_ino_ida_ready;
kmem_cache *sysfs_dir_cachep;

// Static, so it does not come from sysfs_dir_cachep, and the initial count is never meant to drop.
// It has no parent, which is what ends the walks up the tree.
sysfs_dir_node sysfs_root_node = {
    .count = ATOMIC_INIT(1),
    .name = "",
    .flags = SYSFS_DIR,
    .ino = 1,
    .mode = S_IFDIR | 0755,
};

static int sysfs_ino_alloc(u32 *ino) {
    for (;;) {
        int id, err;
        {
            spin_guard g(&sysfs_inum_lock);
            if (!sysfs_ino_ida_ready) {
                ida_init(&sysfs_ino_ida);
                sysfs_ino_ida_ready = true;
            }
            // Numbers start at 2 because 1 is the root's. It also leaves readdir positions 0 and 1
            // free for "." and "..".
            err = ida_get_new_above(&sysfs_ino_ida, 2, &id);
        }
        // -EAGAIN means that the ida needs memory. ida_pre_get may sleep, so it runs with the
        // spinlock released, and the loop then tries again since another caller may have used up
        // what was added.
        if (err == -EAGAIN) {
            if (!ida_pre_get(&sysfs_ino_ida, GFP_KERNEL))
                return -ENOMEM;
            continue;
        }
        if (err)
            return err;
        *ino = (u32)id;
        return 0;
    }
}

static void sysfs_ino_free(u32 ino) {
    spin_guard g(&sysfs_inum_lock);
    ida_remove(&sysfs_ino_ida, (int)ino);
}

extern "C" sysfs_dir_node *sysfs_get(sysfs_dir_node *sd) {
    if (sd) {
        // A count of zero here means that the node is already being freed and the caller had no
        // right to take a reference.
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
        // A link owns a reference on its target.
        if (sysfs_type(sd) == SYSFS_KOBJ_LINK)
            sysfs_put(sd->object.target);
        if (sysfs_type(sd) & SYSFS_COPY_NAME)
            kfree(sd->name);
        kfree(sd->saved);
        sysfs_ino_free(sd->ino);
        kmem_cache_free(sysfs_dir_cachep, sd);
        sd = parent;
    }
}
EXPORT_KSYM(sysfs_put);

extern "C" sysfs_dir_node *sysfs_node_new(const char *name, umode_t mode, int type) {
    char *dup = nullptr;
    // Types without SYSFS_COPY_NAME borrow the caller's string, which must then outlive the node.
    if (type & SYSFS_COPY_NAME) {
        dup = kstrdup(name, GFP_KERNEL);
        if (!dup)
            return nullptr;
        name = dup;
    }
    sysfs_dir_node *sd =
        sysfs_dir_cachep ? (sysfs_dir_node *)kmem_cache_alloc(sysfs_dir_cachep, GFP_KERNEL | __GFP_ZERO)
                         : nullptr;
    if (!sd) {
        kfree(dup);
        return nullptr;
    }
    if (sysfs_ino_alloc(&sd->ino)) {
        kmem_cache_free(sysfs_dir_cachep, sd);
        kfree(dup);
        return nullptr;
    }
    // The first reference belongs to the caller. Linking hands it to the tree, and
    // sysfs_change_end drops it after removal; if linking fails, the caller must put it.
    atomic_set(&sd->count, 1);
    atomic_set(&sd->active, 0);
    sd->name = name;
    sd->mode = mode;
    sd->flags = type;
    return sd;
}

// Active references: what runs on a node's behalf. A deactivated node
// (negative count) gives none; the last holder wakes the remover.
extern "C" sysfs_dir_node *sysfs_active_get(sysfs_dir_node *sd) {
    if (!sd)
        return nullptr;
    for (;;) {
        int v = atomic_read(&sd->active);
        // The compare and exchange raises the count only if it is still the value tested, so a
        // deactivation between the two steps cannot be missed: the exchange fails and the next
        // round sees a negative count.
        if (v < 0)
            return nullptr;
        if (atomic_cmpxchg(&sd->active, v, v + 1) == v)
            return sd;
    }
}

extern "C" void sysfs_active_put(sysfs_dir_node *sd) {
    if (!sd)
        return;
    // With two users the count goes 2, then bias + 2 on deactivation, then bias + 1 and bias as
    // they finish. Only the last step completes the wait; before deactivation the count never
    // equals the bias.
    if (atomic_dec_return(&sd->active) == SD_DEACTIVATED_BIAS)
        complete(sd->deactivated);
}

extern "C" sysfs_dir_node *sysfs_active_get_pair(sysfs_dir_node *sd) {
    // The parent is held as well because callbacks get the kobject from the parent node. If the
    // node itself refuses, the parent's reference is given back, so failure leaves nothing held.
    if (sd->parent && !sysfs_active_get(sd->parent))
        return nullptr;
    if (!sysfs_active_get(sd)) {
        if (sd->parent)
            sysfs_active_put(sd->parent);
        return nullptr;
    }
    return sd;
}

extern "C" void sysfs_active_put_pair(sysfs_dir_node *sd) {
    sysfs_active_put(sd);
    if (sd->parent)
        sysfs_active_put(sd->parent);
}

static void sysfs_deactivate(sysfs_dir_node *sd) {
    BUG_ON(sd->sibling || !(sd->flags & SYSFS_FLAG_REMOVED));
    // The completion lives on this stack. That works because a put that finds the bias runs only
    // when before was not zero, and then this function waits for it.
    completion wait;
    init_completion(&wait);
    sd->deactivated = &wait;
    // Adding the bias and learning the old count is one atomic step: from here no new user gets
    // in, and before tells how many are still inside. Zero means there is nobody to wait for.
    int before = atomic_add_return(SD_DEACTIVATED_BIAS, &sd->active) - SD_DEACTIVATED_BIAS;
    if (before != 0)
        wait_for_completion(&wait);
    sd->sibling = nullptr;
}

extern "C" sysfs_dir_node *sysfs_child_find(sysfs_dir_node *dir, const void *tag,
                                            const char *name) {
    for (sysfs_dir_node *sd = dir->children; sd; sd = sd->sibling) {
        // A null tag on either side matches, so a lookup without a tag can return a tagged child.
        // Callers that need an exact match compare the tag themselves. The tree mutex must be
        // held.
        if (tag && sd->tag && sd->tag != tag)
            continue;
        if (!strcmp(sd->name, name))
            return sd;
    }
    return nullptr;
}

// The path of dir from the root, then "/" and name.
static char *sysfs_node_path(sysfs_dir_node *dir, const char *name, char *buf, size_t size) {
    // The path is built from the end of buf backwards, so the result points inside buf. With size
    // 8, name "b" under directory "a": end starts at 7, "b" goes to 6 and "/" to 5, then "a" to 4
    // and "/" to 3, giving "/a/b" at buf + 3.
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
    // Stops below the root, which adds no part of its own. When space runs out the leading
    // directories are left off and the tail is kept.
    for (sysfs_dir_node *sd = dir; sd && sd->parent; sd = sd->parent)
        if (!prepend(sd->name))
            break;
    return buf + end;
}

// Into the child list, after every child whose number is not greater.
static void sysfs_list_insert(sysfs_dir_node *dir, sysfs_dir_node *sd) {
    sysfs_dir_node **p = &dir->children;
    // Readdir depends on this order to resume by number. With children 5 and 9, a node numbered 7
    // goes between them.
    while (*p && (*p)->ino <= sd->ino)
        p = &(*p)->sibling;
    sd->sibling = *p;
    *p = sd;
}

static void sysfs_list_remove(sysfs_dir_node *sd) {
    sysfs_dir_node **p = &sd->parent->children;
    // The node must be on its parent's list, as the walk has no check for the end.
    while (*p != sd)
        p = &(*p)->sibling;
    *p = sd->sibling;
    sd->sibling = nullptr;
}

static void sysfs_dir_touch(sysfs_dir_node *dir) {
    // Times are kept only for a directory with saved attributes; without them there is nothing to
    // update.
    if (dir->saved)
        dir->saved->mtime = dir->saved->ctime = current_kernel_time();
}

extern "C" void sysfs_change_begin(sysfs_change_ctx *ctx, sysfs_dir_node *dir) {
    // The mutex stays held until sysfs_change_end, so each begin needs its end on every path,
    // failures included.
    mutex_lock(&sysfs_tree_mutex);
    ctx->parent = dir;
    ctx->removed = nullptr;
}

extern "C" int sysfs_node_link(sysfs_change_ctx *ctx, sysfs_dir_node *sd) {
    // The check and the insertion happen under the same hold of the mutex, so two adders cannot
    // both get the name.
    if (sysfs_child_find(ctx->parent, sd->tag, sd->name))
        return -EEXIST;
    sd->parent = sysfs_get(ctx->parent);
    sysfs_list_insert(ctx->parent, sd);
    sysfs_dir_touch(ctx->parent);
    return 0;
}

extern "C" int sysfs_node_add(sysfs_change_ctx *ctx, sysfs_dir_node *sd) {
    int err = sysfs_node_link(ctx, sd);
    // The path is printed while the tree is still locked, as it walks parents and names. If the
    // buffer cannot be had, the bare name is printed.
    if (err == -EEXIST) {
        char *buf = (char *)kmalloc(4096, GFP_KERNEL);
        printk(KERN_WARNING "sysfs: cannot create duplicate filename '%s'\n",
               buf ? sysfs_node_path(ctx->parent, sd->name, buf, 4096) : sd->name);
        kfree(buf);
        dump_stack();
    }
    return err;
}

extern "C" void sysfs_node_unlink(sysfs_change_ctx *ctx, sysfs_dir_node *sd) {
    BUG_ON(sd->flags & SYSFS_FLAG_REMOVED);
    sysfs_list_remove(sd);
    // The parent pointer survives unlinking: the node keeps its reference on the parent until it
    // is freed.
    sysfs_dir_touch(sd->parent);
    sd->flags |= SYSFS_FLAG_REMOVED;
    // Off the child list, sibling is free to chain the removed nodes until sysfs_change_end takes
    // them apart.
    sd->sibling = ctx->removed;
    ctx->removed = sd;
}

extern "C" void sysfs_change_end(sysfs_change_ctx *ctx) {
    // The mutex goes first. Waiting for active users while holding it would deadlock with a
    // callback that needs the tree.
    mutex_unlock(&sysfs_tree_mutex);
    while (ctx->removed) {
        sysfs_dir_node *sd = ctx->removed;
        ctx->removed = sd->sibling;
        // sysfs_deactivate insists on a null sibling, so the chain link is read and cleared before
        // the call.
        sd->sibling = nullptr;
        sysfs_deactivate(sd);
        // Unmapping must follow deactivation: only then does a page touched again fault with
        // SIGBUS instead of being mapped anew.
        if (sysfs_type(sd) == SYSFS_KOBJ_BIN_ATTR)
            sysfs_bin_unmap(sd);
        sysfs_put(sd);
    }
}

extern "C" int sysfs_name_remove(sysfs_dir_node *dir, const void *tag, const char *name) {
    if (!dir)
        return -ENOENT;
    sysfs_change_ctx ctx;
    sysfs_change_begin(&ctx, dir);
    sysfs_dir_node *sd = sysfs_child_find(dir, tag, name);
    // The lookup lets null tags match anything, so the tag is compared exactly here to avoid
    // removing an entry of another namespace.
    if (sd && sd->tag == tag)
        sysfs_node_unlink(&ctx, sd);
    else
        sd = nullptr;
    sysfs_change_end(&ctx);
    return sd ? 0 : -ENOENT;
}

extern "C" sysfs_dir_node *sysfs_get_dirent(sysfs_dir_node *parent, const void *tag,
                                            const char *name) {
    mutex_guard g(&sysfs_tree_mutex);
    // The reference is taken before the mutex is released, or the node could be removed and freed
    // in between. A name not found gives null, which sysfs_get passes through.
    return sysfs_get(sysfs_child_find(parent, tag, name));
}
EXPORT_KSYM(sysfs_get_dirent);

static int sysfs_dir_make(kobject *kobj, sysfs_dir_node *parent, const void *tag,
                          const char *name, int ns_type, sysfs_dir_node **out) {
    sysfs_dir_node *sd = sysfs_node_new(name, S_IFDIR | 0755, SYSFS_DIR);
    if (!sd)
        return -ENOMEM;
    // The namespace type of the children is kept in the upper bits of flags, beside the node type.
    sd->flags |= ns_type << SYSFS_NS_TYPE_SHIFT;
    sd->tag = tag;
    sd->object.kobj = kobj;
    sysfs_change_ctx ctx;
    sysfs_change_begin(&ctx, parent);
    int err = sysfs_node_add(&ctx, sd);
    sysfs_change_end(&ctx);
    if (err) {
        // An unlinked node has only the caller's reference, so this frees it along with its copied
        // name and number.
        sysfs_put(sd);
        return err;
    }
    *out = sd;
    return 0;
}

extern "C" int sysfs_subdir_create(kobject *kobj, const char *name, sysfs_dir_node **out) {
    return sysfs_dir_make(kobj, kobj->sd, nullptr, name, 0, out);
}

extern "C" void sysfs_subdir_remove(sysfs_dir_node *sd) {
    sysfs_change_ctx ctx;
    sysfs_change_begin(&ctx, sd->parent);
    sysfs_node_unlink(&ctx, sd);
    sysfs_change_end(&ctx);
}

// The tag of a kobject's directory: its type's namespace when the parent
// directory separates namespaces.
static const void *sysfs_kobject_tag(kobject *kobj, sysfs_dir_node *parent) {
    // A directory that does not separate namespaces holds untagged children, visible to every
    // mount.
    if (!sysfs_ns_type(parent) || !kobj->ktype || !kobj->ktype->namespace_)
        return nullptr;
    return kobj->ktype->namespace_(kobj);
}

extern "C" int sysfs_dir_create(kobject *kobj) {
    BUG_ON(!kobj);
    // An object without a parent, or whose parent has no directory, goes directly under the root.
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
    sysfs_dir_node *sd;
    {
        spin_guard g(&sysfs_kobject_link_lock);
        sd = kobj->sd;
        // Cleared before anything is removed, so a second call finds null and does nothing.
        kobj->sd = nullptr;
    }
    if (!sd)
        return;
    // Child directories stay: their own objects remove them.
    sysfs_change_ctx ctx;
    sysfs_change_begin(&ctx, sd);
    for (sysfs_dir_node *c = sd->children, *next; c; c = next) {
        // Unlinking reuses c->sibling for the removed chain, so the next child is read first.
        next = c->sibling;
        if (sysfs_type(c) != SYSFS_DIR)
            sysfs_node_unlink(&ctx, c);
    }
    sysfs_change_end(&ctx);
    // A separate change, under the parent this time. The files are gone and their callbacks
    // finished before the directory itself goes.
    sysfs_subdir_remove(sd);
}

extern "C" int sysfs_node_move(sysfs_dir_node *sd, sysfs_dir_node *new_parent, const void *new_tag,
                               const char *new_name) {
    const char *old_name = nullptr;
    {
        mutex_guard g(&sysfs_tree_mutex);
        // Nothing to change counts as success; without this test the node would find itself below
        // and fail with -EEXIST.
        if (sd->parent == new_parent && sd->tag == new_tag && !strcmp(sd->name, new_name))
            return 0;
        if (sysfs_child_find(new_parent, new_tag, new_name))
            return -EEXIST;
        if (strcmp(sd->name, new_name)) {
            // The copy is made before anything is altered, so running out of memory leaves the
            // node as it was.
            char *name = kstrdup(new_name, GFP_KERNEL);
            if (!name)
                return -ENOMEM;
            // The old name is freed with kfree below, so only nodes whose names were copied may be
            // renamed.
            old_name = sd->name;
            sd->name = name;
        }
        if (sd->parent != new_parent) {
            sysfs_dir_node *old = sd->parent;
            sysfs_list_remove(sd);
            // The link to the new parent gets its own reference, and the one on the old parent is
            // dropped only after the node has left its list.
            sd->parent = sysfs_get(new_parent);
            sysfs_list_insert(new_parent, sd);
            sysfs_put(old);
        }
        sd->tag = new_tag;
    }
    kfree(old_name);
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
    // Passing the node's own name makes the name comparison equal, so a move neither copies nor
    // frees it.
    return sysfs_node_move(sd, new_parent, sysfs_kobject_tag(kobj, sd->parent), sd->name);
}

// Dentries: valid while their node is linked where and as they say.

static int sysfs_dentry_revalidate(dentry *d, lookup_state *ls) {
    sysfs_dir_node *sd = sysfs_dentry_node(d);
    {
        mutex_guard g(&sysfs_tree_mutex);
        // A dentry goes stale when its node was removed, moved to another directory or renamed.
        if (!(sd->flags & SYSFS_FLAG_REMOVED) && sd->parent == sysfs_dentry_node(d->d_parent) &&
            strlen(sd->name) == d->d_name.len && !memcmp(sd->name, d->d_name.name, d->d_name.len))
            return 1;
    }
    if (sysfs_type(sd) == SYSFS_DIR) {
        // Dropping a directory with something mounted below would cut the mount off from its path,
        // so it is kept as valid.
        if (have_submounts(d))
            return 1;
        shrink_dcache_parent(d);
    }
    d_drop(d);
    return 0;
}

static int sysfs_dentry_delete(dentry *d) {
    // Returning 1 tells the dcache not to keep the unused dentry, so a removed node is not held in
    // memory by it.
    return sysfs_dentry_node(d)->flags & SYSFS_FLAG_REMOVED ? 1 : 0;
}

static void sysfs_dentry_iput(dentry *d, inode *ino) {
    // Gives back the reference sysfs_lookup stored in d_fsdata.
    sysfs_put(sysfs_dentry_node(d));
    iput(ino);
}

extern "C" const dentry_ops sysfs_dentry_ops = {
    .revalidate = sysfs_dentry_revalidate,
    .delete_op = sysfs_dentry_delete,
    .iput = sysfs_dentry_iput,
};

static dentry *sysfs_lookup(inode *dir, dentry *d, lookup_state *ls) {
    sysfs_dir_node *parent = sysfs_dentry_node(d->d_parent);
    // Held to the end, so the node found cannot be removed before the dentry has its reference.
    mutex_guard g(&sysfs_tree_mutex);
    const void *tag = sysfs_super_tag(dir->i_sb, sysfs_ns_type(parent));
    sysfs_dir_node *sd = sysfs_child_find(parent, tag, (const char *)d->d_name.name);
    if (!sd)
        return (dentry *)ERR_PTR(-ENOENT);
    inode *ino = sysfs_inode_get(dir->i_sb, sd);
    if (!ino)
        return (dentry *)ERR_PTR(-ENOMEM);
    // After a rename or move the inode can still have a dentry under its old place. That one is
    // moved here and returned, with its own inode reference, so the one just taken is put.
    dentry *alias = d_find_alias(ino);
    if (alias) {
        d_move(alias, d);
        iput(ino);
        return alias;
    }
    d->d_op = &sysfs_dentry_ops;
    // The node is attached before the dentry is made visible, since the operations on it read
    // d_fsdata.
    d->d_fsdata = sysfs_get(sd);
    d_instantiate(d, ino);
    d_rehash(d);
    return nullptr;
}

extern "C" const inode_operations sysfs_dir_inode_operations = {
    .lookup = sysfs_lookup,
    .permission = sysfs_permission,
    .attr_set = sysfs_setattr,
    .attr_get = sysfs_getattr,
    .xattr_set = sysfs_setxattr,
};

// Readdir: positions are inode numbers, so a listing resumes at the entry
// that did not fit even when others went meanwhile.

static sysfs_dir_node *sysfs_dir_pos(const void *tag, sysfs_dir_node *parent, loff_t pos,
                                     sysfs_dir_node *kept) {
    sysfs_dir_node *sd = nullptr;
    // The quick path: the node where the last listing stopped is still linked here and matches the
    // position, so no scan is needed. A seek or a removal makes the test fail.
    if (kept && !(kept->flags & SYSFS_FLAG_REMOVED) && kept->parent == parent &&
        kept->ino == pos)
        sd = kept;
    // The open file's reference is used up here. sd stays valid without it, as the tree still
    // holds the node and the mutex is held.
    sysfs_put(kept);
    if (!sd && pos > 1 && pos < 0x7fffffff) {
        sd = parent->children;
        // With children 5, 9 and 12 and position 9, a listing whose entry 9 was removed goes on at
        // 12.
        while (sd && sd->ino < pos)
            sd = sd->sibling;
    }
    while (sd && sd->tag && sd->tag != tag)
        sd = sd->sibling;
    return sd;
}

static sysfs_dir_node *sysfs_dir_next(const void *tag, sysfs_dir_node *sd) {
    for (sd = sd->sibling; sd; sd = sd->sibling)
        if (!sd->tag || sd->tag == tag)
            return sd;
    return nullptr;
}

static int sysfs_readdir(file *f, void *ctx,
                         int (*fill)(void *, const char *, int, loff_t, u64, unsigned)) {
    dentry *d = f->f_path.dentry;
    sysfs_dir_node *parent = sysfs_dentry_node(d);
    if (f->f_pos == 0) {
        if (fill(ctx, ".", 1, 0, parent->ino, DT_DIR))
            return 0;
        f->f_pos++;
    }
    if (f->f_pos == 1) {
        // The root has no parent, so its ".." is itself.
        u32 ino = parent->parent ? parent->parent->ino : parent->ino;
        if (fill(ctx, "..", 2, 1, ino, DT_DIR))
            return 0;
        f->f_pos++;
    }
    mutex_lock(&sysfs_tree_mutex);
    const void *tag = sysfs_super_tag(d->d_sb, sysfs_ns_type(parent));
    sysfs_dir_node *sd =
        sysfs_dir_pos(tag, parent, f->f_pos, (sysfs_dir_node *)f->private_data);
    // sysfs_dir_pos has put the old reference, so the pointer must not be used or put again.
    f->private_data = nullptr;
    for (; sd; sd = sysfs_dir_next(tag, sd)) {
        // The position is set to this entry before it is offered. If fill refuses it, the next
        // call starts with the same entry.
        f->f_pos = sd->ino;
        sysfs_put((sysfs_dir_node *)f->private_data);
        f->private_data = sysfs_get(sd);
        const char *name = sd->name;
        int len = (int)strlen(name);
        u32 ino = sd->ino;
        // The file type bits of the mode, shifted down, are the DT_ values: S_IFDIR is 0040000,
        // which gives 4, DT_DIR.
        unsigned type = (sd->mode >> 12) & 15;
        // fill may write to user memory and sleep, so the mutex is released around it; the
        // reference in private_data keeps the node's memory meanwhile.
        mutex_unlock(&sysfs_tree_mutex);
        int refused = fill(ctx, name, len, f->f_pos, ino, type);
        mutex_lock(&sysfs_tree_mutex);
        if (refused)
            break;
    }
    if (!sd && f->f_pos > 1) {
        // sysfs_dir_pos finds no entry at this position, so further calls return an empty listing
        // until the file is rewound.
        f->f_pos = 0x7fffffff;
        sysfs_put((sysfs_dir_node *)f->private_data);
        f->private_data = nullptr;
    }
    mutex_unlock(&sysfs_tree_mutex);
    return 0;
}

static int sysfs_dir_release(inode *ino, file *f) {
    // A listing left before its end still holds a node; after a full one this is null.
    sysfs_put((sysfs_dir_node *)f->private_data);
    return 0;
}

extern "C" const file_operations sysfs_dir_operations = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .list_dir = sysfs_readdir,
    .release = sysfs_dir_release,
};
