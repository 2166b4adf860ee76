// Reads and writes of the files under /sys/class/net from a kernel test,
// through an internal mount of sysfs.
#pragma once

#include <xumel/err.h>
#include <xumel/kernel.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/string.h>
#include <tests/kernel/framework/proc_files.h>

// The file's text (or, writing, the write's result); the open's or the
// lookup's error otherwise.
static inline ssize_t sysfs_net_file(const char *dev, const char *name, char *buf, size_t size,
                                     const char *text = nullptr) {
    vfsmount *mnt = do_kern_mount("sysfs", 0, "sysfs", nullptr);
    if (IS_ERR(mnt))
        return PTR_ERR(mnt);
    char path[96];
    snprintf(path, sizeof(path), "class/net/%s/%s", dev, name);
    lookup_state ls;
    memset(&ls, 0, sizeof(ls));
    ssize_t n = vfs_path_lookup(mnt->mnt_root, mnt, path, WALK_FOLLOW, &ls);
    if (buf)
        buf[0] = 0;
    if (!n) {
        int err = 0;
        file *f = test_dentry_open(mnt, ls.path.dentry, text ? file_can_write : file_can_read, &err);
        n = !f ? err : text ? test_file_write(f, text) : test_file_read(f, buf, size);
        if (f)
            fput(f);
        path_put(&ls.path);
    }
    mntput(mnt);
    return n;
}

static inline ssize_t sysfs_text(const char *dev, const char *name, char *buf, size_t size) {
    return sysfs_net_file(dev, name, buf, size);
}

static inline ssize_t sysfs_write(const char *dev, const char *name, const char *text) {
    return sysfs_net_file(dev, name, nullptr, 0, text);
}
