// Extended attributes through the system calls on a small file system of
// this suite whose inodes use the generic operations over three handlers
// ("user.", "trusted." and one for every other name) that keep values in
// a table: the round trip, empty values, the set flags, the name and size
// limits, the name-space rules for other users, IN_ATTRIB after a set and
// a removal, a list whose handler reports more than it wrote, and a
// read-only mount.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fsnotify.h>
#include <xumel/inotify.h>
#include <xumel/libfs.h>
#include <xumel/mnt_namespace.h>
#include <xumel/namei.h>
#include <xumel/ramfs.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/xattr.h>

#include "fs_fixture.h"
#include <fs/ramfs/ramfs_internal.h>

// The table of values: full names, for any inode.
static struct stored {
    // Null marks a free slot; the other fields count only while this is set.
    inode *ino;
    char name[XATTR_NAME_MAX + 1];
    // Allocated by handler::set and owned by the slot, which frees it on replacement, on removal
    // or when the mount is torn down.
    u8 *value;
    size_t size;
} table[8];
// How many bytes the catch-all handler's list claims beyond what it wrote.
static size_t list_overclaim;

// Handlers get the name without their prefix, so the two are joined again before comparing:
// "user." and "a" find "user.a". The catch-all has an empty prefix and passes the whole name.
static stored *find(inode *ino, const char *prefix, const char *name) {
    char full[XATTR_NAME_MAX + 16];
    snprintf(full, sizeof(full), "%s%s", prefix, name);
    for (stored &s : table)
        if (s.ino == ino && !strcmp(s.name, full))
            return &s;
    return nullptr;
}

// Adds up the space for every matching name but copies only those that fit, so a null list gives
// the size needed. The extra bytes are added only when some name matched.
static size_t list_space(inode *ino, const char *prefix, char *list, size_t room, size_t extra) {
    size_t n = 0;
    for (stored &s : table) {
        // An empty prefix compares zero characters and so matches every name, which is why the
        // next test leaves out those of the other handlers.
        if (s.ino != ino || strncmp(s.name, prefix, strlen(prefix)))
            continue;
        // The catch-all lists what the others do not.
        if (!prefix[0] && (!strncmp(s.name, "user.", 5) || !strncmp(s.name, "trusted.", 8)))
            continue;
        size_t len = strlen(s.name) + 1;
        if (list && n + len <= room)
            memcpy(list + n, s.name, len);
        // Advances even when the name was not copied, so the result stays the full size.
        n += len;
    }
    return n ? n + extra : 0;
}

// One set of operations per prefix. They are static and share the one table, so the prefix is what
// keeps the handlers apart.
template <const char *Prefix> struct handler {
    static size_t list(inode *ino, char *list, size_t room, const char *, size_t) {
        return list_space(ino, Prefix, list, room, Prefix[0] ? 0 : list_overclaim);
    }
    // A size of 0 asks only for the length and leaves buf alone. For the two-byte value "12", a
    // size of 1 gives -ERANGE and a size of 64 copies two bytes and returns 2.
    static int get(inode *ino, const char *name, void *buf, size_t size) {
        stored *s = find(ino, Prefix, name);
        if (!s)
            return -ENODATA;
        if (size && size < s->size)
            return -ERANGE;
        if (size)
            memcpy(buf, s->value, s->size);
        return (int)s->size;
    }
    // Creates, replaces and removes. The flags are checked before anything is freed, so a refused
    // call leaves the old value in place. A null value ends after the old slot is released, and a
    // missing name is then an error only under XATTR_REPLACE.
    static int set(inode *ino, const char *name, const void *value, size_t size, int flags) {
        stored *s = find(ino, Prefix, name);
        if (s && (flags & XATTR_CREATE))
            return -EEXIST;
        if (!s && (flags & XATTR_REPLACE))
            return -ENODATA;
        if (s) {
            kfree(s->value);
            // Releasing the slot first lets the search below use it again, so replacing a value
            // works with a full table too.
            s->ino = nullptr;
        }
        if (!value)
            return 0;
        for (stored &n : table) {
            if (n.ino)
                continue;
            // An empty value still gets a block of one byte, and its size of 0 is what readers
            // see.
            n.value = (u8 *)kmalloc(size ? size : 1, GFP_KERNEL);
            if (!n.value)
                return -ENOMEM;
            memcpy(n.value, value, size);
            n.size = size;
            // Set only after the allocation worked, so a failure leaves the slot free.
            n.ino = ino;
            snprintf(n.name, sizeof(n.name), "%s%s", Prefix, name);
            return 0;
        }
        return -ENOSPC;
    }
    static constexpr xattr_prefix_handler h = { Prefix, list, get, set };
};
// Named arrays with static storage, because a string literal cannot be a template argument.
static constexpr char user_prefix[] = "user.", trusted_prefix[] = "trusted.", any_prefix[] = "";
// Lists come out in this order, which xattr_round_trip checks. The empty prefix fits every name,
// so its handler stands after the specific ones, and the null ends the array.
static const xattr_prefix_handler *const handlers[] = {
    &handler<user_prefix>::h, &handler<trusted_prefix>::h, &handler<any_prefix>::h, nullptr
};

