// ext2 inodes: the record in its group's inode table, loading and storing
// it, deletion, the flags mirrored into the VFS, the mapping of file blocks
// through the block map with allocation, truncation, and the page
// operations built on the mapping.
#include <xumel/aio.h>
#include <xumel/direct-io.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/ext2_fs.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/migrate.h>
#include <xumel/mpage.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uio.h>
#include <xumel/time.h>
#include <xumel/writeback.h>

#include <asm/leaf_branch.h>

#include "../fs_internal.h"
#include "balloc_internal.h"

// Records.

extern "C" ext3_disk_inode *ext2_get_inode(super_block *sb, unsigned long nr, buffer_head **bh) {
    ext2_volume *sbi = EXT2_SB(sb);
    *bh = nullptr;
    if ((nr != EXT3_ROOT_INO && nr < sbi->s_first_ino) || nr > le32_to_cpu(sbi->s_es->s_inodes_count)) {
        ext2_report_error(sb, "ext2_get_inode", "bad inode number: %lu", nr);
        return (ext3_disk_inode *)ERR_PTR(-EINVAL);
    }
    unsigned group = (unsigned)((nr - 1) / sbi->s_inodes_per_group);
    ext3_group_desc *gdp = ext2_get_group_desc(sb, group, nullptr);
    if (!gdp)
        return (ext3_disk_inode *)ERR_PTR(-EIO);
    unsigned long offset = ((nr - 1) % sbi->s_inodes_per_group) * (unsigned long)sbi->s_inode_size;
    u64 block = (u64)le32_to_cpu(gdp->bg_inode_table) + (offset >> sb->s_blocksize_bits);
    *bh = sb_bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
    if (!*bh)
        return (ext3_disk_inode *)ERR_PTR(-EIO);
    return (ext3_disk_inode *)((*bh)->b_addr + (offset & (sb->s_blocksize - 1)));
}
EXPORT_KSYM(ext2_get_inode);

// The inode flags the VFS mirrors, and its own bits for them.
static const struct {
    u32 ext2;
    unsigned vfs;
} mirrored_flags[] = {{EXT3_SYNC_FL, S_SYNC},
                      {EXT3_APPEND_FL, S_APPEND},
                      {EXT3_IMMUTABLE_FL, S_IMMUTABLE},
                      {EXT3_NOATIME_FL, S_NOATIME},
                      {EXT3_DIRSYNC_FL, S_DIRSYNC}};

extern "C" void ext2_flags_to_vfs(inode *ino) {
    u32 f = EXT2_I(ino)->i_flags;
    for (const auto &m : mirrored_flags)
        ino->i_flags = (f & m.ext2) ? ino->i_flags | m.vfs : ino->i_flags & ~m.vfs;
}
EXPORT_KSYM(ext2_flags_to_vfs);

extern "C" void ext2_flags_from_vfs(ext2_inode_mem *ei) {
    unsigned f = ei->vfs_inode.i_flags;
    for (const auto &m : mirrored_flags)
        ei->i_flags = (f & m.vfs) ? ei->i_flags | m.ext2 : ei->i_flags & ~m.ext2;
}
EXPORT_KSYM(ext2_flags_from_vfs);

// A link whose text is in its block map: no data block but an attribute
// block's.
static bool fast_symlink(inode *ino) {
    int ea = EXT2_I(ino)->i_file_acl ? (int)(ino->i_sb->s_blocksize >> 9) : 0;
    return S_ISLNK(ino->i_mode) && (s64)ino->i_blocks - ea == 0;
}

// Blocks the size of a page write through block_write_begin_ops.
extern const address_space_ops ext2_page_block_aops;

extern "C" void ext2_set_page_ops(inode *ino) {
    ino->i_mapping->a_ops = ext2_test_opt(ino->i_sb, EXT2_MOUNT_NOBH) ? &ext2_nobh_aops
                            : ino->i_blkbits == PAGE_SHIFT         ? &ext2_page_block_aops
                                                                   : &ext2_aops;
}
EXPORT_KSYM(ext2_set_page_ops);

extern "C" void ext2_set_file_ops(inode *ino) {
    ino->i_op = &ext2_file_inode_operations;
    ino->i_fop = &ext2_file_operations;
    ext2_set_page_ops(ino);
}
EXPORT_KSYM(ext2_set_file_ops);

extern "C" void ext2_set_dir_ops(inode *ino) {
    ino->i_op = &ext2_dir_inode_operations;
    ino->i_fop = &ext2_dir_operations;
    ext2_set_page_ops(ino);
}
EXPORT_KSYM(ext2_set_dir_ops);

static dev_t decode_device(const __le32 *map) {
    u32 w0 = le32_to_cpu(map[0]);
    if (w0)
        return MKDEV((w0 >> 8) & 0xFF, w0 & 0xFF);
    u32 w1 = le32_to_cpu(map[1]);
    return MKDEV((w1 & 0xFFF00) >> 8, (w1 & 0xFF) | ((w1 >> 12) & 0xFFF00));
}

