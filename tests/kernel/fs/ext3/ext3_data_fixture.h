// An ext3 volume mounted by the mount itself: the region disk registered
// for opening, a device node made for it and the volume mounted through
// the VFS ("data=ordered" unless the options say otherwise); the suites
// reach the volume's record, journal and root through the mount.
#pragma once

#include <xumel/err.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/highmem.h>
#include <xumel/kdev_t.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <tests/kernel/fs/bdev_disk_fixture.h>

#include "ext3_fixture.h"

// A bare in-memory inode of ext3's kind, outside any volume.
static inline inode *ext3_test_inode_alloc(super_block *) {
    ext3_inode_mem *ei = (ext3_inode_mem *)kzalloc(sizeof(ext3_inode_mem), GFP_KERNEL);
    if (!ei)
        return nullptr;
    ext3_inode_mem_init_once(ei);
    return &ei->vfs_inode;
}
static inline void ext3_test_inode_free(inode *ino) { kfree(EXT3_I(ino)); }

struct ext3_open_vol : ext3_vol {
    vfsmount *mnt = nullptr;
    inode *jinode = nullptr;
    inode *root = nullptr;
    journal *j = nullptr;
    bool attached = false;
    char node[40];
    int err;

    // options: mount options, or none for the defaults.
    explicit ext3_open_vol(const char *label, const char *options = nullptr) : ext3_vol(ext3_vol::region(label)) {
        // The mount makes the volume's record; the base's is not used.
        kfree(sb);
        sb = nullptr;
        snprintf(node, sizeof(node), "/dev/xte-%s", label);
        err = f.ok ? open(options) : -ENODEV;
    }

    int open(const char *options) {
        int e = bdev_disk_attach(&f.d, node + 5);
        if (e)
            return e;
        attached = true;
        sys_unlink(node);
        e = (int)sys_mknod(node, S_IFBLK | 0600, new_encode_dev(disk_devt(&f.d.disk)));
        if (e)
            return e;
        static char data[160];
        snprintf(data, sizeof(data), "data=ordered%s%s", options ? "," : "", options ? options : "");
        mnt = do_kern_mount("ext3", 0, node, data);
        if (IS_ERR(mnt)) {
            e = (int)PTR_ERR(mnt);
            mnt = nullptr;
            return e;
        }
        sb = mnt->mnt_sb;
        j = sbi()->s_journal;
        jinode = j->j_file_inode;
        root = sb->s_root->d_inode;
        return 0;
    }
    // The volume unmounted (the log flushed home, the superblock written),
    // the disk's cache flushed and the disk no longer open to the VFS.
    int close() {
        if (mnt)
            mntput(mnt);
        mnt = nullptr;
        sb = nullptr;
        j = nullptr;
        jinode = nullptr;
        root = nullptr;
        if (!attached)
            return 0;
        attached = false;
        int e = blkdev_issue_flush(f.bdev(), nullptr);
        sys_unlink(node);
        blk_unregister_region(disk_devt(&f.d.disk), TD_MAX_PARTS);
        bdi_unregister(&f.q()->backing_dev_info);
        return e;
    }
    ~ext3_open_vol() { close(); }

    inode *iget(unsigned long nr) { return ext3_inode_load(sb, nr); }

    // Runs fn(handle) in a handle of credits and commits it; fn's error
    // or the stop's.
    template <typename F> int in_handle(int credits, F fn) {
        journal_handle *h = ext3_journal_start_sb(sb, credits);
        if (IS_ERR(h))
            return (int)PTR_ERR(h);
        int e = fn(h);
        int se = ext3_handle_stop("ext3_test", h);
        if (!e)
            e = se;
        if (!e)
            e = journal_force_commit(j);
        return e;
    }
    // Writes len bytes at pos through the inode's page operations, as the
    // buffered write path does; write end's result.
    int write(inode *ino, loff_t pos, const void *buf, unsigned len, unsigned copied = ~0u) {
        const address_space_ops *a = ino->i_mapping->a_ops;
        page *p = nullptr;
        void *fsdata = nullptr;
        int e = a->write_begin(nullptr, ino->i_mapping, pos, len, 0, &p, &fsdata);
        if (e)
            return e;
        copied = min(copied, len);
        u8 *k = (u8 *)kmap(p);
        memcpy(k + (pos & (PAGE_SIZE - 1)), buf, copied);
        kunmap(p);
        flush_dcache_page(p);
        return a->write_end(nullptr, ino->i_mapping, pos, len, copied, p, fsdata);
    }
    // The volume block holding file block iblock, 0 for a hole.
    u32 block_of(inode *ino, u32 iblock) {
        buffer_head tmp = {};
        tmp.b_size = (u32)sb->s_blocksize;
        return ext3_map_file_blocks(nullptr, ino, iblock, 1, &tmp, 0) > 0 ? (u32)tmp.b_blocknr : 0;
    }
    // Whether the medium (after a cache flush) holds len bytes of buf at
    // volume block block.
    bool home_holds(u32 block, const void *buf, unsigned len) {
        static u8 got[4096];
        blkdev_issue_flush(f.bdev(), nullptr);
        peek((u64)block * sb->s_blocksize, got, len);
        return memcmp(got, buf, len) == 0;
    }
    // The record of inode nr in the buffer cache (with the volume's
    // latest changes), as a pointer into its block; the block in *bh.
    ext3_disk_inode *cached_record(unsigned long nr, buffer_head **bh) {
        ext3_volume *s = sbi();
        ext3_group_desc *d = ext3_get_group_desc(sb, (unsigned)((nr - 1) / s->s_inodes_per_group), nullptr);
        unsigned long byte = ((nr - 1) % s->s_inodes_per_group) * (unsigned long)s->s_inode_size;
        *bh = sb_bread(sb->s_bdev, le32_to_cpu(d->bg_inode_table) + (byte >> sb->s_blocksize_bits),
                       (unsigned)sb->s_blocksize);
        return *bh ? (ext3_disk_inode *)((u8 *)(*bh)->b_addr + (byte & (sb->s_blocksize - 1))) : nullptr;
    }
    void cached_record(unsigned long nr, ext3_disk_inode *out) {
        buffer_head *bh;
        ext3_disk_inode *raw = cached_record(nr, &bh);
        memset(out, 0, sizeof(*out));
        if (raw)
            memcpy(out, raw, sizeof(*out));
        brelse(bh);
    }
    // The inode's record as the medium holds it now, found through the
    // medium's superblock and descriptors (also once unmounted).
    void disk_inode(unsigned long nr, void *out, unsigned len) {
        ext3_super_block es;
        disk_super(&es);
        u32 per_group = le32_to_cpu(es.s_inodes_per_group), bs = 1024u << le32_to_cpu(es.s_log_block_size);
        u32 isize = le32_to_cpu(es.s_rev_level) ? le16_to_cpu(es.s_inode_size) : 128;
        u32 group = (u32)((nr - 1) / per_group);
        ext3_group_desc gd;
        peek((u64)(le32_to_cpu(es.s_first_data_block) + 1) * bs + group * sizeof(gd), &gd, sizeof(gd));
        peek((u64)le32_to_cpu(gd.bg_inode_table) * bs + ((nr - 1) % per_group) * (u64)isize, out, len);
    }
};
