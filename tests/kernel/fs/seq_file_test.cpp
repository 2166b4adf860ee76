// Sequential files: records of any length read whole, reads of any size
// and position giving the same text, records a show hides, the seek rules,
// and the formatting helpers at the buffer's end.
#include <tests/kernel/kernel/task_fixture.h>

#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>

#include "fs_fixture.h"

// Records 0..nr-1: record i is len[i] bytes of 'a' + i, ending in '\n';
// record hide shows nothing and asks to be skipped.
struct record_set {
    int nr;
    size_t len[8];
    int hide = -1;
    int starts = 0; // iterator starts, i.e. traversals
};
static record_set *recs;

static void *rec_start(seq_file *m, loff_t *pos) {
    recs->starts++;
    return *pos < recs->nr ? (void *)(long)(*pos + 1) : nullptr;
}
static void *rec_next(seq_file *m, void *v, loff_t *pos) {
    ++*pos;
    return *pos < recs->nr ? (void *)(long)(*pos + 1) : nullptr;
}
static void rec_stop(seq_file *m, void *v) {}
static int rec_show(seq_file *m, void *v) {
    int i = (int)(long)v - 1;
    if (i == recs->hide) {
        seq_puts(m, "hidden");
        return 1; // positive: skip the record
    }
    for (size_t k = 0; k + 1 < recs->len[i]; k++)
        seq_putc(m, (char)('a' + i));
    seq_putc(m, '\n');
    return 0;
}
static const seq_iter_ops rec_ops = { rec_start, rec_stop, rec_next, rec_show };
static int rec_open(inode *ino, file *f) { return seq_open(f, &rec_ops); }
static const file_operations rec_fops = {
    .seek = seq_lseek, .read = seq_read, .open = rec_open, .release = seq_release,
};

// The expected text of the set.
static size_t expected(const record_set &r, char *out) {
    size_t n = 0;
    for (int i = 0; i < r.nr; i++) {
        if (i == r.hide)
            continue;
        memset(out + n, 'a' + i, r.len[i] - 1);
        n += r.len[i];
        out[n - 1] = '\n';
    }
    return n;
}

// A ramfs node opened with the record operations.
struct seq_fixture {
    ramfs_fixture fs;
    dentry *d = nullptr;
    bool setup() {
        if (fs.mount())
            return false;
        d = fs.make(fs.root(), "records", S_IFREG | 0444);
        return d;
    }
    file *open() {
        file *f = alloc_file(fs.mnt, dentry_get(d), file_can_read | file_can_seek | file_can_pread,
                             &rec_fops);
        if (f && f->f_op->open(d->d_inode, f)) {
            fput(f);
            return nullptr;
        }
        return f;
    }
};

static char want[40000], got[40000];

static void seq_reads_of_any_size(xtest *t) {
    run_in_thread([&]() {
        seq_fixture x;
        XT_ASSERT(t, x.setup());
        static record_set r = { 5, { 10, 8193, 1, 4096, 300 } };
        recs = &r;
        size_t n = expected(r, want);
        struct {
            const char *what;
            size_t chunk;
        } cases[] = { { "one read", sizeof(got) }, { "1 byte", 1 }, { "7 bytes", 7 },
                      { "4096 bytes", 4096 }, { "4097 bytes", 4097 } };
        for (auto &c : cases) {
            file *f = x.open();
            XT_ASSERT(t, f);
            size_t total = 0;
            for (;;) {
                ssize_t k = vfs_read(f, got + total, c.chunk, &f->f_pos);
                if (k <= 0) {
                    XT_EXPECT_EQ(t, k, 0L);
                    break;
                }
                total += (size_t)k;
            }
            if (total != n || memcmp(got, want, n))
                xtest_fail(t, __FILE__, __LINE__, "%s: %zu bytes, want %zu", c.what, total, n);
            // The 8193-byte record needed a buffer of 16384.
            XT_EXPECT_EQ(t, ((seq_file *)f->private_data)->size, (size_t)16384);
            fput(f);
        }
    });
}