// There is no create operation: xt_mount::make puts names straight into the dentry cache, and
// simple_lookup answers for names not found there.
static const inode_operations xt_dir_ops = {
    .lookup = simple_lookup,
    .xattr_set = generic_setxattr,
    .xattr_get = generic_getxattr,
    .xattr_list = generic_listxattr,
    .xattr_remove = generic_removexattr,
};
static const inode_operations xt_file_ops = {
    .attr_get = simple_getattr,
    .xattr_set = generic_setxattr,
    .xattr_get = generic_getxattr,
    .xattr_list = generic_listxattr,
    .xattr_remove = generic_removexattr,
};

// ramfs builds the root first; only then is there an inode whose operations can be replaced. A
// failed fill returns before s_root is touched.
static int xt_fill(super_block *sb, void *data, int silent) {
    int err = ramfs_super_fill(sb, data, silent);
    if (!err) {
        sb->s_xattr = handlers;
        sb->s_root->d_inode->i_op = &xt_dir_ops;
    }
    return err;
}
static int xt_get_sb(fs_type *type, int flags, const char *dev, void *data, vfsmount *mnt) {
    return get_sb_nodev(type, flags, data, xt_fill, mnt);
}
// kill_litter_super drops the dentry references that make leaves behind, which would otherwise
// outlive the mount.
static fs_type xt_type = { .name = "xattrtest", .get_sb = xt_get_sb, .kill_super = kill_litter_super };

// The suite's file system mounted on a fresh directory, with names made
// in its root by the suite itself.
struct xt_mount {
    ns_scratch x;
    // A null dentry means that setup did not finish, and the destructor then skips the unmount.
    path root = {};
    // Runs each step only if the one before succeeded and returns the first error. The type is
    // registered once for all tests, because registering the same name again would be refused.
    int setup() {
        static bool registered;
        if (!registered && register_filesystem(&xt_type))
            return -EBUSY;
        registered = true;
        int err = x.setup();
        if (!err)
            err = (int)sys_mkdir(x.at("t"), 0777);
        if (!err)
            err = (int)sys_mount("xt", x.at("t"), "xattrtest", 0, nullptr);
        if (!err)
            err = kern_path(x.at("t"), WALK_FOLLOW, &root);
        return err;
    }
    // A name of the given mode in the root; its path.
    const char *make(const char *name, int mode, dev_t dev = 0) {
        // Works on the inode and dentry directly, so neither a create operation nor a permission
        // check is involved. A null result means that an allocation failed.
        inode *dir = root.dentry->d_inode;
        inode *ino = ramfs_inode_make(dir->i_sb, mode, dev);
        dentry *d = d_alloc_name(root.dentry, name);
        if (!ino || !d)
            return nullptr;
        // Replaces the ramfs operations so that the attribute calls reach the handlers; device
        // nodes get the file set.
        ino->i_op = S_ISDIR(mode) ? &xt_dir_ops : &xt_file_ops;
        d_add(d, ino); // the file system keeps this reference
        return path_of(name);
    }
    // Hands out four buffers in turn, so a returned path holds until the fourth call after it. The
    // calls inside make count as well.
    const char *path_of(const char *name) {
        static char b[4][96];
        static int n;
        char *p = b[n++ & 3];
        snprintf(p, sizeof(b[0]), "%s/%s", x.at("t"), name);
        return p;
    }
    ~xt_mount() {
        if (root.dentry) {
            // The reference to the root must go before the unmount, which would otherwise find the
            // mount busy.
            path_put(&root);
            sys_umount2(x.at("t"), 0);
        }
        // Values are keyed by inode address, and a later inode may get the same address, so
        // nothing may stay behind for the next test.
        for (stored &s : table)
            if (s.ino) {
                kfree(s.value);
                s.ino = nullptr;
            }
    }
};

