// ioctl: the commands the core answers for every file and for regular
// files, what falls through to a file's own table, and extent maps built
// by the generic block walk over a fake block mapping.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fiemap.h>
#include <xumel/ioctl.h>
#include <xumel/pipe.h>
#include <xumel/string.h>

#include "fs_fixture.h"

// A ramfs file of 5000 bytes on descriptor 0, positioned at 1000, and a
// pipe on 1 and 2.
struct ioctl_fixture : fd0_file_fixture {
    // The base set-up goes first because it supplies descriptor 0. The write leaves the position
    // at 5000, so the seek back to 1000 is what gives FIONREAD something to count: 5000 - 1000 =
    // 4000 bytes.
    bool setup() {
        if (!fd0_file_fixture::setup())
            return false;
        static char data[5000];
        if (sys_write(0, data, sizeof(data)) != 5000 || sys_lseek(0, 1000, SEEK_SET) != 1000)
            return false;
        int fd[2];
        // The cases use literal descriptor numbers, so set-up fails unless the read end landed on
        // 1.
        return sys_pipe2(fd, 0) == 0 && fd[0] == 1;
    }
};

// The body runs in a thread of its own because it ends by giving up its privileges, and the
// changed credentials go away with that thread.
static void ioctl_core_commands(xtest *t) {
    run_in_thread([&]() {
        ioctl_fixture x;
        XT_ASSERT(t, x.setup());
        int v = -1;
        XT_EXPECT_EQ(t, sys_ioctl(0, FIOCLEX, 0), 0L);
        // F_GETFD returns the descriptor's flags, where 1 is close-on-exec. Reading them back
        // through fcntl shows that the ioctl changed the real flag and did not merely return 0.
        XT_EXPECT_EQ(t, sys_fcntl(0, F_GETFD, 0), 1L);
        XT_EXPECT_EQ(t, sys_ioctl(0, FIONCLEX, 0), 0L);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_GETFD, 0), 0L);
        v = 1;
        XT_EXPECT_EQ(t, sys_ioctl(1, FIONBIO, (unsigned long)&v), 0L);
        XT_EXPECT(t, x.at(1)->f_flags & O_NONBLOCK);
        v = 0;
        XT_EXPECT_EQ(t, sys_ioctl(1, FIONBIO, (unsigned long)&v), 0L);
        XT_EXPECT(t, !(x.at(1)->f_flags & O_NONBLOCK));
        XT_EXPECT_EQ(t, sys_ioctl(1, FIONBIO, 0x1000), -EFAULT);

        // Asynchronous mode through the pipe's fasync slot; a file without
        // one cannot have it.
        v = 1;
        XT_EXPECT_EQ(t, sys_ioctl(1, FIOASYNC, (unsigned long)&v), 0L);
        XT_EXPECT(t, x.at(1)->f_flags & FASYNC);
        XT_EXPECT_EQ(t, sys_ioctl(1, FIOASYNC, (unsigned long)&v), 0L); // unchanged
        v = 0;
        XT_EXPECT_EQ(t, sys_ioctl(1, FIOASYNC, (unsigned long)&v), 0L);
        XT_EXPECT(t, !(x.at(1)->f_flags & FASYNC));
        v = 1;
        XT_EXPECT_EQ(t, sys_ioctl(0, FIOASYNC, (unsigned long)&v), -ENOTTY);

        inode *ino = x.d->d_inode;
        // The block counts are planted so that FIOQSIZE has a known answer, 16 * 512 + 8 = 8200,
        // which cannot be confused with the file's length of 5000. FIOQSIZE stores a loff_t, hence
        // q; the neighbouring commands store an int in v.
        ino->i_blocks = 16;
        ino->i_bytes = 8;
        loff_t q = 0;
        XT_EXPECT_EQ(t, sys_ioctl(0, FIOQSIZE, (unsigned long)&q), 0L);
        XT_EXPECT_EQ(t, q, 16LL * 512 + 8);
        XT_EXPECT_EQ(t, sys_ioctl(1, FIOQSIZE, (unsigned long)&q), -ENOTTY); // a FIFO
        XT_EXPECT_EQ(t, sys_ioctl(0, FIGETBSZ, (unsigned long)&v), 0L);
        XT_EXPECT_EQ(t, v, 4096);

        // FIONREAD: what lies past the position of a regular file; the
        // pipe answers it itself.
        XT_EXPECT_EQ(t, sys_ioctl(0, FIONREAD, (unsigned long)&v), 0L);
        XT_EXPECT_EQ(t, v, 4000);
        XT_ASSERT(t, sys_write(2, "hello", 5) == 5);
        XT_EXPECT_EQ(t, sys_ioctl(1, FIONREAD, (unsigned long)&v), 0L);
        XT_EXPECT_EQ(t, v, 5);

        XT_EXPECT_EQ(t, sys_ioctl(0, FIBMAP, (unsigned long)&v), -EINVAL); // no bmap
        // The argument is null, yet the answer is -EOPNOTSUPP and not -EFAULT: the absent
        // operation has to be noticed before the request is read from user memory.
        XT_EXPECT_EQ(t, sys_ioctl(0, FS_IOC_FIEMAP, 0), -EOPNOTSUPP);
        XT_EXPECT_EQ(t, sys_ioctl(0, FIFREEZE, 0), -EOPNOTSUPP);
        XT_EXPECT_EQ(t, sys_ioctl(0, FITHAW, 0), -EINVAL);      // no device
        XT_EXPECT_EQ(t, sys_ioctl(0, 0x1234, 0), -ENOTTY);
        XT_EXPECT_EQ(t, sys_ioctl(1, 0x1234, 0), -EINVAL); // the pipe's own answer
        XT_EXPECT_EQ(t, sys_ioctl(9, FIOCLEX, 0), -EBADF);
        s16 resv[24] = {};
        resv[1] = 3; // whence
        XT_EXPECT_EQ(t, sys_ioctl(0, FS_IOC_RESVSP, (unsigned long)resv), -EINVAL);

        // This has to come last, since the thread cannot do privileged work afterwards. The same
        // two commands gave -EOPNOTSUPP and -EINVAL above; -EPERM now shows that the permission
        // check precedes both of those.
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, sys_ioctl(0, FIFREEZE, 0), -EPERM);
        XT_EXPECT_EQ(t, sys_ioctl(0, FITHAW, 0), -EPERM);
    });
}

