// inotify from user space through musl and the call table: the events of
// the file operations as a table, watch descriptors from 1 and rising,
// one descriptor per inode with its mask replaced or added to, one-shot
// watches, record sizes and short reads, FIONREAD, the rename cookie, an
// unmount's IN_UNMOUNT and IN_IGNORED, the overflow record, equal events
// merged, poll, and the refusals and limits.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives real file operations against fresh inotify instances and compares the records read back
// with exact expectations. Most tests empty one scratch directory, open an instance, add watches
// in a known order so that the descriptors can be predicted, act on the files, and then collect
// the queue through drain. Tests about record sizes and blocking call read themselves, because
// drain hides both. The limits under /proc/sys are shared by the whole system, so a test that
// lowers one sets it back before it ends. TDIR is a string literal so that paths can be joined to
// it at compile time.
#define TDIR "/tmp/in"

// One record copied out of the read buffer. len is the padded length from the record, not the
// length of name: a child called "h" has len 16. name is "" when the record carried none, and is
// cut at 63 bytes.
struct ev {
    int wd;
    uint32_t mask, cookie, len;
    char name[64];
};

// Every queued event, without waiting; their count.
static int drain(int fd, struct ev *out, int max) {
    // Larger than any single record, so a read does not fail for lack of room; a longer queue
    // takes several turns of the outer loop.
    static char buf[4096];
    int n = 0;
    int fl = fcntl(fd, F_GETFL);
    // Nonblocking mode makes the last read fail with EAGAIN instead of sleeping on an empty queue,
    // which ends the loop. The old flags are put back afterwards, so a blocking descriptor is
    // blocking again.
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    ssize_t got;
    while ((got = read(fd, buf, sizeof(buf))) > 0) {
        for (char *p = buf; p < buf + got;) {
            struct inotify_event *e = (struct inotify_event *)p;
            if (n < max) {
                out[n].wd = e->wd;
                out[n].mask = e->mask;
                out[n].cookie = e->cookie;
                out[n].len = e->len;
                // With len 0 there are no name bytes, and e->name would already point at the next
                // record, so it must not be read.
                snprintf(out[n].name, sizeof(out[n].name), "%s", e->len ? e->name : "");
            }
            // Counts records beyond max too, though they are not stored. A caller thus sees a
            // surplus as a wrong count, but must not index its array by the result alone.
            n++;
            // len includes the NUL padding, so this lands exactly on the next header: 16 + 16 for
            // a short name, 16 + 0 without one.
            p += sizeof(*e) + e->len;
        }
    }
    fcntl(fd, F_SETFL, fl);
    return n;
}

// An empty DIR.
static void fresh_dir(void) {
    DIR *d = opendir(TDIR);
    if (d) {
        struct dirent *de;
        char path[300];
        while ((de = readdir(d))) {
            if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
                continue;
            snprintf(path, sizeof(path), TDIR "/%s", de->d_name);
            // unlink refuses a directory, so a failure is taken to mean one and rmdir is tried.
            // Only empty subdirectories go away; nothing descends into them.
            if (unlink(path))
                rmdir(path);
        }
        closedir(d);
    }
    // Fails with EEXIST when the directory was already there, which is fine, so the result is
    // ignored.
    mkdir(TDIR, 0755);
}

// Creates path if it is missing and leaves the content of an existing file alone, as there is no
// O_TRUNC. Under a full mask on the directory, one call that creates a file queues three events:
// create, open and close after writing.
static int touch(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        close(fd);
    return fd < 0 ? -1 : 0;
}

// Adds one byte to a file that must already exist. The open and the close are events as well,
// which is why the "write" row expects three kinds of event and not just IN_MODIFY.
static int append(const char *path) {
    int fd = open(path, O_WRONLY | O_APPEND);
    int r = fd >= 0 && write(fd, "x", 1) == 1 ? 0 : -1;
    if (fd >= 0)
        close(fd);
    return r;
}

