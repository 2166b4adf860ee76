// What the notification core's files share: the list of groups with its
// mutex and sleepable-RCU domain, and the mask and flag recomputations.
#pragma once

#include <xumel/dcache.h>
#include <xumel/fsnotify_backend.h>
#include <xumel/string.h>
#include <xumel/mutex.h>
#include <xumel/srcu.h>

extern "C" {
// Listed groups, newest first; changed under fsnotify_grp_mutex, read in
// fsnotify_grp_srcu sections.
extern list_head fsnotify_groups;
extern mutex fsnotify_grp_mutex;
extern srcu_struct fsnotify_grp_srcu;

void fsnotify_recalc_global_mask(void);
// Frees a group whose references and marks are all gone.
void notify_group_destroy(notify_group *group);
// The inode's mask from its marks, with its i_lock held.
void notify_inode_recalc_mask_locked(inode *ino);
// Sets or clears flag on every child with an inode of every dentry of the
// directory ino.
void notify_children_flag_set(inode *ino, u32 flag, bool on);
// Sets the children's flag 0x80 from whether ino watches children.
void notify_update_child_flags(inode *ino);
// With inode_table_lock held (dropped around each visit): visit runs on
// every inode of the super block's list that is in use and watched.
void notify_walk_live_inodes(list_head *inodes, bool (*watched)(const inode *),
                             void (*visit)(inode *));
// The start-up of the event caches and the overflow event.
void notify_events_init(void);
}

// An inode watches its children when a mark wants child events of a kind
// a child can have.
static inline bool notify_inode_watches_children(const inode *ino) {
    u32 m = ino->i_fsnotify_mask;
    return (m & FS_EVENT_ON_CHILD) && (m & FS_EVENTS_POSS_ON_CHILD);
}

// The longest entry name.
#define NAME_MAX 255

// Copies d's name, with its d_lock held; the copy outlives a rename.
static inline const char *dentry_name_copy(const dentry *d, char *buf) {
    u32 len = min<u32>(d->d_name.len, NAME_MAX);
    memcpy(buf, d->d_name.name, len);
    buf[len] = '\0';
    return buf;
}
