// A file's growth on the FAT32 volume of 512-byte clusters (fat32.img on a
// region disk): the FAT buffers the growth keeps referenced across its
// clusters, the FAT block it claims in and the second FAT's copy of it, are
// given back when the file's inode is evicted; a write marks its file for
// archiving; the runs of a chain read on through the FAT; and a file whose
// clusters another file's break into runs reads back.
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/mnt_namespace.h>
#include <xumel/byteorder.h>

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

// A FAT32 entry as the disk holds it in FAT copy `copy`.
static u32 disk_ent32(fat_region_vol &v, int copy, u32 entry) {
    fat_volume *sbi = MSDOS_SB(v.sb());
    const u64 at = ((u64)sbi->fat_start + (u64)copy * sbi->fat_length) * v.sb()->s_blocksize + entry * 4;
    return get_unaligned_le32(v.f.d.medium + at) & 0x0fffffff;
}

// The first sector of FAT copy `copy`'s block holding entry.
static u64 fat_ent_sector(fat_region_vol &v, int copy, u32 entry) {
    fat_volume *sbi = MSDOS_SB(v.sb());
    const u64 block = sbi->fat_start + (u64)copy * sbi->fat_length + ((entry * 4) >> v.sb()->s_blocksize_bits);
    return block << (v.sb()->s_blocksize_bits - 9);
}

static void set_next_free(fat_region_vol &v, u32 entry) {
    fat_volume *sbi = MSDOS_SB(v.sb());
    mutex_guard g(&sbi->fat_lock);
    sbi->prev_free = entry - 1;
}

static int remount(fat_region_vol &v, unsigned long flags) {
    return (int)sys_mount(nullptr, v.s.at("m"), nullptr, MS_REMOUNT | flags, nullptr);
}

// A file's growth by a second cluster, claimed in another FAT block than
// its first's, where the link into it is then stored: the link's write or
// its copy's fails. The link is undone before the claim is freed, so that
// neither the memory nor the disk, in either copy, leads from the first
// cluster into a free one; the growth tells the error, and once the disk
// works the file grows on.
static void fat_grow_link_failure_undone(xtest *t) {
    run_in_thread([t] {
        fat_region_vol v("xtfat32");
        XT_ASSERT(t, v.ok());
        const u32 m = MSDOS_SB(v.sb())->max_cluster;
        struct {
            const char *name;
            bool sync_mount; // else the file alone asks for synchronous writes
            int copy;        // the FAT copy whose block of the link fails
        } cases[] = {
            { "file's own synchronous writes, link's block fails", false, 0 },
            { "synchronous mount, link's copy fails", true, 1 },
        };
        int row = 0;
        for (auto &c : cases) {
            // The first cluster the last entry of a block, the second a few
            // entries into the next, both free, well below the volume's end.
            const u32 first = ((m - 2000) & ~127u) + 256 * row++ + 127, second = first + 4;
            XT_CASE_EQ(t, c.name, disk_ent32(v, 0, first), 0);
            XT_CASE_EQ(t, c.name, disk_ent32(v, 0, second), 0);
            if (c.sync_mount)
                XT_ASSERT(t, !remount(v, MS_SYNCHRONOUS));
            file *f = filp_open(v.s.at("m/linkfail.bin"), O_CREAT | O_RDWR | O_EXCL, 0644);
            XT_ASSERT(t, !IS_ERR(f));
            inode *ino = f->f_mapping->host;
            if (!c.sync_mount)
                ino->i_flags |= S_SYNC;
            static char data[1024];
            for (size_t i = 0; i < sizeof(data); i++)
                data[i] = (char)(i * 5 + row);
            set_next_free(v, first);
            loff_t pos = 0;
            XT_CASE_EQ(t, c.name, vfs_write(f, data, 512, &pos), 512);
            XT_CASE_EQ(t, c.name, MSDOS_I(ino)->i_start, first);
            set_next_free(v, second);
            v.f.d.fail_sector = fat_ent_sector(v, c.copy, first);
            v.f.d.fail_error = -EIO;
            {
                mutex_guard g(&ino->i_mutex);
                int cluster = 0;
                XT_CASE_EQ(t, c.name, fat_grow_cluster(ino, &MSDOS_I(ino)->grow_fe, &cluster), -EIO);
            }
            v.f.d.fail_error = 0;
            XT_CASE_EQ(t, c.name, ino->i_blocks, 1);
            fat_ent_cursor fe = {};
            XT_CASE_EQ(t, c.name, fat_ent_fetch(ino, &fe, (int)first), (int)FAT_ENT_EOF);
            XT_CASE_EQ(t, c.name, fat_ent_fetch(ino, &fe, (int)second), FAT_ENT_FREE);
            fat_ent_release(&fe);
            XT_CASE_EQ(t, c.name, vfs_fsync(f, f->f_path.dentry, 0), 0);
            for (int copy = 0; copy < 2; copy++) {
                XT_CASE_EQ(t, c.name, disk_ent32(v, copy, first), 0x0fffffff);
                XT_CASE_EQ(t, c.name, disk_ent32(v, copy, second), 0);
            }
            // The disk back: the file grows and reads back whole.
            XT_CASE_EQ(t, c.name, vfs_write(f, data + 512, 512, &pos), 512);
            static char got[sizeof(data)];
            pos = 0;
            XT_CASE_EQ(t, c.name, vfs_read(f, got, sizeof(got), &pos), sizeof(got));
            XT_CASE_EQ(t, c.name, memcmp(got, data, sizeof(data)), 0);
            ino->i_flags &= ~S_SYNC;
            filp_close(f, nullptr);
            XT_CASE_EQ(t, c.name, sys_unlink(v.s.at("m/linkfail.bin")), 0);
            if (c.sync_mount)
                XT_ASSERT(t, !remount(v, 0));
        }
    });
}

