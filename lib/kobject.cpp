// Kernel objects: naming, the hierarchy and kset membership, reference
// counting with clean-up through the type, paths, the two types provided
// here (dynamic objects and ksets), the generic attribute dispatch, and the
// registry of namespace kinds.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/kobject.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include "lib_internal.h"

// Stops at the first file that fails; create_dir then removes the directory again.
static int populate_dir(kobject *kobj) {
    kobj_type *t = kobj->ktype;
    int error = 0;
    if (t && t->default_attrs) {
        for (int i = 0; t->default_attrs[i]; i++) {
            error = sysfs_create_file(kobj, t->default_attrs[i]);
            if (error)
                break;
        }
    }
    return error;
}

static int create_dir(kobject *kobj) {
    int error = sysfs_dir_create(kobj);
    if (!error) {
        error = populate_dir(kobj);
        if (error)
            sysfs_dir_remove(kobj);
    }
    return error;
}

// Starts at 1 for the terminator and adds each name plus its slash: "a" under "block" gives 1 + 2
// + 6 = 9 for "/block/a". Returns 0 if an object on the way up has no name.
static int get_kobj_path_length(kobject *kobj) {
    int length = 1;
    kobject *parent = kobj;
    do {
        if (!kobject_name(parent))
            return 0;
        length += strlen(kobject_name(parent)) + 1;
        parent = parent->parent;
    } while (parent);
    return length;
}

// Writes from the end to the front, as the walk goes from child to root. For length 9, "a" lands
// at 7, a slash at 6, "block" at 1 and a slash at 0. The terminator is the zero that kzalloc left
// in the last byte.
static void fill_kobj_path(kobject *kobj, char *path, int length) {
    --length;
    for (kobject *parent = kobj; parent; parent = parent->parent) {
        int cur = strlen(kobject_name(parent));
        length -= cur;
        memcpy(path + length, kobject_name(parent), cur);
        *(path + --length) = '/';
    }
}

// The caller frees the result with kfree. Null means no memory or an unnamed object in the chain.
extern "C" char *kobject_get_path(kobject *kobj, gfp_t gfp_mask) {
    int len = get_kobj_path_length(kobj);
    if (len == 0)
        return nullptr;
    char *path = (char *)kzalloc(len, gfp_mask);
    if (!path)
        return nullptr;
    fill_kobj_path(kobj, path, len);
    return path;
}

