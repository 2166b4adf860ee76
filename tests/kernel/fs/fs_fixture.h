// Test file systems: a ramfs instance mounted for one test, files and
// directories made and removed in it through the inode operations, kernel
// opens of its files, a descriptor table of the test's own, and the cache
// counters a torn-down tree must give back.
#pragma once

#include <fs/fs_internal.h>

#include <xumel/dcache.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/mount.h>
#include <tests/kernel/framework/xtest.h>

// A task context's root and working directory as they are now, read
// under the context's lock.
static inline path fs_root_now(fs_struct *fs) {
    read_guard g(&fs->lock);
    return fs->root;
}
static inline path fs_pwd_now(fs_struct *fs) {
    read_guard g(&fs->lock);
    return fs->pwd;
}

// One ramfs mount (or of another memory file system) for a scope;
// unmounted at the end.
struct ramfs_fixture {
    vfsmount *mnt = nullptr;
    int error = 0; // of the last call that failed
    dev_t node_dev = 0; // of the next node make() creates

    // 0 or the mount's error; opts may be null.
    int mount(const char *opts = nullptr) { return mount_type("ramfs", opts); }
    int mount_type(const char *type, const char *opts = nullptr);
    // Remounts with new options: 0 or the error.
    int remount(const char *opts);
    void umount();
    ~ramfs_fixture() { umount(); }

    dentry *root() const { return mnt->mnt_root; }
    // A new file (S_IFREG) or directory (S_IFDIR) in dir, pinned by the
    // file system as ramfs does; null with error set on failure.
    dentry *make(dentry *dir, const char *name, int mode);
    // A device node or FIFO (the type in mode) through the mknod operation.
    dentry *mknod(dentry *dir, const char *name, int mode, dev_t dev = 0);
    // Unlinks a file or removes a directory; 0 or the error.
    int remove(dentry *d);
    // Renames d to name in new_dir; 0 or the error.
    int rename(dentry *d, dentry *new_dir, const char *name);
    // The cached child of dir, with a reference, or null.
    dentry *lookup(dentry *dir, const char *name);
    // A kernel open of d with the given file_can_* mode bits; null with
    // error set on failure.
    file *open(dentry *d, u32 mode, u32 flags = 0);
};

// A descriptor table of the running task's own, empty, for a scope.
struct files_guard {
    files_struct *saved, *mine;
    files_guard();
    ~files_guard();
    files_guard(const files_guard &) = delete;
};

// A ramfs file "f" open for reading and writing on descriptor 0 of a
// descriptor table of the test's own.
struct fd0_file_fixture {
    ramfs_fixture fs;
    files_guard g; // closed before the unmount
    dentry *d = nullptr;
    bool setup();
    // The file on a descriptor, or null.
    file *at(int fd);
};

// The running task's own copy of its file-system context for a scope: its
// root and working directory changes stay there.
struct fs_context_guard {
    fs_struct *saved, *mine;
    fs_context_guard();
    ~fs_context_guard();
    fs_context_guard(const fs_context_guard &) = delete;
    // Makes the mount's root the root and working directory; null gives
    // back the saved ones.
    void enter(vfsmount *mnt);
};

// A scratch tree in the running task's mount namespace: a ramfs mounted
// at a fresh directory of the root ("/xt-N"), with the task's own
// descriptor table and file-system context. Paths are kernel strings.
// At the end the tree is detached and its directory removed.
struct ns_scratch {
    files_guard files;
    fs_context_guard ctx;
    char base[16] = "";
    int setup();
    ~ns_scratch();
    ns_scratch() = default;
    ns_scratch(const ns_scratch &) = delete;
    // base + "/" + rel, in one of eight rotating buffers.
    const char *at(const char *rel);
};

// Name operations through the system calls; 0 or the error.
int vfs_make_file(const char *path, int mode = 0644);
int vfs_make_link(const char *target, const char *path);
// The stat record of path (following links unless nofollow).
int vfs_stat_of(const char *path, stat_record *st, bool nofollow = false);
// Whether the name exists (a link counts, followed or not).
bool vfs_exists(const char *path);

// Installs f at the lowest free descriptor; the descriptor or an error.
int fd_install_new(file *f);

// The counts a tree built and removed again must give back.
struct vfs_counts {
    int dentries, inodes;
    long files, file_pages;
};
vfs_counts vfs_counts_now();
// Expects every count of now to equal then's, after the deferred frees ran.
void vfs_counts_expect(xtest *t, const vfs_counts &then, const char *file, int line);
#define XT_EXPECT_COUNTS(t, then) vfs_counts_expect((t), (then), __FILE__, __LINE__)

// A kernel thread that runs a callable while the test goes on, on the
// starter's descriptor table; join() (or the end of the scope) waits for
// it. The callable must outlive it.
struct bg_thread {
    task_struct *task = nullptr;
    files_struct *files = nullptr;
    void (*call)(void *) = nullptr;
    void *fn = nullptr;
    template <typename F> bool start(F &f) {
        fn = (void *)&f;
        call = [](void *p) { (*(F *)p)(); };
        return start_raw();
    }
    bool start_raw();
    // Waits until the thread sleeps interruptibly (it blocked); false when
    // it ended or did not block within a second.
    bool wait_blocked();
    void join();
    ~bg_thread() { join(); }
};

// Lets grace periods and the deferred frees behind them run.
void fs_fixture_settle(void);
