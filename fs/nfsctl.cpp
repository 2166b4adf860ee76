// nfsservctl, the old control call of an in-kernel NFS server: no server
// lives in the image, so the call only converts. It mounts the "nfsd"
// file system internally (a module would register it), writes the request
// into the command's transaction file there and reads the reply back.
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/namei.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

#define NFSCTL_VERSION 0x0201

// By command number: the transaction file, the request and reply sizes.
static const struct {
    const char *name;
    size_t request, reply;
} nfsctl_command_map[] = {
    { ".svc", 8, 0 },          { ".add", 1136, 0 },       { ".del", 1136, 0 },
    { ".export", 2072, 0 },    { ".unexport", 2072, 0 },  { nullptr, 0, 0 },
    { nullptr, 0, 0 },         { ".getfd", 1048, 32 },    { ".getfs", 1048, 132 },
};

// The transaction file of the "nfsd" instance, opened as the caller.
static file *nfsctl_open(const char *name, bool reply) {
    vfsmount *mnt = do_kern_mount("nfsd", 0, "nfsd", nullptr);
    if (IS_ERR(mnt))
        return (file *)mnt;
    lookup_state ls;
    int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &ls);
    mntput(mnt);
    if (err)
        return (file *)ERR_PTR(err);
    int flags = reply ? O_RDWR : O_WRONLY;
    err = open_access_check(&ls.path, reply ? PERM_READ | PERM_WRITE : PERM_WRITE,
                            open_flags_internal(flags));
    if (err) {
        path_put(&ls.path);
        return (file *)ERR_PTR(err);
    }
    return dentry_open(ls.path.dentry, ls.path.mnt, flags, current_cred());
}

extern "C" long sys_nfsservctl(int cmd, void *arg, void *res) {
    s32 version;
    if (copy_from_user(&version, arg, sizeof(version)))
        return -EFAULT;
    if (version != NFSCTL_VERSION)
        return -EINVAL;
    if (cmd < 0 || (unsigned)cmd >= ARRAY_SIZE(nfsctl_command_map) || !nfsctl_command_map[cmd].name)
        return -EINVAL;
    const auto &c = nfsctl_command_map[cmd];
    file *f = nfsctl_open(c.name, c.reply != 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    long err = -EINVAL;
    if (f->f_op && f->f_op->write)
        err = f->f_op->write(f, (const char *)arg + sizeof(version), c.request, &f->f_pos);
    if (err >= 0 && c.reply)
        err = f->f_op->read ? f->f_op->read(f, (char *)res, c.reply, &f->f_pos) : -EINVAL;
    fput(f);
    return err < 0 ? err : 0;
}