static void kobj_kset_join(kobject *kobj) {
    if (!kobj->kset)
        return;
    // Every member holds a reference to its kset, which kobj_kset_leave gives back.
    kset_get(kobj->kset);
    spin_guard g(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
}

static void kobj_kset_leave(kobject *kobj) {
    if (!kobj->kset)
        return;
    {
        spin_guard g(&kobj->kset->list_lock);
        list_del_init(&kobj->entry);
    }
    // Done after the lock is released, since the last put may free the kset and the lock in it.
    kset_put(kobj->kset);
}

// Leaves name, parent, kset and ktype as they are, so callers may set them before or after. The
// count starts at one, which belongs to the creator.
static void kobject_init_internal(kobject *kobj) {
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

static int kobject_add_internal(kobject *kobj) {
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        printk("kobject: (%p): attempted to be registered with empty name!\n", kobj);
        WARN_ON(1);
        return -EINVAL;
    }

    // This reference is kept as long as the object is in the hierarchy, and kobject_del drops it.
    kobject *parent = kobject_get(kobj->parent);
    if (kobj->kset) {
        // Without an explicit parent, a member goes below its kset.
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
    }
    kobj->parent = parent;

    int error = create_dir(kobj);
    if (error) {
        // Undoes the join and the parent reference. The object's own reference stays with the
        // caller.
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
        if (error == -EEXIST)
            printk(KERN_ERR "%s failed for %s with -EEXIST, don't try to register things with "
                            "the same name in the same directory.\n",
                   "kobject_add_internal", kobject_name(kobj));
        else
            printk(KERN_ERR "%s failed for %s (%d)\n", "kobject_add_internal",
                   kobject_name(kobj), error);
        dump_stack();
    } else {
        kobj->state_in_sysfs = 1;
    }
    return error;
}

// A null fmt keeps an existing name and is an error only if there is none.
extern "C" int kobject_set_name_va(kobject *kobj, const char *fmt, va_list vargs) {
    const char *old_name = kobj->name;
    if (kobj->name && !fmt)
        return 0;
    if (!fmt)
        return -EINVAL;

    // The new name is built before the old one is freed, so a failure leaves the old name and the
    // arguments may refer to it.
    char *s = kvasprintf(GFP_KERNEL, fmt, vargs);
    if (!s)
        return -ENOMEM;
    // A name is one path component.
    for (char *p; (p = strchr(s, '/'));)
        *p = '!';
    kobj->name = s;
    kfree(old_name);
    return 0;
}

extern "C" int kobject_set_name(kobject *kobj, const char *fmt, ...) {
    va_list vargs;
    va_start(vargs, fmt);
    int retval = kobject_set_name_va(kobj, fmt, vargs);
    va_end(vargs);
    return retval;
}

// Returns nothing, so a bad argument shows only in the log. The memory should be zeroed
// beforehand: state_initialized is read here, and a later kobject_set_name frees whatever name
// holds.
extern "C" void kobject_init(kobject *kobj, kobj_type *ktype) {
    const char *err_str;

    if (!kobj) {
        err_str = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err_str = "must have a ktype to be initialized properly!\n";
        goto error;
    }
    if (kobj->state_initialized) {
        printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is "
                        "seriously wrong.\n",
               kobj);
        dump_stack();
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;

error:
    printk(KERN_ERR "kobject (%p): %s\n", kobj, err_str);
    dump_stack();
}

static int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list vargs) {
    int retval = kobject_set_name_va(kobj, fmt, vargs);
    if (retval) {
        printk(KERN_ERR "kobject: can not set name properly!\n");
        return retval;
    }
    // Only borrowed here; kobject_add_internal takes the reference.
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

// On failure the caller still owns its reference and gives it up with kobject_put, which also
// frees the name.
extern "C" int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...) {
    if (!kobj)
        return -EINVAL;
    if (!kobj->state_initialized) {
        printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is "
                        "seriously wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

extern "C" int kobject_init_and_add(kobject *kobj, kobj_type *ktype, kobject *parent,
                                    const char *fmt, ...) {
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

// Builds "DEVPATH_OLD=<path>" for a move event; null without memory.
static char *devpath_old_var(kobject *kobj) {
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath)
        return nullptr;
    char *var = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", devpath);
    kfree(devpath);
    return var;
}

extern "C" int kobject_rename(kobject *kobj, const char *new_name) {
    int error = 0;
    char *devpath_string = nullptr, *name = nullptr;
    char *envp[2];

    // Held to the end so that the object outlives the rename and its event.
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }

    // Built first, because the old path can no longer be derived once the name has changed.
    devpath_string = devpath_old_var(kobj);
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    envp[0] = devpath_string;
    envp[1] = nullptr;

    // Copied before the directory is renamed, so that nothing can fail between that and the switch
    // of names.
    name = kstrndup(new_name, strlen(new_name), GFP_KERNEL);
    if (!name) {
        error = -ENOMEM;
        goto out;
    }

    error = sysfs_dir_rename(kobj, new_name);
    if (error)
        goto out;

    {
        const char *old_name = kobj->name;
        kobj->name = name;
        // The object owns the copy now, so the kfree at out must not see it.
        name = nullptr;
        kfree(old_name);
    }
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
    kfree(name);
    kfree(devpath_string);
    kobject_put(kobj);
    return error;
}

// Moves kobj below new_parent, or below its kset if new_parent is null. The parent reference taken
// here ends up in kobj->parent, or is dropped at out on failure.
extern "C" int kobject_change_parent(kobject *kobj, kobject *new_parent) {
    int error;
    char *devpath_string;
    char *envp[2];

    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    if (!new_parent && kobj->kset)
        new_parent = kobject_get(&kobj->kset->kobj);

    devpath_string = devpath_old_var(kobj);
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    envp[0] = devpath_string;
    envp[1] = nullptr;

    error = sysfs_dir_move(kobj, new_parent);
    if (error)
        goto out;

    {
        kobject *old_parent = kobj->parent;
        kobj->parent = new_parent;
        // Handed over to kobj, so the put at out does nothing.
        new_parent = nullptr;
        kobject_put(old_parent);
    }
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);

out:
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    return error;
}

