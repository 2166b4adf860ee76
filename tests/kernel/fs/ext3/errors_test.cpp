// The ext3 error policy: error texts, the three reactions (continue,
// remount read-only, panic) with what each writes, reports on a read-only
// volume, aborts, and the superblock written back (free counts, write
// time, the revision raised). The region disks "errs", "flush" and "rev0"
// are saved after the boot and checked by e2fsck and dumpe2fs on the host.
#include <tests/kernel/fs/jbd/jbd_fixture.h>
#include <xumel/time.h>

#include "ext3_fixture.h"

static void errors_text_table(xtest *t) {
    static const struct {
        int err;
        const char *text;
    } cases[] = {
        {-EIO, "IO failure"},
        {-ENOMEM, "Out of memory"},
        {-ENOSPC, "error 28"},
        {-EINVAL, "error 22"},
        {-2147483647 - 1, "error 214748364"}, // the widest number, cut at 16 bytes
        {-2147483647, "error 214748364"},
    };
    char buf[24];
    for (const auto &c : cases) {
        memset(buf, 'X', sizeof(buf));
        const char *s = ext3_error_text(nullptr, c.err, buf);
        XT_EXPECT(t, s && !strcmp(s, c.text));
        for (size_t i = 16; i < sizeof(buf); i++)
            XT_EXPECT_EQ(t, buf[i], 'X');
    }
    XT_EXPECT(t, ext3_error_text(nullptr, -ENOSPC, nullptr) == nullptr);
    // -EROFS: the journal's state decides.
    XT_EXPECT(t, !strcmp(ext3_error_text(nullptr, -EROFS, buf), "Journal has aborted"));
    ext3_vol v(ext3_vol::region("e1k"));
    XT_ASSERT(t, v.ok() && v.load() == 0);
    XT_EXPECT(t, !strcmp(ext3_error_text(v.sb, -EROFS, buf), "Readonly filesystem"));
}

// A page disk holding a copy of the region's volume, loaded.
struct vol_copy : ext3_vol {
    explicit vol_copy(const char *region) : ext3_vol(td_config(16384)) {
        ext3_vol src(ext3_vol::region(region));
        static u8 sector[512];
        for (u64 s = 0; s < min<u64>(src.f.d.sectors, f.d.sectors); s++) {
            td_peek(&src.f.d, s, sector, 512);
            td_poke(&f.d, s, sector, 512);
        }
    }
};

struct policy_case {
    const char *name;
    u16 sb_errors;  // the superblock's behaviour, 0 to keep the image's
    const char *options;
    bool read_only; // the volume is mounted read-only
    bool goes_ro, aborts, written;
};

static const policy_case policies[] = {
    {"continue", 0, "errors=continue", false, false, false, true},
    {"remount-ro", 0, "errors=remount-ro", false, true, true, true},
    {"behaviour 1", EXT3_ERRORS_CONTINUE, "", false, false, false, true},
    {"behaviour 2", EXT3_ERRORS_RO, "", false, true, true, true},
    {"behaviour 0x55", 0x55, "", false, true, true, true},
    {"behaviour 3, remount-ro", EXT3_ERRORS_PANIC, "errors=remount-ro", false, true, true, true},
    {"read-only", 0, "errors=remount-ro", true, false, false, false},
    {"read-only continue", 0, "errors=continue", true, false, false, false},
};

// The options a mount starts from: the superblock's error behaviour.
static void start_options(ext3_vol &v, const char *options) {
    ext3_volume *sbi = v.sbi();
    u16 behaviour = le16_to_cpu(v.es()->s_errors);
    sbi->s_mount_opt = EXT3_MOUNT_RESERVATION | (behaviour == EXT3_ERRORS_CONTINUE ? EXT3_MOUNT_ERRORS_CONT
                                                 : behaviour == EXT3_ERRORS_PANIC  ? EXT3_MOUNT_ERRORS_PANIC
                                                                                   : EXT3_MOUNT_ERRORS_RO);
    static char text[64];
    strlcpy(text, options, sizeof(text));
    unsigned long inum = 0, devnum = 0, blocks = 0;
    ext3_options_parse(text, v.sb, &inum, &devnum, &blocks, 0);
}