extern "C" inode *ext2_inode_load(super_block *sb, unsigned long nr) {
    inode *ino = iget_locked(sb, nr);
    if (!ino)
        return (inode *)ERR_PTR(-ENOMEM);
    if (!(ino->i_state & I_NEW))
        return ino;
    ext2_inode_mem *ei = EXT2_I(ino);
    ei->i_alloc = nullptr;
    buffer_head *bh;
    ext3_disk_inode *raw = ext2_get_inode(sb, nr, &bh);
    if (IS_ERR(raw)) {
        iget_failed(ino);
        return (inode *)raw;
    }
    ino->i_mode = le16_to_cpu(raw->i_mode);
    ino->i_uid = le16_to_cpu(raw->i_uid);
    ino->i_gid = le16_to_cpu(raw->i_gid);
    if (!ext2_test_opt(sb, EXT2_MOUNT_NO_UID32)) {
        ino->i_uid |= (u32)le16_to_cpu(raw->i_uid_high) << 16;
        ino->i_gid |= (u32)le16_to_cpu(raw->i_gid_high) << 16;
    }
    ino->i_nlink = le16_to_cpu(raw->i_links_count);
    ino->i_size = le32_to_cpu(raw->i_size);
    ino->i_atime = {(s32)le32_to_cpu(raw->i_atime), 0};
    ino->i_ctime = {(s32)le32_to_cpu(raw->i_ctime), 0};
    ino->i_mtime = {(s32)le32_to_cpu(raw->i_mtime), 0};
    ei->i_dtime = le32_to_cpu(raw->i_dtime);
    if (!ino->i_nlink && (!ino->i_mode || ei->i_dtime)) {
        brelse(bh);
        iget_failed(ino);
        return (inode *)ERR_PTR(-ESTALE);
    }
    ino->i_blocks = le32_to_cpu(raw->i_blocks);
    ei->i_flags = le32_to_cpu(raw->i_flags);
    ei->i_faddr = le32_to_cpu(raw->i_faddr);
    ei->i_frag_no = raw->i_frag;
    ei->i_frag_size = raw->i_fsize;
    ei->i_file_acl = le32_to_cpu(raw->i_file_acl);
    ei->i_dir_acl = 0;
    if (S_ISREG(ino->i_mode))
        ino->i_size |= (loff_t)le32_to_cpu(raw->i_size_high) << 32;
    else
        ei->i_dir_acl = le32_to_cpu(raw->i_size_high);
    ei->i_dtime = 0;
    ino->i_generation = le32_to_cpu(raw->i_generation);
    ei->i_state = 0;
    ei->i_block_group = (u32)((nr - 1) / EXT2_SB(sb)->s_inodes_per_group);
    ei->i_dir_start_lookup = 0;
    memcpy(ei->i_data, raw->i_block, sizeof(ei->i_data));
    if (S_ISREG(ino->i_mode)) {
        ext2_set_file_ops(ino);
    } else if (S_ISDIR(ino->i_mode)) {
        ext2_set_dir_ops(ino);
    } else if (S_ISLNK(ino->i_mode)) {
        if (fast_symlink(ino)) {
            ino->i_op = &ext2_fast_symlink_inode_operations;
            u64 end = min((u64)ino->i_size, (u64)sizeof(ei->i_data) - 1);
            ((char *)ei->i_data)[end] = 0;
        } else {
            ino->i_op = &ext2_symlink_inode_operations;
            ext2_set_page_ops(ino);
        }
    } else {
        ino->i_op = &ext2_special_inode_operations;
        init_special_inode(ino, ino->i_mode, decode_device(raw->i_block));
    }
    brelse(bh);
    ext2_flags_to_vfs(ino);
    unlock_new_inode(ino);
    return ino;
}
EXPORT_KSYM(ext2_inode_load);

// The owner 16-bit records store for one that does not fit.
static constexpr u32 overflow_id = 65534;

static u16 fs_overflow_id(u32 id, u32 overflow) { return id > 0xFFFF ? (u16)overflow : (u16)id; }

extern "C" int ext2_inode_store(inode *ino, int wait) {
    super_block *sb = ino->i_sb;
    ext2_inode_mem *ei = EXT2_I(ino);
    buffer_head *bh;
    ext3_disk_inode *raw = ext2_get_inode(sb, ino->i_ino, &bh);
    if (IS_ERR(raw))
        return -EIO;
    int err = 0;
    if (ei->i_state & EXT2_STATE_NEW)
        memset(raw, 0, (size_t)EXT2_SB(sb)->s_inode_size);
    ext2_flags_from_vfs(ei);
    raw->i_mode = cpu_to_le16(ino->i_mode);
    if (ext2_test_opt(sb, EXT2_MOUNT_NO_UID32)) {
        raw->i_uid = cpu_to_le16(fs_overflow_id(ino->i_uid, overflow_id));
        raw->i_gid = cpu_to_le16(fs_overflow_id(ino->i_gid, overflow_id));
        raw->i_uid_high = 0;
        raw->i_gid_high = 0;
    } else {
        raw->i_uid = cpu_to_le16((u16)ino->i_uid);
        raw->i_gid = cpu_to_le16((u16)ino->i_gid);
        // A deleted inode keeps 16-bit owners for old readers.
        raw->i_uid_high = ei->i_dtime ? 0 : cpu_to_le16((u16)(ino->i_uid >> 16));
        raw->i_gid_high = ei->i_dtime ? 0 : cpu_to_le16((u16)(ino->i_gid >> 16));
    }
    raw->i_links_count = cpu_to_le16((u16)ino->i_nlink);
    raw->i_size = cpu_to_le32((u32)ino->i_size);
    raw->i_atime = cpu_to_le32((u32)ino->i_atime.tv_sec);
    raw->i_ctime = cpu_to_le32((u32)ino->i_ctime.tv_sec);
    raw->i_mtime = cpu_to_le32((u32)ino->i_mtime.tv_sec);
    raw->i_blocks = cpu_to_le32((u32)ino->i_blocks);
    raw->i_dtime = cpu_to_le32(ei->i_dtime);
    raw->i_flags = cpu_to_le32(ei->i_flags);
    raw->i_faddr = cpu_to_le32(ei->i_faddr);
    raw->i_frag = ei->i_frag_no;
    raw->i_fsize = ei->i_frag_size;
    raw->i_file_acl = cpu_to_le32(ei->i_file_acl);
    if (!S_ISREG(ino->i_mode)) {
        raw->i_size_high = cpu_to_le32(ei->i_dir_acl);
    } else {
        raw->i_size_high = cpu_to_le32((u32)((u64)ino->i_size >> 32));
        ext3_super_block *es = EXT2_SB(sb)->s_es;
        if (ino->i_size > 0x7FFFFFFF && (!(le32_to_cpu(es->s_feature_ro_compat) & EXT3_FEATURE_RO_COMPAT_LARGE_FILE) ||
                                         le32_to_cpu(es->s_rev_level) == EXT3_GOOD_OLD_REV)) {
            // The first file past 2 GiB: old kernels must not mount it.
            lock_super(sb);
            ext2_update_dynamic_rev(sb);
            es->s_feature_ro_compat = cpu_to_le32(le32_to_cpu(es->s_feature_ro_compat) | EXT3_FEATURE_RO_COMPAT_LARGE_FILE);
            unlock_super(sb);
            ext2_super_writeback(sb);
        }
    }
    raw->i_generation = cpu_to_le32(ino->i_generation);
    if (S_ISCHR(ino->i_mode) || S_ISBLK(ino->i_mode)) {
        unsigned major = MAJOR(ino->i_rdev), minor = MINOR(ino->i_rdev);
        if (major < 256 && minor < 256) {
            raw->i_block[0] = cpu_to_le32(major << 8 | minor);
            raw->i_block[1] = 0;
        } else {
            raw->i_block[0] = 0;
            raw->i_block[1] = cpu_to_le32((minor & 0xFF) | major << 8 | (minor & ~0xFFu) << 12);
            raw->i_block[2] = 0;
        }
    } else {
        memcpy(raw->i_block, ei->i_data, sizeof(raw->i_block));
    }
    mark_buffer_dirty(bh);
    if (wait) {
        sync_dirty_buffer(bh);
        if (buffer_req(bh) && !buffer_uptodate(bh)) {
            printk("IO error syncing ext2 inode [%s:%08lx]\n", sb->s_id, ino->i_ino);
            err = -EIO;
        }
    }
    ei->i_state &= ~EXT2_STATE_NEW;
    brelse(bh);
    return err;
}
EXPORT_KSYM(ext2_inode_store);

