// ext3 directory entries: the record length's disk form, the file-type
// codes and the check every entry walked must pass.
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/libfs.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "ext3_internal.h"

// Turns ext3 directory blocks into names for a caller's fill callback and converts record lengths
// and file types between disk and memory form. ext3_readdir picks one of two walks. The
// block-order walk checks each record with ext3_dirent_check and uses the byte offset as file
// position. The hash-order walk gathers names into a red-black tree kept in the file's
// private_data and uses half the hash as position. That tree outlives a single call, so a listing
// can stop at a refused name and resume there, and ext3_dir_release frees it.
extern "C" __le16 ext3_rec_len_to_disk(unsigned len) {
    BUG_ON(len > (1u << 16));
    // A length of 65536, one record filling a 64 KiB block, does not fit in 16 bits and the plain
    // cast would store 0, so EXT3_MAX_REC_LEN stands for it.
    return cpu_to_le16(len == (1u << 16) ? EXT3_MAX_REC_LEN : (u16)len);
}
EXPORT_KSYM(ext3_rec_len_to_disk);

// Codes to the types readdir hands out.
static const unsigned char ext3_filetype_table[EXT3_FT_MAX] = {DT_UNKNOWN, 8, 4, 2, 6, 1, 12, 10};

// Mode type bits (mode >> 12) to codes.
static const u8 ext3_type_by_mode[16] = {
    0, EXT3_FT_FIFO, EXT3_FT_CHRDEV, 0, EXT3_FT_DIR, 0, EXT3_FT_BLKDEV, 0,
    EXT3_FT_REG_FILE, 0, EXT3_FT_SYMLINK, 0, EXT3_FT_SOCK, 0, 0, 0,
};

// Without this feature the entry's type byte carries no type, so both conversions below fall back
// to their unknown value, DT_UNKNOWN or 0.
static bool has_filetype(super_block *sb) {
    return ext3_has_incompat(EXT3_SB(sb)->s_es, EXT3_FEATURE_INCOMPAT_FILETYPE);
}

extern "C" unsigned char ext3_dirent_dtype(super_block *sb, u8 file_type) {
    // The code comes straight from disk, so it is bounded before it indexes the table.
    if (!has_filetype(sb) || file_type >= EXT3_FT_MAX)
        return DT_UNKNOWN;
    return ext3_filetype_table[file_type];
}
EXPORT_KSYM(ext3_dirent_dtype);

extern "C" u8 ext3_dirent_type_of_mode(super_block *sb, umode_t mode) {
    // The mask leaves four bits, so the index stays within the 16 slots: a directory's mode
    // 0040755 (octal) gives 4, which holds EXT3_FT_DIR.
    return has_filetype(sb) ? ext3_type_by_mode[(mode & S_IFMT) >> 12] : 0;
}
EXPORT_KSYM(ext3_dirent_type_of_mode);

// 1 when the entry at offset (in the directory) of bh is sound; else it is
// reported through the error policy and 0.
extern "C" int ext3_dirent_check(const char *label, inode *dir, ext3_dirent *de, buffer_head *bh,
                                 unsigned long offset) {
    super_block *sb = dir->i_sb;
    unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
    const char *why = nullptr;
    // The first failing test names the reason. A zero length fails at once, so a walk that adds
    // rec_len after this check always moves forward. A record of 12 bytes with a 5-byte name fails
    // the third test, since 8 + 5 rounds up to 16. A record may end exactly at the block's end.
    // The offset argument only feeds the message; the place in the block is taken from de and bh.
    if (rlen < EXT3_DIR_REC_LEN(1))
        why = "rec_len is smaller than minimal";
    else if (rlen % 4)
        why = "rec_len % 4 != 0";
    else if (rlen < (unsigned)EXT3_DIR_REC_LEN(de->name_len))
        why = "rec_len is too small for name_len";
    else if ((unsigned long)((char *)de - bh->b_addr) + rlen > sb->s_blocksize)
        why = "directory entry across blocks";
    else if (le32_to_cpu(de->inode) > le32_to_cpu(EXT3_SB(sb)->s_es->s_inodes_count))
        why = "inode out of bounds";
    if (!why)
        return 1;
    ext3_report_error(sb, label,
                      "bad entry in directory #%lu: %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d",
                      dir->i_ino, why, offset, (unsigned long)le32_to_cpu(de->inode), (int)rlen, de->name_len);
    return 0;
}
EXPORT_KSYM(ext3_dirent_check);