static void xattr_round_trip(xtest *t) {
    xt_mount m;
    XT_ASSERT(t, m.setup() == 0);
    const char *f = m.make("f", S_IFREG | 0644);
    XT_ASSERT(t, f);
    static char buf[64];
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.a", "12", 2, 0), 0L);
    XT_EXPECT_EQ(t, sys_setxattr(f, "trusted.t", "x", 1, XATTR_CREATE), 0L);
    XT_EXPECT_EQ(t, sys_setxattr(f, "os2.o", "yz", 2, 0), 0L);
    XT_EXPECT_EQ(t, sys_getxattr(f, "user.a", nullptr, 0), 2L);
    XT_EXPECT_EQ(t, sys_getxattr(f, "user.a", buf, 1), -ERANGE);
    // The stored value has no terminator; the zeros supply it for the string comparison.
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, sys_getxattr(f, "user.a", buf, sizeof(buf)), 2L);
    XT_EXPECT_STREQ(t, buf, "12");
    XT_EXPECT_EQ(t, sys_lgetxattr(f, "os2.o", buf, sizeof(buf)), 2L);
    // The list in handler order.
    static const char want[] = "user.a\0trusted.t\0os2.o";
    // 7 + 10 + 6 = 23 bytes, each name counted with its terminator; sizeof adds the last one.
    XT_EXPECT_EQ(t, sys_listxattr(f, nullptr, 0), (long)sizeof(want));
    // Ten bytes hold "user.a" but not the second name, which would need 17.
    XT_EXPECT_EQ(t, sys_listxattr(f, buf, 10), -ERANGE);
    XT_EXPECT_EQ(t, sys_llistxattr(f, buf, sizeof(buf)), (long)sizeof(want));
    XT_EXPECT(t, !memcmp(buf, want, sizeof(want)));
    XT_EXPECT_EQ(t, sys_removexattr(f, "user.a"), 0L);
    XT_EXPECT_EQ(t, sys_getxattr(f, "user.a", buf, sizeof(buf)), -ENODATA);
    XT_EXPECT_EQ(t, sys_lremovexattr(f, "user.a"), -ENODATA);
    // An empty value is a value.
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.e", nullptr, 0, 0), 0L);
    XT_EXPECT_EQ(t, sys_getxattr(f, "user.e", buf, sizeof(buf)), 0L);
    XT_EXPECT_EQ(t, sys_removexattr(f, "user.e"), 0L);
    XT_EXPECT_EQ(t, sys_getxattr(f, "user.e", buf, sizeof(buf)), -ENODATA);
    // Through a descriptor.
    long fd = sys_open(f, O_RDWR, 0);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, sys_fsetxattr((int)fd, "user.d", "q", 1, 0), 0L);
    XT_EXPECT_EQ(t, sys_fgetxattr((int)fd, "user.d", buf, sizeof(buf)), 1L);
    // "user.d" took a slot freed earlier, yet it comes first because the list goes by handler and
    // not by slot.
    XT_EXPECT_EQ(t, sys_flistxattr((int)fd, nullptr, 0), (long)sizeof("user.d\0trusted.t\0os2.o"));
    XT_EXPECT_EQ(t, sys_fremovexattr((int)fd, "user.d"), 0L);
    sys_close((unsigned)fd);
    XT_EXPECT_EQ(t, sys_fsetxattr(99, "user.d", "q", 1, 0), -EBADF);
    XT_EXPECT_EQ(t, sys_fgetxattr(99, "user.d", buf, 1), -EBADF);
}
XTEST_IN_THREAD(xattr_round_trip)