// The operations of the table below. They ignore results, because a failed call shows up as
// missing events in the row's comparison.
static void op_create(void) { touch(TDIR "/g"); }
static void op_modify(void) { append(TDIR "/f"); }
static void op_read(void) {
    char c;
    int fd = open(TDIR "/f", O_RDONLY);
    read(fd, &c, 1);
    close(fd);
}
static void op_chmod(void) { chmod(TDIR "/f", 0600); }
static void op_truncate(void) { truncate(TDIR "/f", 5); }
static void op_mkdir_rmdir(void) {
    mkdir(TDIR "/d", 0755);
    rmdir(TDIR "/d");
}
static void op_link(void) { link(TDIR "/f", TDIR "/h"); }
static void op_unlink(void) { unlink(TDIR "/f"); }

// The events of the file operations: each row acts on a watched
// directory (wd 1) holding the watched file "f" (wd 2). A child's event
// reaches the directory first.
static void inotify_operation_events(struct xtest *t) {
    // The values are the watch descriptors themselves, so they hold only while the directory is
    // watched first and the file second.
    enum { D = 1, F = 2 };
    static const struct {
        const char *name;
        void (*op)(void);
        int count;
        // In the order the records must arrive. The name is "" for events on the file's own watch,
        // since only a directory's watch names the child.
        struct { int wd; uint32_t mask; const char *name; } want[8];
    } rows[] = {
        { "create", op_create, 3,
          { { D, IN_CREATE, "g" }, { D, IN_OPEN, "g" }, { D, IN_CLOSE_WRITE, "g" } } },
        { "write", op_modify, 6,
          { { D, IN_OPEN, "f" }, { F, IN_OPEN, "" }, { D, IN_MODIFY, "f" }, { F, IN_MODIFY, "" },
            { D, IN_CLOSE_WRITE, "f" }, { F, IN_CLOSE_WRITE, "" } } },
        { "read", op_read, 6,
          { { D, IN_OPEN, "f" }, { F, IN_OPEN, "" }, { D, IN_ACCESS, "f" }, { F, IN_ACCESS, "" },
            { D, IN_CLOSE_NOWRITE, "f" }, { F, IN_CLOSE_NOWRITE, "" } } },
        { "chmod", op_chmod, 2, { { D, IN_ATTRIB, "f" }, { F, IN_ATTRIB, "" } } },
        { "truncate", op_truncate, 2, { { D, IN_MODIFY, "f" }, { F, IN_MODIFY, "" } } },
        { "mkdir and rmdir", op_mkdir_rmdir, 2,
          { { D, IN_CREATE | IN_ISDIR, "d" }, { D, IN_DELETE | IN_ISDIR, "d" } } },
        { "link", op_link, 2, { { F, IN_ATTRIB, "" }, { D, IN_CREATE, "h" } } },
        { "unlink", op_unlink, 4,
          { { F, IN_ATTRIB, "" }, { F, IN_DELETE_SELF, "" }, { F, IN_IGNORED, "" },
            { D, IN_DELETE, "f" } } },
    };
    for (unsigned r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
        t->row = rows[r].name;
        fresh_dir();
        XT_ASSERT(t, touch(TDIR "/f") == 0);
        // Ten bytes give op_read a byte to read and op_truncate a real cut, from 10 to 5.
        XT_ASSERT(t, truncate(TDIR "/f", 10) == 0);
        // Opened after the set-up, so creating and sizing "f" queues nothing, and anew for each
        // row, so descriptors start from 1 again.
        int fd = inotify_init();
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR, IN_ALL_EVENTS), D);
        XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR "/f", IN_ALL_EVENTS), F);
        rows[r].op();
        struct ev e[16];
        int n = drain(fd, e, 16);
        XT_EXPECT_EQ(t, n, rows[r].count);
        // Bounded by both counts: with a wrong number of records the common part is still
        // compared, without reading past either array.
        for (int i = 0; i < n && i < rows[r].count; i++) {
            XT_EXPECT_EQ(t, e[i].wd, rows[r].want[i].wd);
            XT_EXPECT_EQ(t, e[i].mask, rows[r].want[i].mask);
            XT_EXPECT_STREQ(t, e[i].name, rows[r].want[i].name);
            XT_EXPECT_EQ(t, e[i].cookie, 0);
        }
        close(fd);
    }
    t->row = NULL;
}