static void errors_policy_table(xtest *t) {
    for (const policy_case &c : policies) {
        vol_copy v("e1k");
        XT_ASSERT(t, v.ok());
        XT_ASSERT(t, v.load() == 0);
        if (c.sb_errors)
            v.es()->s_errors = cpu_to_le16(c.sb_errors);
        start_options(v, c.options);
        if (c.read_only)
            v.sb->s_flags |= MS_RDONLY;
        ext3_super_block before;
        v.disk_super(&before);
        u32 mark = log_mark();
        ext3_report_error(v.sb, "policy_test", "inode %d is %s", 12, "odd");
        ext3_super_block after;
        v.disk_super(&after);
        bool ro = v.sb->s_flags & MS_RDONLY, aborted = ext3_test_opt(v.sb, EXT3_MOUNT_ABORT);
        bool written = memcmp(&before, &after, sizeof(before)) != 0;
        bool said = log_contains(mark, "EXT3-fs error (device xtd") &&
                    log_contains(mark, "): policy_test: inode 12 is odd\n");
        bool said_ro = log_contains(mark, "Remounting filesystem read-only");
        if (ro != (c.goes_ro || c.read_only) || aborted != c.aborts || written != c.written || !said ||
            said_ro != c.goes_ro)
            xtest_fail(t, __FILE__, __LINE__, "%s: read-only %d, aborted %d, written %d, reported %d/%d", c.name,
                       ro, aborted, written, said, said_ro);
        // The error is recorded in memory whatever the volume's state.
        XT_EXPECT(t, v.sbi()->s_mount_state & EXT3_ERROR_FS);
        XT_EXPECT(t, le16_to_cpu(v.es()->s_state) & EXT3_ERROR_FS);
        if (c.written)
            XT_EXPECT(t, le16_to_cpu(after.s_state) & EXT3_ERROR_FS);
    }
}

// The other reports: a warning changes nothing; an errno report is quiet
// for -EROFS on a read-only volume; an abort goes read-only without
// writing the superblock.
static void errors_reports(xtest *t) {
    vol_copy v("e1k");
    XT_ASSERT(t, v.ok() && v.load() == 0);
    start_options(v, "errors=continue");
    u32 mark = log_mark();
    ext3_report_warning(v.sb, "warn_test", "%u blocks", 7u);
    XT_EXPECT(t, log_contains(mark, "EXT3-fs warning (device xtd"));
    XT_EXPECT(t, log_contains(mark, "): warn_test: 7 blocks\n"));
    XT_EXPECT(t, !(v.sbi()->s_mount_state & EXT3_ERROR_FS));

    mark = log_mark();
    ext3_report_errno(v.sb, "errno_test", -ENOSPC);
    XT_EXPECT(t, log_contains(mark, ") in errno_test: error 28\n"));
    XT_EXPECT(t, v.sbi()->s_mount_state & EXT3_ERROR_FS);
    XT_EXPECT(t, !(v.sb->s_flags & MS_RDONLY));

    ext3_super_block before, after;
    v.disk_super(&before);
    mark = log_mark();
    ext3_report_abort(v.sb, "abort_test", "Abort forced by %s", "user");
    v.disk_super(&after);
    XT_EXPECT(t, log_contains(mark, "ext3_abort called.\n"));
    XT_EXPECT(t, log_contains(mark, "): abort_test: Abort forced by user\n"));
    XT_EXPECT(t, log_contains(mark, "Remounting filesystem read-only"));
    XT_EXPECT(t, v.sb->s_flags & MS_RDONLY);
    XT_EXPECT(t, ext3_test_opt(v.sb, EXT3_MOUNT_ABORT));
    XT_EXPECT(t, !memcmp(&before, &after, sizeof(before)));

    // Read-only now: -EROFS outside a handle is not reported.
    mark = log_mark();
    ext3_report_errno(v.sb, "errno_test", -EROFS);
    XT_EXPECT(t, !log_contains(mark, "errno_test"));
    ext3_report_errno(v.sb, "errno_test", -EIO);
    XT_EXPECT(t, log_contains(mark, ") in errno_test: IO failure\n"));
    // A second abort on the read-only volume says so and stops.
    mark = log_mark();
    ext3_report_abort(v.sb, "abort_test", "again");
    XT_EXPECT(t, !log_contains(mark, "Remounting filesystem read-only"));
}