// Flags, names and sizes at their limits.
static void xattr_limits(xtest *t) {
    xt_mount m;
    XT_ASSERT(t, m.setup() == 0);
    const char *f = m.make("f", S_IFREG | 0644);
    XT_ASSERT(t, f);
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.a", "1", 1, XATTR_REPLACE), -ENODATA);
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.a", "1", 1, XATTR_CREATE), 0L);
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.a", "1", 1, XATTR_CREATE), -EEXIST);
    // 3 is both flags together. The name exists, so XATTR_CREATE decides; 4 on the next line is no
    // known flag.
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.a", "1", 1, 3), -EEXIST);
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.a", "1", 1, 4), -EINVAL);
    // Room for a name one character too long and its terminator.
    static char name[XATTR_NAME_MAX + 2];
    memset(name, 'n', sizeof(name));
    memcpy(name, "user.", 5);
    // Cuts the name to exactly XATTR_NAME_MAX characters, prefix included, which is the longest
    // accepted.
    name[XATTR_NAME_MAX] = 0;
    XT_EXPECT_EQ(t, sys_setxattr(f, name, "1", 1, 0), 0L);
    XT_EXPECT_EQ(t, sys_getxattr(f, name, nullptr, 0), 1L);
    XT_EXPECT_EQ(t, sys_removexattr(f, name), 0L);
    // One character more, refused in the same way by set, get and remove.
    name[XATTR_NAME_MAX] = 'n';
    name[XATTR_NAME_MAX + 1] = 0;
    XT_EXPECT_EQ(t, sys_setxattr(f, name, "1", 1, 0), -ERANGE);
    XT_EXPECT_EQ(t, sys_getxattr(f, name, nullptr, 0), -ERANGE);
    XT_EXPECT_EQ(t, sys_removexattr(f, name), -ERANGE);
    XT_EXPECT_EQ(t, sys_setxattr(f, "", "1", 1, 0), -ERANGE);
    XT_EXPECT_EQ(t, sys_setxattr(f, (const char *)16, "1", 1, 0), -EFAULT);
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.v", (const void *)16, 1, 0), -EFAULT);
    // One byte over the limit, so the same block serves the refused size and the largest accepted
    // one.
    u8 *big = (u8 *)kzalloc(XATTR_SIZE_MAX + 1, GFP_KERNEL);
    XT_ASSERT(t, big);
    // Marks the last byte of the largest value. The block is cleared before reading back, so
    // finding 7 there shows that the whole value was stored and returned.
    big[XATTR_SIZE_MAX - 1] = 7;
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.big", big, XATTR_SIZE_MAX + 1, 0), -E2BIG);
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.big", big, XATTR_SIZE_MAX, 0), 0L);
    memset(big, 0, XATTR_SIZE_MAX + 1);
    // A buffer larger than the limit is fine for reading; the result is the length of the value.
    XT_EXPECT_EQ(t, sys_getxattr(f, "user.big", big, XATTR_SIZE_MAX + 1), (long)XATTR_SIZE_MAX);
    XT_EXPECT_EQ(t, big[XATTR_SIZE_MAX - 1], 7);
    XT_EXPECT_EQ(t, sys_getxattr(f, "user.big", big, XATTR_SIZE_MAX - 1), -ERANGE);
    kfree(big);
    XT_EXPECT_EQ(t, sys_getxattr(m.path_of("none"), "user.a", nullptr, 0), -ENOENT);
}
XTEST_IN_THREAD(xattr_limits)

