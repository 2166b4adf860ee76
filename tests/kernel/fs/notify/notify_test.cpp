// The notification core with a back end of the test's own, and the
// in-kernel inotify watches: the group sharing rules, dispatch that stops
// at an unmarked inode, queues merging equal events and ending in the
// overflow event, the children's flag cleared lazily, the rename masks of
// the core, and kernel watches with their descriptors, one-shot and
// removal callbacks.
#include <fs/notify/notify_internal.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fsnotify.h>
#include <xumel/fsnotify_backend.h>
#include <xumel/inotify.h>
#include <xumel/namei.h>

#include "../fs_fixture.h"

// Checks the notification core through a group back end defined here, and the in-kernel inotify
// watches through a callback that logs into kseen. An event on a marked inode goes to test_wants,
// which compares it with the mark, and then to test_deliver, which queues it on the group; the
// cases empty the queue with take_all and compare. The counters are shared between callbacks and
// cases, so a case zeroes a counter before the step it measures.
static int wants_calls;

static bool test_wants(notify_group *group, inode *ino, u32 mask) {
    wants_calls++;
    spin_lock(&ino->i_lock);
    // The lookup runs under i_lock and returns a referenced mark, so the mark can still be read
    // after the unlock, until the put below.
    notify_mark *m = notify_mark_lookup(group, ino);
    spin_unlock(&ino->i_lock);
    if (!m)
        return false;
    // The child bit is dropped from the mark's mask because events reported to a parent carry it
    // too. Otherwise a mark for IN_MODIFY on children would also accept an IN_ATTRIB event from a
    // child, on that shared bit alone.
    bool want = (m->mask & ~FS_EVENT_ON_CHILD) & mask;
    notify_mark_put(m);
    return want;
}

static int test_deliver(notify_group *group, fsnotify_event *event) {
    return notify_queue_event(group, event, nullptr);
}

static const notify_group_ops test_ops = { .wants_event = test_wants,
                                           .deliver_event = test_deliver };
// Holds the same functions as test_ops at another address, so a group lookup can tell the two
// apart only by the pointer.
static const notify_group_ops other_ops = { .wants_event = test_wants,
                                            .deliver_event = test_deliver };

static int marks_freed;
// The marks in these cases are static, so there is no memory to release; the count shows that the
// last put got here.
static void test_mark_free(notify_mark *m) { marks_freed++; }

// Dequeues every event, storing masks, cookies and names.
struct seen {
    u32 mask, cookie;
    char name[16];
};
// The queue is emptied even when it holds more than max events: only the first max are stored, but
// the return value counts them all, so a surplus shows up in the caller's comparison.
static int take_all(notify_group *g, seen *out, int max) {
    int n = 0;
    mutex_guard mg(&g->notification_mutex);
    while (!notify_queue_empty(g)) {
        fsnotify_event *e = notify_dequeue_event(g);
        if (n < max) {
            out[n].mask = e->mask;
            out[n].cookie = e->sync_cookie;
            strlcpy(out[n].name, e->file_name ? e->file_name : "", sizeof(out[n].name));
        }
        n++;
        // The name belongs to the event, so the reference is dropped only after the copy.
        notify_event_put(e);
    }
    return n;
}

// A number shares one group only with the same mask and operations.
static void notify_group_sharing(xtest *t) {
    notify_group *a = notify_group_get(0x77, IN_MODIFY, &test_ops);
    XT_ASSERT(t, !IS_ERR(a));
    notify_group *b = notify_group_get(0x77, IN_MODIFY, &test_ops);
    XT_EXPECT(t, b == a);
    XT_EXPECT_EQ(t, atomic_read(&a->refcnt), 2);
    XT_EXPECT(t, fsnotify_mask & IN_MODIFY);
    XT_EXPECT_EQ(t, PTR_ERR(notify_group_get(0x77, IN_ATTRIB, &test_ops)), -EEXIST);
    XT_EXPECT_EQ(t, PTR_ERR(notify_group_get(0x77, IN_MODIFY, &other_ops)), -EEXIST);
    notify_group *c = notify_group_get(0x78, 0, &test_ops);
    XT_EXPECT(t, !IS_ERR(c) && c != a);
    notify_group_put(b);
    // One of the two references is gone, and the group has to stay listed for the other holder.
    XT_EXPECT(t, a->on_group_list);
    notify_group_put(a);
    notify_group_put(c);
    // The global mask loses the bit with the last group that wants it. The check therefore needs
    // no other group asking for IN_MODIFY at this time.
    XT_EXPECT(t, !(fsnotify_mask & IN_MODIFY));
}