extern "C" int ext2_inode_writeback(inode *ino, int wait) { return ext2_inode_store(ino, wait); }
EXPORT_KSYM(ext2_inode_writeback);

extern "C" int ext2_inode_sync_now(inode *ino) {
    writeback_request wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 0;
    return sync_inode(ino, &wbc);
}
EXPORT_KSYM(ext2_inode_sync_now);

extern "C" void ext2_inode_evict_deleted(inode *ino) {
    truncate_inode_pages(&ino->i_data, 0);
    if (is_bad_inode(ino)) {
        clear_inode(ino);
        return;
    }
    EXT2_I(ino)->i_dtime = (u32)get_seconds();
    mark_inode_dirty(ino);
    ext2_inode_store(ino, ext2_inode_sync(ino));
    ino->i_size = 0;
    if (ino->i_blocks)
        ext2_release_tail(ino);
    ext2_free_inode(ino);
}
EXPORT_KSYM(ext2_inode_evict_deleted);

// The block map.

extern "C" int ext2_block_to_path(inode *ino, long block, int offsets[4], int *boundary) {
    int bits = EXT2_SB(ino->i_sb)->s_addr_per_block_bits;
    long p = 1L << bits, direct = EXT3_NDIR_BLOCKS, ind = p, dind = p * p;
    long end = 0, b = block;
    int n = 0;
    if (block < 0) {
        ext2_report_warning(ino->i_sb, "ext2_block_to_path", "block < 0");
    } else if (block < direct) {
        offsets[n++] = (int)block;
        end = direct;
    } else if ((b -= direct) < ind) {
        offsets[n++] = EXT3_IND_BLOCK;
        offsets[n++] = (int)b;
        end = p;
    } else if ((b -= ind) < dind) {
        offsets[n++] = EXT3_DIND_BLOCK;
        offsets[n++] = (int)(b >> bits);
        offsets[n++] = (int)(b & (p - 1));
        end = p;
    } else if (((b -= dind) >> (bits * 2)) < p) {
        offsets[n++] = EXT3_TIND_BLOCK;
        offsets[n++] = (int)(b >> (bits * 2));
        offsets[n++] = (int)((b >> bits) & (p - 1));
        offsets[n++] = (int)(b & (p - 1));
        end = p;
    } else {
        ext2_report_warning(ino->i_sb, "ext2_block_to_path", "block > big");
    }
    if (boundary)
        *boundary = (int)(end - 1 - (b & (p - 1)));
    return n;
}
EXPORT_KSYM(ext2_block_to_path);

// One level of a path through the block map.
struct branch_step {
    __le32 *slot;
    __le32 key;
    buffer_head *bh;
};

static bool chain_holds(branch_step *from, branch_step *to) {
    for (; from <= to; from++)
        if (*from->slot != from->key)
            return false;
    return true;
}

// The path's first n steps each still holding its key, with no loop.
template <int n> static __always_inline bool path_holds(const branch_step *chain) {
    if constexpr (n == 0)
        return true;
    else
        return path_holds<n - 1>(chain) && *chain[n - 1].slot == chain[n - 1].key;
}

// A pointer outside the data area would read or free another file's
// blocks: reported, and the walk stops.
static __noinline bool pointer_report(inode *ino, u32 block) {
    ext2_report_error(ino->i_sb, "ext2_read_branch", "block %lu outside the volume - inode %lu", (unsigned long)block,
                      ino->i_ino);
    return true;
}