// Takes the object out of the hierarchy and its kset but leaves its own reference count alone; the
// caller still has to call kobject_put.
extern "C" void kobject_del(kobject *kobj) {
    if (!kobj)
        return;
    sysfs_dir_remove(kobj);
    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobject_put(kobj->parent);
    kobj->parent = nullptr;
}

extern "C" kobject *kobject_get(kobject *kobj) {
    if (kobj)
        kref_get(&kobj->kref);
    return kobj;
}

static void kobject_cleanup(kobject *kobj) {
    kobj_type *t = kobj->ktype;
    const char *name = kobj->name;

    // Sent before kobject_del clears the parent, while the full path can still be built.
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
        kobject_uevent(kobj, KOBJ_REMOVE);
    // kobject_del clears this flag, so an object already deleted by hand does not drop its parent
    // and kset references twice.
    if (kobj->state_in_sysfs)
        kobject_del(kobj);
    if (t && t->release)
        t->release(kobj);
    // Freed last: the release may already have freed the object.
    kfree(name);
}

static void kobject_release(kref *kref) {
    kobject_cleanup(container_of(kref, kobject, kref));
}

extern "C" void kobject_put(kobject *kobj) {
    if (!kobj)
        return;
    if (!kobj->state_initialized) {
        printk(KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being "
                            "called.\n",
               kobject_name(kobj), kobj);
        WARN_ON(1);
    }
    kref_put(&kobj->kref, kobject_release);
}

