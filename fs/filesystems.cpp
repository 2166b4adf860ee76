// The registry of file-system types: registration in order, lookup by name
// (with a module request for a missing type), /proc/filesystems and the
// sysfs(2) call.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/namei.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <xumel/init.h>
#include <xumel/proc_fs.h>

#include "fs_internal.h"

// Keeps the registered types in one singly linked list, threaded through their own next fields and
// guarded by fs_type_list_lock: changes take it for writing, lookups and listings for reading. A
// type that is used after the lock is dropped is first pinned through its owner module, and
// fs_type_release gives that pin back. The order of the list is the order of registration, and a
// type's place in it is the index that sys_sysfs exchanges.
fs_type *fs_type_list;
DEFINE_RWLOCK(fs_type_list_lock);

extern "C" void fs_type_hold(fs_type *type) { try_module_get(type->owner); }
EXPORT_KSYM(fs_type_hold);

extern "C" void fs_type_release(fs_type *type) { module_put(type->owner); }
EXPORT_KSYM(fs_type_release);

// The link that points at the type named by the first len bytes of name,
// or at the end of the list.
static fs_type **find_filesystem(const char *name, size_t len) {
    // Walks the links rather than the types, so an empty list and a full one need no separate case
    // when the caller stores through the result. The length test comes first: for "ab.cd" with len
    // 2 a type "ab" matches and "abc" does not. The caller holds fs_type_list_lock.
    fs_type **p;
    for (p = &fs_type_list; *p; p = &(*p)->next)
        if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0)
            break;
    return p;
}

extern "C" int register_filesystem(fs_type *fs) {
    // get_fs_type cuts a name at its first dot, so a type with a dot in its name could not be
    // found.
    BUG_ON(strchr(fs->name, '.'));
    // A set next means the type is already linked. The last type on the list has a null next and
    // is caught below, where the lookup finds its own name.
    if (fs->next)
        return -EBUSY;
    write_lock(&fs_type_list_lock);
    int res = 0;
    fs_type **p = find_filesystem(fs->name, strlen(fs->name));
    if (*p) {
        res = -EBUSY;
    } else {
        // Only a list never set up is emptied: a type registered before
        // keeps its live instances.
        if (!fs->fs_supers.next)
            INIT_LIST_HEAD(&fs->fs_supers);
        *p = fs;
    }
    write_unlock(&fs_type_list_lock);
    return res;
}
EXPORT_KSYM(register_filesystem);

extern "C" int unregister_filesystem(fs_type *fs) {
    write_guard g(&fs_type_list_lock);
    // The type is matched by address, not by name, and next is cleared so that register_filesystem
    // accepts the same type again.
    for (fs_type **tmp = &fs_type_list; *tmp; tmp = &(*tmp)->next) {
        if (fs == *tmp) {
            *tmp = fs->next;
            fs->next = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}
EXPORT_KSYM(unregister_filesystem);

static fs_type *__get_fs_type(const char *name, size_t len) {
    read_guard g(&fs_type_list_lock);
    fs_type *fs = *find_filesystem(name, len);
    // The module is pinned while the read lock still keeps the type listed. A type whose module
    // can't be pinned counts as absent.
    if (fs && !try_module_get(fs->owner))
        fs = nullptr;
    return fs;
}

extern "C" fs_type *get_fs_type(const char *name) {
    // For "ab.cd" the dot is at offset 2, so only "ab" is looked up and requested.
    const char *dot = strchr(name, '.');
    size_t len = dot ? (size_t)(dot - name) : strlen(name);
    fs_type *fs = __get_fs_type(name, len);
    // A request that returned 0 does not prove that the type was registered, so the list is
    // searched again.
    if (!fs && request_module("%.*s", (int)len, name) == 0)
        fs = __get_fs_type(name, len);
    // A name with a dot is valid only for a type that takes subtypes; otherwise the reference just
    // taken goes back.
    if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
        fs_type_release(fs);
        fs = nullptr;
    }
    return fs;
}
EXPORT_KSYM(get_fs_type);

extern "C" int filesystem_list_print(char *buf) {
    int len = 0;
    read_guard g(&fs_type_list_lock);
    // A line is begun only while more than 80 bytes of a page are left; types beyond that are
    // dropped without an error.
    for (fs_type *tmp = fs_type_list; tmp && len < (int)PAGE_SIZE - 80; tmp = tmp->next)
        len += sprintf(buf + len, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev",
                       tmp->name);
    return len;
}

// The show operation of /proc/filesystems.
extern "C" int fs_types_show(seq_file *m, void *v) {
    read_guard g(&fs_type_list_lock);
    for (fs_type *tmp = fs_type_list; tmp; tmp = tmp->next)
        seq_printf(m, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
    return 0;
}

static int fs_index(const char *uname) {
    char *name = getname(uname);
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    int err = -EINVAL, index = 0;
    read_lock(&fs_type_list_lock);
    for (fs_type *tmp = fs_type_list; tmp; tmp = tmp->next, index++) {
        if (strcmp(tmp->name, name) == 0) {
            err = index;
            break;
        }
    }
    read_unlock(&fs_type_list_lock);
    putname(name);
    return err;
}

static int fs_name(unsigned int index, char *buf) {
    fs_type *tmp;
    read_lock(&fs_type_list_lock);
    // With index 2 two types are passed and the third is taken. If the type at index 0 can't be
    // pinned, index wraps to a huge value, the walk runs off the end and the result is -EINVAL.
    for (tmp = fs_type_list; tmp; tmp = tmp->next, index--)
        if (index == 0 && try_module_get(tmp->owner))
            break;
    read_unlock(&fs_type_list_lock);
    if (!tmp)
        return -EINVAL;
    // The copy may fault and sleep, so it runs after the lock is dropped; the module reference
    // keeps the name in place meanwhile.
    int res = copy_to_user(buf, tmp->name, strlen(tmp->name) + 1) ? -EFAULT : 0;
    fs_type_release(tmp);
    return res;
}

static int fs_maxindex(void) {
    int index = 0;
    read_guard g(&fs_type_list_lock);
    for (fs_type *tmp = fs_type_list; tmp; tmp = tmp->next)
        index++;
    return index;
}

extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2) {
    switch (option) {
    case 1:
        return fs_index((const char *)arg1);
    case 2:
        return fs_name((unsigned)arg1, (char *)arg2);
    case 3:
        return fs_maxindex();
    default:
        return -EINVAL;
    }
}

// /proc/filesystems.

static int fs_types_open(inode *ino, file *f) { return single_open(f, fs_types_show, nullptr); }

static const file_operations fs_types_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = fs_types_open,
    .release = single_release,
};

static int __init fs_types_proc_init(void) {
    proc_create("filesystems", 0, nullptr, &fs_types_fops);
    return 0;
}
device_initcall(fs_types_proc_init);