// The whole path of depth steps holding its keys.
static __always_inline bool path_holds_all(const branch_step *chain, int depth) {
    switch (depth) {
    case 1: return path_holds<1>(chain);
    case 2: return path_holds<2>(chain);
    case 3: return path_holds<3>(chain);
    default: return path_holds<4>(chain);
    }
}

// The volume's data area, read once for a walk: a pointer outside it is
// tested by one unsigned compare.
namespace {
struct data_area {
    u32 first, span;
    explicit data_area(inode *ino) {
        const ext3_super_block *es = EXT2_SB(ino->i_sb)->s_es;
        first = le32_to_cpu(es->s_first_data_block);
        span = le32_to_cpu(es->s_blocks_count) - first;
    }
    bool bad(inode *ino, u32 block) const {
        if (likely(block - first < span))
            return false;
        return pointer_report(ino, block);
    }
};
} // namespace

static bool pointer_bad(inode *ino, u32 block) { return data_area(ino).bad(ino, block); }

// The walk from step level - 1, whose key is read, down to the last of
// depth steps; as ext2_read_branch answers.
template <int level, int depth>
static __always_inline branch_step *read_levels(inode *ino, const int *offsets, branch_step *chain, int *err,
                                                const data_area &area) {
    if constexpr (level == depth) {
        return nullptr;
    } else {
        super_block *sb = ino->i_sb;
        branch_step *p = chain + level - 1;
        buffer_head *bh = sb_bread(sb->s_bdev, le32_to_cpu(p->key), (unsigned)sb->s_blocksize);
        if (!bh) {
            *err = -EIO;
            return p;
        }
        {
            read_guard g(&EXT2_I(ino)->i_meta_lock);
            if (!path_holds<level>(chain)) {
                g.unlock();
                brelse(bh);
                *err = -EAGAIN;
                return p;
            }
            ++p;
            p->bh = bh;
            p->slot = (__le32 *)bh->b_addr + offsets[level];
            p->key = *p->slot;
        }
        if (!p->key)
            return p;
        if (area.bad(ino, le32_to_cpu(p->key))) {
            *err = -EIO;
            return p;
        }
        return read_levels<level + 1, depth>(ino, offsets, chain, err, area);
    }
}

// The depth made a constant, for a walk with no loops.
template <int depth>
static __always_inline branch_step *read_branch(inode *ino, const int *offsets, branch_step chain[4], int *err) {
    branch_step *p = chain;
    *err = 0;
    p->slot = EXT2_I(ino)->i_data + offsets[0];
    p->key = *p->slot;
    p->bh = nullptr;
    if (!p->key)
        return p;
    const data_area area(ino);
    if (area.bad(ino, le32_to_cpu(p->key))) {
        *err = -EIO;
        return p;
    }
    return read_levels<1, depth>(ino, offsets, chain, err, area);
}

static branch_step *ext2_read_branch(inode *ino, int depth, const int *offsets, branch_step chain[4], int *err) {
    switch (depth) {
    case 1: return read_branch<1>(ino, offsets, chain, err);
    case 2: return read_branch<2>(ino, offsets, chain, err);
    case 3: return read_branch<3>(ino, offsets, chain, err);
    default: return read_branch<4>(ino, offsets, chain, err);
    }
}

static void chain_release(branch_step *chain, branch_step *last) {
    for (; last > chain; last--)
        brelse(last->bh);
}

// The indirect blocks of a whole path, by the depth made a constant.
static __always_inline void path_release_all(branch_step *chain, int depth) {
    switch (depth) {
    case 1: break;
    case 2: brelse(chain[1].bh); break;
    case 3:
        brelse(chain[2].bh);
        brelse(chain[1].bh);
        break;
    default: chain_release(chain, chain + 3); break;
    }
}

static u32 find_goal(inode *ino, u32 block, branch_step *partial) {
    ext2_inode_mem *ei = EXT2_I(ino);
    ext2_alloc_state *a = ei->i_alloc;
    if (a && block == a->last_alloc_logical_block + 1 && a->last_alloc_physical_block)
        return a->last_alloc_physical_block + 1;
    __le32 *start = partial->bh ? (__le32 *)partial->bh->b_addr : ei->i_data;
    for (__le32 *p = partial->slot - 1; p >= start; p--)
        if (*p)
            return le32_to_cpu(*p);
    if (partial->bh)
        return (u32)partial->bh->b_blocknr;
    ext2_volume *sbi = EXT2_SB(ino->i_sb);
    return ext2_group_first_block(sbi, ei->i_block_group) + (u32)((current->pid % 16) * (sbi->s_blocks_per_group / 16));
}

