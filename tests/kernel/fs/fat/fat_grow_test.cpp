// A file's growth on the FAT32 volume of 512-byte clusters (fat32.img on a
// region disk): the FAT buffers the growth keeps referenced across its
// clusters, the FAT block it claims in and the second FAT's copy of it, are
// given back when the file's inode is evicted; a write marks its file for
// archiving; the runs of a chain read on through the FAT; and a file whose
// clusters another file's break into runs reads back.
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

// fat_ent_run over hand-made chains in free entries: a run over a FAT
// block's end, one cut by the count asked for, at the block's end and past
// it, by a gap, by the end of the chain and by the volume's end.
static void fat_ent_runs(xtest *t) {
    run_in_thread([t] {
        fat_region_vol v("xtfat32");
        XT_ASSERT(t, v.ok());
        inode *ino = v.root.dentry->d_inode;
        const u32 m = MSDOS_SB(v.sb())->max_cluster;
        // Five entries before a 128-entry block's end, well below the
        // volume's last clusters.
        const int b = (int)((m - 600) & ~127u) + 122;
        struct link { int entry, value; };
        const link links[] = {
            { b, b + 1 }, { b + 1, b + 2 }, { b + 2, b + 3 }, { b + 3, b + 4 }, { b + 4, b + 5 },
            { b + 5, b + 6 }, { b + 6, b + 7 }, { b + 7, b + 8 }, { b + 8, b + 9 }, { b + 9, b + 20 },
            { b + 20, b + 21 }, { b + 21, (int)FAT_ENT_EOF },
            { (int)m - 3, (int)m - 2 }, { (int)m - 2, (int)m - 1 }, { (int)m - 1, (int)m },
        };
        fat_ent_cursor fe = {};
        for (const link &l : links)
            XT_ASSERT(t, fat_ent_fetch(ino, &fe, l.entry) == FAT_ENT_FREE);
        for (const link &l : links) {
            XT_ASSERT(t, fat_ent_fetch(ino, &fe, l.entry) >= 0);
            XT_ASSERT(t, !fat_ent_store(ino, &fe, l.value, 0));
        }
        struct { int from, max, n; } cases[] = {
            { b, 100, 9 },        // over the block's end to the gap
            { b, 3, 3 },          // the count asked for
            { b, 6, 6 },          // at the block's last entry
            { b, 7, 7 },          // one past it
            { b + 9, 100, 0 },    // the gap at once
            { b + 20, 100, 1 },   // the chain's end
            { (int)m - 3, 100, 2 }, // the volume's end
            { b, 0, 0 },
        };
        for (auto &c : cases)
            XT_EXPECT_EQ(t, fat_ent_run(ino, c.from, c.max), c.n);
        for (const link &l : links) {
            XT_ASSERT(t, fat_ent_fetch(ino, &fe, l.entry) >= 0);
            XT_ASSERT(t, !fat_ent_store(ino, &fe, FAT_ENT_FREE, 0));
        }
        fat_ent_release(&fe);
    });
}

// Two files grown in turn, three clusters to one and one to the other: the
// first's chain is runs of three, each the run after the last but one
// cluster on; read back whole after the eviction, each run mapped ahead
// and remembered apart.
static void fat_interleaved_runs_read(xtest *t) {
    run_in_thread([t] {
        fat_region_vol v("xtfat32");
        XT_ASSERT(t, v.ok());
        constexpr int rounds = 40;
        static char buf[rounds * 3 * 512];
        for (size_t i = 0; i < sizeof(buf); i++)
            buf[i] = (char)(i * 13 + i / 512);
        file *a = filp_open(v.s.at("m/runs.bin"), O_CREAT | O_WRONLY | O_EXCL, 0644);
        file *o = filp_open(v.s.at("m/other.bin"), O_CREAT | O_WRONLY | O_EXCL, 0644);
        XT_ASSERT(t, !IS_ERR(a) && !IS_ERR(o));
        loff_t pa = 0, po = 0;
        static const char one[512] = { 7 };
        for (int r = 0; r < rounds; r++) {
            XT_ASSERT(t, vfs_write(a, buf + r * 1536, 1536, &pa) == 1536);
            XT_ASSERT(t, vfs_write(o, one, sizeof(one), &po) == (ssize_t)sizeof(one));
        }
        filp_close(a, nullptr);
        filp_close(o, nullptr);
        v.evict();
        a = filp_open(v.s.at("m/runs.bin"), O_RDONLY, 0);
        XT_ASSERT(t, !IS_ERR(a));
        static char got[sizeof(buf)];
        pa = 0;
        XT_EXPECT_EQ(t, vfs_read(a, got, sizeof(got), &pa), (ssize_t)sizeof(got));
        XT_EXPECT(t, !memcmp(got, buf, sizeof(buf)));
        filp_close(a, nullptr);
    });
}

XTEST_SUITE(fat_grow, XTEST_CASE(fat_grow_buffers_given_back), XTEST_CASE(fat_write_marks_archive),
            XTEST_CASE(fat_ent_runs), XTEST_CASE(fat_interleaved_runs_read));