// Reading a directory.

typedef ext3_filldir_fn filldir_fn;

static inode *file_dir(file *f) { return f->f_path.dentry->d_inode; }

// Block order: the position is the byte offset; at most one block's
// worth of entries a call.
static int readdir_linear(file *f, void *ctx, filldir_fn fill) {
    inode *dir = file_dir(f);
    super_block *sb = dir->i_sb;
    unsigned long bs = sb->s_blocksize;
    // The mask relies on a power-of-two block size: position 5000 with 4096-byte blocks is block
    // 1, offset 904.
    unsigned long offset = (unsigned long)(f->f_pos & (bs - 1));
    int stored = 0, error = 0;
    bool reported = false;
    // Stops after the first block that yields a name; blocks holding only unused records are
    // passed over within the same call.
    while (!error && !stored && f->f_pos < dir->i_size) {
        u32 blk = (u32)(f->f_pos >> sb->s_blocksize_bits);
        int err;
        buffer_head *bh = ext3_file_block_read(nullptr, dir, blk, 0, &err);
        if (!bh) {
            if (!reported) {
                ext3_report_error(sb, "ext3_readdir", "directory #%lu contains a hole at offset %lld", dir->i_ino,
                                  (long long)f->f_pos);
                reported = true;
            }
            // i_blocks counts 512-byte units, so a position beyond the allocated space ends the
            // walk instead of stepping through every remaining hole up to i_size.
            if ((u64)f->f_pos > dir->i_blocks << 9)
                break;
            // Moves to the next block's start: from 4196 with offset 100 in a 4096-byte block,
            // 3996 is added to reach 8192.
            f->f_pos += bs - offset;
            offset = 0;
            continue;
        }
    revalidate:
        // The directory changed since the position was taken, so a record may no longer begin at
        // offset. Records are walked from the block's start to the first boundary at or past it:
        // with lengths 12 and 16 and an old offset of 20, the walk goes 0, 12, 28 and resumes at
        // 28.
        if (f->f_version != dir->i_version) {
            unsigned long i = 0;
            while (i < bs && i < offset) {
                unsigned rlen = ext3_rec_len_from_disk(((ext3_dirent *)(bh->b_addr + i))->rec_len);
                // These lengths have not been checked yet, and a zero one would keep this loop
                // from ever ending.
                if (rlen < EXT3_DIR_REC_LEN(1))
                    break;
                i += rlen;
            }
            offset = i;
            f->f_pos = (f->f_pos & ~(loff_t)(bs - 1)) | (loff_t)offset;
            f->f_version = dir->i_version;
        }
        while (!error && f->f_pos < dir->i_size && offset < bs) {
            ext3_dirent *de = (ext3_dirent *)(bh->b_addr + offset);
            if (!ext3_dirent_check("ext3_readdir", dir, de, bh, ((unsigned long)blk << sb->s_blocksize_bits) + offset)) {
                // Skip to the next block.
                f->f_pos = (f->f_pos | (loff_t)(bs - 1)) + 1;
                brelse(bh);
                return stored;
            }
            unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
            // offset moves on before the callback but f_pos only after it. A refused entry
            // therefore keeps its position and is offered again next call, while a revalidation
            // after an accepted one starts past it.
            offset += rlen;
            // Inode 0 marks an unused record: nothing is handed out, but its length still counts.
            if (de->inode) {
                u64 version = f->f_version;
                error = fill(ctx, de->name, de->name_len, f->f_pos, le32_to_cpu(de->inode),
                             ext3_dirent_dtype(sb, de->file_type));
                if (error)
                    break;
                if (version != f->f_version)
                    goto revalidate;
                stored++;
            }
            f->f_pos += rlen;
        }
        offset = 0;
        brelse(bh);
    }
    return 0;
}

// Hash order: names of the index's leaves collected in a tree by
// (hash, minor hash); the position is the hash >> 1.

static loff_t hash2pos(u32 major) { return major >> 1; }
// The shift in hash2pos drops the lowest bit, so the way back rounds down to an even hash: 7
// becomes position 3, then hash 6. A resumed read thus never starts beyond the hash it left.
static u32 pos2maj_hash(loff_t pos) { return ((u32)pos << 1) & 0xFFFFFFFF; }