static void sync_vol(fat_region_vol &v) {
    anon_down_read(&v.sb()->s_umount);
    sync_filesystem(v.sb());
    anon_up_read(&v.sb()->s_umount);
}

// Whether FAT block `block`'s buffer and its second copy's hold the same.
static bool copies_equal_in_memory(fat_region_vol &v, u64 block) {
    super_block *sb = v.sb();
    buffer_head *a = __find_get_block(sb->s_bdev, block, (unsigned)sb->s_blocksize);
    buffer_head *b = __find_get_block(sb->s_bdev, block + MSDOS_SB(sb)->fat_length, (unsigned)sb->s_blocksize);
    bool same = a && b && !memcmp(a->b_addr, b->b_addr, sb->s_blocksize);
    brelse(a);
    brelse(b);
    return same;
}

static bool copies_equal_on_disk(fat_region_vol &v, u64 block) {
    const u32 bs = (u32)v.sb()->s_blocksize;
    const u8 *medium = v.f.d.medium;
    return !memcmp(medium + block * bs, medium + (block + MSDOS_SB(v.sb())->fat_length) * bs, bs);
}

// A free of a chain over two FAT blocks whose first block's copy fails to
// be written, on a synchronous mount, skips the second block's copy, which
// a file's growth keeps: the kept copy is marked behind, so that the next
// growth in that block, the mount no longer synchronous, copies it whole
// rather than its two entries, and the two FATs agree again.
static void fat_skipped_copy_marks_kept_behind(xtest *t) {
    run_in_thread([t] {
        fat_region_vol v("xtfat32");
        XT_ASSERT(t, v.ok());
        fat_volume *sbi = MSDOS_SB(v.sb());
        // The second block's first entry, well below the volume's end and
        // clear of the other cases' clusters.
        const u32 b = (sbi->max_cluster - 3000) & ~127u;
        const u64 second_block = sbi->fat_start + ((b * 4) >> v.sb()->s_blocksize_bits);
        for (u32 e = b - 3; e <= b + 3; e++)
            XT_ASSERT(t, disk_ent32(v, 0, e) == 0);
        static char data[5 * 512];
        memset(data, 0x5a, sizeof(data));
        // The chain freed: three clusters at the first block's end, two at
        // the second's start.
        set_next_free(v, b - 3);
        file *g = filp_open(v.s.at("m/freed.bin"), O_CREAT | O_WRONLY | O_EXCL, 0644);
        XT_ASSERT(t, !IS_ERR(g));
        loff_t pos = 0;
        XT_EXPECT_EQ(t, vfs_write(g, data, sizeof(data), &pos), (ssize_t)sizeof(data));
        XT_EXPECT_EQ(t, MSDOS_I(g->f_mapping->host)->i_start, (int)(b - 3));
        filp_close(g, nullptr);
        // The growing file, right after it in the second block.
        set_next_free(v, b + 2);
        file *f = filp_open(v.s.at("m/keeps.bin"), O_CREAT | O_WRONLY | O_EXCL, 0644);
        XT_ASSERT(t, !IS_ERR(f));
        fat_inode_rec *fi = MSDOS_I(f->f_mapping->host);
        pos = 0;
        XT_EXPECT_EQ(t, vfs_write(f, data, 512, &pos), (ssize_t)512);
        XT_EXPECT_EQ(t, fi->i_start, (int)(b + 2));
        XT_ASSERT(t, fi->grow_mirror && fi->grow_mirror->b_blocknr == second_block + sbi->fat_length);
        XT_ASSERT(t, !remount(v, MS_SYNCHRONOUS));
        v.f.d.fail_sector = fat_ent_sector(v, 1, b - 1);
        v.f.d.fail_error = -EIO;
        g = filp_open(v.s.at("m/freed.bin"), O_WRONLY | O_TRUNC, 0);
        XT_EXPECT(t, !IS_ERR(g));
        if (!IS_ERR(g))
            filp_close(g, nullptr);
        v.f.d.fail_error = 0;
        XT_ASSERT(t, !remount(v, 0));
        set_next_free(v, b + 3);
        XT_EXPECT_EQ(t, vfs_write(f, data, 512, &pos), (ssize_t)512);
        XT_EXPECT(t, copies_equal_in_memory(v, second_block));
        filp_close(f, nullptr);
        // The first block's copy, whose write failed, is copied again at its
        // block's next change: a cluster claimed there and freed.
        set_next_free(v, b - 3);
        g = filp_open(v.s.at("m/freed.bin"), O_WRONLY, 0);
        XT_ASSERT(t, !IS_ERR(g));
        pos = 0;
        XT_EXPECT_EQ(t, vfs_write(g, data, 512, &pos), (ssize_t)512);
        filp_close(g, nullptr);
        sync_vol(v);
        XT_EXPECT(t, copies_equal_on_disk(v, second_block));
        XT_EXPECT(t, copies_equal_on_disk(v, second_block - 1));
        XT_EXPECT_EQ(t, sys_unlink(v.s.at("m/freed.bin")), 0L);
        XT_EXPECT_EQ(t, sys_unlink(v.s.at("m/keeps.bin")), 0L);
    });
}