// Allocates k indirect blocks and up to *count data blocks, builds the
// new branch below partial and splices it in.
static int alloc_branch(inode *ino, u32 iblock, int k, unsigned long *count, u32 goal, const int *offsets,
                        branch_step *partial) {
    super_block *sb = ino->i_sb;
    ext2_inode_mem *ei = EXT2_I(ino);
    u32 blocks[4];
    unsigned long target = *count + (unsigned long)k, n = 0;
    int index = 0, err = 0;
    u32 cur = 0;
    for (;;) {
        n = target;
        cur = ext2_new_blocks(ino, goal, &n, &err);
        if (err) {
            for (int i = 0; i < index; i++)
                ext2_free_blocks(ino, blocks[i], 1);
            return err;
        }
        target -= n;
        while (index < k && n) {
            blocks[index++] = cur++;
            n--;
        }
        if (n)
            break;
    }
    blocks[index] = cur;
    *count = n;
    for (int j = 1; j <= k; j++) {
        buffer_head *bh = __getblk(sb->s_bdev, blocks[j - 1], (unsigned)sb->s_blocksize);
        lock_buffer(bh);
        memset(bh->b_addr, 0, bh->b_size);
        __le32 *slot = (__le32 *)bh->b_addr + offsets[j];
        *slot = cpu_to_le32(blocks[j]);
        if (j == k)
            for (unsigned long i = 1; i < n; i++)
                slot[i] = cpu_to_le32(blocks[k] + (u32)i);
        set_buffer_uptodate(bh);
        unlock_buffer(bh);
        mark_buffer_dirty_inode(bh, ino);
        if (S_ISDIR(ino->i_mode) && ext2_dir_sync(ino))
            sync_dirty_buffer(bh);
        partial[j].bh = bh;
    }
    *partial->slot = cpu_to_le32(blocks[0]);
    if (!k)
        for (unsigned long i = 1; i < n; i++)
            partial->slot[i] = cpu_to_le32(blocks[0] + (u32)i);
    if (ei->i_alloc) {
        ei->i_alloc->last_alloc_logical_block = iblock + (u32)n - 1;
        ei->i_alloc->last_alloc_physical_block = blocks[k] + (u32)n - 1;
    }
    if (partial->bh)
        mark_buffer_dirty_inode(partial->bh, ino);
    ino->i_ctime = current_fs_time(sb);
    ext2_mark_inode_dirty_inline(ino, I_DIRTY);
    partial[k].key = cpu_to_le32(blocks[k]);
    return 0;
}

extern "C" void ext2_append_forget(inode *ino) {
    if (ext2_alloc_state *a = EXT2_I(ino)->i_alloc) {
        bh_keep(&a->append_bh, nullptr);
        a->append_next = EXT2_APPEND_NONE;
    }
}
EXPORT_KSYM(ext2_append_forget);

// current_fs_time in line for the append's change time. ext2 keeps the
// volume's grain at its start, one second, so the time is the coarse wall
// clock's seconds, one word read, with no nanoseconds.
static __always_inline timespec ext2_now_seconds(void) { return {READ_ONCE(tk_wall_coarse.tv_sec), 0}; }

// Appending under the indirect block the last allocation found: the new
// blocks' slots in that block, taken as in alloc_branch with no indirect
// block to make, with no walk of the map from the inode. The count mapped,
// with the first block in *firstp and the state of a buffer mapping them in
// *statep; 0 when the slot is not the kept block's or is taken already (the
// walk then decides), or the allocation's error.
__attribute__((always_inline)) static inline int ext2_append_blocks(inode *ino, u32 iblock, unsigned long maxblocks,
                                                                   u32 *firstp, u32 *statep) {
    super_block *sb = ino->i_sb;
    ext2_inode_mem *ei = EXT2_I(ino);
    ext2_alloc_state *a = ei->i_alloc;
    mutex_guard g(&ei->truncate_mutex);
    // Tested again, as the lock may have slept: the next block, whose
    // indirect block is kept, after the last allocated one. A next block is
    // one of the kept block's slots, its buffer held: no look-up. One no
    // longer up to date (a failed write) leaves the answer to the walk.
    if (iblock != a->append_next)
        return 0;
    buffer_head *ind = a->append_bh;
    if (!buffer_uptodate(ind))
        return 0;
    __le32 *slot = a->append_slot;
    if (*slot)
        return 0;
    int err;
    // Above 0: the last block allocated lies below the volume's block
    // count, which is a word.
    const u32 goal = a->last_alloc_physical_block + 1;
    u32 first;
    // A buffer of one block, a page's when blocks are pages, asks for one.
    unsigned long got = 1;
    if (maxblocks == 1) {
        first = ext2_new_block_in_line(ino, sb, a, goal, &err);
        if (unlikely(!first))
            return err;
        slot[0] = cpu_to_le32(first);
    } else {
        unsigned long count = 1;
        const unsigned long limit = min(maxblocks, (unsigned long)(a->append_end - slot));
        while (count < limit && !slot[count])
            count++;
        first = ext2_new_blocks(ino, goal, &count, &err);
        if (err)
            return err;
        got = count;
        for (unsigned long i = 0; i < got; i++)
            slot[i] = cpu_to_le32(first + (u32)i);
    }
    // New, mapped and, at the kept block's end, a boundary, made in a word
    // that stays in a register past the unlock.
    __le32 *const next = slot + got;
    u32 state = 1u << BHS_NEW | 1u << BHS_MAPPED | (next == a->append_end ? 1u << BHS_BOUNDARY : 0);
    // In a general register: no condition field kept across the frame.
    asm("" : "+r"(state));
    a->last_alloc_logical_block = iblock + (u32)got - 1;
    a->last_alloc_physical_block = first + (u32)got - 1;
    // The kept block stays, with no next block once its last slot is
    // taken: the walk finds the next indirect block.
    a->append_next = state & 1u << BHS_BOUNDARY ? EXT2_APPEND_NONE : iblock + (u32)got;
    a->append_slot = next;
    mark_buffer_dirty_inode_in_line(ind, ino);
    ino->i_ctime = ext2_now_seconds();
    ext2_mark_inode_dirty_inline(ino, I_DIRTY);
    g.unlock();
    *firstp = first;
    *statep = state;
    return (int)got;
}

// ext2_append_blocks into bh, its state in one update.
__attribute__((always_inline)) static inline int ext2_map_append(inode *ino, u32 iblock, unsigned long maxblocks,
                                                                buffer_head *bh) {
    u32 first, state;
    const int got = ext2_append_blocks(ino, iblock, maxblocks, &first, &state);
    if (got <= 0)
        return got;
    __atomic_fetch_or(&bh->b_state, state, __ATOMIC_RELAXED);
    bh->b_dev = ino->i_sb->s_bdev;
    bh->b_blocknr = first;
    return got;
}