// "remount-ro" on the region "errs": the host finds the error recorded.
static void errors_recorded_on_disk(xtest *t) {
    ext3_vol v(ext3_vol::region("errs"));
    XT_ASSERT(t, v.ok() && v.load() == 0);
    start_options(v, "errors=remount-ro");
    ext3_report_error(v.sb, "errors_recorded_on_disk", "block %lu is wrong", 5000ul);
    XT_EXPECT(t, v.sb->s_flags & MS_RDONLY);
    XT_EXPECT_EQ(t, blkdev_issue_flush(v.f.bdev(), nullptr), 0);
    ext3_super_block es;
    v.disk_super(&es);
    XT_EXPECT_EQ(t, le16_to_cpu(es.s_state), (u16)(EXT3_VALID_FS | EXT3_ERROR_FS));
}

// The write-back stores the descriptors' free counts and the time.
static void errors_super_flush(xtest *t) {
    ext3_vol v(ext3_vol::region("flush"));
    XT_ASSERT(t, v.ok() && v.load() == 0);
    v.es()->s_free_blocks_count = cpu_to_le32(1);
    v.es()->s_free_inodes_count = cpu_to_le32(2);
    unsigned long now = get_seconds();
    XT_EXPECT_EQ(t, ext3_super_flush(v.sb, v.es()), 0);
    XT_EXPECT_EQ(t, blkdev_issue_flush(v.f.bdev(), nullptr), 0);
    ext3_super_block es;
    v.disk_super(&es);
    XT_EXPECT_EQ(t, le32_to_cpu(es.s_free_blocks_count), 5815u);
    XT_EXPECT_EQ(t, le32_to_cpu(es.s_free_inodes_count), 245u);
    XT_EXPECT(t, le32_to_cpu(es.s_wtime) >= now && le32_to_cpu(es.s_wtime) <= now + 5);
    // Read-only: the counts, not the time.
    v.sb->s_flags |= MS_RDONLY;
    v.es()->s_wtime = cpu_to_le32(1700000000);
    v.es()->s_free_blocks_count = 0;
    XT_EXPECT_EQ(t, ext3_super_flush(v.sb, v.es()), 0);
    XT_EXPECT_EQ(t, blkdev_issue_flush(v.f.bdev(), nullptr), 0);
    v.disk_super(&es);
    XT_EXPECT_EQ(t, le32_to_cpu(es.s_wtime), 1700000000u);
    XT_EXPECT_EQ(t, le32_to_cpu(es.s_free_blocks_count), 5815u);
    // Without a superblock buffer there is nothing to write.
    ext3_volume *sbi = v.sbi();
    buffer_head *sbh = sbi->s_sbh;
    sbi->s_sbh = nullptr;
    XT_EXPECT_EQ(t, ext3_super_flush(v.sb, v.es()), 0);
    sbi->s_sbh = sbh;
}

// Revision 0 raised to 1: fixed first inode and inode size, feature words
// untouched, nothing written until the superblock is.
static void errors_dynamic_rev(xtest *t) {
    ext3_vol v(ext3_vol::region("rev0"));
    XT_ASSERT(t, v.ok() && v.load() == 0);
    ext3_super_block es;
    u32 mark = log_mark();
    ext3_update_dynamic_rev(v.sb);
    XT_EXPECT(t, log_contains(mark, "EXT3-fs warning (device xtd"));
    XT_EXPECT(t, log_contains(mark, "): ext3_update_dynamic_rev: updating to rev 1 because of new feature flag, "
                                    "running e2fsck is recommended\n"));
    v.disk_super(&es);
    XT_EXPECT_EQ(t, le32_to_cpu(es.s_rev_level), 0u);
    XT_EXPECT_EQ(t, le32_to_cpu(v.es()->s_rev_level), 1u);
    XT_EXPECT_EQ(t, le32_to_cpu(v.es()->s_first_ino), 11u);
    XT_EXPECT_EQ(t, le16_to_cpu(v.es()->s_inode_size), (u16)128);
    XT_EXPECT_EQ(t, le32_to_cpu(v.es()->s_feature_compat), 0u);
    XT_EXPECT_EQ(t, ext3_super_flush(v.sb, v.es()), 0);
    XT_EXPECT_EQ(t, blkdev_issue_flush(v.f.bdev(), nullptr), 0);
    v.disk_super(&es);
    XT_EXPECT_EQ(t, le32_to_cpu(es.s_rev_level), 1u);
    // Already dynamic: nothing more, no warning.
    mark = log_mark();
    ext3_update_dynamic_rev(v.sb);
    XT_EXPECT(t, !log_contains(mark, "ext3_update_dynamic_rev"));
}