// wd 1 and rising, never reusing a freed one before wrapping; one wd per
// inode, the mask replaced or added to.
static void inotify_watch_descriptors(struct xtest *t) {
    fresh_dir();
    XT_ASSERT(t, touch(TDIR "/a") == 0 && touch(TDIR "/b") == 0 && touch(TDIR "/c") == 0);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, fcntl(fd, F_GETFD), FD_CLOEXEC);
    XT_EXPECT_EQ(t, fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR "/a", IN_MODIFY), 1);
    XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR "/b", IN_MODIFY), 2);
    XT_EXPECT_OK(t, inotify_rm_watch(fd, 1));
    // Descriptor 1 was just freed, yet the next ones are 3 and then 4, even for "a", which held 1
    // before.
    XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR "/c", IN_MODIFY), 3);
    XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR "/a", IN_MODIFY), 4);
    // The same inode through another name.
    XT_ASSERT(t, link(TDIR "/a", TDIR "/a2") == 0);
    // The hard link leads to the inode that watch 4 is on, so 4 comes back and its mask changes
    // from IN_MODIFY to IN_ATTRIB.
    XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR "/a2", IN_ATTRIB), 4);
    struct ev e[16];
    // Throws away what is queued so far, such as the IN_IGNORED of removed watch 1, so that the
    // next count covers only the two operations below.
    drain(fd, e, 16);
    append(TDIR "/a");
    chmod(TDIR "/a", 0600);
    int n = drain(fd, e, 16);
    // The append goes unheard because IN_MODIFY was replaced; only the chmod is left.
    XT_EXPECT_EQ(t, n, 1);
    XT_EXPECT(t, n >= 1 && e[0].wd == 4 && e[0].mask == IN_ATTRIB);
    // IN_MASK_ADD joins the new bits to the old mask, so now both the append and the chmod are
    // heard.
    XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR "/a", IN_MODIFY | IN_MASK_ADD), 4);
    append(TDIR "/a");
    chmod(TDIR "/a", 0644);
    n = drain(fd, e, 16);
    XT_EXPECT_EQ(t, n, 2);
    XT_EXPECT(t, n == 2 && e[0].mask == IN_MODIFY && e[1].mask == IN_ATTRIB);
    // A mask without event bits is taken, and hears only IN_IGNORED.
    XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR "/b", 0), 2);
    append(TDIR "/b");
    XT_EXPECT_EQ(t, drain(fd, e, 16), 0);
    XT_EXPECT_OK(t, inotify_rm_watch(fd, 2));
    n = drain(fd, e, 16);
    XT_EXPECT(t, n == 1 && e[0].wd == 2 && e[0].mask == IN_IGNORED);
    close(fd);
}

// A one-shot watch: its event, then IN_IGNORED, then its wd is free.
static void inotify_one_shot(struct xtest *t) {
    fresh_dir();
    XT_ASSERT(t, touch(TDIR "/f") == 0);
    int fd = inotify_init();
    int wd = inotify_add_watch(fd, TDIR "/f", IN_MODIFY | IN_ONESHOT);
    XT_ASSERT(t, wd == 1);
    append(TDIR "/f");
    // The first append used up the watch, so this one adds no third record.
    append(TDIR "/f");
    struct ev e[8];
    int n = drain(fd, e, 8);
    XT_EXPECT_EQ(t, n, 2);
    XT_EXPECT(t, n == 2 && e[0].mask == IN_MODIFY && e[0].wd == 1);
    XT_EXPECT(t, n == 2 && e[1].mask == IN_IGNORED && e[1].wd == 1);
    XT_EXPECT_ERRNO(t, inotify_rm_watch(fd, wd), EINVAL);
    XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR "/f", IN_MODIFY), 2);
    close(fd);
}

