// The static /proc tree: names with directory components, mode defaults
// and link counts, duplicate names, lookups and listings through the
// mounted file system, removal that waits for users and releases open
// files, and the old-style read callbacks.
#include <fs/proc/proc_internal.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/completion.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static proc_dir_entry *child_named(proc_dir_entry *dir, const char *name) {
    for (proc_dir_entry *c = dir->subdir; c; c = c->next)
        if (!strcmp(c->name, name))
            return c;
    return nullptr;
}

// Creation: components resolve from the parent, the last must not contain
// '/', and the modes and link counts default by kind.
static void proc_entry_names_and_modes(xtest *t) {
    proc_dir_entry *a = proc_mkdir("xt-a", nullptr);
    XT_ASSERT(t, a);
    XT_EXPECT_EQ(t, a->mode, (unsigned)(S_IFDIR | 0555));
    XT_EXPECT(t, a->low_ino >= PROC_DYNAMIC_FIRST);
    unsigned nlink = a->nlink;
    proc_dir_entry *b = proc_mkdir("xt-a/b", nullptr);
    XT_ASSERT(t, b && b->parent == a);
    XT_EXPECT_EQ(t, a->nlink, nlink + 1);
    XT_EXPECT(t, !proc_mkdir("xt-missing/b", nullptr));
    XT_EXPECT(t, !create_proc_entry("xt-a//c", 0, nullptr));
    XT_EXPECT(t, !create_proc_entry("", 0, nullptr));
    XT_EXPECT(t, !create_proc_entry("xt-a/", 0, nullptr));

    static const struct {
        unsigned mode, want;
        unsigned short nlink;
    } modes[] = {
        { 0, S_IFREG | 0444, 1 },
        { S_IFDIR, S_IFDIR | 0555, 2 },
        { 0600, S_IFREG | 0600, 1 },
        { S_IFDIR | 0500, S_IFDIR | 0500, 2 },
    };
    for (auto &m : modes) {
        proc_dir_entry *e = create_proc_entry("m", m.mode, b);
        XT_ASSERT(t, e);
        XT_EXPECT_EQ(t, e->mode, m.want);
        XT_EXPECT_EQ(t, e->nlink, m.nlink);
        remove_proc_entry("m", b);
    }
    XT_EXPECT_EQ(t, a->nlink, nlink + 1);
    proc_dir_entry *l = proc_symlink("xt-a/link", nullptr, "b/target");
    XT_ASSERT(t, l);
    XT_EXPECT(t, l->mode == (S_IFLNK | 0777) && l->size == 8);
    XT_EXPECT_STREQ(t, (const char *)l->data, "b/target");

    remove_proc_entry("xt-a/link", nullptr);
    remove_proc_entry("b", a);
    XT_EXPECT_EQ(t, a->nlink, nlink);
    remove_proc_entry("xt-a/none", nullptr); // silent
    remove_proc_entry("xt-a", nullptr);
    XT_EXPECT(t, !child_named(&proc_root_entry, "xt-a"));
}

// A duplicate warns once and shadows the older entry in lookups; the
// listing shows both, newest first.
static void proc_entry_duplicates(xtest *t) {
    run_in_thread([&]() {
        proc_dir_entry *dir = proc_mkdir("xt-dup", nullptr);
        XT_ASSERT(t, dir);
        proc_dir_entry *old = proc_mkdir("same", dir);
        u32 mark = log_mark();
        proc_dir_entry *young = create_proc_entry("same", 0, dir);
        XT_ASSERT(t, old && young);
        XT_EXPECT(t, log_contains(mark, "<4>proc_dir_entry 'xt-dup/same' already registered\n"));
        dentry *d = proc_path_lookup("xt-dup/same");
        XT_ASSERT(t, d);
        XT_EXPECT(t, S_ISREG(d->d_inode->i_mode));
        XT_EXPECT_EQ(t, d->d_inode->i_ino, (unsigned long)young->low_ino);
        dput(d);
        char names[64];
        XT_EXPECT_EQ(t, proc_list_names("xt-dup", names, sizeof(names)), 4);
        XT_EXPECT_STREQ(t, names, ". .. same same ");
        remove_proc_entry("same", dir);
        remove_proc_entry("same", dir);
        remove_proc_entry("xt-dup", nullptr);
    });
}

