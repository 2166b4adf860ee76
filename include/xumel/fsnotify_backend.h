// The change-notification core (fs/notify) as its back ends see it: the
// events dispatched once per change and queued to each interested group,
// the groups (listeners) with their queues, and the marks by which a group
// asks for the events of one inode. inotify's descriptors are the one back
// end; its per-group data lives in the group.
#pragma once

#include <xumel/atomic.h>
#include <xumel/fs.h>
#include <xumel/idr.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct fasync_struct;
struct uid_account;
struct notify_group;
struct fsnotify_event;

// The core's event bits beside the published ones of <xumel/fsnotify.h>.
constexpr u32 FS_EVENT_ON_CHILD = 0x08000000; // a child's event, or a mark that wants them
constexpr u32 FS_DN_RENAME = 0x10000000;      // a rename within one directory
constexpr u32 FS_EVENTS_POSS_ON_CHILD = 0x3ff;

// What an event's data is.
enum : int {
    FSNOTIFY_EVENT_NONE = 0,
    FSNOTIFY_EVENT_PATH = 1,
    FSNOTIFY_EVENT_INODE = 2,
    FSNOTIFY_EVENT_FILE = 3, // passed in only: stored as its path
};

// An event's place on one queue.
struct fsnotify_event_holder {
    fsnotify_event *event;
    list_head event_list;
};

// One group's data on an event while it is queued there; back ends extend it.
struct event_group_data {
    notify_group *group;
    list_head event_list;
};

struct fsnotify_event {
    fsnotify_event_holder holder; // the first queue's
    spinlock_t lock;              // the holder and the group-data list
    inode *to_tell;
    union {
        path path;
        inode *inode;
    };
    int data_type;
    atomic_t refcnt;
    u32 mask;
    u32 sync_cookie;
    char *file_name;
    size_t name_len;
    list_head private_data_list;
};

struct notify_group_ops {
    bool (*wants_event)(notify_group *group, inode *ino, u32 mask);
    int (*deliver_event)(notify_group *group, fsnotify_event *event);
    void (*release_group_data)(notify_group *group);
    void (*mark_freeing)(struct notify_mark *mark, notify_group *group);
    void (*release_event_data)(event_group_data *data);
};

// inotify's part of a descriptor's group.
struct inotify_group_data {
    spinlock_t idr_lock;
    idr idr; // watch descriptor to mark
    int last_wd;
    fasync_struct *fa;
    uid_account *user;
};

struct notify_group {
    list_head group_list;
    u32 mask;
    atomic_t refcnt;
    u32 group_num;
    const notify_group_ops *ops;
    mutex notification_mutex; // the queue and its length
    list_head notification_list;
    wait_queue_head_t notification_waitq;
    u32 q_len, max_events;
    spinlock_t mark_lock; // the mark list
    // One for each attached mark, one while listed: the record is freed at 0.
    atomic_t num_marks;
    list_head mark_entries;
    bool on_group_list;
    union {
        void *private_data;
        inotify_group_data inotify_data;
    };
};

struct notify_mark {
    u32 mask;
    atomic_t refcnt;
    inode *inode;        // referenced while attached
    notify_group *group;
    list_head i_list;    // on the inode's marks, under its i_lock
    list_head g_list;    // on the group's marks, under its mark_lock
    spinlock_t lock;
    list_head free_i_list, free_g_list; // private lists of a clearing
    void (*free_mark)(notify_mark *mark);
};