// The name spaces for another user: trusted names need CAP_SYS_ADMIN even
// for the owner, user names only regular files and directories, sticky
// directories their owner, and other names the permission bits; a file
// system without a removal operation refuses before any check.
static void xattr_name_spaces(xtest *t) {
    xt_mount m;
    XT_ASSERT(t, m.setup() == 0);
    const char *own = m.make("own", S_IFREG | 0644);
    const char *roots = m.make("roots", S_IFREG | 0644);
    const char *node = m.make("node", S_IFCHR | 0666, MKDEV(1, 3));
    const char *sticky = m.make("sticky", S_IFDIR | 01777);
    XT_ASSERT(t, own && roots && node && sticky);
    XT_ASSERT(t, sys_chown(own, 1000, 1000) == 0);
    // Set before the identity changes, so that the "roots" row can read a value it may not write.
    XT_ASSERT(t, sys_setxattr(roots, "user.r", "1", 1, 0) == 0);
    // In the get column 1 is the length of the value read. -ENODATA means that the read was
    // allowed and the handler found nothing, while -EPERM means that it was refused earlier.
    static const struct {
        const char *path_name, *xname;
        long set, get;
    } rows[] = {
        { "own", "user.a", 0, 1 },
        { "own", "trusted.a", -EPERM, -EPERM },
        { "own", "security.a", -EPERM, -ENODATA },
        { "roots", "user.r", -EACCES, 1 },
        { "roots", "os2.r", -EACCES, -ENODATA },
        { "node", "user.a", -EPERM, -EPERM },
        { "node", "os2.a", 0, 1 },
        { "sticky", "user.a", -EPERM, -ENODATA },
    };
    // The identity is changed in a thread of its own, so the test itself keeps its rights for the
    // last check.
    run_in_thread([&] {
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        char buf[8];
        // Eight rows go round the four path buffers twice and end with "sticky", so the pointer of
        // that name reads the same path again after the loop. Keep this in mind when adding or
        // moving rows.
        for (const auto &r : rows) {
            const char *p = m.path_of(r.path_name);
            long set = sys_setxattr(p, r.xname, "1", 1, 0);
            long get = sys_getxattr(p, r.xname, buf, sizeof(buf));
            if (set != r.set || get != r.get)
                xtest_fail(t, __FILE__, __LINE__, "%s %s: set %ld get %ld, want %ld and %ld",
                           r.path_name, r.xname, set,
                        get, r.set, r.get);
        }
    });
    // The owner of the sticky directory may.
    XT_EXPECT_EQ(t, sys_setxattr(sticky, "user.a", "1", 1, 0), 0L);
}
XTEST_IN_THREAD(xattr_name_spaces)

// A set and a removal are attribute changes; a refused one is not.
static struct {
    // Counts every event, also those past the four kept masks, so a surplus shows in the count.
    int calls;
    u32 mask[4];
} heard;
static void heard_event(inotify_kernel_watch *w, u32 wd, u32 mask, u32, const char *, inode *) {
    if (heard.calls < 4)
        heard.mask[heard.calls] = mask;
    heard.calls++;
    // IN_IGNORED is the last event of a watch, so the reference to it is dropped here.
    if (mask & IN_IGNORED)
        put_inotify_watch(w);
}
// The watches are static, so there is no memory to free.
static void heard_destroyed(inotify_kernel_watch *) {}
static const inotify_kernel_ops heard_ops = { .event_callback = heard_event,
                                              .watch_destroyed = heard_destroyed };