// Records: 16 bytes without a name, names padded to 16 with a NUL; a
// buffer too small for the first record gets EINVAL and the record stays.
static void inotify_record_sizes(struct xtest *t) {
    fresh_dir();
    int fd = inotify_init();
    // With this mask a touch queues only its IN_CREATE, not its open and close, which keeps the
    // byte sums below simple.
    XT_ASSERT(t, inotify_add_watch(fd, TDIR, IN_CREATE | IN_ATTRIB) == 1);
    // Starts at a value the call cannot give, so an ioctl that leaves it untouched is not taken
    // for an empty queue.
    int avail = -1;
    XT_EXPECT_OK(t, ioctl(fd, FIONREAD, &avail));
    XT_EXPECT_EQ(t, avail, 0);
    XT_ASSERT(t, touch(TDIR "/fifteen_bytes__") == 0);
    XT_ASSERT(t, touch(TDIR "/sixteen_bytes___") == 0);
    XT_EXPECT_OK(t, chmod(TDIR, 0700));
    XT_EXPECT_OK(t, ioctl(fd, FIONREAD, &avail));
    // Fifteen bytes and a NUL fill 16, so 16 + 16 = 32. Sixteen bytes and a NUL are 17, rounded up
    // to 32, so 16 + 32 = 48. The chmod of the directory itself has no name: 16.
    XT_EXPECT_EQ(t, avail, 32 + 48 + 16);
    char buf[256];
    XT_EXPECT_ERRNO(t, read(fd, buf, 16), EINVAL);
    // One byte short of the first record. The reads below still find that record, so neither
    // failed read consumed it.
    XT_EXPECT_ERRNO(t, read(fd, buf, 31), EINVAL);
    // Room for the first record and all but one byte of the second: only whole records are handed
    // out, so the read stops at 32 and does not fail.
    XT_EXPECT_EQ(t, read(fd, buf, 32 + 47), 32);
    struct inotify_event *e = (struct inotify_event *)buf;
    XT_EXPECT_EQ(t, e->len, 16);
    XT_EXPECT_STREQ(t, e->name, "fifteen_bytes__");
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 48 + 16);
    XT_EXPECT_EQ(t, e->len, 32);
    XT_EXPECT_STREQ(t, e->name, "sixteen_bytes___");
    int zeros = 1;
    // The name fills bytes 0 to 15; the other half of the 32 must be NUL.
    for (int i = 16; i < 32; i++)
        zeros &= e->name[i] == 0;
    XT_EXPECT(t, zeros);
    e = (struct inotify_event *)(buf + 48);
    XT_EXPECT_EQ(t, e->len, 0);
    XT_EXPECT_EQ(t, e->mask, IN_ATTRIB | IN_ISDIR);
    // A nameless record fits 16 bytes.
    XT_EXPECT_OK(t, chmod(TDIR, 0755));
    XT_EXPECT_EQ(t, read(fd, buf, 16), 16);
    // Queues a record for the next read to fail on. With an empty queue this blocking descriptor
    // would sleep instead of reaching the copy to the bad address.
    XT_EXPECT_OK(t, chmod(TDIR, 0700));
    XT_EXPECT_ERRNO(t, read(fd, (void *)8, 64), EFAULT);
    close(fd);
}