// The probes count their calls because a return value alone would not show whether the other slot
// had been entered as well.
static int unlocked_calls, locked_calls;
static long probe_unlocked(file *f, unsigned cmd, unsigned long arg) {
    unlocked_calls++;
    return cmd == 1 ? -ENOIOCTLCMD : 42;
}
static int probe_locked(inode *ino, file *f, unsigned cmd, unsigned long arg) {
    locked_calls++;
    return 7;
}
// Both slots are filled with distinguishable answers, 42 and 7, so the result tells which one
// served the call.
static const file_operations unlocked_fops = { .ioctl = probe_locked,
                                               .ioctl_nolock = probe_unlocked };
static const file_operations locked_fops = { .ioctl = probe_locked };

// The unlocked slot goes first and its "not mine" becomes -EINVAL; the
// plain slot serves when it is the only one.
static void ioctl_file_tables(xtest *t) {
    run_in_thread([&]() {
        ioctl_fixture x;
        XT_ASSERT(t, x.setup());
        dentry *dir = x.fs.make(x.fs.root(), "dir", S_IFDIR | 0755);
        XT_ASSERT(t, dir);
        // A directory stands behind both files, so the commands kept for regular files do not
        // apply to them. Each file is given a dentry reference taken for it.
        file *a = alloc_file(x.fs.mnt, dentry_get(dir), file_can_read, &unlocked_fops);
        file *b = alloc_file(x.fs.mnt, dentry_get(dir), file_can_read, &locked_fops);
        XT_ASSERT(t, a && b);
        // The fixture occupies 0 to 2, so the next free descriptors are 3 and 4.
        XT_ASSERT(t, fd_install_new(a) == 3 && fd_install_new(b) == 4);
        XT_EXPECT_EQ(t, sys_ioctl(3, 2, 0), 42L);
        XT_EXPECT_EQ(t, sys_ioctl(3, 1, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_ioctl(4, 2, 0), 7L);
        // Both calls on descriptor 3 count here, the declined one too. The single locked call came
        // from descriptor 4, so a refusal by the unlocked slot did not fall back to the plain slot
        // of the same table. The totals must be checked before the FIONREAD below adds another
        // locked call.
        XT_EXPECT_EQ(t, unlocked_calls, 2);
        XT_EXPECT_EQ(t, locked_calls, 1);
        XT_EXPECT_EQ(t, sys_ioctl(4, FIONREAD, 0), 7L); // not a regular file
    });
}

// A file of five blocks: 0-1 at device blocks 100-101, a hole at 2, 3-4
// at 200-201.
static int fake_get_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
    static const struct {
        u64 first, count, dev;
    } runs[] = { { 0, 2, 100 }, { 3, 2, 200 } };
    for (const auto &r : runs) {
        if (iblock < r.first || iblock >= r.first + r.count)
            continue;
        // On entry b_size is the number of bytes wanted, on return the number mapped, cut at the
        // end of the run. Asking for 5 blocks at block 1 gives n = min(5, 0 + 2 - 1) = 1 at device
        // block 101.
        u64 want = bh->b_size >> ino->i_blkbits;
        u64 n = min(want, r.first + r.count - iblock);
        bh->b_state |= 1u << BHS_MAPPED;
        bh->b_blocknr = r.dev + (iblock - r.first);
        bh->b_size = (u32)(n << ino->i_blkbits);
        return 0;
    }
    // Success without BHS_MAPPED is how a hole is reported, here for block 2 and for blocks past
    // 4.
    return 0;
}
static int fake_fiemap(inode *ino, void *req, u64 start, u64 len) {
    return generic_block_fiemap(ino, (fiemap_request *)req, start, len, fake_get_block);
}