// The attribute must sit inside a kobj_attribute, since container_of does not check. Without a
// show handler, reads fail with -EIO.
static ssize_t kobj_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf) {
    kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
    return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

static ssize_t kobj_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count) {
    kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
    return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

const sysfs_attr_ops kobj_sysfs_ops = {
    .show = kobj_attr_show,
    .store = kobj_attr_store,
};

static void dynamic_kobj_release(kobject *kobj) { kfree(kobj); }

static kobj_type dynamic_kobj_ktype = {
    .release = dynamic_kobj_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

extern "C" kobject *kobject_create_and_add(const char *name, kobject *parent) {
    kobject *kobj = (kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);

    int retval = kobject_add(kobj, parent, "%s", name);
    if (retval) {
        printk(KERN_WARNING "%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
        // Frees the object through dynamic_kobj_release and the name along with it.
        kobject_put(kobj);
        kobj = nullptr;
    }
    return kobj;
}

extern "C" void kset_setup(kset *k) {
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    __raw_spin_lock_init(&k->list_lock, "&(&k->list_lock)->rlock", nullptr);
}

// The name and ktype of k->kobj must be set beforehand, since kset_setup does not touch them.
// Members can join only after that setup.
extern "C" int kset_register(kset *k) {
    if (!k)
        return -EINVAL;
    kset_setup(k);
    int err = kobject_add_internal(&k->kobj);
    if (err)
        return err;
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

extern "C" void kset_unregister(kset *k) {
    if (!k)
        return;
    // Drops just one reference. Members hold their own, so the kset leaves the hierarchy only when
    // the last of them has gone.
    kobject_put(&k->kobj);
}

extern "C" kobject *kset_lookup_by_name(kset *k, const char *name) {
    kobject *ret = nullptr;
    spin_guard g(&k->list_lock);
    kobject *pos;
    list_for_each_entry(pos, &k->list, entry) {
        if (kobject_name(pos) && !strcmp(kobject_name(pos), name)) {
            // Taken under the list lock, before the entry can leave the list. The caller gives it
            // back with kobject_put.
            ret = kobject_get(pos);
            break;
        }
    }
    return ret;
}

static void kset_release(kobject *kobj) { kfree(container_of(kobj, kset, kobj)); }

static kobj_type kset_ktype = {
    .release = kset_release,
    .sysfs_ops = &kobj_sysfs_ops,
};

extern "C" kset *kset_create_and_add(const char *name, const kset_uevent_ops *uevent_ops,
                                     kobject *parent_kobj) {
    kset *k = (kset *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return nullptr;
    if (kobject_set_name(&k->kobj, "%s", name)) {
        kfree(k);
        return nullptr;
    }
    k->uevent_ops = uevent_ops;
    k->kobj.parent = parent_kobj;
    k->kobj.ktype = &kset_ktype;
    // The kset itself belongs to no kset, so a null parent_kobj puts it at the root.
    k->kobj.kset = nullptr;

    if (kset_register(k)) {
        kfree(k->kobj.name);
        kfree(k);
        return nullptr;
    }
    return k;
}

static DEFINE_SPINLOCK(kobj_ns_type_lock);
// One slot per namespace kind, guarded by kobj_ns_type_lock. A slot is set once and then kept; a
// second registration gets -EBUSY.
static const kobject_namespace_type_ops *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

// Keeps the index inside the table and rejects KOBJ_NS_TYPE_NONE, so callers check it before they
// touch a slot.
static inline bool kobj_ns_type_valid(int type) {
    return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES;
}

extern "C" int kobject_namespace_type_register(const kobject_namespace_type_ops *ops) {
    if (!kobj_ns_type_valid(ops->type))
        return -EINVAL;
    spin_guard g(&kobj_ns_type_lock);
    if (kobj_ns_ops_tbl[ops->type])
        return -EBUSY;
    kobj_ns_ops_tbl[ops->type] = ops;
    return 0;
}

extern "C" int kobject_namespace_type_is_registered(int type) {
    if (!kobj_ns_type_valid(type))
        return 0;
    spin_guard g(&kobj_ns_type_lock);
    return kobj_ns_ops_tbl[type] != nullptr;
}

// The callback runs with the spinlock held, so it must not sleep or call back into this registry.
// The same goes for the two lookups below. An unknown or unregistered kind gives null.
extern "C" const void *kobject_namespace_current(int type) {
    if (!kobj_ns_type_valid(type))
        return nullptr;
    spin_guard g(&kobj_ns_type_lock);
    return kobj_ns_ops_tbl[type] ? kobj_ns_ops_tbl[type]->current_ns() : nullptr;
}

extern "C" const void *kobject_namespace_of_socket(int type, sock *sk) {
    if (!kobj_ns_type_valid(type))
        return nullptr;
    spin_guard g(&kobj_ns_type_lock);
    return kobj_ns_ops_tbl[type] ? kobj_ns_ops_tbl[type]->netlink_ns(sk) : nullptr;
}

extern "C" const void *kobject_namespace_initial(int type) {
    if (!kobj_ns_type_valid(type))
        return nullptr;
    spin_guard g(&kobj_ns_type_lock);
    return kobj_ns_ops_tbl[type] ? kobj_ns_ops_tbl[type]->initial_ns() : nullptr;
}

// The parent's type decides which namespace kind its children carry; null means that they carry
// none.
extern "C" const kobject_namespace_type_ops *kobject_child_namespace_ops(kobject *parent) {
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

// An object's own kind therefore comes from its parent, and an object without a parent has none.
extern "C" const kobject_namespace_type_ops *kobject_namespace_ops(kobject *kobj) {
    return kobject_child_namespace_ops(kobj->parent);
}

// Leaves the table alone: the kind stays registered, and only the tag ns is passed on to be
// forgotten.
extern "C" void kobject_namespace_exit(int type, const void *ns) { sysfs_ns_tag_forget(type, ns); }