// A listing in calls of one entry gives every child once; a child added
// between calls shifts the positions by one.
static void proc_entry_listing(xtest *t) {
    run_in_thread([&]() {
        proc_dir_entry *dir = proc_mkdir("xt-list", nullptr);
        XT_ASSERT(t, dir);
        static const char *const three[] = { "one", "two", "three" };
        for (const char *n : three)
            XT_ASSERT(t, create_proc_entry(n, 0, dir));
        char names[128];
        XT_EXPECT_EQ(t, proc_list_names("xt-list", names, sizeof(names), 1), 5);
        XT_EXPECT_STREQ(t, names, ". .. three two one ");

        int err;
        file *f = proc_path_open("xt-list", file_can_read, &err);
        XT_ASSERT(t, f);
        f->f_pos = 3; // after "three"
        XT_ASSERT(t, create_proc_entry("four", 0, dir));
        XT_EXPECT_EQ(t, test_list_names(f, names, sizeof(names)), 3);
        XT_EXPECT_STREQ(t, names, "three two one ");
        fput(f);
        // The directory's link count: an entry's non-zero count is shown.
        dentry *d = proc_path_lookup("xt-list");
        stat_record st;
        XT_ASSERT(t, d && d->d_inode->i_op->attr_get(proc_internal_mount, d, &st) == 0);
        XT_EXPECT_EQ(t, st.nlink, 2u);
        dput(d);
        for (const char *n : three)
            remove_proc_entry(n, dir);
        remove_proc_entry("four", dir);
        remove_proc_entry("xt-list", nullptr);
    });
}

// The old-style read: the cut at 4096 with its message, the end of file at
// 0x80000000, a cookie larger than the request cut to the request.
static char big_text[5000];

static int overflow_read(char *page, char **start, loff_t off, int count, int *eof, void *data) {
    memset(page, 'o', PAGE_SIZE);
    *eof = 1;
    return 5000;
}

// Hands out records as a cookie: one record per call, too long for the
// caller's count, position counts records.
static int cookie_read(char *page, char **start, loff_t off, int count, int *eof, void *data) {
    if (off >= 3)
        return 0;
    memset(page, 'a' + (int)off, 200);
    *start = (char *)1;
    return 200;
}

static int text_read(char *page, char **start, loff_t off, int count, int *eof, void *data) {
    *eof = 1;
    return sprintf(page, "%s", (const char *)data);
}

static int written_count;
static int count_write(file *f, const char *buf, unsigned long count, void *data) {
    written_count += (int)count;
    return (int)count;
}

static void proc_entry_old_style(xtest *t) {
    run_in_thread([&]() {
        proc_dir_entry *ov = create_proc_entry("xt-overflow", 0, nullptr);
        proc_dir_entry *ck = create_proc_entry("xt-cookie", 0, nullptr);
        proc_dir_entry *tx = create_proc_entry("xt-text", 0644, nullptr);
        XT_ASSERT(t, ov && ck && tx);
        ov->read_proc = overflow_read;
        ck->read_proc = cookie_read;
        tx->read_proc = text_read;
        tx->data = (void *)"hello\n";
        tx->write_proc = count_write;

        u32 mark = log_mark();
        file *f = proc_path_open("xt-overflow", file_can_read);
        XT_ASSERT(t, f);
        loff_t pos = 0;
        // One page at most: 3072 bytes a round, then the rest of the page.
        XT_EXPECT_EQ(t, f->f_op->read(f, big_text, sizeof(big_text), &pos), 3072);
        XT_EXPECT(t, log_contains(mark, "<3>proc_file_read: Apparent buffer overflow!\n"));
        XT_EXPECT_EQ(t, f->f_op->read(f, big_text, sizeof(big_text), &pos), 1024);
        XT_EXPECT_EQ(t, f->f_op->read(f, big_text, sizeof(big_text), &pos), 0);
        pos = 0x80000000LL;
        XT_EXPECT_EQ(t, f->f_op->read(f, big_text, 10, &pos), 0);
        XT_EXPECT_EQ(t, f->f_op->seek(f, 0x80000000LL, SEEK_SET), -EINVAL);
        XT_EXPECT_EQ(t, f->f_op->seek(f, 10, SEEK_SET), 10);
        XT_EXPECT_EQ(t, f->f_op->seek(f, 5, SEEK_CUR), 15);
        XT_EXPECT_EQ(t, f->f_op->seek(f, 0, SEEK_END), -EINVAL);
        fput(f);

        // 200-byte records into a 100-byte request: never past the request.
        mark = log_mark();
        f = proc_path_open("xt-cookie", file_can_read);
        XT_ASSERT(t, f);
        memset(big_text, 0, sizeof(big_text));
        pos = 0;
        ssize_t n = f->f_op->read(f, big_text, 100, &pos);
        XT_EXPECT_EQ(t, n, 100);
        XT_EXPECT_EQ(t, big_text[100], 0);
        XT_EXPECT(t, log_contains(mark, "<4>proc_file_read: Read count exceeded\n"));
        pos = 0;
        n = f->f_op->read(f, big_text, 4000, &pos);
        XT_EXPECT_EQ(t, n, 600);
        XT_EXPECT(t, pos == 3 && big_text[0] == 'a' && big_text[200] == 'b' && big_text[400] == 'c');
        fput(f);

        char text[32];
        XT_EXPECT_EQ(t, proc_read_text("xt-text", text, sizeof(text)), 6);
        XT_EXPECT_STREQ(t, text, "hello\n");
        written_count = 0;
        XT_EXPECT_EQ(t, proc_write_text("xt-text", "abc"), 3);
        XT_EXPECT_EQ(t, written_count, 3);
        XT_EXPECT_EQ(t, proc_write_text("xt-cookie", "abc"), -EIO); // no write callback
        remove_proc_entry("xt-overflow", nullptr);
        remove_proc_entry("xt-cookie", nullptr);
        remove_proc_entry("xt-text", nullptr);
    });
}

