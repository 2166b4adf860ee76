// ISO 9660 inside the kernel: record dates, the name mappings and name
// rules on crafted records; sessions chosen through a drive that answers
// the CD-ROM layer's table-of-contents and multisession requests; and file
// handles of a mounted volume, their decoding and stale ones.
#include <xumel/binfmts.h>
#include <xumel/cdio.h>
#include <xumel/cdrom.h>
#include <xumel/cmdline.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/kdev_t.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>

#include <fs/isofs/isofs_internal.h>
#include <tests/kernel/fs/bdev_disk_fixture.h>

// Checks the ISO 9660 code at two levels. The first three cases call date, name and dentry helpers
// directly on tables of crafted input and need no disk. The other two load an image file into a
// memory disk, replace the disk's direct ioctl with one that answers from the shared drive state,
// and mount it through a device node. Because the session is picked during the mount, a case must
// fill in drive before mounting and unmount before the next row. Which copy of a file is then
// read, which track was asked for and what the log says reveal the choice made.
#define ISO_DIR "/xtest/fs/isofs/"
// A macro, so that the reported line is the caller's; the message lets a table-driven case name
// the row that failed.
#define ISO_FAIL(t, ...) xtest_fail((t), __FILE__, __LINE__, __VA_ARGS__)

static void iso_record_dates(xtest *t) {
    static const struct {
        // Years since 1900, month, day, hour, minute, second, then the offset from GMT in quarter
        // hours. 1 March 1972 is 730 + 31 + 29 = 790 days after the epoch, 68256000 seconds; an
        // offset of 4 is one hour east, so 3600 is subtracted. A date before 1970 gives 0.
        u8 date[7];
        int high_sierra;
        long want;
    } cases[] = {
        {{72, 3, 1, 0, 0, 0, 0}, 0, 68256000},
        {{69, 12, 31, 23, 59, 59, 0}, 0, 0},
        {{70, 1, 1, 0, 0, 1, 0}, 0, 1},
        {{72, 3, 1, 0, 0, 0, 53}, 0, 68256000},                 // offset out of range: ignored
        {{72, 3, 1, 0, 0, 0, (u8)-52}, 0, 68256000 + 13 * 3600}, // GMT-13
        {{72, 3, 1, 0, 0, 0, 4}, 0, 68256000 - 3600},           // GMT+1
        {{72, 3, 1, 0, 0, 0, 4}, 1, 68256000},                  // High Sierra has no offset
        {{120, 2, 29, 12, 34, 56, 0}, 0, 1582979696},
    };
    for (auto &c : cases)
        XT_EXPECT_EQ(t, iso_record_time(c.date, c.high_sierra), c.want);
}

// A directory record named name, with a System Use area su of su_len bytes.
static int make_record(u8 *rec, const char *name, u8 flags, const u8 *su = nullptr, int su_len = 0) {
    int nl = (int)strlen(name);
    // A name of even length gets a pad byte, so that the System Use area starts on an even offset.
    // The name starts at offset 33, so "_RUN;1" with 6 characters puts the area at 33 + 6 + 1 =
    // 40. The total must fit the one-byte length field.
    int len = ISO_DR_NAME + nl + !(nl & 1) + su_len;
    // The whole 256 bytes are cleared, so rec must be at least that large and nothing from the
    // previous row survives.
    memset(rec, 0, 256);
    rec[ISO_DR_LENGTH] = (u8)len;
    rec[ISO_DR_FLAGS] = flags;
    rec[ISO_DR_NAME_LEN] = (u8)nl;
    memcpy(rec + ISO_DR_NAME, name, (size_t)nl);
    if (su)
        memcpy(rec + ISO_DR_NAME + nl + !(nl & 1), su, (size_t)su_len);
    return len;
}