// A synchronous directory with no cluster yet, as a damaged volume gives
// it, whose first cluster's store into its entry fails: the start goes
// back to none, so that the entry leads into no cluster the caller frees.
static void fat_dir_first_cluster_store_failure(xtest *t) {
    run_in_thread([t] {
        fat_region_vol v("xtfat32");
        XT_ASSERT(t, v.ok());
        XT_ASSERT(t, !sys_mkdir(v.s.at("m/nostart"), 0755));
        // Its entry on the disk before the disk fails.
        v.evict();
        dentry *d = v.get("nostart");
        XT_ASSERT(t, d);
        inode *dir = d->d_inode;
        fat_inode_rec *fi = MSDOS_I(dir);
        const int start = fi->i_start;
        int cluster;
        XT_ASSERT(t, !fat_claim_clusters(dir, &cluster, 1));
        fi->i_start = fi->i_logstart = 0;
        dir->i_flags |= S_DIRSYNC;
        fat_volume *sbi = MSDOS_SB(v.sb());
        v.f.d.fail_sector = (u64)(fi->i_pos >> sbi->dir_per_block_bits) << (v.sb()->s_blocksize_bits - 9);
        v.f.d.fail_error = -EIO;
        XT_EXPECT_EQ(t, fat_chain_append(dir, cluster, 1), -EIO);
        v.f.d.fail_error = 0;
        XT_EXPECT_EQ(t, fi->i_start, 0);
        XT_EXPECT_EQ(t, fi->i_logstart, 0);
        // The directory as it was, the cluster given back.
        dir->i_flags &= ~S_DIRSYNC;
        fi->i_start = fi->i_logstart = start;
        XT_EXPECT_EQ(t, fat_sync_inode(dir), 0);
        XT_EXPECT_EQ(t, fat_free_clusters(dir, cluster), 0);
        dput(d);
        XT_EXPECT_EQ(t, sys_rmdir(v.s.at("m/nostart")), 0L);
    });
}

XTEST_SUITE(fat_grow, XTEST_CASE(fat_grow_buffers_given_back), XTEST_CASE(fat_write_marks_archive),
            XTEST_CASE(fat_ent_runs), XTEST_CASE(fat_interleaved_runs_read),
            XTEST_CASE(fat_grow_link_failure_undone), XTEST_CASE(fat_skipped_copy_marks_kept_behind),
            XTEST_CASE(fat_dir_first_cluster_store_failure));