// A write's next block under the indirect block the last allocation used:
// mapped there, or 0 for the walk from the inode.
__attribute__((always_inline)) static inline int ext2_map_next(inode *ino, u32 iblock, unsigned long maxblocks,
                                                              buffer_head *bh, int create) {
    ext2_alloc_state *a = EXT2_I(ino)->i_alloc;
    if (create && a && iblock == READ_ONCE(a->append_next))
        return ext2_map_append(ino, iblock, maxblocks, bh);
    return 0;
}

// ext2_map_file_blocks' walk of the map from the inode.
static __noinline int ext2_map_walk(inode *ino, u32 iblock, unsigned long maxblocks, buffer_head *bh, int create) {
    ext2_inode_mem *ei = EXT2_I(ino);
    int offsets[4], boundary = 0, err;
    branch_step chain[4], *partial;
    unsigned long count = 0;
    int depth = ext2_block_to_path(ino, iblock, offsets, &boundary);
    if (!depth)
        return -EIO;
    switch (depth) {
    case 1: partial = read_branch<1>(ino, offsets, chain, &err); break;
    case 2: partial = read_branch<2>(ino, offsets, chain, &err); break;
    case 3: partial = read_branch<3>(ino, offsets, chain, &err); break;
    default: partial = read_branch<4>(ino, offsets, chain, &err); break;
    }
    if (!partial) {
        u32 first = le32_to_cpu(chain[depth - 1].key);
        clear_buffer_new(bh);
        // The run of blocks following first in the last step's slots, up
        // to the boundary and the volume's end, which first is inside; a
        // chain changed meanwhile is walked again.
        unsigned long limit = min(maxblocks, (unsigned long)boundary + 1);
        const u32 blocks_count = le32_to_cpu(EXT2_SB(ino->i_sb)->s_es->s_blocks_count);
        limit = min(limit, (unsigned long)(blocks_count - first));
        count = ext3_map_run(chain[depth - 1].slot, first, limit);
        if (limit <= 1 || path_holds_all(chain, depth))
            goto got_it;
        err = -EAGAIN;
        count = 0;
    }
    if (!create || err == -EIO) {
        chain_release(chain, partial ? partial : chain + depth - 1);
        return err;
    }
    {
        mutex_guard g(&ei->truncate_mutex);
        if (err == -EAGAIN || !chain_holds(chain, partial ? partial : chain + depth - 1)) {
            chain_release(chain, partial ? partial : chain + depth - 1);
            partial = ext2_read_branch(ino, depth, offsets, chain, &err);
            if (!partial) {
                count = 1;
                g.unlock();
                clear_buffer_new(bh);
                goto got_it;
            }
            if (err) {
                g.unlock();
                chain_release(chain, partial);
                return -EIO;
            }
        }
        if (S_ISREG(ino->i_mode) && !ei->i_alloc)
            ext2_alloc_state_create(ino);
        u32 goal = find_goal(ino, iblock, partial);
        int k = (int)((chain + depth) - partial - 1);
        if (k > 0) {
            count = min(maxblocks, (unsigned long)boundary + 1);
        } else {
            count = 1;
            while (count < maxblocks && count <= (unsigned long)boundary && !partial->slot[count])
                count++;
        }
        err = alloc_branch(ino, iblock, k, &count, goal, offsets + (partial - chain), partial);
        if (!err && ei->i_alloc) {
            // The block whose slots took the data blocks, held for the
            // appends that follow (under the truncate mutex).
            ext2_alloc_state *a = ei->i_alloc;
            bh_keep(&a->append_bh, depth > 1 ? chain[depth - 1].bh : nullptr);
            // A next block inside the kept block, with its slot, or none.
            const u32 next = a->last_alloc_logical_block + 1;
            const u32 index = (u32)offsets[depth - 1] + (next - iblock);
            const u32 per = 1u << EXT2_SB(ino->i_sb)->s_addr_per_block_bits;
            a->append_next = EXT2_APPEND_NONE;
            if (a->append_bh && index < per) {
                a->append_slot = (__le32 *)a->append_bh->b_addr + index;
                a->append_end = (__le32 *)a->append_bh->b_addr + per;
                a->append_next = next;
            }
        }
        g.unlock();
        if (err) {
            chain_release(chain, partial);
            return err;
        }
        set_buffer_new(bh);
        // The new branch's buffers sit in the steps below partial.
        partial = chain + depth - 1;
    }
got_it:
    map_bh(bh, ino->i_sb->s_bdev, le32_to_cpu(chain[depth - 1].key));
    if (count > (unsigned long)boundary)
        set_buffer_boundary(bh);
    path_release_all(chain, depth);
    return (int)count;
}

extern "C" int ext2_map_file_blocks(inode *ino, u32 iblock, unsigned long maxblocks, buffer_head *bh, int create) {
    int ret = ext2_map_next(ino, iblock, maxblocks, bh, create);
    return ret ? ret : ext2_map_walk(ino, iblock, maxblocks, bh, create);
}
EXPORT_KSYM(ext2_map_file_blocks);

extern "C" int ext2_map_buffer(inode *ino, u64 iblock, buffer_head *bh, int create) {
    unsigned long max = bh->b_size >> ino->i_blkbits;
    if (!max)
        max = 1;
    int ret = ext2_map_next(ino, (u32)iblock, max, bh, create);
    if (!ret)
        ret = ext2_map_walk(ino, (u32)iblock, max, bh, create);
    if (ret > 0) {
        bh->b_size = (u32)ret << ino->i_blkbits;
        ret = 0;
    }
    return ret;
}
EXPORT_KSYM(ext2_map_buffer);