static void iso_name_mappings(xtest *t) {
    // One version ending is dropped and any other ';' or '/' becomes a dot: "X.;1.;1" loses its
    // last ".;1", and the inner ';' turns it into "x..1".
    static const struct {
        const char *raw, *normal;
    } cases[] = {
        {"README.TXT;1", "readme.txt"}, {"FOO.;1", "foo"}, {"A;2", "a.2"},
        {"DIR/X", "dir.x"},             {"NOVERSION", "noversion"}, {"X.;1.;1", "x..1"},
    };
    u8 rec[256];
    char out[300];
    for (auto &c : cases) {
        make_record(rec, c.raw, 0);
        int n = iso_map_name(rec, out);
        // The mapping returns a length and the test adds the terminator itself before comparing.
        out[n] = 0;
        XT_EXPECT_STREQ(t, out, c.normal);
    }
    // The Acorn area: '!' for '_' with the attribute bit, the file type for
    // a typed file, nothing for a directory or another area size.
    u8 su[32] = {};
    memcpy(su, "ARCHIMEDES", 10);
    su[11] = 0xfa;
    su[12] = 0xff;
    su[13] = 0xff;
    su[19] = 1;
    // The last row passes 31 of the 32 bytes; the area is then ignored as a whole, so even the '_'
    // stays. A directory still gets its '!' but no type suffix.
    static const struct {
        const char *raw;
        u8 flags;
        int su_len;
        const char *want;
    } acorn[] = {
        {"_RUN;1", 0, 32, "!run,ffa"},
        {"_RUN;1", ISO_FL_DIR, 32, "!run"},
        {"_RUN;1", 0, 31, "_run"},
    };
    for (auto &c : acorn) {
        make_record(rec, c.raw, c.flags, su, c.su_len);
        int n = iso_acorn_name(rec, out);
        out[n] = 0;
        XT_EXPECT_STREQ(t, out, c.want);
    }
}

static void iso_name_rules(xtest *t) {
    static const struct {
        // Index into iso_dentry_ops. As the rows show, 1 ignores case, 2 ignores trailing dots, 3
        // does both and 0 compares exactly. Case folding covers Latin-1: 0xc9 and 0xe9 are one
        // letter, while 0xd7 and 0xf7 also differ by 0x20 but are the multiplication and division
        // signs.
        int rules;
        const char *a, *b;
        bool same;
    } cases[] = {
        {0, "File", "File", true},          {0, "File", "file", false},
        {1, "FILE.TXT", "file.txt", true},  {1, "CAF\xc9", "caf\xe9", true},
        {1, "\xd7", "\xf7", false},         {2, "file.txt.", "file.txt", true},
        {2, "File.", "file", false},        {3, "FILE.TXT.", "file.txt", true},
        {3, "...", "", true},               {3, "a.b", "a.c", false},
    };
    for (auto &c : cases) {
        const dentry_ops *ops = &iso_dentry_ops[c.rules];
        hashed_name a = {0, (u32)strlen(c.a), (const unsigned char *)c.a};
        hashed_name b = {0, (u32)strlen(c.b), (const unsigned char *)c.b};
        ops->hash(nullptr, &a);
        ops->hash(nullptr, &b);
        XT_EXPECT_EQ(t, ops->compare(nullptr, &a, &b) == 0, c.same);
        // Names that compare equal must hash alike, or a cached entry would be searched for in the
        // wrong chain. Different names may collide, so their hashes are not compared.
        if (c.same)
            XT_EXPECT_EQ(t, a.hash, b.hash);
    }
}

// A memory disk holding an image, with a drive's answers to the two
// CD-ROM requests, mounted through a node of its own.
static struct {
    // The toc fields answer the request for one track, the ms fields the request for the last
    // session. toc_asked goes the other way: cd_ioctl records the requested track there, and 0
    // means that none was asked for.
    int toc_err, toc_lba, toc_ctrl, toc_asked;
    int ms_err, ms_lba, ms_xa;
} drive;

static int cd_ioctl(block_device *bdev, unsigned mode, unsigned cmd, unsigned long arg) {
    if (cmd == CDROM_TOC_TRACK) {
        cdrom_toc_track *te = (cdrom_toc_track *)arg;
        // Recorded before any refusal, so a request that fails is still seen: the session=5 row
        // expects track 6 together with -EINVAL.
        drive.toc_asked = te->track;
        if (drive.toc_err || te->format != CDROM_LBA)
            return drive.toc_err ? drive.toc_err : -EINVAL;
        // The control bits sit in the low half of the byte. Control 4 marks a data track and gives
        // 0x14; 0 is an audio track.
        te->kind_ctrl = (u8)(1 << 4 | drive.toc_ctrl);
        te->addr.lba = drive.toc_lba;
        return 0;
    }
    if (cmd == CDROMMULTISESSION) {
        cdrom_session_info *ms = (cdrom_session_info *)arg;
        if (drive.ms_err || ms->addr_format != CDROM_LBA)
            return drive.ms_err ? drive.ms_err : -EINVAL;
        ms->addr.lba = drive.ms_lba;
        ms->xa_flag = (u8)drive.ms_xa;
        return 0;
    }
    return -ENOTTY;
}