// A rename inside a watched directory: one cookie on both halves, and
// IN_MOVE_SELF on the file's own watch.
static void inotify_rename_cookie(struct xtest *t) {
    fresh_dir();
    XT_ASSERT(t, touch(TDIR "/old") == 0);
    int fd = inotify_init();
    XT_ASSERT(t, inotify_add_watch(fd, TDIR, IN_MOVE) == 1);
    XT_ASSERT(t, inotify_add_watch(fd, TDIR "/old", IN_MOVE_SELF) == 2);
    XT_ASSERT(t, rename(TDIR "/old", TDIR "/new") == 0);
    struct ev e[8];
    int n = drain(fd, e, 8);
    XT_EXPECT_EQ(t, n, 3);
    if (n == 3) {
        XT_EXPECT(t, e[0].wd == 1 && e[0].mask == IN_MOVED_FROM && !strcmp(e[0].name, "old"));
        XT_EXPECT(t, e[1].wd == 1 && e[1].mask == IN_MOVED_TO && !strcmp(e[1].name, "new"));
        XT_EXPECT(t, e[0].cookie != 0 && e[0].cookie == e[1].cookie);
        XT_EXPECT(t, e[2].wd == 2 && e[2].mask == IN_MOVE_SELF && e[2].cookie == 0);
    }
    // Another rename gets another cookie; a replaced target's watch ends.
    XT_ASSERT(t, touch(TDIR "/victim") == 0);
    XT_ASSERT(t, inotify_add_watch(fd, TDIR "/victim", IN_DELETE_SELF | IN_ATTRIB) == 3);
    XT_ASSERT(t, rename(TDIR "/new", TDIR "/victim") == 0);
    // Saved before drain overwrites e, so that the second rename's cookie can be compared with the
    // first.
    uint32_t first = e[0].cookie;
    n = drain(fd, e, 8);
    int saw_delete_self = 0, saw_ignored = 0;
    // Looks for the wanted records anywhere in the queue, because their order among the rename's
    // own events is not part of this check.
    for (int i = 0; i < n; i++) {
        if (e[i].mask == IN_MOVED_FROM)
            XT_EXPECT(t, e[i].cookie != first && e[i].cookie != 0);
        saw_delete_self |= e[i].wd == 3 && e[i].mask == IN_DELETE_SELF;
        saw_ignored |= e[i].wd == 3 && e[i].mask == IN_IGNORED;
    }
    XT_EXPECT(t, saw_delete_self && saw_ignored);
    close(fd);
}

// Unmounting a tmpfs with watched inodes: IN_UNMOUNT, then IN_IGNORED.
static void inotify_unmount(struct xtest *t) {
    mkdir("/tmp/inm", 0755);
    XT_ASSERT(t, mount("tmpfs", "/tmp/inm", "tmpfs", 0, NULL) == 0);
    XT_ASSERT(t, touch("/tmp/inm/f") == 0);
    int fd = inotify_init();
    XT_ASSERT(t, inotify_add_watch(fd, "/tmp/inm/f", IN_MODIFY) == 1);
    // Has to succeed with the watch in place: a watch must not keep the file system busy. touch
    // has closed its descriptor, so that does not hold it either.
    XT_ASSERT(t, umount("/tmp/inm") == 0);
    struct ev e[8];
    int n = drain(fd, e, 8);
    XT_EXPECT_EQ(t, n, 2);
    XT_EXPECT(t, n == 2 && e[0].wd == 1 && e[0].mask == IN_UNMOUNT);
    XT_EXPECT(t, n == 2 && e[1].wd == 1 && e[1].mask == IN_IGNORED);
    XT_EXPECT_ERRNO(t, inotify_rm_watch(fd, 1), EINVAL);
    close(fd);
}

// Writes v in decimal to one inotify limit, in a single write; returns 0, or -1 if the open fails
// or the write is not complete.
static int sysctl_set(const char *key, int v) {
    char path[96], buf[16];
    snprintf(path, sizeof(path), "/proc/sys/fs/inotify/%s", key);
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    int n = snprintf(buf, sizeof(buf), "%d", v);
    int r = write(fd, buf, n) == n ? 0 : -1;
    close(fd);
    return r;
}