static void xattr_attrib_events(xtest *t) {
    xt_mount m;
    XT_ASSERT(t, m.setup() == 0);
    const char *f = m.make("f", S_IFREG | 0644);
    const char *d = m.make("d", S_IFDIR | 0755);
    XT_ASSERT(t, f && d);
    inotify_kernel_handle *ih = inotify_init(&heard_ops);
    XT_ASSERT(t, !IS_ERR(ih));
    static inotify_kernel_watch wf, wd;
    inotify_init_watch(&wf);
    inotify_init_watch(&wd);
    path pf, pd;
    XT_ASSERT(t, kern_path(f, 0, &pf) == 0 && kern_path(d, 0, &pd) == 0);
    XT_ASSERT(t, inotify_add_watch(ih, &wf, pf.dentry->d_inode, IN_ATTRIB) > 0);
    XT_ASSERT(t, inotify_add_watch(ih, &wd, pd.dentry->d_inode, IN_ATTRIB) > 0);
    // The record is static, so it starts from zero just before the calls that count.
    heard.calls = 0;
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.a", "1", 1, 0), 0L);
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.a", "1", 1, XATTR_CREATE), -EEXIST);
    XT_EXPECT_EQ(t, sys_removexattr(f, "user.a"), 0L);
    XT_EXPECT_EQ(t, sys_removexattr(f, "user.a"), -ENODATA);
    XT_EXPECT_EQ(t, sys_setxattr(d, "user.a", "1", 1, 0), 0L);
    // Of the five calls, the two refused ones must leave no event.
    XT_EXPECT_EQ(t, heard.calls, 3);
    XT_EXPECT(t, heard.mask[0] == IN_ATTRIB && heard.mask[1] == IN_ATTRIB);
    XT_EXPECT_EQ(t, heard.mask[2], IN_ATTRIB | IN_ISDIR);
    // These references pin the mount and must be gone before the destructor of m unmounts it.
    path_put(&pf);
    path_put(&pd);
    inotify_destroy(ih);
}
XTEST_IN_THREAD(xattr_attrib_events)

// A list whose handler reports more bytes than it wrote hands out zeros
// past them, not what the kernel buffer held before.
static void xattr_list_zeroed(xtest *t) {
    xt_mount m;
    XT_ASSERT(t, m.setup() == 0);
    const char *f = m.make("f", S_IFREG | 0644);
    XT_ASSERT(t, f);
    XT_ASSERT(t, sys_setxattr(f, "os2.a", "1", 1, 0) == 0);
    // Leave a block of the buffer's size full of a pattern in the cache.
    static char out[128];
    // The same size as the list buffer passed below, so that the allocator is likely to hand this
    // block out again.
    void *stale = kmalloc(sizeof(out), GFP_KERNEL);
    XT_ASSERT(t, stale);
    memset(stale, 0x5a, sizeof(out));
    kfree(stale);
    list_overclaim = 8;
    // Differs from the pattern in the freed block, so old kernel bytes, untouched user bytes and
    // zeros can be told apart.
    memset(out, 0xa5, sizeof(out));
    // "os2.a" with its terminator is 6 bytes, and the handler claims 8 more.
    XT_EXPECT_EQ(t, sys_listxattr(f, out, sizeof(out)), 6L + 8L);
    // Shared by all tests of the suite, so it is put back before the checks.
    list_overclaim = 0;
    XT_EXPECT(t, !memcmp(out, "os2.a", 6));
    bool zeros = true;
    for (int i = 6; i < 14; i++)
        zeros &= out[i] == 0;
    XT_EXPECT(t, zeros);
    // The first byte past the reported 14 must not have been written.
    XT_EXPECT_EQ(t, (u8)out[14], 0xa5);
}
XTEST_IN_THREAD(xattr_list_zeroed)

// A read-only mount refuses changes and still answers reads.
static void xattr_read_only(xtest *t) {
    xt_mount m;
    XT_ASSERT(t, m.setup() == 0);
    const char *f = m.make("f", S_IFREG | 0644);
    // The value has to be stored before the remount, which refuses every later change.
    XT_ASSERT(t, f && sys_setxattr(f, "user.a", "1", 1, 0) == 0);
    XT_ASSERT(t, sys_mount(nullptr, m.x.at("t"), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    char buf[4];
    XT_EXPECT_EQ(t, sys_setxattr(f, "user.b", "1", 1, 0), -EROFS);
    XT_EXPECT_EQ(t, sys_removexattr(f, "user.a"), -EROFS);
    XT_EXPECT_EQ(t, sys_getxattr(f, "user.a", buf, sizeof(buf)), 1L);
}
XTEST_IN_THREAD(xattr_read_only)

XTEST_SUITE(fs_xattr, XTEST_CASE(xattr_round_trip_thread), XTEST_CASE(xattr_limits_thread),
            XTEST_CASE(xattr_name_spaces_thread), XTEST_CASE(xattr_attrib_events_thread),
            XTEST_CASE(xattr_list_zeroed_thread), XTEST_CASE(xattr_read_only_thread));