static blkdev_operations cd_ops;

// A host-made file of the archive, whole.
struct iso_image {
    u8 *buf = nullptr;
    // Stays 0 when the open fails or the read comes up short, so it also serves as the success
    // flag.
    long size = 0;
    explicit iso_image(const char *path) {
        file *f = filp_open(path, O_RDONLY, 0);
        if (IS_ERR(f))
            return;
        long n = (long)f->f_mapping->host->i_size;
        // The extra byte holds a terminating zero, which lets a text file be given to sscanf as it
        // is.
        buf = (u8 *)vmalloc((unsigned long)n + 1);
        if (buf && kernel_read(f, 0, (char *)buf, (unsigned long)n) == n)
            size = n;
        buf[size] = 0;
        fput(f);
    }
    ~iso_image() { vfree(buf); }
};

struct iso_disk {
    // Must be declared before fx, whose size is computed from it: members are initialized in
    // declaration order.
    iso_image img;
    bdev_disk_fixture fx;
    bool ok;
    vfsmount *mnt = nullptr;
    // The disk length is rounded up to whole sectors, so 1000 bytes take (1000 + 511) / 512 = 2. A
    // failed image still gets one sector, and ok then tells the caller to stop.
    explicit iso_disk(const char *path)
        : img(path), fx(img.size ? (u64)(img.size + 511) / 512 : 1, "xtiso") {
        ok = img.size && fx.ok;
        if (!ok)
            return;
        td_poke(&fx.f.d, 0, img.buf, (u32)img.size);
        // The disk's own operations are copied and just the direct ioctl is replaced, so reads
        // still go to the memory disk.
        cd_ops = *fx.disk()->fops;
        cd_ops.ioctl_direct = cd_ioctl;
        fx.disk()->fops = &cd_ops;
        // Removes a node left by an earlier run, which would make mknod fail.
        sys_unlink("/dev/xtiso");
        ok = sys_mknod("/dev/xtiso", S_IFBLK | 0600, new_encode_dev(fx.devt())) == 0;
    }
    // Returns 0 or a negative errno. On failure mnt goes back to null, so that umount and the
    // destructor never see an error pointer.
    int mount(const char *opts) {
        char data[64] = "";
        if (opts)
            strlcpy(data, opts, sizeof(data));
        mnt = do_kern_mount("iso9660", MS_RDONLY, "/dev/xtiso", data);
        if (IS_ERR(mnt)) {
            int err = (int)PTR_ERR(mnt);
            mnt = nullptr;
            return err;
        }
        return 0;
    }
    void umount() {
        if (mnt)
            mntput(mnt);
        // Cleared so that a second call, such as the destructor's after an explicit unmount, does
        // nothing.
        mnt = nullptr;
    }
    dentry *lookup(dentry *dir, const char *name) {
        // lookup_one_len needs the directory's i_mutex held. The result may be an error pointer or
        // a dentry without an inode, and the caller drops the reference.
        mutex_lock(&dir->d_inode->i_mutex);
        dentry *d = lookup_one_len(name, dir, (int)strlen(name));
        mutex_unlock(&dir->d_inode->i_mutex);
        return d;
    }
    // The first bytes of a file of the root.
    int read(const char *name, char *buf, int len) {
        dentry *d = lookup(mnt->mnt_root, name);
        if (IS_ERR(d))
            return (int)PTR_ERR(d);
        if (!d->d_inode) {
            dput(d);
            return -ENOENT;
        }
        // The open takes over both references, which is why no dput follows on either path.
        file *f = dentry_open(d, mntget(mnt), O_RDONLY, current_cred());
        if (IS_ERR(f))
            return (int)PTR_ERR(f);
        // One byte is kept back for the terminator; a failed read leaves an empty string.
        int n = kernel_read(f, 0, buf, (unsigned long)len - 1);
        fput(f);
        buf[n > 0 ? n : 0] = 0;
        return n;
    }
    ~iso_disk() {
        // Runs before the members are destroyed, so the volume is gone before its disk.
        umount();
        sys_unlink("/dev/xtiso");
    }
};

