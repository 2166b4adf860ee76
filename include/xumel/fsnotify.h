// Change-notification hooks that the file-system code calls at each event.
// Each reports first to the in-kernel inotify watches, then to the
// notification core's groups (fs/notify). The hooks of the common paths
// decide inline whether anyone can hear the event: in-kernel watches
// on the inode, a watching parent (dentry flags), or a mark of some group.
#pragma once

#include <xumel/dcache.h>
#include <xumel/fs.h>
#include <xumel/inotify.h>
#include <xumel/types.h>

extern "C" {
// The union of the masks of the listed groups.
extern u32 fsnotify_mask;

// Dispatches one event to the groups that have a mark on to_tell.
void fsnotify(inode *to_tell, u32 mask, void *data, int data_type, const char *name, u32 cookie);
// An event on d reported to its parent when the parent watches children.
void __fsnotify_parent(dentry *d, u32 mask);
// Removes every mark from an inode that goes away.
void __fsnotify_inode_delete(inode *ino);
// A new rename cookie of the core (the first is 1).
u32 fsnotify_get_cookie(void);
// The unmount walk over a super block's inodes, with inode_table_lock held.
void notify_unmount_inodes(list_head *inodes);

// The hooks' out-of-line halves.
void fsnotify_dentry_event(dentry *d, u32 mask);
void fsnotify_close_event(file *f, u32 mask);
void fsnotify_create_event(inode *dir, dentry *d);
void fsnotify_mkdir(inode *dir, dentry *d);
// A hard link of ino made in dir.
void fsnotify_link(inode *dir, inode *ino, dentry *d);
void fsnotify_link_count_event(inode *ino);
void fsnotify_nameremove_event(dentry *d, int isdir);
void fsnotify_inoderemove_event(inode *ino);
void fsnotify_move(inode *old_dir, inode *new_dir, const char *old_name, int isdir, inode *target,
                   dentry *moved);
// A copy of a name that a rename is about to change, for its events.
const char *fsnotify_oldname_init(const unsigned char *name);
void fsnotify_oldname_free(const char *old_name);
}

// A bit of an inode's notification mask that no event carries: the inode
// has in-kernel watches.
constexpr u32 FS_INOTIFY_WATCHED = 0x1000;

// Whether an event of mask on d's inode can reach anyone: a mark on the
// inode that wants it (dispatch then tests the global mask too), an
// in-kernel watch, or a watching parent.
static inline bool fsnotify_dentry_heard(const dentry *d, u32 mask) {
    return (d->d_inode->i_fsnotify_mask & (mask | FS_INOTIFY_WATCHED)) ||
           (d->d_flags & (DCACHE_INOTIFY_PARENT_WATCHED | DCACHE_FSNOTIFY_PARENT_WATCHED));
}

static inline void fsnotify_dentry_hook(dentry *d, u32 mask) {
    if (unlikely(fsnotify_dentry_heard(d, mask)))
        fsnotify_dentry_event(d, mask);
}

static inline void fsnotify_access(dentry *d) { fsnotify_dentry_hook(d, IN_ACCESS); }
static inline void fsnotify_modify(dentry *d) { fsnotify_dentry_hook(d, IN_MODIFY); }
static inline void fsnotify_open(dentry *d) { fsnotify_dentry_hook(d, IN_OPEN); }
// An attribute change: the mask of the changes made (IN_ISDIR added here).
static inline void fsnotify_change(dentry *d, u32 mask) { fsnotify_dentry_hook(d, mask); }
// An extended attribute set or removed.
static inline void fsnotify_xattr(dentry *d) { fsnotify_dentry_hook(d, IN_ATTRIB); }

static inline void fsnotify_close(file *f) {
    u32 mask = (f->f_mode & file_can_write) ? IN_CLOSE_WRITE : IN_CLOSE_NOWRITE;
    if (unlikely(fsnotify_dentry_heard(f->f_path.dentry, mask)))
        fsnotify_close_event(f, mask);
}

// Whether an event of mask on ino itself can reach anyone: a mark that
// wants it or an in-kernel watch.
static inline bool fsnotify_inode_heard(const inode *ino, u32 mask) {
    return ino->i_fsnotify_mask & (mask | FS_INOTIFY_WATCHED);
}

// An entry d made in dir.
static inline void fsnotify_create(inode *dir, dentry *d) {
    if (unlikely(fsnotify_inode_heard(dir, IN_CREATE)))
        fsnotify_create_event(dir, d);
}

// ino's link count changed.
static inline void fsnotify_link_count(inode *ino) {
    if (unlikely(fsnotify_inode_heard(ino, IN_ATTRIB)))
        fsnotify_link_count_event(ino);
}

// A name removed from the dentry cache: only a watching parent hears it.
static inline void fsnotify_nameremove(dentry *d, int isdir) {
    if (unlikely(d->d_flags & (DCACHE_INOTIFY_PARENT_WATCHED | DCACHE_FSNOTIFY_PARENT_WATCHED)))
        fsnotify_nameremove_event(d, isdir);
}

// The inode of a dentry going negative lost its last link: its watches
// hear it and its marks go. A mark added after the test goes when the
// inode is freed.
static inline void fsnotify_inoderemove(inode *ino) {
    if (unlikely(fsnotify_inode_heard(ino, IN_DELETE_SELF) || !list_empty(&ino->i_fsnotify_marks)))
        fsnotify_inoderemove_event(ino);
}

// Inodes freed: their marks go (none is left on an inode that nobody holds).
static inline void fsnotify_inode_delete(inode *ino) {
    if (unlikely(!list_empty(&ino->i_fsnotify_marks)))
        __fsnotify_inode_delete(ino);
}

// Unmount: in-kernel watches first, then the groups' marks.
static inline void fsnotify_unmount_inodes(list_head *inodes) {
    inotify_unmount_inodes(inodes);
    notify_unmount_inodes(inodes);
}

// A dentry got an inode, with dentry_tree_lock and d's lock held: for a
// non-empty inode, flag 0x20 when the parent's inode has in-kernel watches.
// A watch added later sets the flag on the children under dentry_tree_lock.
static inline void inotify_dentry_attached(dentry *d, inode *ino) {
    const inode *p_inode = d->d_parent->d_inode;
    if (ino && p_inode && (p_inode->i_fsnotify_mask & FS_INOTIFY_WATCHED))
        d->d_flags |= DCACHE_INOTIFY_PARENT_WATCHED;
}
static inline void fsnotify_d_instantiate(dentry *d, inode *ino) { inotify_dentry_attached(d, ino); }
// A dentry got a new parent: its flag for in-kernel watches follows.
static inline void fsnotify_d_move(dentry *d) { inotify_dentry_moved(d); }