// ext2_map_buffer for a write's buffer of one block, which block_write_begin
// gives at the block's size and wants back so: one block asked, the size
// left alone.
extern "C" int ext2_map_write_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
    int ret = ext2_map_next(ino, (u32)iblock, 1, bh, create);
    if (!ret)
        ret = ext2_map_walk(ino, (u32)iblock, 1, bh, create);
    return ret > 0 ? 0 : ret;
}
EXPORT_KSYM(ext2_map_write_block);

// A new page of one block at the append's next block, mapped with no
// buffer head; any other page is ext2_map_write_block's.
extern "C" s64 ext2_map_new_page(inode *ino, unsigned long index) {
    ext2_alloc_state *a = EXT2_I(ino)->i_alloc;
    if (!a || index != READ_ONCE(a->append_next))
        return 0;
    u32 first, state;
    const int got = ext2_append_blocks(ino, (u32)index, 1, &first, &state);
    if (got <= 0)
        return got;
    return (s64)((u64)state << 32 | first);
}
EXPORT_KSYM(ext2_map_new_page);

static const block_write_ops ext2_write_ops = {.get_block = ext2_map_write_block,
                                               .map_new_page = ext2_map_new_page};

// Truncation.

static void free_data(inode *ino, __le32 *p, __le32 *q) {
    u32 first = 0;
    unsigned long count = 0;
    for (; p < q; p++) {
        u32 nr = le32_to_cpu(*p);
        if (!nr)
            continue;
        *p = 0;
        if (count && first + count == nr) {
            count++;
            continue;
        }
        if (count) {
            mark_inode_dirty(ino);
            ext2_free_blocks(ino, first, count);
        }
        first = nr;
        count = 1;
    }
    if (count) {
        mark_inode_dirty(ino);
        ext2_free_blocks(ino, first, count);
    }
}

static void ext2_subtree_release(inode *ino, __le32 *p, __le32 *q, int depth) {
    super_block *sb = ino->i_sb;
    if (!depth) {
        free_data(ino, p, q);
        return;
    }
    unsigned per = (unsigned)(sb->s_blocksize / 4);
    for (; p < q; p++) {
        u32 nr = le32_to_cpu(*p);
        if (!nr)
            continue;
        *p = 0;
        if (pointer_bad(ino, nr))
            continue;
        buffer_head *bh = sb_bread(sb->s_bdev, nr, (unsigned)sb->s_blocksize);
        if (!bh)
            continue;
        ext2_subtree_release(ino, (__le32 *)bh->b_addr, (__le32 *)bh->b_addr + per, depth - 1);
        bforget(bh);
        ext2_free_blocks(ino, nr, 1);
        mark_inode_dirty(ino);
    }
}

static bool all_zeroes(__le32 *p, __le32 *q) {
    for (; p < q; p++)
        if (*p)
            return false;
    return true;
}

// The deepest step the kept and the cut parts share; *top the subtree
// detached below it.
static branch_step *find_shared(inode *ino, int depth, int offsets[4], branch_step chain[4], __le32 *top) {
    ext2_inode_mem *ei = EXT2_I(ino);
    int k, err;
    *top = 0;
    for (k = depth; k > 1 && !offsets[k - 1]; k--)
        ;
    branch_step *partial = ext2_read_branch(ino, k, offsets, chain, &err), *p;
    if (!partial)
        partial = chain + k - 1;
    {
        write_guard g(&ei->i_meta_lock);
        if (!partial->key && *partial->slot) {
            g.unlock();
            return partial;
        }
        for (p = partial; p > chain && all_zeroes((__le32 *)p->bh->b_addr, p->slot); p--)
            ;
        if (p == chain + k - 1 && p > chain) {
            p->slot--;
        } else {
            *top = *p->slot;
            *p->slot = 0;
        }
    }
    while (partial > p) {
        brelse(partial->bh);
        partial--;
    }
    return partial;
}

extern "C" void ext2_release_tail(inode *ino) {
    if (!(S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode) || S_ISLNK(ino->i_mode)))
        return;
    if (fast_symlink(ino) || IS_APPEND(ino) || IS_IMMUTABLE(ino))
        return;
    super_block *sb = ino->i_sb;
    ext2_inode_mem *ei = EXT2_I(ino);
    unsigned per = (unsigned)(sb->s_blocksize / 4);
    long iblock = (long)((ino->i_size + (loff_t)sb->s_blocksize - 1) >> sb->s_blocksize_bits);
    if (ext2_test_opt(sb, EXT2_MOUNT_NOBH) && S_ISREG(ino->i_mode))
        nobh_truncate_page(ino->i_mapping, ino->i_size, ext2_map_buffer);
    else
        block_truncate_page(ino->i_mapping, ino->i_size, ext2_map_buffer);
    int offsets[4];
    int n = ext2_block_to_path(ino, iblock, offsets, nullptr);
    if (!n)
        return;
    mutex_lock(&ei->truncate_mutex);
    // Let go before the cut, which may forget the kept block.
    ext2_append_forget(ino);
    __le32 *data = ei->i_data, nr;
    if (n == 1) {
        free_data(ino, data + offsets[0], data + EXT3_NDIR_BLOCKS);
    } else {
        branch_step chain[4];
        branch_step *partial = find_shared(ino, n, offsets, chain, &nr);
        if (nr) {
            if (partial == chain)
                mark_inode_dirty(ino);
            else
                mark_buffer_dirty_inode(partial->bh, ino);
            ext2_subtree_release(ino, &nr, &nr + 1, (int)((chain + n - 1) - partial));
        }
        while (partial > chain) {
            ext2_subtree_release(ino, partial->slot + 1, (__le32 *)partial->bh->b_addr + per,
                          (int)((chain + n - 1) - partial));
            mark_buffer_dirty_inode(partial->bh, ino);
            brelse(partial->bh);
            partial--;
        }
    }
    // Whole subtrees behind the cut.
    for (int slot = EXT3_IND_BLOCK; slot <= EXT3_TIND_BLOCK; slot++) {
        if (offsets[0] >= slot)
            continue;
        nr = data[slot];
        if (nr) {
            data[slot] = 0;
            mark_inode_dirty(ino);
            ext2_subtree_release(ino, &nr, &nr + 1, slot - EXT3_IND_BLOCK + 1);
        }
    }
    ext2_rsv_window_drop(ino);
    mutex_unlock(&ei->truncate_mutex);
    ino->i_mtime = ino->i_ctime = current_fs_time(sb);
    if (ext2_inode_sync(ino)) {
        sync_mapping_buffers(ino->i_mapping);
        ext2_inode_sync_now(ino);
    } else {
        mark_inode_dirty(ino);
    }
}
EXPORT_KSYM(ext2_release_tail);

