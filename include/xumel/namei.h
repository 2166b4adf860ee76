// Path names and permission checks (fs/namei.cpp): the state of one walk,
// the permission mask bits and the name buffers of "names_cache".
#pragma once

#include <xumel/dcache.h>
#include <xumel/fs.h>

// Permission mask bits; the mode-bit checks look only at the low three.
enum : int {
    PERM_EXEC = 0x1,
    PERM_WRITE = 0x2,
    PERM_READ = 0x4,
    PERM_APPEND = 0x8,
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

enum : int {
    WALK_LAST_NAME = 0,
    WALK_LAST_ROOT = 1,
    WALK_LAST_DOT = 2,
    WALK_LAST_DOTDOT = 3,
    WALK_LAST_BOUND = 4,
};

#define MAX_NESTED_LINKS 8
#define PATH_MAX 4096
#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100

// The state of one path walk.
struct lookup_state {
    struct path path;
    hashed_name last;
    struct path root;
    u32 flags;
    int last_type;
    unsigned depth;
    char *saved_names[MAX_NESTED_LINKS + 1];
    struct {
        int flags;
        int create_mode;
        file *file;
    } intent;
};

struct kmem_cache;

extern "C" {
extern kmem_cache *names_cachep;
// A "names_cache" copy of a user path, or an error value.
char *getname(const char *filename);
void putname(const char *name);
int user_path_at(int dfd, const char *name, unsigned flags, path *p);

// Links kept in page 0 of the inode's mapping.
extern const inode_operations page_symlink_inode_operations;
int vfs_readlink(dentry *d, char *buffer, int buflen, const char *link);
int generic_readlink(dentry *d, char *buffer, int buflen);
int page_readlink(dentry *d, char *buffer, int buflen);
void *page_follow_link_light(dentry *d, lookup_state *ls);
void page_put_link(dentry *d, lookup_state *ls, void *cookie);
int __page_symlink(inode *ino, const char *symname, int len, int nofs);
int page_symlink(inode *ino, const char *symname, int len);
}
