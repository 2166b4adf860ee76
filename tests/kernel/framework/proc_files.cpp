// Test helpers over the mounted /proc.
#include "proc_files.h"

#include <fs/fs_internal.h>
#include <fs/proc/proc_internal.h>

#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// Resolves paths inside the internal proc mount with a small walker, and opens, reads, writes and
// lists what they name by calling the file operations directly. walk_from takes one component at a
// time from walk_component and hands links to follow, which calls back into walk_from for a link's
// text. A dentry comes back with a reference the caller must drop; a failed walk gives null and a
// negative errno through err. The text helpers each open a file, do their one operation and drop
// the file again.
static dentry *walk_from(dentry *cur, const char *path, bool follow_last, int depth, int *err);

// The child of parent named name[0..len), looked up as the walk would:
// the cache (revalidated), else the directory's lookup.
static dentry *walk_component(dentry *parent, const char *name, size_t len, int *err) {
    hashed_name q = { 0, (u32)len, (const unsigned char *)name };
    dentry *d = dentry_lookup_by_name(parent, &q);
    if (d && d->d_op && d->d_op->revalidate && !d->d_op->revalidate(d, nullptr)) {
        d_invalidate(d);
        dput(d);
        d = nullptr;
    }
    if (d)
        return d;
    inode *dir = parent->d_inode;
    if (!dir->i_op || !dir->i_op->lookup) {
        *err = -ENOTDIR;
        return nullptr;
    }
    mutex_lock(&dir->i_mutex);
    d = d_alloc(parent, &q);
    if (!d) {
        mutex_unlock(&dir->i_mutex);
        *err = -ENOMEM;
        return nullptr;
    }
    dentry *res = dir->i_op->lookup(dir, d, nullptr);
    mutex_unlock(&dir->i_mutex);
    if (IS_ERR(res)) {
        dput(d);
        *err = (int)PTR_ERR(res);
        return nullptr;
    }
    // A non-null result replaces the dentry passed in, so the fresh one is dropped; null means the
    // lookup used d itself.
    if (res) {
        dput(d);
        d = res;
    }
    // A dentry without an inode records that the name does not exist.
    if (!d->d_inode) {
        dput(d);
        *err = -ENOENT;
        return nullptr;
    }
    return d;
}

// Follows the link d found in parent: its text walked from parent, or the
// place it binds to.
static dentry *follow(dentry *parent, dentry *d, int depth, int *err) {
    // follow uses up the caller's reference on d on every path, but not the one on parent. Depth
    // counts links nested in link text, not links side by side in one path: it starts at 0, so
    // nine levels (0 to 8) pass and the tenth gives -ELOOP.
    if (depth > 8) {
        dput(d);
        *err = -ELOOP;
        return nullptr;
    }
    lookup_state ls;
    memset(&ls, 0, sizeof(ls));
    // ls.path starts with references of its own, because path_put below drops whatever pair it
    // holds after link_follow.
    ls.path.mnt = mntget(proc_internal_mount);
    ls.path.dentry = dentry_get(parent);
    void *cookie = d->d_inode->i_op->link_follow(d, &ls);
    dentry *res = nullptr;
    if (IS_ERR(cookie)) {
        *err = (int)PTR_ERR(cookie);
    } else if (ls.saved_names[0]) {
        res = walk_from(parent, ls.saved_names[0], true, depth + 1, err);
    } else if (ls.path.dentry) {
        // The extra reference lets the result outlive path_put.
        res = dentry_get(ls.path.dentry);
    } else {
        *err = -ENOENT;
    }
    // Runs only after the walk above, since link_done may release the text that was being walked.
    if (!IS_ERR(cookie) && d->d_inode->i_op->link_done)
        d->d_inode->i_op->link_done(d, &ls, cookie);
    path_put(&ls.path);
    dput(d);
    return res;
}

static dentry *walk_from(dentry *cur, const char *path, bool follow_last, int depth, int *err) {
    // With its own reference on the start, each step can drop cur alike while the caller keeps its
    // own. An empty path, or one of slashes only, returns the start itself.
    cur = dentry_get(cur);
    while (*path) {
        while (*path == '/')
            path++;
        if (!*path)
            break;
        size_t n = 0;
        while (path[n] && path[n] != '/')
            n++;
        dentry *d = walk_component(cur, path, n, err);
        path += n;
        // A trailing slash forces the last link to be followed: without follow_last, "self" yields
        // the link and "self/" what it points to.
        bool slash = *path == '/';
        while (*path == '/')
            path++;
        bool last = !*path;
        if (d && S_ISLNK(d->d_inode->i_mode) && (!last || follow_last || slash))
            d = follow(cur, d, depth, err);
        // Dropped only now, because follow needs cur as the link's parent.
        dput(cur);
        if (!d)
            return nullptr;
        cur = d;
    }
    return cur;
}

// The internal mount alone does not know process 1: a mount made after it
// ran, as user space makes one, gives the root its process.
static void proc_mount_as_user_space() {
    static bool done;
    if (done)
        return;
    vfsmount *m = do_kern_mount("proc", 0, "proc", nullptr);
    if (!IS_ERR(m))
        mntput(m);
    done = true;
}

dentry *proc_path_lookup(const char *path, int *err) {
    proc_mount_as_user_space();
    int e = 0;
    // A link in last place is returned unfollowed, so callers can examine it; proc_path_open
    // follows it itself.
    dentry *d = walk_from(proc_internal_mount->mnt_root, path, false, 0, &e);
    if (err)
        *err = e;
    return d;
}