// A read at a position inside a record starts with the rest of it; a
// record whose show asks to be skipped leaves no trace.
static void seq_positions_and_hidden(xtest *t) {
    run_in_thread([&]() {
        seq_fixture x;
        XT_ASSERT(t, x.setup());
        static record_set r = { 4, { 100, 5000, 20, 30 }, 2 };
        recs = &r;
        size_t n = expected(r, want);
        XT_EXPECT_EQ(t, n, (size_t)5130);
        file *f = x.open();
        XT_ASSERT(t, f);
        static const loff_t at[] = { 0, 50, 99, 100, 2000, 5099, 5100, 5129, 5130, 9000 };
        for (loff_t pos : at) {
            loff_t p = pos;
            ssize_t k = vfs_read(f, got, 64, &p);
            size_t left = pos < (loff_t)n ? n - (size_t)pos : 0;
            size_t wantn = left < 64 ? left : 64;
            if (k != (ssize_t)wantn || memcmp(got, want + (pos < (loff_t)n ? pos : 0), wantn))
                xtest_fail(t, __FILE__, __LINE__, "at %lld: %ld bytes", pos, (long)k);
        }
        want[n] = '\0';
        XT_EXPECT(t, !strstr(want, "hidden"));
        fput(f);
    });
}

static void seq_seeks(xtest *t) {
    run_in_thread([&]() {
        seq_fixture x;
        XT_ASSERT(t, x.setup());
        static record_set r = { 3, { 10, 10, 10 } };
        recs = &r;
        expected(r, want);
        file *f = x.open();
        XT_ASSERT(t, f);
        XT_EXPECT_EQ(t, vfs_read(f, got, 15, &f->f_pos), 15L);
        int starts = r.starts;
        // Back to the read position: the iterator does not run again.
        XT_EXPECT_EQ(t, vfs_llseek(f, 15, SEEK_SET), 15LL);
        XT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_CUR), 15LL);
        XT_EXPECT_EQ(t, r.starts, starts);
        XT_EXPECT_EQ(t, vfs_read(f, got, 5, &f->f_pos), 5L);
        XT_EXPECT(t, !memcmp(got, want + 15, 5));
        // Elsewhere: traversed again from the start.
        XT_EXPECT_EQ(t, vfs_llseek(f, 3, SEEK_SET), 3LL);
        XT_EXPECT(t, r.starts > starts);
        XT_EXPECT_EQ(t, vfs_read(f, got, 30, &f->f_pos), 27L);
        XT_EXPECT(t, !memcmp(got, want + 3, 27));
        XT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_END), (loff_t)-EINVAL);
        XT_EXPECT_EQ(t, vfs_llseek(f, -1, SEEK_SET), (loff_t)-EINVAL);
        XT_EXPECT_EQ(t, vfs_llseek(f, -40, SEEK_CUR), (loff_t)-EINVAL);
        XT_EXPECT_EQ(t, f->f_pos, 30LL);
        // Writing positions is refused on a sequential file.
        XT_EXPECT(t, !(f->f_mode & file_can_pwrite));
        fput(f);
    });
}

// The helpers at the buffer's end: an exact fit counts as overflow, and
// escaped characters become backslash and three octal digits.
static void seq_format_helpers(xtest *t) {
    static char buf[16];
    seq_file m;
    seq_buffer_init(&m, buf, 8);
    XT_EXPECT_EQ(t, seq_printf(&m, "%s", "1234567"), 0);
    XT_EXPECT_EQ(t, m.count, (size_t)7);
    XT_EXPECT_EQ(t, seq_printf(&m, "x"), -1);
    XT_EXPECT_EQ(t, m.count, m.size);

    seq_buffer_init(&m, buf, sizeof(buf));
    XT_EXPECT_EQ(t, seq_escape(&m, "a b\tc\\", " \t\n\\"), 0);
    buf[m.count] = '\0';
    XT_EXPECT_STREQ(t, buf, "a\\040b\\011c\\134");
    seq_buffer_init(&m, buf, 8);
    XT_EXPECT_EQ(t, seq_escape(&m, "a  b", " "), -1);
    XT_EXPECT_EQ(t, m.count, m.size);

    run_in_thread([&]() {
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *dir = fs.make(fs.root(), "my dir", S_IFDIR | 0755);
        XT_ASSERT(t, dir);
        static char pbuf[64];
        seq_file pm;
        seq_buffer_init(&pm, pbuf, sizeof(pbuf));
        path p = { fs.mnt, dir };
        XT_EXPECT(t, seq_path(&pm, &p, " \t\n\\") >= 0);
        pbuf[pm.count] = '\0';
        XT_EXPECT_STREQ(t, pbuf, "/my\\040dir");
    });
}

XTEST_SUITE(fs_seq_file, XTEST_CASE(seq_reads_of_any_size), XTEST_CASE(seq_positions_and_hidden),
            XTEST_CASE(seq_seeks), XTEST_CASE(seq_format_helpers));
