// Path names and permission checks.
//
// Least form until path lookup exists: the permission checks, the name
// buffers, path references, the links kept in the page cache and the writer
// count that deny-write mappings use. Walking a name to a dentry
// (user_path_at) is not there yet and finds nothing.
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>

#include "internal.h"

extern "C" void path_get(const path *p) {
    mntget(p->mnt);
    dentry_get(p->dentry);
}
EXPORT_KSYM(path_get);

extern "C" void path_put(const path *p) {
    dput(p->dentry);
    mntput(p->mnt);
}
EXPORT_KSYM(path_put);

extern "C" char *getname(const char *filename) {
    char *tmp = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
    if (!tmp)
        return (char *)ERR_PTR(-ENOMEM);
    unsigned long len = PATH_MAX;
    unsigned long limit = current->thread.addr_limit;
    if (limit != KERNEL_ADDR_LIMIT) {
        if ((unsigned long)filename > USER_ADDR_LIMIT) {
            kmem_cache_free(names_cachep, tmp);
            return (char *)ERR_PTR(-EFAULT);
        }
        if (USER_ADDR_LIMIT + 1 - (unsigned long)filename < len)
            len = USER_ADDR_LIMIT + 1 - (unsigned long)filename;
    }
    long retval = strncpy_from_user(tmp, filename, (long)len);
    if (retval > 0 && (unsigned long)retval < len)
        return tmp;
    kmem_cache_free(names_cachep, tmp);
    if (retval < 0)
        return (char *)ERR_PTR(retval);
    return (char *)ERR_PTR(retval == 0 ? -ENOENT : -ENAMETOOLONG);
}
EXPORT_KSYM(getname);

extern "C" void putname(const char *name) { kmem_cache_free(names_cachep, (void *)name); }
EXPORT_KSYM(putname);

static int mode_bits_permission(inode *ino, int mask, int (*check_acl)(inode *, int)) {
    umode_t mode = ino->i_mode;
    mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
    if (current_fsuid() == ino->i_uid) {
        mode >>= 6;
    } else {
        if ((ino->i_sb->s_flags & MS_POSIXACL) && (mode & S_IRWXG) && check_acl) {
            int error = check_acl(ino, mask);
            if (error != -EAGAIN)
                return error;
        }
        if (in_group_p(ino->i_gid))
            mode >>= 3;
    }
    if ((mask & ~mode) == 0)
        return 0;
    return -EACCES;
}

extern "C" int generic_permission(inode *ino, int mask, int (*check_acl)(inode *, int)) {
    int ret = mode_bits_permission(ino, mask, check_acl);
    if (ret != -EACCES)
        return ret;
    if (!(mask & PERM_EXEC) || (ino->i_mode & S_IXUGO) || S_ISDIR(ino->i_mode))
        if (capable(CAP_DAC_OVERRIDE))
            return 0;
    mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
    if (mask == PERM_READ || (S_ISDIR(ino->i_mode) && !(mask & PERM_WRITE)))
        if (capable(CAP_DAC_READ_SEARCH))
            return 0;
    return -EACCES;
}
EXPORT_KSYM(generic_permission);

