// An ext3 volume opened the way its mount will open it: superblock and
// descriptors, the journal inode (8) loaded, its journal set up and
// replayed, then the root; inodes come from a record of the volume's own.
#pragma once

#include <xumel/backing-dev.h>
#include <xumel/err.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/ext3_xattr.h>
#include <xumel/highmem.h>
#include <xumel/pagemap.h>
#include <xumel/time.h>

#include "ext3_fixture.h"

static inline inode *ext3_test_inode_alloc(super_block *sb) {
    ext3_inode_mem *ei = (ext3_inode_mem *)kzalloc(sizeof(ext3_inode_mem), GFP_KERNEL);
    if (!ei)
        return nullptr;
    ext3_inode_mem_init_once(ei);
    return &ei->vfs_inode;
}
static inline void ext3_test_inode_free(inode *ino) { kfree(EXT3_I(ino)); }
// Write-back for the test disk's page cache (replayed and other dirty
// volume blocks), device blocks mapping 1:1.
static inline int ext3_td_get_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
    map_bh(bh, &container_of(ino, test_disk, host_inode[0])->bdev, iblock);
    return 0;
}
static inline int ext3_td_writepage(page *p, writeback_request *wbc) {
    return block_write_full_page(p, ext3_td_get_block, wbc);
}
static const address_space_ops ext3_td_aops = {.writepage = ext3_td_writepage};

static inline void ext3_test_inode_clear(inode *ino) {
    ext3_rsv_window_drop(ino);
    kfree(EXT3_I(ino)->i_alloc);
    EXT3_I(ino)->i_alloc = nullptr;
}
static const super_block_ops ext3_test_sops = {
    .inode_alloc = ext3_test_inode_alloc,
    .inode_free = ext3_test_inode_free,
    .inode_dirtied = ext3_dirty_inode,
    .inode_delete = ext3_delete_inode,
    .inode_clear_hook = ext3_test_inode_clear,
};

struct ext3_open_vol : ext3_vol {
    inode *jinode = nullptr;
    inode *root = nullptr;
    journal *j = nullptr;
    ext3_rsv_window sentinel = {};
    int err;

    // options: mount options, or none for the defaults.
    explicit ext3_open_vol(const char *region, const char *options = nullptr) : ext3_vol(region_cfg(region)) {
        err = ok() ? open(options) : -ENODEV;
    }
    static test_disk_config region_cfg(const char *label) { return ext3_vol::region(label); }

    int open(const char *options) {
        INIT_LIST_HEAD(&sb->s_inodes);
        sb->s_op = &ext3_test_sops;
        sb->s_bdi = &noop_backing_dev_info; // inodes are stored through the journal
        int e = load();
        if (e)
            return e;
        f.d.host_inode[0].i_blkbits = sb->s_blocksize_bits;
        f.d.host_inode[0].i_data.a_ops = &ext3_td_aops;
        ext3_volume *s = sbi();
        u16 behaviour = le16_to_cpu(es()->s_errors);
        s->s_mount_opt = EXT3_MOUNT_RESERVATION | EXT3_MOUNT_ORDERED_DATA |
                         (behaviour == EXT3_ERRORS_CONTINUE ? EXT3_MOUNT_ERRORS_CONT
                          : behaviour == EXT3_ERRORS_PANIC  ? EXT3_MOUNT_ERRORS_PANIC
                                                            : EXT3_MOUNT_ERRORS_RO);
        if (options) {
            static char buf[128];
            strlcpy(buf, options, sizeof(buf));
            unsigned long inum = 0, devnum = 0, n = 0;
            if (!ext3_options_parse(buf, sb, &inum, &devnum, &n, 0))
                return -EINVAL;
        }
        if (ext3_xattr_cache_init())
            return -ENOMEM;
        jinode = ext3_inode_load(sb, EXT3_JOURNAL_INO);
        if (IS_ERR(jinode)) {
            e = (int)PTR_ERR(jinode);
            jinode = nullptr;
            return e;
        }
        j = journal_init_inode(jinode);
        if (!j)
            return -EINVAL;
        j->j_private = sb;
        if (s->s_mount_opt & EXT3_MOUNT_BARRIER)
            j->j_state_bits |= JF_BARRIER;
        e = journal_load(j);
        if (e)
            return e;
        s->s_journal = j;
        // What the mount sets up for the allocators.
        atomic64_set(&s->s_freeblocks_counter, (s64)ext3_sum_free_blocks(sb));
        atomic64_set(&s->s_freeinodes_counter, (s64)ext3_sum_free_inodes(sb));
        atomic64_set(&s->s_dirs_counter, (s64)ext3_sum_used_dirs(sb));
        sentinel = {};
        ext3_rsv_window_add(sb, &sentinel);
        root = ext3_inode_load(sb, EXT3_ROOT_INO);
        if (IS_ERR(root)) {
            e = (int)PTR_ERR(root);
            root = nullptr;
            return e;
        }
        s->s_mount_state |= EXT3_ORPHAN_FS;
        ext3_orphan_cleanup(sb, es());
        s->s_mount_state &= ~EXT3_ORPHAN_FS;
        return 0;
    }
    // The volume's state as a mount leaves it: the log flushed home, the
    // superblock written, the disk's cache flushed.
    int close() {
        int e = 0;
        if (root)
            iput(root);
        root = nullptr;
        ext3_xattr_sb_release(sb);
        if (j) {
            e = journal_destroy(j); // puts the journal inode
            sbi()->s_journal = nullptr;
        } else if (jinode) {
            iput(jinode);
        }
        j = nullptr;
        jinode = nullptr;
        if (sbi() && sbi()->s_sbh && !(sb->s_flags & MS_RDONLY)) {
            int fe = ext3_super_flush(sb, es());
            e = e ? e : fe;
        }
        int ff = blkdev_issue_flush(f.bdev(), nullptr);
        return e ? e : ff;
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
    // The inode's record as the medium holds it now.
    void disk_inode(unsigned long nr, void *out, unsigned len) {
        ext3_volume *s = sbi();
        unsigned long group = (nr - 1) / s->s_inodes_per_group;
        ext3_group_desc *gdp = ext3_get_group_desc(sb, (unsigned)group, nullptr);
        u64 byte = (u64)le32_to_cpu(gdp->bg_inode_table) * sb->s_blocksize +
                   ((nr - 1) % s->s_inodes_per_group) * (u64)s->s_inode_size;
        peek(byte, out, len);
    }
};