// With a journal: a failed journal call aborts its handle once, the
// handle's stop reports the error, the policy aborts the journal, and
// handles are refused from then on.
static void errors_with_journal(xtest *t) {
    static const jbd_geom jdev = {"jdev", 1024, 2, 4096};
    jbd_rig r(jdev);
    XT_ASSERT(t, r.ok && r.load() == 0);
    vol_copy v("e1k");
    XT_ASSERT(t, v.ok() && v.load() == 0);
    start_options(v, "errors=remount-ro");
    r.j->j_private = v.sb;
    v.sbi()->s_journal = r.j;
    XT_EXPECT_EQ(t, ext3_volume_commit_force(v.sb), 0);

    journal_handle *h = ext3_journal_start_sb(v.sb, 4);
    XT_ASSERT(t, !IS_ERR(h));
    u32 mark = log_mark();
    ext3_handle_abort_report("ext3_test", "journal_get_write_access", nullptr, h, -EIO);
    ext3_handle_abort_report("ext3_test", "journal_dirty_metadata", nullptr, h, -ENOMEM);
    XT_EXPECT(t, log_contains(mark, "ext3_test: aborting transaction: IO failure in journal_get_write_access\n"));
    XT_EXPECT(t, !log_contains(mark, "journal_dirty_metadata"));
    XT_EXPECT_EQ(t, h->h_err, -EIO);
    XT_EXPECT(t, h->h_flags & H_ABORTED);
    mark = log_mark();
    XT_EXPECT_EQ(t, ext3_handle_stop("ext3_test_stop", h), -EIO);
    XT_EXPECT(t, log_contains(mark, ") in ext3_test_stop: IO failure\n"));
    XT_EXPECT(t, log_contains(mark, "Remounting filesystem read-only"));
    XT_EXPECT(t, r.j->j_state_bits & JF_ABORTED);
    XT_EXPECT_EQ(t, r.j->j_error, -EIO); // kept for the next mount
    XT_EXPECT(t, current->journal_info == nullptr);
    char buf[16];
    XT_EXPECT(t, !strcmp(ext3_error_text(v.sb, -EROFS, buf), "Journal has aborted"));

    // Read-only: no handle, and nothing to commit.
    XT_EXPECT_EQ(t, PTR_ERR(ext3_journal_start_sb(v.sb, 4)), (long)-EROFS);
    XT_EXPECT_EQ(t, ext3_volume_commit_force(v.sb), 0);
    // Writable again with the journal aborted: refused, and read-only again.
    v.sb->s_flags &= ~MS_RDONLY;
    mark = log_mark();
    XT_EXPECT_EQ(t, PTR_ERR(ext3_journal_start_sb(v.sb, 4)), (long)-EROFS);
    XT_EXPECT(t, log_contains(mark, "): ext3_journal_start_sb: Detected aborted journal\n"));
    XT_EXPECT(t, v.sb->s_flags & MS_RDONLY);
    v.sbi()->s_journal = nullptr;
}

XTEST_SUITE(ext3_errors, XTEST_CASE(errors_text_table), XTEST_CASE(errors_with_journal), XTEST_CASE(errors_policy_table), XTEST_CASE(errors_reports),
            XTEST_CASE(errors_recorded_on_disk), XTEST_CASE(errors_super_flush), XTEST_CASE(errors_dynamic_rev));

// "errors=panic": the superblock is written, then the panic.
static void errors_panic(xtest *t) {
    vol_copy v("e1k");
    XT_ASSERT(t, v.ok() && v.load() == 0);
    start_options(v, "errors=panic");
    ext3_report_error(v.sb, "errors_panic", "the end");
    XT_EXPECT(t, false);
}

XTEST_SUITE(ext3_errors_panic, XTEST_CASE(errors_panic));