extern "C" int inode_permission(inode *ino, int mask) {
    if (mask & PERM_WRITE) {
        umode_t mode = ino->i_mode;
        if (IS_RDONLY(ino) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (IS_IMMUTABLE(ino))
            return -EACCES;
    }
    if (ino->i_op->permission)
        return ino->i_op->permission(ino, mask);
    return generic_permission(ino, mask, ino->i_op->check_acl);
}
EXPORT_KSYM(inode_permission);

extern "C" int user_path_at(int dfd, const char *name, unsigned flags, path *p) {
    char *tmp = getname(name);
    if (IS_ERR(tmp))
        return (int)PTR_ERR(tmp);
    putname(tmp);
    return -ENOENT;
}

// Links kept in page 0 of the inode's mapping.

extern "C" int vfs_readlink(dentry *d, char *buffer, int buflen, const char *link) {
    if (IS_ERR(link))
        return (int)PTR_ERR(link);
    int len = (int)strlen(link);
    if (len > buflen)
        len = buflen;
    if (copy_to_user(buffer, link, len))
        return -EFAULT;
    return len;
}
EXPORT_KSYM(vfs_readlink);

static char *page_link_text(dentry *d, page **ppage) {
    address_space *mapping = d->d_inode->i_mapping;
    page *p = read_mapping_page(mapping, 0, nullptr);
    if (IS_ERR(p))
        return (char *)p;
    *ppage = p;
    char *kaddr = (char *)kmap(p);
    loff_t size = i_size_read(d->d_inode);
    kaddr[min<loff_t>(size, PAGE_SIZE - 1)] = 0;
    return kaddr;
}

static void page_link_release(page *p) {
    kunmap(p);
    page_cache_release(p);
}

extern "C" int page_readlink(dentry *d, char *buffer, int buflen) {
    page *p = nullptr;
    int res = vfs_readlink(d, buffer, buflen, page_link_text(d, &p));
    if (p)
        page_link_release(p);
    return res;
}
EXPORT_KSYM(page_readlink);

extern "C" void *page_follow_link_light(dentry *d, lookup_state *ls) {
    page *p = nullptr;
    ls->saved_names[ls->depth] = page_link_text(d, &p);
    return p;
}
EXPORT_KSYM(page_follow_link_light);

extern "C" void page_put_link(dentry *d, lookup_state *ls, void *cookie) {
    if (cookie)
        page_link_release((page *)cookie);
}
EXPORT_KSYM(page_put_link);

extern "C" int generic_readlink(dentry *d, char *buffer, int buflen) {
    lookup_state ls;
    memset(&ls, 0, sizeof(ls));
    void *cookie = d->d_inode->i_op->link_follow(d, &ls);
    int res = (int)PTR_ERR(cookie);
    if (!IS_ERR(cookie)) {
        res = vfs_readlink(d, buffer, buflen, ls.saved_names[0]);
        if (d->d_inode->i_op->link_done)
            d->d_inode->i_op->link_done(d, &ls, cookie);
    }
    return res;
}
EXPORT_KSYM(generic_readlink);

extern "C" int __page_symlink(inode *ino, const char *symname, int len, int nofs) {
    address_space *mapping = ino->i_mapping;
    unsigned flags = AOP_FLAG_UNINTERRUPTIBLE;
    if (nofs)
        flags |= AOP_FLAG_NOFS;
    int err;
    for (;;) {
        page *p;
        void *fsdata;
        err = pagecache_write_begin(nullptr, mapping, 0, (unsigned)(len - 1), flags, &p, &fsdata);
        if (err)
            return err;
        char *kaddr = (char *)kmap_atomic(p, km_user0);
        memcpy(kaddr, symname, len - 1);
        kunmap_atomic(kaddr, km_user0);
        err = pagecache_write_end(nullptr, mapping, 0, (unsigned)(len - 1), (unsigned)(len - 1), p,
                                  fsdata);
        if (err < 0)
            return err;
        if (err >= len - 1)
            break;
    }
    mark_inode_dirty(ino);
    return 0;
}
EXPORT_KSYM(__page_symlink);

extern "C" int page_symlink(inode *ino, const char *symname, int len) {
    return __page_symlink(ino, symname, len, !(mapping_gfp_mask(ino->i_mapping) & __GFP_FS));
}
EXPORT_KSYM(page_symlink);

extern "C" const inode_operations page_symlink_inode_operations = {
    .readlink = generic_readlink,
    .link_follow = page_follow_link_light,
    .link_done = page_put_link,
};
EXPORT_KSYM(page_symlink_inode_operations);

// A negative writer count means writing is denied.
extern "C" int inode_deny_write(file *f) {
    atomic_t *w = &file_inode(f)->i_writecount;
    int v = __atomic_load_n(&w->counter, __ATOMIC_RELAXED);
    do {
        if (v > 0)
            return -ETXTBSY;
    } while (!__atomic_compare_exchange_n(&w->counter, &v, v - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    return 0;
}

extern "C" void inode_allow_write(file *f) {
    __atomic_fetch_add(&file_inode(f)->i_writecount.counter, 1, __ATOMIC_RELAXED);
}