// The kernel log's text from the last clear.
static char iso_klog[16384];
static const char *klog_text() {
    task_struct *tk = current;
    unsigned long old = tk->thread.addr_limit;
    // The syslog call expects a user pointer and iso_klog is kernel memory, so the address limit
    // is raised for the two calls and restored afterwards.
    tk->thread.addr_limit = KERNEL_ADDR_LIMIT;
    // Action 3 reads the whole log without consuming it and action 5 clears it, so the next call
    // returns just what was logged in between. The text is overwritten by that call.
    long n = sys_syslog(3, iso_klog, sizeof(iso_klog) - 1);
    sys_syslog(5, nullptr, 0);
    tk->thread.addr_limit = old;
    iso_klog[n > 0 ? n : 0] = 0;
    return iso_klog;
}

static void iso_sessions_from_the_drive(xtest *t) {
    iso_disk disk(ISO_DIR "multi.iso");
    XT_ASSERT(t, disk.ok);
    // Holds the start sectors of the image's two sessions as text, so the numbers are not built
    // into the test.
    iso_image starts(ISO_DIR "multi-sessions.txt");
    unsigned s1 = 0, s2 = 0;
    XT_ASSERT(t, starts.size && sscanf((const char *)starts.buf, "%u %u", &s1, &s2) == 2);
    // The two sessions hold different text in both.txt, so its content shows which tree was
    // mounted. Session n is looked up as track n + 1: session=1 asks for track 2, gets s2 and
    // reads "second". Session 99 is refused without asking the drive, so its asked is 0.
    static const struct {
        const char *opts;
        int toc_err, toc_track, toc_ctrl; // the track's answer
        int ms_err, ms_session, ms_xa;    // the last session's answer (1 or 2)
        int asked;                        // the track asked for, or 0
        const char *both;                 // what both.txt holds
        const char *log;
    } cases[] = {
        {"session=0", 0, 1, 4, 0, 2, 1, 1, "first\n", "ISOFS: Session 1 start %u type 4"},
        {"session=1", 0, 2, 4, 0, 2, 1, 2, "second\n", "ISOFS: Session 2 start %u type 4"},
        // An audio track: the last session instead.
        {"session=0", 0, 1, 0, 0, 2, 1, 1, "second\n", "ISOFS: Invalid session number or type of track"},
        {"session=5", -EINVAL, 0, 0, 0, 1, 1, 6, "first\n", "ISOFS: Invalid session number\n"},
        {"session=99", 0, 1, 4, 0, 1, 1, 0, "first\n", "ISOFS: Invalid session number\n"},
        {nullptr, 0, 0, 0, 0, 1, 1, 0, "first\n", nullptr},
        // Without the XA flag, the descriptors at 16 (the newest tree).
        {nullptr, 0, 0, 0, 0, 1, 0, 0, "second\n", nullptr},
        {nullptr, 0, 0, 0, -EIO, 1, 1, 0, "second\n", nullptr},
        {"sbsector=0", 0, 0, 0, 0, 1, 1, 0, "second\n", nullptr},
    };
    for (auto &c : cases) {
        const char *row = c.opts ? c.opts : "-";
        drive.toc_err = c.toc_err;
        drive.toc_lba = (int)(c.toc_track == 2 ? s2 : s1);
        drive.toc_ctrl = c.toc_ctrl;
        drive.toc_asked = 0;
        drive.ms_err = c.ms_err;
        drive.ms_lba = (int)(c.ms_session == 2 ? s2 : s1);
        drive.ms_xa = c.ms_xa;
        // Called for its side effect: it clears the log, so the search below cannot match a
        // message from an earlier row.
        klog_text();
        if (disk.mount(c.opts)) {
            ISO_FAIL(t, "[%s] mount failed", row);
            continue;
        }
        char buf[32] = "";
        if (disk.read("both.txt", buf, sizeof(buf)) <= 0 || strcmp(buf, c.both))
            ISO_FAIL(t, "[%s] both.txt holds \"%s\"", row, buf);
        if (drive.toc_asked != c.asked)
            ISO_FAIL(t, "[%s] track %d asked for", row, drive.toc_asked);
        const char *log = klog_text();
        if (c.log) {
            char want[96];
            // The row's log text is itself the format, filled with the same start sector that the
            // drive reported.
            snprintf(want, sizeof(want), c.log, c.toc_track == 2 ? s2 : s1);
            if (!strstr(log, want))
                ISO_FAIL(t, "[%s] no \"%s\" in the log", row, want);
        }
        disk.umount();
    }
}

