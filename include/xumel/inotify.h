// inotify (fs/notify/inotify): the published event bits and record, the
// in-kernel watch interface for modules (handles with watches on inodes,
// events by callback, inotify.cpp) with the hooks the file-system code
// calls into it, and the descriptor interface's system calls and limits
// (inotify_user.cpp), a back end of the notification core.
#pragma once

#include <xumel/atomic.h>
#include <xumel/idr.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/types.h>

struct dentry;
struct inode;

// Event bits: those that can be asked for, and those every watch gets.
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
    IN_ALL_EVENTS = 0xfff,
    IN_UNMOUNT = 0x2000,
    IN_Q_OVERFLOW = 0x4000,
    IN_IGNORED = 0x8000,
    IN_ONLYDIR = 0x01000000,
    IN_DONT_FOLLOW = 0x02000000,
    IN_MASK_ADD = 0x20000000,
    IN_ISDIR = 0x40000000,
    IN_ONESHOT = 0x80000000,
};

// inotify_init1 flags (O_CLOEXEC and O_NONBLOCK).
#define IN_CLOEXEC 0x80000
#define IN_NONBLOCK 0x800

// What a reader gets: the header, then len bytes of NUL-padded name.
struct inotify_event {
    s32 wd;
    u32 mask;
    u32 cookie;
    u32 len;
    char name[];
};
static_assert(sizeof(inotify_event) == 16);

struct inotify_kernel_handle;
struct inotify_kernel_watch;

struct inotify_kernel_ops {
    void (*event_callback)(inotify_kernel_watch *watch, u32 wd, u32 mask, u32 cookie,
                           const char *name, inode *ino);
    void (*watch_destroyed)(inotify_kernel_watch *watch);
};

// A kernel user's watch, embedded in a record of its own.
struct inotify_kernel_watch {
    list_head h_list; // on the handle
    list_head i_list; // on the inode, under its inotify_mutex
    atomic_t count;
    inotify_kernel_handle *ih;
    inode *inode; // referenced
    s32 wd;
    u32 mask; // bits 0xfff and IN_ONESHOT
};

struct inotify_kernel_handle {
    idr idr; // watch descriptor to watch
    list_head watches;
    mutex mutex; // "&ih->mutex", taken after an inode's inotify_mutex
    atomic_t count;
    int last_wd;
    const inotify_kernel_ops *in_ops;
};

extern "C" {
// fs/inotify/max_user_instances, max_user_watches, max_queued_events.
extern int inotify_max_user_instances;
extern int inotify_max_user_watches;
extern int inotify_max_queued_events;

// The in-kernel interface.
inotify_kernel_handle *inotify_init(const inotify_kernel_ops *ops);
void inotify_init_watch(inotify_kernel_watch *watch);
void get_inotify_watch(inotify_kernel_watch *watch);
void put_inotify_watch(inotify_kernel_watch *watch);
s32 inotify_add_watch(inotify_kernel_handle *ih, inotify_kernel_watch *watch, inode *ino, u32 mask);
s32 inotify_find_watch(inotify_kernel_handle *ih, inode *ino, inotify_kernel_watch **watchp);
s32 inotify_find_update_watch(inotify_kernel_handle *ih, inode *ino, u32 mask);
int inotify_rm_wd(inotify_kernel_handle *ih, u32 wd);
int inotify_rm_watch(inotify_kernel_handle *ih, inotify_kernel_watch *watch);
void inotify_remove_watch_locked(inotify_kernel_handle *ih, inotify_kernel_watch *watch);
void inotify_destroy(inotify_kernel_handle *ih);

// Hooks of the file-system code into the in-kernel watches.
void inotify_inode_queue_event(inode *ino, u32 mask, u32 cookie, const char *name, inode *n_inode);
void inotify_dentry_parent_queue_event(dentry *d, u32 mask, u32 cookie, const char *name);
void inotify_inode_is_dead(inode *ino);
void inotify_unmount_inodes(list_head *inodes);
u32 inotify_get_cookie(void);
void inotify_dentry_moved(dentry *d);

long sys_inotify_init(void);
long sys_inotify_init1(int flags);
long sys_inotify_add_watch(int fd, const char *pathname, u32 mask);
long sys_inotify_rm_watch(int fd, s32 wd);
}