// The extent array must directly follow the header, since that is where the ioctl stores its
// results.
struct fiemap_buf {
    fiemap_user fm;
    fiemap_extent ext[4];
};

static void ioctl_fiemap_extents(xtest *t) {
    run_in_thread([&]() {
        ioctl_fixture x;
        XT_ASSERT(t, x.setup());
        inode *ino = x.d->d_inode;
        // A copy with one operation replaced keeps the inode's other operations working. The copy
        // lives on this stack, so the saved table must be put back before the lambda returns.
        inode_operations iops = *ino->i_op;
        iops.fiemap = fake_fiemap;
        const inode_operations *saved = ino->i_op;
        ino->i_op = &iops;
        // With the original 5000 bytes the file would end inside block 1, leaving the run at
        // blocks 3-4 outside it.
        i_size_write(ino, 5 * 4096);

        static fiemap_buf b;
        b = {};
        b.fm.fm_length = ~0ULL;
        b.fm.fm_extent_count = 4;
        XT_EXPECT_EQ(t, sys_ioctl(0, FS_IOC_FIEMAP, (unsigned long)&b), 0L);
        // Adjacent blocks join and the hole yields no entry, so five blocks become two extents:
        // bytes 0-8191 at 409600, and from 12288 at 819200.
        XT_EXPECT_EQ(t, b.fm.fm_mapped_extents, 2u);
        XT_EXPECT_EQ(t, b.ext[0].fe_logical, 0ULL);
        XT_EXPECT_EQ(t, b.ext[0].fe_physical, 100ULL * 4096);
        XT_EXPECT_EQ(t, b.ext[0].fe_length, 2ULL * 4096);
        XT_EXPECT_EQ(t, b.ext[0].fe_flags, (u32)FIEMAP_EXTENT_MERGED);
        XT_EXPECT_EQ(t, b.ext[1].fe_logical, 3ULL * 4096);
        XT_EXPECT_EQ(t, b.ext[1].fe_physical, 200ULL * 4096);
        XT_EXPECT_EQ(t, b.ext[1].fe_flags, (u32)(FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST));

        // Counting only; a full array of one.
        b = {};
        b.fm.fm_length = ~0ULL;
        XT_EXPECT_EQ(t, sys_ioctl(0, FS_IOC_FIEMAP, (unsigned long)&b), 0L);
        XT_EXPECT_EQ(t, b.fm.fm_mapped_extents, 2u);
        // With fm_extent_count 0 the extents are counted but not stored, so the cleared array
        // stays zero.
        XT_EXPECT_EQ(t, b.ext[0].fe_length, 0ULL);
        b.fm.fm_extent_count = 1;
        b.fm.fm_mapped_extents = 0;
        XT_EXPECT_EQ(t, sys_ioctl(0, FS_IOC_FIEMAP, (unsigned long)&b), 0L);
        XT_EXPECT_EQ(t, b.fm.fm_mapped_extents, 1u);

        // In the last row SYNC is accepted and XATTR is not, so fm_flags comes back holding just
        // the refused flag. A zero flags_after means that the flags are not checked.
        static const struct {
            u64 start, length;
            u32 flags, count;
            long want;
            u32 flags_after;
        } bad[] = {
            { 0, 0, 0, 1, -EINVAL, 0 },
            { 0, 4096, 0, 0x4924925, -EINVAL, 0 },
            { 1ULL << 60, 4096, 0, 1, -EFBIG, 0 },
            { 0, 4096, FIEMAP_FLAG_XATTR | FIEMAP_FLAG_SYNC, 1, -EBADR, FIEMAP_FLAG_XATTR },
        };
        for (const auto &c : bad) {
            b = {};
            b.fm = { c.start, c.length, c.flags, 0, c.count, 0 };
            XT_EXPECT_EQ(t, sys_ioctl(0, FS_IOC_FIEMAP, (unsigned long)&b), c.want);
            if (c.flags_after)
                XT_EXPECT_EQ(t, b.fm.fm_flags, c.flags_after);
        }
        ino->i_op = saved;
    });
}

XTEST_SUITE(fs_ioctl, XTEST_CASE(ioctl_core_commands), XTEST_CASE(ioctl_file_tables),
            XTEST_CASE(ioctl_fiemap_extents));