// The zeroed last_pos differs from any nonzero starting position, so the first call there goes
// through the reset in readdir_hashed, which sets the same hashes again.
static dir_readdir_state *readdir_state_create(loff_t pos) {
    dir_readdir_state *p = (dir_readdir_state *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p)
        return nullptr;
    p->root = RB_ROOT;
    p->curr_hash = pos2maj_hash(pos);
    p->curr_minor_hash = 0;
    return p;
}

// Frees the tree without recursion or rebalancing. Each freed node is first unhooked from its
// parent, so the climb back does not descend into it again.
extern "C" void dir_name_tree_free(dir_readdir_state *state) {
    rb_tree_node *n = state->root.rb_node;
    while (n) {
        // Free leaves first, climbing back to each parent.
        if (n->rb_left) {
            n = n->rb_left;
            continue;
        }
        if (n->rb_right) {
            n = n->rb_right;
            continue;
        }
        dir_name_node *fname = rb_entry(n, dir_name_node, rb_hash);
        // The node lies inside the dir_name_node freed below, so its parent must be read first.
        rb_tree_node *parent = rb_parent(n);
        if (parent) {
            if (parent->rb_left == n)
                parent->rb_left = nullptr;
            else
                parent->rb_right = nullptr;
        }
        while (fname) {
            dir_name_node *next = fname->next;
            kfree(fname);
            fname = next;
        }
        n = parent;
    }
    // The root has no parent link to clear, so the tree is emptied here and can be filled again.
    state->root = RB_ROOT;
}
EXPORT_KSYM(dir_name_tree_free);

extern "C" void dir_readdir_state_free(dir_readdir_state *state) {
    dir_name_tree_free(state);
    kfree(state);
}
EXPORT_KSYM(dir_readdir_state_free);

// Copies the entry into a node the tree owns, so the directory block may be released afterwards.
// The file's private_data must already hold the state.
extern "C" int dir_name_tree_insert(file *dir_file, u32 hash, u32 minor_hash, ext3_dirent *dirent) {
    dir_readdir_state *info = (dir_readdir_state *)dir_file->private_data;
    rb_tree_node **p = &info->root.rb_node, *parent = nullptr;
    dir_name_node *new_fn = (dir_name_node *)kzalloc(sizeof(dir_name_node) + dirent->name_len + 1, GFP_KERNEL);
    if (!new_fn)
        return -ENOMEM;
    new_fn->hash = hash;
    new_fn->minor_hash = minor_hash;
    new_fn->inode = le32_to_cpu(dirent->inode);
    new_fn->name_len = dirent->name_len;
    new_fn->file_type = dirent->file_type;
    memcpy(new_fn->name, dirent->name, dirent->name_len);
    new_fn->name[dirent->name_len] = 0;
    while (*p) {
        parent = *p;
        dir_name_node *fname = rb_entry(parent, dir_name_node, rb_hash);
        // The tree holds one node per hash pair, and further names with that pair hang on its next
        // chain, directly behind the head: inserting A, B, C gives A, C, B.
        if (new_fn->hash == fname->hash && new_fn->minor_hash == fname->minor_hash) {
            new_fn->next = fname->next;
            fname->next = new_fn;
            return 0;
        }
        if (new_fn->hash < fname->hash ||
            (new_fn->hash == fname->hash && new_fn->minor_hash < fname->minor_hash))
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }
    rb_link_node(&new_fn->rb_hash, parent, p);
    rb_insert_color(&new_fn->rb_hash, &info->root);
    return 0;
}
EXPORT_KSYM(dir_name_tree_insert);

// Hands out a chain from fname on, all at one position because the hash is shared. On refusal it
// records the exact name in extra_fname, as the position alone could not tell which names of the
// chain were already given.
extern "C" int call_filldir(file *f, void *ctx, filldir_fn fill, dir_name_node *fname) {
    dir_readdir_state *info = (dir_readdir_state *)f->private_data;
    super_block *sb = file_dir(f)->i_sb;
    if (!fname) {
        printk("call_filldir: called with null fname?!?\n");
        return 0;
    }
    loff_t curr_pos = hash2pos(fname->hash);
    while (fname) {
        int error = fill(ctx, fname->name, fname->name_len, curr_pos, fname->inode,
                         ext3_dirent_dtype(sb, fname->file_type));
        if (error) {
            f->f_pos = curr_pos;
            info->extra_fname = fname;
            return error;
        }
        fname = fname->next;
    }
    return 0;
}
EXPORT_KSYM(call_filldir);

