// What the notification core's files share: the list of groups with its
// mutex and sleepable-RCU domain, and the mask and flag recomputations.
#pragma once

#include <xumel/dcache.h>
#include <xumel/fsnotify_backend.h>
#include <xumel/string.h>
#include <xumel/mutex.h>
#include <xumel/srcu.h>
#include <xumel/writeback.h>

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
                             void (*visit)(inode *)) REQUIRES(inode_table_lock);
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

// Calls this directory's files make of each other, beside those of <xumel/fsnotify_backend.h>.
extern "C" {
// Groups.
notify_group *notify_group_get(u32 group_num, u32 mask, const notify_group_ops *ops);
void notify_group_put(notify_group *group);
void notify_group_recalc_mask(notify_group *group);
void notify_group_clear_marks(notify_group *group);
// Marks.
void notify_mark_init(notify_mark *mark, void (*free_mark)(notify_mark *));
void notify_mark_get(notify_mark *mark);
void notify_mark_put(notify_mark *mark);
// With ino->i_lock held: the group's mark on ino, referenced, or null.
notify_mark *notify_mark_lookup(notify_group *group, inode *ino);
int notify_mark_attach(notify_mark *mark, notify_group *group, inode *ino);
void notify_mark_detach(notify_mark *mark);
void notify_inode_recalc_mask(inode *ino);
// Events and queues.
fsnotify_event *notify_event_new(inode *to_tell, u32 mask, void *data, int data_type,
                                 const char *name, u32 cookie, gfp_t gfp);
void notify_event_put(fsnotify_event *event);
int notify_queue_event(notify_group *group, fsnotify_event *event, event_group_data *priv);
// The next three with the group's notification mutex held.
bool notify_queue_empty(notify_group *group);
fsnotify_event *notify_queue_peek(notify_group *group);
fsnotify_event *notify_dequeue_event(notify_group *group);
// With event->lock held: the group's data taken off the event, or null.
event_group_data *notify_event_take_group_data(notify_group *group, fsnotify_event *event);
void notify_queue_flush(notify_group *group);
}