// A queue limited to four: four records, then one overflow record; equal
// events in a row merge, others in between keep them apart.
static void inotify_overflow_and_merge(struct xtest *t) {
    fresh_dir();
    XT_ASSERT(t, touch(TDIR "/f") == 0);
    XT_ASSERT(t, sysctl_set("max_queued_events", 4) == 0);
    int fd = inotify_init();
    // The limit counts as it stood when the instance was made, so it can be restored at once while
    // fd keeps its limit of four.
    XT_ASSERT(t, sysctl_set("max_queued_events", 16384) == 0);
    XT_ASSERT(t, inotify_add_watch(fd, TDIR "/f", IN_MODIFY | IN_ATTRIB) == 1);
    int wfd = open(TDIR "/f", O_WRONLY);
    // Ten events, alternating between modify and attribute so that no neighbours merge. The first
    // four fill the queue and the other six share one overflow record, which makes 5.
    for (int i = 0; i < 5; i++) {
        write(wfd, "x", 1);
        fchmod(wfd, i & 1 ? 0600 : 0644);
    }
    struct ev e[16];
    int n = drain(fd, e, 16);
    XT_EXPECT_EQ(t, n, 5);
    for (int i = 0; i < 4 && i < n; i++)
        XT_EXPECT(t, e[i].wd == 1 && e[i].mask == (i & 1 ? IN_ATTRIB : IN_MODIFY));
    // The overflow belongs to no watch, hence descriptor -1.
    XT_EXPECT(t, n == 5 && e[4].wd == -1 && e[4].mask == IN_Q_OVERFLOW && e[4].len == 0);
    close(fd);

    fd = inotify_init();
    XT_ASSERT(t, inotify_add_watch(fd, TDIR "/f", IN_MODIFY | IN_ATTRIB) == 1);
    write(wfd, "x", 1);
    write(wfd, "x", 1);
    fchmod(wfd, 0644);
    write(wfd, "x", 1);
    write(wfd, "x", 1);
    n = drain(fd, e, 16);
    // Modify, modify, attribute, modify, modify becomes modify, attribute, modify.
    XT_EXPECT_EQ(t, n, 3);
    close(wfd);
    close(fd);
}

// poll and the blocking read.
static void inotify_poll_and_wait(struct xtest *t) {
    fresh_dir();
    XT_ASSERT(t, touch(TDIR "/f") == 0);
    int fd = inotify_init();
    XT_ASSERT(t, inotify_add_watch(fd, TDIR "/f", IN_ATTRIB) == 1);
    struct pollfd p = { .fd = fd, .events = POLLIN };
    XT_EXPECT_EQ(t, poll(&p, 1, 0), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Gives the parent time to block in read. If the parent is slower than that, it finds the
        // record waiting and the result is the same.
        usleep(50000);
        chmod(TDIR "/f", 0600);
        _exit(0);
    }
    char buf[64];
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 16);
    waitpid(pid, NULL, 0);
    XT_EXPECT_OK(t, chmod(TDIR "/f", 0644));
    // The record is queued but not read, so a poll with no timeout must report it.
    XT_EXPECT_EQ(t, poll(&p, 1, 0), 1);
    XT_EXPECT_EQ(t, p.revents, POLLIN);
    close(fd);
    fd = inotify_init1(IN_NONBLOCK);
    XT_EXPECT_ERRNO(t, read(fd, buf, sizeof(buf)), EAGAIN);
    close(fd);
}

