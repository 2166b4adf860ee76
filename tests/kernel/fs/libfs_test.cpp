// The simple file-system library: directory listings that resume and seek,
// removal of directories with negative children, transaction and attribute
// files, file tables for a new instance, and name limits.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/libfs.h>
#include <xumel/string.h>

#include "fs_fixture.h"

// Collects names into a line; full after max entries.
struct listing {
    char text[256];
    int count, max;
};
// A full listing answers -EINVAL, which stops the walk at the entry it refused; that entry is not
// counted as given, so the next call on the same file starts with it. The name is printed by its
// length rather than up to a terminator, and snprintf is bounded by the room left in the text.
static int collect(void *ctx, const char *name, int len, loff_t off, u64 ino, unsigned type) {
    listing *l = (listing *)ctx;
    if (l->count == l->max)
        return -EINVAL;
    size_t n = strlen(l->text);
    snprintf(l->text + n, sizeof(l->text) - n, "%.*s ", len, name);
    l->count++;
    return 0;
}
// The text is static and cleared by each call, so a result must be compared before the next
// listing is made. Where the listing stands is kept by the open file, not here, which is what lets
// successive calls resume.
static const char *list_some(file *f, int max) {
    static listing l;
    memset(&l, 0, sizeof(l));
    l.max = max;
    f->f_op->list_dir(f, &l, collect);
    return l.text;
}

static void libfs_dir_listing(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *dir = fs.make(fs.root(), "dir", S_IFDIR | 0755);
        XT_ASSERT(t, dir);
        dentry *a = fs.make(dir, "a", S_IFREG | 0644);
        dentry *b = fs.make(dir, "b", S_IFREG | 0644);
        dentry *c = fs.make(dir, "c", S_IFREG | 0644);
        XT_ASSERT(t, a && b && c);
        // A negative child is not listed.
        dentry *neg = d_alloc_name(dir, "neg");
        XT_ASSERT(t, neg);
        // Hashed by hand, so the directory has a child without an inode in its cache. The
        // reference is held until after the directory is removed, so this child is still there
        // during that removal.
        d_rehash(neg);
        file *f = fs.open(dir, file_can_read);
        XT_ASSERT(t, f);
        // Children are listed newest first after "." and "..".
        XT_EXPECT_STREQ(t, list_some(f, 3), ". .. c ");
        // Changes meanwhile: the listing goes on after the last name given.
        XT_EXPECT_EQ(t, fs.remove(b), 0);
        // The new name goes ahead of c, which was already given, so the resumed listing does not
        // meet it. With b gone too, the order is d, c, a, and only a follows c.
        XT_EXPECT(t, fs.make(dir, "d", S_IFREG | 0644));
        XT_EXPECT_STREQ(t, list_some(f, 10), "a ");
        XT_EXPECT_STREQ(t, list_some(f, 10), "");
        // Position 2 restarts after "." and "..".
        XT_EXPECT_EQ(t, vfs_llseek(f, 2, SEEK_SET), 2LL);
        XT_EXPECT_STREQ(t, list_some(f, 10), "d c a ");
        XT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_SET), 0LL);
        XT_EXPECT_STREQ(t, list_some(f, 2), ". .. ");
        static char buf[4];
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_read(f, buf, 4, &pos), (long)-EISDIR);
        fput(f);

        // Only positive children keep a directory from going.
        XT_EXPECT_EQ(t, fs.remove(dir), -ENOTEMPTY);
        XT_EXPECT_EQ(t, fs.remove(a), 0);
        XT_EXPECT_EQ(t, fs.remove(c), 0);
        // The pointer from the earlier make was not kept. The lookup takes a reference of its own,
        // which is dropped once the file is removed.
        dentry *d = fs.lookup(dir, "d");
        XT_EXPECT_EQ(t, fs.remove(d), 0);
        dput(d);
        XT_EXPECT_EQ(t, fs.remove(dir), 0);
        dput(neg);

        // The longest name, and one byte more.
        char name[257];
        // 256 characters and the terminator fill the array exactly. Ending the string at index 255
        // later gives the longest name that is accepted, 255 characters.
        memset(name, 'n', 256), name[256] = '\0';
        dentry *longd = d_alloc_name(fs.root(), name);
        XT_ASSERT(t, longd);
        inode *ri = fs.root()->d_inode;
        XT_EXPECT_EQ(t, PTR_ERR(ri->i_op->lookup(ri, longd, nullptr)), (long)-ENAMETOOLONG);
        dput(longd);
        name[255] = '\0';
        longd = d_alloc_name(fs.root(), name);
        // A null answer means that the dentry passed in is itself the result. It is now hashed
        // without an inode, and the count of 1 shows that the lookup kept no further reference.
        XT_EXPECT(t, !ri->i_op->lookup(ri, longd, nullptr));
        XT_EXPECT(t, d_count(longd) == 1 && !d_unhashed(longd));
        dput(longd);
    });
}