// Page operations.

static int ext2_writepage(page *p, writeback_request *wbc) { return block_write_full_page(p, ext2_map_buffer, wbc); }
static int ext2_nobh_writepage(page *p, writeback_request *wbc) { return nobh_writepage(p, ext2_map_buffer, wbc); }
static int ext2_readpage(file *, page *p) { return mpage_readpage(p, ext2_map_buffer); }
static int ext2_readpages(file *, address_space *mapping, list_head *pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, ext2_map_buffer);
}
static int ext2_writepages(address_space *mapping, writeback_request *wbc) {
    return mpage_writepages(mapping, wbc, ext2_map_buffer);
}

// On to target with no frame: the arguments it shares stay in their
// registers (pos in r5 and r6), the mapping moves to r3 and last goes in
// r10.
#define EXT2_WRITE_PREPARE_GO(target, last)                                                     \
    do {                                                                                       \
        LEAF_ARG(r3, mapping);                                                                 \
        LEAF_ARG(r5, (u32)(pos >> 32));                                                        \
        LEAF_ARG(r6, (u32)pos);                                                                \
        LEAF_ARG(r7, len);                                                                     \
        LEAF_ARG(r8, flags);                                                                   \
        LEAF_ARG(r9, pagep);                                                                   \
        LEAF_ARG(r10, last);                                                                   \
        LEAF_GO(target, "r"(leaf_r3), "r"(leaf_r5), "r"(leaf_r6), "r"(leaf_r7), "r"(leaf_r8),   \
                "r"(leaf_r9), "r"(leaf_r10));                                                  \
    } while (0)

// For blocks the size of a page, block_write_begin_ops with ext2's
// operations.
extern "C" __noinline int ext2_write_prepare(file *f, address_space *mapping, loff_t pos, unsigned len,
                                             unsigned flags, page **pagep, void **fsdata) {
    EXT2_WRITE_PREPARE_GO(block_write_begin_ops, &ext2_write_ops);
}
EXPORT_KSYM(ext2_write_prepare);

// For blocks smaller than a page, block_write_begin_grab with ext2's
// mapping of a block for writing.
extern "C" __noinline int ext2_write_prepare_blocks(file *f, address_space *mapping, loff_t pos, unsigned len,
                                                    unsigned flags, page **pagep, void **fsdata) {
    EXT2_WRITE_PREPARE_GO(block_write_begin_grab, ext2_map_write_block);
}
EXPORT_KSYM(ext2_write_prepare_blocks);

static int ext2_nobh_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                                 page **pagep, void **fsdata) {
    return nobh_write_begin(f, mapping, pos, len, flags, pagep, fsdata, ext2_map_buffer);
}

static u32 ext2_bmap(address_space *mapping, u32 block) {
    return (u32)generic_block_bmap(mapping, block, ext2_map_buffer);
}

static ssize_t ext2_direct_IO(int rw, kiocb *iocb, const iovec *iov, loff_t offset, unsigned long nr_segs) {
    inode *ino = iocb->ki_filp->f_mapping->host;
    return __blockdev_direct_IO(rw, iocb, ino, ino->i_sb->s_bdev, iov, offset, nr_segs, ext2_map_buffer, nullptr,
                                DIO_LOCK_FULL);
}

const address_space_ops ext2_aops = {
    .writepage = ext2_writepage,
    .readpage = ext2_readpage,
    .sync_page = block_sync_page,
    .writepages = ext2_writepages,
    .readpages = ext2_readpages,
    .write_begin = ext2_write_prepare_blocks,
    .write_end = generic_write_end,
    .bmap = ext2_bmap,
    .direct_IO = ext2_direct_IO,
    .migratepage = buffer_migrate_page,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
};

const address_space_ops ext2_page_block_aops = {
    .writepage = ext2_writepage,
    .readpage = ext2_readpage,
    .sync_page = block_sync_page,
    .writepages = ext2_writepages,
    .readpages = ext2_readpages,
    .write_begin = ext2_write_prepare,
    .write_end = generic_write_end,
    .bmap = ext2_bmap,
    .direct_IO = ext2_direct_IO,
    .migratepage = buffer_migrate_page,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
};

const address_space_ops ext2_nobh_aops = {
    .writepage = ext2_nobh_writepage,
    .readpage = ext2_readpage,
    .sync_page = block_sync_page,
    .writepages = ext2_writepages,
    .readpages = ext2_readpages,
    .write_begin = ext2_nobh_write_begin,
    .write_end = nobh_write_end,
    .bmap = ext2_bmap,
    .direct_IO = ext2_direct_IO,
    .migratepage = buffer_migrate_page,
    .error_remove_page = generic_error_remove_page,
};