static void iso_file_handles(xtest *t) {
    iso_disk disk(ISO_DIR "rrj.iso");
    XT_ASSERT(t, disk.ok);
    XT_ASSERT(t, disk.mount(nullptr) == 0);
    super_block *sb = disk.mnt->mnt_sb;
    const export_operations *ops = (const export_operations *)sb->s_export_op;
    XT_ASSERT(t, ops && ops->encode_fh && ops->fh_to_dentry && ops->fh_to_parent && ops->get_parent);
    dentry *root = disk.mnt->mnt_root;
    dentry *sub = disk.lookup(root, "sub");
    XT_ASSERT(t, !IS_ERR(sub) && sub->d_inode);
    dentry *inner = disk.lookup(sub, "inner.txt");
    XT_ASSERT(t, !IS_ERR(inner) && inner->d_inode);

    u32 fh[6];
    // The length is counted in words, going in as the room available and coming out as the words
    // used. A connectable handle takes 5, so 4 is too small and the answer is 255.
    int len = 4;
    XT_EXPECT_EQ(t, ops->encode_fh(inner, fh, &len, 1), 255);
    len = 3;
    XT_EXPECT_EQ(t, ops->encode_fh(inner, fh, &len, 0), 1);
    XT_EXPECT_EQ(t, len, 3);
    dentry *d = ops->fh_to_dentry(sb, fh, len, 1);
    XT_EXPECT(t, !IS_ERR_OR_NULL(d) && d->d_inode == inner->d_inode);
    if (!IS_ERR_OR_NULL(d))
        dput(d);
    // Connectable: the parent rides along; a directory never gets it.
    len = 5;
    XT_EXPECT_EQ(t, ops->encode_fh(inner, fh, &len, 1), 2);
    XT_EXPECT_EQ(t, len, 5);
    d = ops->fh_to_parent(sb, fh, len, 2);
    XT_EXPECT(t, !IS_ERR_OR_NULL(d) && d->d_inode == sub->d_inode);
    if (!IS_ERR_OR_NULL(d))
        dput(d);
    // A type 1 handle carries no parent, so the result is null and not an error pointer.
    XT_EXPECT(t, ops->fh_to_parent(sb, fh, 3, 1) == nullptr);
    len = 5;
    XT_EXPECT_EQ(t, ops->encode_fh(sub, fh, &len, 1), 1);
    XT_EXPECT_EQ(t, len, 3);
    // The parent of a directory, and of the root: the root.
    d = ops->get_parent(sub);
    XT_EXPECT(t, !IS_ERR_OR_NULL(d) && d->d_inode == root->d_inode);
    if (!IS_ERR_OR_NULL(d))
        dput(d);
    d = ops->get_parent(root);
    XT_EXPECT(t, !IS_ERR_OR_NULL(d) && d->d_inode == root->d_inode);
    if (!IS_ERR_OR_NULL(d))
        dput(d);
    // inner is a regular file, and get_parent serves directories alone.
    XT_EXPECT_EQ(t, PTR_ERR(ops->get_parent(inner)), (long)-EACCES);
    // Stale: block 0, another generation; a short handle or unknown type.
    len = 3;
    // Encoded again because fh last held the handle of sub. Its words are the block, the offset
    // within it and the generation; each copy below spoils one of them.
    ops->encode_fh(inner, fh, &len, 0);
    u32 stale[3] = {0, fh[1], fh[2]};
    XT_EXPECT_EQ(t, PTR_ERR(ops->fh_to_dentry(sb, stale, 3, 1)), (long)-ESTALE);
    u32 other[3] = {fh[0], fh[1], fh[2] + 5};
    XT_EXPECT_EQ(t, PTR_ERR(ops->fh_to_dentry(sb, other, 3, 1)), (long)-ESTALE);
    XT_EXPECT(t, ops->fh_to_dentry(sb, fh, 2, 1) == nullptr);
    XT_EXPECT(t, ops->fh_to_dentry(sb, fh, 3, 3) == nullptr);
    // An offset past the block: refused before any read.
    u32 far[3] = {fh[0], 0, 0};
    ((u16 *)&far[1])[0] = 4096;
    XT_EXPECT_EQ(t, PTR_ERR(ops->fh_to_dentry(sb, far, 3, 1)), (long)-EINVAL);
    // These references pin the volume and must be dropped before disk goes out of scope and
    // unmounts it.
    dput(inner);
    dput(sub);
}

XTEST_SUITE(isofs, XTEST_CASE(iso_record_dates), XTEST_CASE(iso_name_mappings),
            XTEST_CASE(iso_name_rules), XTEST_CASE(iso_sessions_from_the_drive),
            XTEST_CASE(iso_file_handles));