static void libfs_transaction_file(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "t", S_IFREG | 0600);
        // A failed make leaves f null as well, so the one assertion below covers both steps.
        file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, f);
        static char big[PAGE_SIZE];
        memset(big, 'q', sizeof(big));
        // The limit counts the terminator: 4091 bytes put it at index 4091, and one byte more is
        // refused. The refusal does not claim the file, since the next request succeeds.
        XT_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(f, big, 4092)), (long)-EFBIG);
        char *arg = simple_transaction_get(f, big, 4091);
        XT_ASSERT(t, !IS_ERR(arg));
        XT_EXPECT(t, arg[4090] == 'q' && arg[4091] == '\0');
        // An open file carries one transaction, so a second request is refused however short it
        // is.
        XT_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(f, "x", 1)), (long)-EBUSY);
        // The answer replaces the request.
        strcpy(arg, "answer");
        // The length leaves out the terminator, so the reader gets six bytes and has to end the
        // string itself. The second read starts at position 6 and finds nothing left.
        simple_transaction_set(f, 6);
        static char out[16];
        loff_t pos = 0;
        XT_EXPECT_EQ(t, simple_transaction_read(f, out, sizeof(out), &pos), 6L);
        out[6] = '\0';
        XT_EXPECT_STREQ(t, out, "answer");
        XT_EXPECT_EQ(t, simple_transaction_read(f, out, sizeof(out), &pos), 0L);
        simple_transaction_release(d->d_inode, f);
        fput(f);
    });
}

static u64 attr_value;
static int attr_get(void *data, u64 *val) {
    *val = attr_value;
    return 0;
}
static int attr_set(void *data, u64 val) {
    attr_value = val;
    return 0;
}

// Written in any base; a read from 0 shows the value now, a continued read
// the text the first read made.
static void libfs_attribute_file(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "attr", S_IFREG | 0600);
        file *f = d ? fs.open(d, file_can_read | file_can_write) : nullptr;
        XT_ASSERT(t, f);
        XT_ASSERT(t, simple_attr_open(d->d_inode, f, attr_get, attr_set, "%llu\n") == 0);
        // Set after the open, so the 5 read below shows that the value is fetched by the read and
        // not by the open.
        attr_value = 5;
        static char buf[32];
        loff_t pos = 0;
        XT_EXPECT_EQ(t, simple_attr_read(f, buf, 1, &pos), 1L);
        XT_EXPECT_EQ(t, buf[0], '5');
        loff_t wpos = 0;
        XT_EXPECT_EQ(t, simple_attr_write(f, "0x10", 4, &wpos), 4L);
        XT_EXPECT_EQ(t, attr_value, 16ULL);
        // The position is 1, so this read returns the rest of the old text "5\n", although the
        // value is already 16. Only the reset to 0 makes the new text "16\n".
        XT_EXPECT_EQ(t, simple_attr_read(f, buf, sizeof(buf), &pos), 1L);
        XT_EXPECT_EQ(t, buf[0], '\n');
        pos = 0;
        XT_EXPECT_EQ(t, simple_attr_read(f, buf, sizeof(buf), &pos), 3L);
        buf[3] = '\0';
        XT_EXPECT_STREQ(t, buf, "16\n");
        wpos = 0;
        // A leading 0 means octal: 1 * 8 + 7 = 15.
        XT_EXPECT_EQ(t, simple_attr_write(f, "017", 3, &wpos), 3L);
        XT_EXPECT_EQ(t, attr_value, 15ULL);
        simple_attr_release(d->d_inode, f);
        fput(f);
    });
}

static const file_operations table_fops = {};
// An entry's index becomes its inode number, so "one" gets 1 and "two" gets 2. The modes give
// permissions only; the regular-file type is added when the tree is built.
static const simple_file_desc table_files[] = {
    { nullptr }, { "one", &table_fops, 0400 }, { "two", &table_fops, 0644 }, { "" },
};
static int table_fill(super_block *sb, void *data, int silent) {
    return simple_fill_super(sb, 0x7461626c, table_files);
}
static int table_get_sb(fs_type *type, int flags, const char *dev, void *data, vfsmount *mnt) {
    return get_sb_nodev(type, flags, data, table_fill, mnt);
}
static fs_type table_fs = { .name = "xt-table", .get_sb = table_get_sb,
                            .kill_super = kill_litter_super };

// A table that uses index 1 still builds its tree, with a warning.
static void libfs_fill_from_table(xtest *t) {
    run_in_thread([&]() {
        XT_ASSERT(t, register_filesystem(&table_fs) == 0);
        u32 mark = log_mark();
        // Taken before the mount and compared after the unmount, so a reference left behind by
        // building or dropping the tree shows up.
        vfs_counts before = vfs_counts_now();
        vfsmount *m = vfs_kern_mount(&table_fs, 0, "xt-table", nullptr);
        XT_ASSERT(t, !IS_ERR(m));
        // The two literals join into one string that must match the logged message exactly,
        // including "arraywith" as one word.
        XT_EXPECT(t, log_contains(mark, "simple_fill_super: xt-table passed in a files arraywith "
                                        "an index of 1!"));
        ramfs_fixture view;
        // The fixture mounts nothing here. It borrows the mount made above for its lookups, and
        // its umount is what drops that mount.
        view.mnt = m;
        dentry *one = view.lookup(m->mnt_root, "one");
        dentry *two = view.lookup(m->mnt_root, "two");
        XT_ASSERT(t, one && two);
        XT_EXPECT_EQ(t, one->d_inode->i_ino, 1UL);
        XT_EXPECT_EQ(t, two->d_inode->i_ino, 2UL);
        XT_EXPECT_EQ(t, one->d_inode->i_mode, (umode_t)(S_IFREG | 0400));
        XT_EXPECT(t, two->d_inode->i_fop == &table_fops);
        // Both lookup references must go before the unmount, or they would still hold dentries of
        // the tree when the counts are compared.
        dput(one);
        dput(two);
        view.umount();
        XT_EXPECT_COUNTS(t, before);
        XT_EXPECT_EQ(t, unregister_filesystem(&table_fs), 0);
    });
}

XTEST_SUITE(fs_libfs, XTEST_CASE(libfs_dir_listing), XTEST_CASE(libfs_transaction_file),
            XTEST_CASE(libfs_attribute_file), XTEST_CASE(libfs_fill_from_table));
