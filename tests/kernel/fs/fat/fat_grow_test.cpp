// A file's growth on the FAT32 volume of 512-byte clusters (fat32.img on a
// region disk): the FAT buffers the growth keeps referenced across its
// clusters, the FAT block it claims in and the second FAT's copy of it, are
// given back when the file's inode is evicted; and a write marks its file
// for archiving.
#include <xumel/fcntl.h>
#include <xumel/fs.h>

#include <fs/fat/fat_internal.h>
#include <tests/kernel/fs/fat/fat_vol_fixture.h>

static void fat_grow_buffers_given_back(xtest *t) {
    run_in_thread([t] {
        fat_region_vol v("xtfat32");
        XT_ASSERT(t, v.ok());
        // 300 clusters: the chain's entries run over a FAT block's end.
        static char buf[300 * 512];
        for (size_t i = 0; i < sizeof(buf); i++)
            buf[i] = (char)(i * 7 + 1);
        file *f = filp_open(v.s.at("m/grown.bin"), O_CREAT | O_WRONLY | O_EXCL, 0644);
        XT_ASSERT(t, !IS_ERR(f));
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_write(f, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
        filp_close(f, nullptr);
        dentry *d = v.get("grown.bin");
        XT_ASSERT(t, d);
        fat_inode_rec *fi = MSDOS_I(d->d_inode);
        buffer_head *held = fi->grow_fe.nr_bhs ? fi->grow_fe.bhs[0] : nullptr, *mirror = fi->grow_mirror;
        XT_ASSERT(t, held && mirror);
        // The second FAT's copy of the block the claim holds.
        XT_EXPECT_EQ(t, mirror->b_blocknr, held->b_blocknr + MSDOS_SB(v.sb())->fat_length);
        get_bh(held);
        get_bh(mirror);
        int held_refs = atomic_read(&held->b_refs), mirror_refs = atomic_read(&mirror->b_refs);
        dput(d);
        v.evict();
        XT_EXPECT_EQ(t, atomic_read(&held->b_refs), held_refs - 1);
        XT_EXPECT_EQ(t, atomic_read(&mirror->b_refs), mirror_refs - 1);
        brelse(held);
        brelse(mirror);
        // Read back after the eviction, through the chain alone.
        f = filp_open(v.s.at("m/grown.bin"), O_RDONLY, 0);
        XT_ASSERT(t, !IS_ERR(f));
        static char got[sizeof(buf)];
        pos = 0;
        XT_EXPECT_EQ(t, vfs_read(f, got, sizeof(got), &pos), (ssize_t)sizeof(got));
        XT_EXPECT(t, !memcmp(got, buf, sizeof(buf)));
        filp_close(f, nullptr);
    });
}

// A write to a file whose archive bit was cleared sets it again at its
// end; one to a file that has it leaves it.
static void fat_write_marks_archive(xtest *t) {
    run_in_thread([t] {
        fat_region_vol v("xtfat32");
        XT_ASSERT(t, v.ok());
        file *f = filp_open(v.s.at("m/arch.bin"), O_CREAT | O_WRONLY | O_EXCL, 0644);
        XT_ASSERT(t, !IS_ERR(f));
        fat_inode_rec *fi = MSDOS_I(f->f_mapping->host);
        static const char data[100] = { 1 };
        for (int round = 0; round < 2; round++) {
            if (round == 0)
                fi->i_attrs &= ~ATTR_ARCH;
            loff_t pos = round * 100;
            XT_EXPECT_EQ(t, vfs_write(f, data, sizeof(data), &pos), (ssize_t)sizeof(data));
            XT_EXPECT(t, fi->i_attrs & ATTR_ARCH);
        }
        filp_close(f, nullptr);
    });
}

XTEST_SUITE(fat_grow, XTEST_CASE(fat_grow_buffers_given_back), XTEST_CASE(fat_write_marks_archive));