file *test_dentry_open(vfsmount *mnt, dentry *d, u32 mode, int *err) {
    inode *ino = d->d_inode;
    int mask = ((mode & file_can_read) ? PERM_READ : 0) | ((mode & file_can_write) ? PERM_WRITE : 0);
    int e = inode_permission(ino, mask);
    if (e) {
        if (err)
            *err = e;
        return nullptr;
    }
    file *f = alloc_file(mnt, dentry_get(d), mode, ino->i_fop);
    if (!f) {
        dput(d);
        if (err)
            *err = -ENFILE;
        return nullptr;
    }
    mntget(mnt);
    f->f_mode |= file_can_seek | file_can_pread | file_can_pwrite;
    // What the close gives back.
    if (mode & file_can_write) {
        // Counted before the open operation runs, because a failed open also ends in fput.
        atomic_inc(&ino->i_writecount);
        if (!special_file(ino->i_mode))
            mnt_want_write(mnt);
    }
    if (f->f_op && f->f_op->open) {
        e = f->f_op->open(ino, f);
        if (e) {
            fput(f);
            if (err)
                *err = e;
            return nullptr;
        }
    }
    return f;
}

file *proc_path_open(const char *path, u32 mode, int *err) {
    int e = 0;
    dentry *d = proc_path_lookup(path, &e);
    if (!d) {
        if (err)
            *err = e;
        return nullptr;
    }
    if (S_ISLNK(d->d_inode->i_mode)) {
        // Keeps the parent alive once follow has given up d.
        dentry *parent = dentry_get(d->d_parent);
        d = follow(parent, d, 0, &e);
        dput(parent);
        if (!d) {
            if (err)
                *err = e;
            return nullptr;
        }
    }
    file *f = test_dentry_open(proc_internal_mount, d, mode, err);
    dput(d);
    return f;
}

ssize_t test_file_read(file *f, char *buf, size_t size, loff_t pos) {
    // One byte is kept for the terminator, so size must be at least 1; an error leaves an empty
    // string. The position advanced is the local pos, not the file's f_pos.
    ssize_t n = f->f_op->read ? f->f_op->read(f, buf, size - 1, &pos) : -EINVAL;
    buf[n > 0 ? n : 0] = 0;
    return n;
}

ssize_t test_file_write(file *f, const char *text, loff_t pos) {
    if (!f->f_op->write)
        return -EINVAL;
    return f->f_op->write(f, text, strlen(text), &pos);
}

ssize_t proc_read_text(const char *path, char *buf, size_t size) {
    int err = 0;
    file *f = proc_path_open(path, file_can_read, &err);
    if (!f) {
        buf[0] = 0;
        return err;
    }
    ssize_t n = test_file_read(f, buf, size);
    fput(f);
    return n;
}

ssize_t proc_write_text(const char *path, const char *text) {
    int err = 0;
    file *f = proc_path_open(path, file_can_write, &err);
    if (!f)
        return err;
    ssize_t n = test_file_write(f, text);
    fput(f);
    return n;
}

// batch limits the names taken in one list_dir call, 0 meaning no limit; taken restarts with each
// call while count runs over the whole listing.
struct list_ctx {
    char *out;
    size_t size, used;
    int count, batch, taken;
};

static int list_fill(void *c, const char *name, int len, loff_t off, u64 ino, unsigned type) {
    list_ctx *ctx = (list_ctx *)c;
    if (ctx->batch && ctx->taken == ctx->batch)
        return 1;
    // The 2 covers the space and the terminator: with size 16 and 10 used, a name of 4 just fits
    // and one of 5 stops the listing.
    if (ctx->used + (size_t)len + 2 > ctx->size)
        return 1;
    memcpy(ctx->out + ctx->used, name, (size_t)len);
    ctx->used += (size_t)len;
    ctx->out[ctx->used++] = ' ';
    ctx->out[ctx->used] = 0;
    ctx->count++;
    ctx->taken++;
    return 0;
}

int test_list_names(file *f, char *out, size_t size, int batch) {
    list_ctx ctx = { out, size, 0, 0, batch, 0 };
    out[0] = 0;
    for (;;) {
        ctx.taken = 0;
        loff_t before = f->f_pos;
        int r = f->f_op->list_dir(f, &ctx, list_fill);
        if (r < 0)
            return r;
        // In batches, the end is a call that took no name and left the position alone. A full
        // buffer can end the loop this way too, and the count then covers only the names that
        // fitted.
        if (ctx.taken == 0 && f->f_pos == before)
            break;
        if (!batch)
            break;
    }
    return ctx.count;
}

int proc_list_names(const char *path, char *out, size_t size, int batch) {
    int err = 0;
    file *f = proc_path_open(path, file_can_read, &err);
    if (!f)
        return err;
    int n = test_list_names(f, out, size, batch);
    fput(f);
    return n;
}

const char *proc_pid_text(task_struct *t, char *buf, size_t size) {
    snprintf(buf, size, "%d", t->pid);
    return buf;
}

// A failed open leaves f null and the reason in err, and the destructor then has nothing to drop.
proc_file_guard::proc_file_guard(const char *path, u32 mode) { f = proc_path_open(path, mode, &err); }

proc_file_guard::~proc_file_guard() {
    if (f)
        fput(f);
}