// Queues: an unmarked inode stops dispatch before the groups are asked;
// equal events in a row merge; a limit of N keeps N events and the
// overflow event.
static void notify_queue_rules(xtest *t) {
    ramfs_fixture fs;
    XT_ASSERT(t, fs.mount() == 0);
    dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
    dentry *o = fs.make(fs.root(), "other", S_IFREG | 0644);
    XT_ASSERT(t, d && o);
    inode *ino = d->d_inode;
    notify_group *g = notify_group_get(0x79, 0, &test_ops);
    XT_ASSERT(t, !IS_ERR(g));
    static notify_mark m;
    notify_mark_init(&m, test_mark_free);
    m.mask = IN_MODIFY | IN_ATTRIB;
    XT_ASSERT(t, notify_mark_attach(&m, g, ino) == 0);
    // The group was made with mask 0, so its mask has to be rebuilt from its marks after the
    // attach.
    notify_group_recalc_mask(g);
    XT_EXPECT_EQ(t, ino->i_fsnotify_mask, IN_MODIFY | IN_ATTRIB);
    XT_EXPECT_EQ(t, notify_mark_attach(&m, g, ino), -EEXIST);

    wants_calls = 0;
    fsnotify(o->d_inode, IN_MODIFY, o->d_inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
    XT_EXPECT_EQ(t, wants_calls, 0);

    // Each run ends at 0. In the second one the last IN_MODIFY is not merged with the first,
    // because IN_ATTRIB stands between them, so three events stay.
    static const u32 runs[][5] = {
        { IN_MODIFY, IN_MODIFY, 0 },
        { IN_MODIFY, IN_ATTRIB, IN_MODIFY, 0 },
    };
    static const int kept[] = { 1, 3 };
    seen s[8];
    for (unsigned r = 0; r < 2; r++) {
        for (int i = 0; runs[r][i]; i++)
            fsnotify(ino, runs[r][i], ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
        XT_EXPECT_EQ(t, take_all(g, s, 8), kept[r]);
    }
    // A name makes events differ.
    fsnotify(ino, IN_MODIFY, ino, FSNOTIFY_EVENT_INODE, "a", 0);
    fsnotify(ino, IN_MODIFY, ino, FSNOTIFY_EVENT_INODE, "b", 0);
    fsnotify(ino, IN_MODIFY, ino, FSNOTIFY_EVENT_INODE, "b", 0);
    XT_EXPECT_EQ(t, take_all(g, s, 8), 2);

    g->max_events = 3;
    // Alternating masks keep the events from merging. The first three fill the queue, the fourth
    // is replaced by the overflow event and the fifth is dropped, which leaves a length of 4.
    for (int i = 0; i < 5; i++)
        fsnotify(ino, i & 1 ? IN_ATTRIB : IN_MODIFY, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
    {
        mutex_guard mg(&g->notification_mutex);
        XT_EXPECT_EQ(t, g->q_len, 4u);
        // New events go to the tail, so the head's prev is the newest one.
        fsnotify_event_holder *last =
            list_entry(g->notification_list.prev, fsnotify_event_holder, event_list);
        XT_EXPECT_EQ(t, last->event->mask, IN_Q_OVERFLOW);
        XT_EXPECT(t, list_empty(&last->event->private_data_list));
        // An overflow concerns the queue and no particular inode.
        XT_EXPECT(t, last->event->to_tell == nullptr);
    }
    XT_EXPECT_EQ(t, take_all(g, s, 8), 4);
    notify_mark_detach(&m);
    XT_EXPECT_EQ(t, ino->i_fsnotify_mask, 0u);
    // A second detach of the same mark has to do nothing; in particular it must not drop the
    // reference that the put below releases.
    notify_mark_detach(&m);
    marks_freed = 0;
    // This is the reference from notify_mark_init, the last one left after the detach, so the free
    // callback runs here.
    notify_mark_put(&m);
    XT_EXPECT_EQ(t, marks_freed, 1);
    notify_group_put(g);
}

// A directory's child-interested mark sets its children's flag; when the
// mark goes, the flag is cleared by the child's next event.
static void notify_child_flags(xtest *t) {
    ramfs_fixture fs;
    XT_ASSERT(t, fs.mount() == 0);
    dentry *dir = fs.make(fs.root(), "d", S_IFDIR | 0755);
    dentry *child = fs.make(dir, "c", S_IFREG | 0644);
    XT_ASSERT(t, dir && child);
    notify_group *g = notify_group_get(0x7a, 0, &test_ops);
    XT_ASSERT(t, !IS_ERR(g));
    static notify_mark m;
    notify_mark_init(&m, test_mark_free);
    m.mask = IN_MODIFY | FS_EVENT_ON_CHILD;
    XT_EXPECT(t, !(child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED));
    XT_ASSERT(t, notify_mark_attach(&m, g, dir->d_inode) == 0);
    notify_group_recalc_mask(g);
    // Attaching the mark to the directory also flags the children that already exist.
    XT_EXPECT(t, child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
    fsnotify_modify(child);
    seen s[4];
    XT_EXPECT_EQ(t, take_all(g, s, 4), 1);
    // The child's inode has no mark of its own, so the single event is the one told to the
    // directory, with the child bit and the child's name.
    XT_EXPECT_EQ(t, s[0].mask, IN_MODIFY | FS_EVENT_ON_CHILD);
    XT_EXPECT_STREQ(t, s[0].name, "c");
    // A child made now gets the flag as its inode attaches.
    dentry *late = fs.make(dir, "late", S_IFREG | 0644);
    XT_EXPECT(t, late && (late->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED));
    notify_mark_detach(&m);
    notify_mark_put(&m);
    // The detach leaves the children's flags as they were, so a set flag is only a hint that the
    // parent may be watching.
    XT_EXPECT(t, child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED);
    fsnotify_modify(child);
    XT_EXPECT(t, !(child->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED));
    // No event was sent for this child, so the clearing set off by its sibling's event covers the
    // directory's other children as well.
    XT_EXPECT(t, !(late->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED));
    notify_group_put(g);
}

// The core's rename masks: one cookie, the same-directory bit on the old
// directory's half only.
static void notify_rename_masks(xtest *t) {
    ns_scratch x;
    XT_ASSERT(t, x.setup() == 0);
    XT_ASSERT(t, vfs_make_file(x.at("a")) == 0);
    path p;
    XT_ASSERT(t, kern_path(x.base, WALK_FOLLOW, &p) == 0);
    notify_group *g = notify_group_get(0x7b, 0, &test_ops);
    XT_ASSERT(t, !IS_ERR(g));
    static notify_mark m;
    notify_mark_init(&m, test_mark_free);
    // The mark does not ask for FS_EVENT_ON_CHILD although both rename events carry it; test_wants
    // matches on the move bits.
    m.mask = IN_MOVED_FROM | IN_MOVED_TO;
    XT_ASSERT(t, notify_mark_attach(&m, g, p.dentry->d_inode) == 0);
    notify_group_recalc_mask(g);
    XT_EXPECT_EQ(t, sys_rename(x.at("a"), x.at("b")), 0L);
    seen s[4];
    XT_EXPECT_EQ(t, take_all(g, s, 4), 2);
    XT_EXPECT_EQ(t, s[0].mask, IN_MOVED_FROM | FS_EVENT_ON_CHILD | FS_DN_RENAME);
    XT_EXPECT_EQ(t, s[1].mask, IN_MOVED_TO | FS_EVENT_ON_CHILD);
    // A nonzero cookie shared by both halves is what lets a listener pair the old name with the
    // new one.
    XT_EXPECT(t, s[0].cookie && s[0].cookie == s[1].cookie);
    XT_EXPECT_STREQ(t, s[0].name, "a");
    XT_EXPECT_STREQ(t, s[1].name, "b");
    notify_mark_detach(&m);
    notify_mark_put(&m);
    notify_group_put(g);
    // The path is released last, since its reference keeps the directory's inode in place while
    // the mark is attached.
    path_put(&p);
}
XTEST_IN_THREAD(notify_rename_masks)

// In-kernel watches.
struct kwatch {
    // The watch is embedded so that kwatch_destroyed can get from it to the flag with
    // container_of. The flag shows that the last reference is gone.
    inotify_kernel_watch w;
    bool destroyed;
};
static struct {
    int calls;
    u32 wd[8], mask[8];
    char name[8][16];
    inode *obj[8];
} kseen;

// calls goes on counting past the eight stored entries, so a case can still check the total.
static void kwatch_event(inotify_kernel_watch *w, u32 wd, u32 mask, u32 cookie, const char *name,
                         inode *ino) {
    int i = kseen.calls++;
    if (i >= 8)
        return;
    kseen.wd[i] = wd;
    kseen.mask[i] = mask;
    strlcpy(kseen.name[i], name ? name : "", 16);
    kseen.obj[i] = ino;
    // Off the lists: the reference they held is the callback's.
    if (mask & IN_IGNORED || (w->mask & IN_ONESHOT))
        put_inotify_watch(w);
}
static void kwatch_destroyed(inotify_kernel_watch *w) { container_of(w, kwatch, w)->destroyed = true; }
static const inotify_kernel_ops kwatch_ops = { .event_callback = kwatch_event,
                                               .watch_destroyed = kwatch_destroyed };

static void inotify_kernel_watches(xtest *t) {
    ramfs_fixture fs;
    XT_ASSERT(t, fs.mount() == 0);
    dentry *dir = fs.make(fs.root(), "d", S_IFDIR | 0755);
    dentry *f = fs.make(dir, "f", S_IFREG | 0644);
    XT_ASSERT(t, dir && f);
    inotify_kernel_handle *ih = inotify_init(&kwatch_ops);
    XT_ASSERT(t, !IS_ERR(ih));
    static kwatch wd_dir, wd_file, once;
    kwatch *all[] = { &wd_dir, &wd_file, &once };
    for (kwatch *k : all) {
        inotify_init_watch(&k->w);
        k->destroyed = false;
    }
    XT_EXPECT_EQ(t, inotify_add_watch(ih, &wd_dir.w, dir->d_inode, IN_MODIFY | IN_CREATE), 1);
    XT_EXPECT(t, f->d_flags & DCACHE_INOTIFY_PARENT_WATCHED);
    XT_EXPECT_EQ(t, inotify_add_watch(ih, &wd_file.w, f->d_inode, IN_ATTRIB), 2);
    // An empty mask is refused and uses up no descriptor: the same watch is added further down and
    // gets 3, the number after 2.
    XT_EXPECT_EQ(t, inotify_add_watch(ih, &once.w, fs.root()->d_inode, 0), -EINVAL);
    inotify_kernel_watch *found = nullptr;
    XT_EXPECT_EQ(t, inotify_find_watch(ih, f->d_inode, &found), 2);
    XT_EXPECT(t, found == &wd_file.w);
    // A successful find hands out a reference along with the watch. Without this put the watch
    // would outlive its removal and the later destroyed check would fail.
    put_inotify_watch(found);
    XT_EXPECT_EQ(t, inotify_find_watch(ih, fs.root()->d_inode, &found), -ENOENT);
    // IN_MASK_ADD joins the new bits to the old mask; without it the update would replace
    // IN_ATTRIB.
    XT_EXPECT_EQ(t, inotify_find_update_watch(ih, f->d_inode, IN_MODIFY | IN_MASK_ADD), 2);
    XT_EXPECT_EQ(t, wd_file.w.mask, IN_ATTRIB | IN_MODIFY);
    XT_EXPECT_EQ(t, inotify_find_update_watch(ih, fs.root()->d_inode, IN_MODIFY), -ENOENT);

    kseen.calls = 0;
    fsnotify_modify(f);
    // One change gives two calls: the file's watch has had IN_MODIFY since the update above, and
    // the directory's watch asked for it from the start.
    XT_EXPECT_EQ(t, kseen.calls, 2);
    // The object's own watch first, then the parent's with the name.
    XT_EXPECT(t, kseen.wd[0] == 2 && kseen.mask[0] == IN_MODIFY && !kseen.name[0][0]);
    XT_EXPECT(t, kseen.wd[1] == 1 && kseen.mask[1] == IN_MODIFY);
    XT_EXPECT_STREQ(t, kseen.name[1], "f");
    XT_EXPECT(t, kseen.obj[1] == f->d_inode);

    XT_EXPECT_EQ(t, inotify_add_watch(ih, &once.w, fs.root()->d_inode, IN_CREATE | IN_ONESHOT), 3);
    kseen.calls = 0;
    dentry *g1 = fs.make(fs.root(), "g1", S_IFREG | 0644);
    fsnotify_create(fs.root()->d_inode, g1);
    fsnotify_create(fs.root()->d_inode, g1);
    // The first create takes the one-shot watch off the lists, so the second finds nothing. The
    // removal brings no IN_IGNORED call of its own, and the callback's put is what destroys the
    // watch.
    XT_EXPECT_EQ(t, kseen.calls, 1);
    XT_EXPECT(t, kseen.wd[0] == 3 && kseen.mask[0] == IN_CREATE);
    XT_EXPECT(t, once.destroyed);

    kseen.calls = 0;
    // The removal is reported through the callback as IN_IGNORED, and the put made there releases
    // the watch.
    XT_EXPECT_EQ(t, inotify_rm_wd(ih, 2), 0);
    XT_EXPECT_EQ(t, kseen.calls, 1);
    XT_EXPECT(t, kseen.wd[0] == 2 && kseen.mask[0] == IN_IGNORED);
    XT_EXPECT(t, wd_file.destroyed);
    XT_EXPECT_EQ(t, inotify_rm_wd(ih, 2), -EINVAL);
    // The next descriptor is above the last one handed out.
    static kwatch again;
    inotify_init_watch(&again.w);
    // Descriptor 2 is free again but is not reused, so a stale number cannot name a newer watch.
    XT_EXPECT_EQ(t, inotify_add_watch(ih, &again.w, f->d_inode, IN_ATTRIB), 4);
    // The handle's end drops its watches without events.
    kseen.calls = 0;
    inotify_destroy(ih);
    XT_EXPECT_EQ(t, kseen.calls, 0);
    // No callback ran to put these watches, so the handle drops the list references itself.
    XT_EXPECT(t, wd_dir.destroyed && again.destroyed);
    XT_EXPECT(t, list_empty(&f->d_inode->inotify_watches));
    // No event was needed to clear this flag, unlike the core's flag in notify_child_flags.
    XT_EXPECT(t, !(f->d_flags & DCACHE_INOTIFY_PARENT_WATCHED));
}

// A kernel watch on an inode of a file system that is unmounted: IN_UNMOUNT
// then IN_IGNORED.
static void inotify_kernel_unmount(xtest *t) {
    // The handle and the static watch live outside the block below, because the callbacks come
    // while the file system is being taken down.
    inotify_kernel_handle *ih = inotify_init(&kwatch_ops);
    XT_ASSERT(t, !IS_ERR(ih));
    static kwatch k;
    inotify_init_watch(&k.w);
    k.destroyed = false;
    {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *f = fs.make(fs.root(), "f", S_IFREG | 0644);
        XT_ASSERT(t, f);
        XT_EXPECT_EQ(t, inotify_add_watch(ih, &k.w, f->d_inode, IN_MODIFY), 1);
        // Zeroed as the last step in the block: the fixture unmounts when it goes out of scope,
        // and both events arrive then.
        kseen.calls = 0;
    }
    XT_EXPECT_EQ(t, kseen.calls, 2);
    XT_EXPECT(t, kseen.mask[0] == IN_UNMOUNT && kseen.mask[1] == IN_IGNORED);
    XT_EXPECT(t, k.destroyed);
    // The unmount has already removed the watch, so the handle ends with none left.
    inotify_destroy(ih);
}

XTEST_SUITE(fs_notify, XTEST_CASE(notify_group_sharing), XTEST_CASE(notify_queue_rules),
            XTEST_CASE(notify_child_flags), XTEST_CASE(notify_rename_masks_thread),
            XTEST_CASE(inotify_kernel_watches), XTEST_CASE(inotify_kernel_unmount));