// Refusals, and the per-user limits.
static void inotify_refusals(struct xtest *t) {
    fresh_dir();
    XT_ASSERT(t, touch(TDIR "/f") == 0);
    XT_ASSERT(t, symlink("f", TDIR "/l") == 0);
    XT_EXPECT_ERRNO(t, inotify_init1(IN_NONBLOCK << 1), EINVAL);
    XT_EXPECT_ERRNO(t, inotify_init1(1), EINVAL);
    int fd = inotify_init();
    int plain = open(TDIR "/f", O_RDONLY);
    // An open descriptor of the wrong kind gives EINVAL, while a number that is not open gives
    // EBADF.
    XT_EXPECT_ERRNO(t, inotify_add_watch(plain, TDIR "/f", IN_MODIFY), EINVAL);
    XT_EXPECT_ERRNO(t, inotify_rm_watch(plain, 1), EINVAL);
    XT_EXPECT_ERRNO(t, inotify_add_watch(99, TDIR "/f", IN_MODIFY), EBADF);
    XT_EXPECT_ERRNO(t, inotify_rm_watch(fd, 7), EINVAL);
    XT_EXPECT_ERRNO(t, inotify_rm_watch(fd, -1), EINVAL);
    XT_EXPECT_ERRNO(t, inotify_add_watch(fd, TDIR "/nothing", IN_MODIFY), ENOENT);
    XT_EXPECT_ERRNO(t, inotify_add_watch(fd, TDIR "/f", IN_MODIFY | IN_ONLYDIR), ENOTDIR);
    XT_EXPECT_ERRNO(t, syscall(SYS_inotify_add_watch, fd, (void *)8, IN_MODIFY), EFAULT);
    // The descriptor's directory has no names: no walk starts there.
    XT_EXPECT_ERRNO(t, openat(fd, "x", O_RDONLY), ENOTDIR);
    XT_EXPECT_ERRNO(t, mkdirat(fd, "x", 0700), ENOTDIR);
    XT_EXPECT_ERRNO(t, linkat(fd, "x", AT_FDCWD, TDIR "/y", 0), ENOTDIR);
    XT_EXPECT_ERRNO(t, fchdir(fd), ENOTDIR);
    char via_proc[64];
    snprintf(via_proc, sizeof(via_proc), "/proc/self/fd/%d", fd);
    XT_EXPECT_ERRNO(t, chdir(via_proc), ENOTDIR);
    strcat(via_proc, "/x");
    XT_EXPECT_ERRNO(t, open(via_proc, O_RDONLY), ENOTDIR);
    // The link itself, not its target.
    int wl = inotify_add_watch(fd, TDIR "/l", IN_ATTRIB | IN_DONT_FOLLOW);
    int wf = inotify_add_watch(fd, TDIR "/l", IN_ATTRIB);
    XT_EXPECT(t, wl > 0 && wf > 0 && wl != wf);
    close(plain);
    close(fd);

    // The limit counts the user's watches over all instances, so the instance above, which holds
    // two, had to be closed first.
    XT_ASSERT(t, sysctl_set("max_user_watches", 1) == 0);
    fd = inotify_init();
    XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR "/f", IN_MODIFY), 1);
    XT_EXPECT_ERRNO(t, inotify_add_watch(fd, TDIR, IN_MODIFY), ENOSPC);
    // Updating the watch held needs no new one.
    XT_EXPECT_EQ(t, inotify_add_watch(fd, TDIR "/f", IN_ATTRIB), 1);
    XT_ASSERT(t, sysctl_set("max_user_watches", 8192) == 0);
    close(fd);
    XT_ASSERT(t, sysctl_set("max_user_instances", 2) == 0);
    int a = inotify_init(), b = inotify_init();
    XT_EXPECT(t, a >= 0 && b >= 0);
    // a and b use up the two instances allowed. Closing a makes room for c, which shows that close
    // gives the place back.
    XT_EXPECT_ERRNO(t, inotify_init(), EMFILE);
    close(a);
    int c = inotify_init();
    XT_EXPECT(t, c >= 0);
    close(b);
    close(c);
    XT_ASSERT(t, sysctl_set("max_user_instances", 128) == 0);
    // Reading the watched file is required.
    XT_ASSERT(t, chmod(TDIR "/f", 0) == 0);
    pid_t pid = fork();
    // Root passes permission checks, so the attempt is made as another user, in a child so that
    // the tests after it keep their rights. Any unexpected step, a failed setuid included, exits
    // with 1 and fails the status check.
    if (pid == 0) {
        int f = setuid(1000) == 0 ? inotify_init() : -1;
        _exit(f >= 0 && inotify_add_watch(f, TDIR "/f", IN_MODIFY) == -1 && errno == EACCES ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    XT_EXPECT_EQ(t, status, 0);
}

// The tests are static functions, so this list is their only use; a new one has to be added here.
XTEST_SUITE(fs_inotify, XTEST_CASE(inotify_operation_events), XTEST_CASE(inotify_watch_descriptors),
            XTEST_CASE(inotify_one_shot), XTEST_CASE(inotify_record_sizes),
            XTEST_CASE(inotify_rename_cookie), XTEST_CASE(inotify_unmount),
            XTEST_CASE(inotify_overflow_and_merge), XTEST_CASE(inotify_poll_and_wait),
            XTEST_CASE(inotify_refusals));
