// Change notification hooks that the file-system code calls at each event.
//
// Stand-in until the notification core and inotify exist: there are no
// watchers, so every hook does nothing.
#pragma once

#include <xumel/types.h>

struct dentry;
struct file;
struct inode;
struct list_head;

// Event bits.
enum : u32 {
    IN_ACCESS = 0x1,
    IN_MODIFY = 0x2,
    IN_ATTRIB = 0x4,
    IN_CLOSE_WRITE = 0x8,
    IN_CLOSE_NOWRITE = 0x10,
    IN_OPEN = 0x20,
    IN_MOVED_FROM = 0x40,
    IN_MOVED_TO = 0x80,
    IN_CREATE = 0x100,
    IN_DELETE = 0x200,
    IN_DELETE_SELF = 0x400,
    IN_MOVE_SELF = 0x800,
    IN_ISDIR = 0x40000000,
};

static inline void fsnotify_access(dentry *d) {}
static inline void fsnotify_modify(dentry *d) {}
static inline void fsnotify_close(file *f) {}
static inline void fsnotify_change(dentry *d, u32 mask) {}
// The inode of a dentry going negative lost its last link.
static inline void fsnotify_inoderemove(inode *ino) {}
static inline void fsnotify_nameremove(dentry *d, int isdir) {}
static inline void fsnotify_inode_delete(inode *ino) {}
static inline void fsnotify_unmount_inodes(list_head *inodes) {}
static inline void fsnotify_d_instantiate(dentry *d, inode *ino) {}
static inline void fsnotify_d_move(dentry *d) {}
// A name made in dir: a file, node or link, a directory, a hard link of
// ino.
static inline void fsnotify_create(inode *dir, dentry *d) {}
static inline void fsnotify_mkdir(inode *dir, dentry *d) {}
static inline void fsnotify_link(inode *dir, inode *ino, dentry *d) {}
// ino's link count changed.
static inline void fsnotify_link_count(inode *ino) {}
static inline void fsnotify_open(dentry *d) {}
// A copy of a name that a rename is about to change, for its events.
static inline const char *fsnotify_oldname_init(const unsigned char *name) { return nullptr; }
static inline void fsnotify_oldname_free(const char *old_name) {}
static inline void fsnotify_move(inode *old_dir, inode *new_dir, const char *old_name, int isdir,
                                 inode *target, dentry *moved) {}