static int readdir_hashed(file *f, void *ctx, filldir_fn fill) {
    dir_readdir_state *info = (dir_readdir_state *)f->private_data;
    inode *dir = file_dir(f);
    if (!info) {
        info = readdir_state_create(f->f_pos);
        if (!info)
            return -ENOMEM;
        f->private_data = info;
    }
    if (f->f_pos == EXT3_HTREE_EOF)
        return 0;
    // The position was moved since the last call, so the collected names no longer fit and
    // collection restarts from the hash the new position stands for.
    if (info->last_pos != f->f_pos) {
        dir_name_tree_free(info);
        info->curr_node = nullptr;
        info->extra_fname = nullptr;
        info->curr_hash = pos2maj_hash(f->f_pos);
        info->curr_minor_hash = 0;
    }
    // The last call stopped inside a chain. Its remainder goes first, then next_node steps off
    // curr_node, which still points at that chain's head.
    if (info->extra_fname) {
        if (call_filldir(f, ctx, fill, info->extra_fname))
            goto finished;
        info->extra_fname = nullptr;
        goto next_node;
    } else if (!info->curr_node) {
        info->curr_node = rb_first(&info->root);
    }
    for (;;) {
        // Refills when the tree is used up or the directory has changed. curr_hash and
        // curr_minor_hash already name the next pair to hand out, so the refill begins there.
        if (!info->curr_node || f->f_version != dir->i_version) {
            info->curr_node = nullptr;
            dir_name_tree_free(info);
            f->f_version = dir->i_version;
            int ret = dx_readdir_fill(f, info->curr_hash, info->curr_minor_hash, &info->next_hash);
            if (ret < 0)
                return ret;
            if (ret == 0) {
                f->f_pos = EXT3_HTREE_EOF;
                break;
            }
            info->curr_node = rb_first(&info->root);
        }
        {
            dir_name_node *fname = rb_entry(info->curr_node, dir_name_node, rb_hash);
            info->curr_hash = fname->hash;
            info->curr_minor_hash = fname->minor_hash;
            if (call_filldir(f, ctx, fill, fname))
                break;
        }
    next_node:
        info->curr_node = rb_next(info->curr_node);
        if (info->curr_node) {
            dir_name_node *fname = rb_entry(info->curr_node, dir_name_node, rb_hash);
            info->curr_hash = fname->hash;
            info->curr_minor_hash = fname->minor_hash;
        } else {
            // All ones in next_hash means no names follow. Any other value becomes the start of
            // the next refill, which the null curr_node triggers.
            if (info->next_hash == ~0u) {
                f->f_pos = EXT3_HTREE_EOF;
                break;
            }
            info->curr_hash = info->next_hash;
            info->curr_minor_hash = 0;
        }
    }
finished:
    // Lets the next call tell a plain continuation from a seek.
    info->last_pos = f->f_pos;
    return 0;
}

// A directory of a single block is also read in hash order, index flag or not: 4096 bytes with
// 4096-byte blocks shifts to 1.
static bool reads_hashed(inode *dir) {
    return ext3_has_compat(EXT3_SB(dir->i_sb)->s_es, EXT3_FEATURE_COMPAT_DIR_INDEX) &&
           ((EXT3_I(dir)->i_flags & EXT3_INDEX_FL) ||
            ((dir->i_size >> dir->i_sb->s_blocksize_bits) == 1));
}

extern "C" int ext3_readdir(file *f, void *ctx, filldir_fn fill) {
    inode *dir = file_dir(f);
    if (reads_hashed(dir)) {
        int err = readdir_hashed(f, ctx, fill);
        // Only this code leads to the block-order walk; success and other errors, such as -ENOMEM,
        // go back to the caller.
        if (err != ERR_BAD_DX_DIR)
            return err;
        // A corrupt index: read the blocks in order from now on.
        EXT3_I(dir)->i_flags &= ~EXT3_INDEX_FL;
    }
    return readdir_linear(f, ctx, fill);
}
EXPORT_KSYM(ext3_readdir);

extern "C" int ext3_dir_release(inode *ino, file *f) {
    // Null when no hash-order read ever set up a state for this file.
    if (f->private_data)
        dir_readdir_state_free((dir_readdir_state *)f->private_data);
    f->private_data = nullptr;
    return 0;
}
EXPORT_KSYM(ext3_dir_release);

const file_operations ext3_dir_operations = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .list_dir = ext3_readdir,
    .ioctl_nolock = ext3_ioctl,
    .release = ext3_dir_release,
    .fsync = ext3_file_fsync,
};
