// Path names (fs/namei.cpp): the walk from a name to a path with its
// permission checks, link following and mount crossing; opening by name;
// the name operations (create, link, remove, rename) with their checks and
// lock order; links kept in the page cache; the writer count of an inode.
#pragma once

#include <xumel/dcache.h>
#include <xumel/fs.h>

// Permission mask bits; the mode-bit checks look only at the low three.
enum : int {
    PERM_EXEC = 0x1,
    PERM_WRITE = 0x2,
    PERM_READ = 0x4,
    PERM_APPEND = 0x8,
    PERM_ACCESS = 0x10,
    PERM_OPEN = 0x20,
};

// Walk flags.
enum : u32 {
    WALK_FOLLOW = 0x1,
    WALK_DIRECTORY = 0x2,
    WALK_CONTINUE = 0x4,
    WALK_PARENT = 0x10,
    WALK_REVAL = 0x40,
    WALK_OPEN = 0x100,
    WALK_CREATE = 0x200,
    WALK_EXCL = 0x400,
    WALK_RENAME_TARGET = 0x800,
};

// Kind of the last component.
enum : int {
    WALK_LAST_NAME = 0,
    WALK_LAST_ROOT = 1,
    WALK_LAST_DOT = 2,
    WALK_LAST_DOTDOT = 3,
    WALK_LAST_BOUND = 4,
};

#define MAX_NESTED_LINKS 8
#define MAX_WALK_LINKS 40
#define PATH_MAX 4096
#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define AT_SYMLINK_FOLLOW 0x400

// The state of one path walk.
struct lookup_state {
    struct path path;
    hashed_name last;
    struct path root;
    u32 flags;
    int last_type;
    unsigned depth;
    char *saved_names[MAX_NESTED_LINKS + 1];
    // Open and create walks only: the internal open flags, the create
    // mode, and the file being opened (or an error value).
    struct {
        int flags;
        int create_mode;
        file *file;
    } intent;
};

// The open flags with the access mode as bits: read 1, write 2.
static inline int open_flags_internal(int flags) {
    if ((flags + 1) & O_ACCMODE)
        flags++;
    return flags;
}

struct kmem_cache;

extern "C" {
extern kmem_cache *names_cachep;
// A "names_cache" copy of a user path, or an error value.
char *getname(const char *filename);
void putname(const char *name);

// Walking names.
int path_lookup(const char *name, u32 flags, lookup_state *ls);
int kern_path(const char *name, u32 flags, path *p);
int vfs_path_lookup(dentry *d, vfsmount *mnt, const char *name, u32 flags, lookup_state *ls);
int user_path_at(int dfd, const char *name, u32 flags, path *p);
int walk_start_at(int dfd, const char *name, u32 flags, lookup_state *ls);
int walk_from_here(const char *name, lookup_state *ls);
int walk_components(const char *name, lookup_state *ls);
int vfs_follow_link(lookup_state *ls, const char *link);
dentry *lookup_one_len(const char *name, dentry *base, int len);
dentry *lookup_name_in_dir_noperm(const char *name, dentry *base);
int follow_up(path *p);
int follow_down(path *p);
int file_permission(file *f, int mask);

// Opening by name.
file *filp_open_at(int dfd, const char *name, int flags, int mode, int acc_mode);
file *filp_open(const char *name, int flags, int mode);
int open_access_check(path *p, int acc_mode, int flags);

// Name operations; the caller holds the directory's i_mutex.
dentry *lookup_create(lookup_state *ls, int is_dir);
int vfs_create(inode *dir, dentry *d, int mode, lookup_state *ls);
int vfs_mkdir(inode *dir, dentry *d, int mode);
int vfs_mknod(inode *dir, dentry *d, int mode, dev_t dev);
int vfs_symlink(inode *dir, dentry *d, const char *oldname);
int vfs_link(dentry *old, inode *dir, dentry *d);
int vfs_unlink(inode *dir, dentry *d);
int vfs_rmdir(inode *dir, dentry *d);
int vfs_rename(inode *old_dir, dentry *old, inode *new_dir, dentry *target);
dentry *lock_rename(dentry *p1, dentry *p2);
void unlock_rename(dentry *p1, dentry *p2);
void dentry_unhash(dentry *d);

// The system calls of the name operations.
long sys_mknodat(int dfd, const char *filename, int mode, unsigned dev);
long sys_mknod(const char *filename, int mode, unsigned dev);
long sys_mkdirat(int dfd, const char *pathname, int mode);
long sys_mkdir(const char *pathname, int mode);
long sys_rmdir(const char *pathname);
long sys_unlinkat(int dfd, const char *pathname, int flag);
long sys_unlink(const char *pathname);
long sys_symlinkat(const char *oldname, int newdfd, const char *newname);
long sys_symlink(const char *oldname, const char *newname);
long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags);
long sys_link(const char *oldname, const char *newname);
long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname);
long sys_rename(const char *oldname, const char *newname);

// Links kept in page 0 of the inode's mapping.
extern const inode_operations page_symlink_inode_operations;
int vfs_readlink(dentry *d, char *buffer, int buflen, const char *link);
int generic_readlink(dentry *d, char *buffer, int buflen);
int page_readlink(dentry *d, char *buffer, int buflen);
void *page_follow_link_light(dentry *d, lookup_state *ls);
void page_put_link(dentry *d, lookup_state *ls, void *cookie);
int __page_symlink(inode *ino, const char *symname, int len, int nofs);
int page_symlink(inode *ino, const char *symname, int len);

// The writer count: positive counts writers, negative holders that deny
// writing. 0 or -ETXTBSY.
int get_write_access(inode *ino);
}

static inline void put_write_access(inode *ino) { atomic_dec(&ino->i_writecount); }
static inline bool IS_DEADDIR(const inode *ino) { return ino->i_flags & S_DEAD; }
static inline bool IS_POSIXACL(const inode *ino) { return ino->i_sb->s_flags & MS_POSIXACL; }