// Removal with users: the remover waits for a read in progress, calls the
// release of files still open, and later calls get the removed answers.
static completion slow_entered, slow_release_go;
static int releases;

static ssize_t slow_read(file *f, char *buf, size_t count, loff_t *ppos) {
    complete(&slow_entered);
    wait_for_completion(&slow_release_go);
    return 0;
}
static int counted_release(inode *ino, file *f) {
    __atomic_fetch_add(&releases, 1, __ATOMIC_RELAXED);
    return 0;
}
static unsigned other_poll(file *f, poll_wait_table *w) { return 0x1; }
static long ioctl_op(file *f, unsigned cmd, unsigned long arg) { return 7; }

static const file_operations slow_ops = {
    .read = slow_read,
    .poll = other_poll,
    .ioctl_nolock = ioctl_op,
    .release = counted_release,
};

static volatile int remover_done;
static int remover(void *data) {
    remove_proc_entry("xt-slow", nullptr);
    remover_done = 1;
    return 0;
}

static int reader(void *data) {
    file *f = (file *)data;
    loff_t pos = 0;
    char c;
    f->f_op->read(f, &c, 1, &pos);
    return 0;
}

static void proc_entry_removal_with_users(xtest *t) {
    run_in_thread([&]() {
        init_completion(&slow_entered);
        init_completion(&slow_release_go);
        __atomic_store_n(&releases, 0, __ATOMIC_RELAXED);
        remover_done = 0;
        XT_ASSERT(t, proc_create("xt-slow", 0444, nullptr, &slow_ops));
        file *held = proc_path_open("xt-slow", file_can_read);
        file *busy = proc_path_open("xt-slow", file_can_read);
        XT_ASSERT(t, held && busy);
        XT_EXPECT_EQ(t, held->f_op->ioctl_nolock(held, 1, 0), 7);
        XT_EXPECT_EQ(t, held->f_op->poll(held, nullptr), 1u);

        task_struct *rd = kthread_create(reader, busy, "xt-reader");
        wake_up_process(rd);
        wait_for_completion(&slow_entered);
        task_struct *rm = kthread_create(remover, nullptr, "xt-remover");
        wake_up_process(rm);
        for (int i = 0; i < 20; i++)
            yield();
        XT_EXPECT_EQ(t, remover_done, 0); // waits for the read
        complete(&slow_release_go);
        while (!remover_done)
            yield();
        // Both open files were released by the removal, once each.
        XT_EXPECT_EQ(t, releases, 2);
        loff_t pos = 0;
        char c;
        XT_EXPECT_EQ(t, held->f_op->read(held, &c, 1, &pos), -EIO);
        XT_EXPECT_EQ(t, held->f_op->ioctl_nolock(held, 1, 0), -ENOTTY);
        XT_EXPECT_EQ(t, held->f_op->poll(held, nullptr), 0x145u);
        XT_EXPECT_EQ(t, held->f_op->seek(held, 0, SEEK_SET), -EINVAL);
        fput(held);
        fput(busy);
        XT_EXPECT_EQ(t, releases, 2); // the closes did not call it again
        int err = 0;
        XT_EXPECT(t, !proc_path_lookup("xt-slow", &err));
        XT_EXPECT_EQ(t, err, -ENOENT);
    });
}

// The use count: a second drop of the last reference only warns.
static void proc_entry_use_count(xtest *t) {
    run_in_thread([&]() {
        proc_dir_entry *e = create_proc_entry("xt-count", 0, nullptr);
        XT_ASSERT(t, e);
        dentry *d = proc_path_lookup("xt-count");
        XT_ASSERT(t, d);
        XT_EXPECT_EQ(t, atomic_read(&e->count), 2); // the creation's and the inode's
        remove_proc_entry("xt-count", nullptr);
        XT_EXPECT_EQ(t, atomic_read(&e->count), 1);
        // The dentry is not kept once unused, which frees the entry.
        dput(d);
    });
}

XTEST_SUITE(proc_generic, XTEST_CASE(proc_entry_names_and_modes), XTEST_CASE(proc_entry_duplicates),
            XTEST_CASE(proc_entry_listing), XTEST_CASE(proc_entry_old_style),
            XTEST_CASE(proc_entry_removal_with_users), XTEST_CASE(proc_entry_use_count));
