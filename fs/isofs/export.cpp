// File handles of an exported ISO 9660 volume: a file is named by where its
// directory record lies, a directory by its "." record.
#include <xumel/buffer_head.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/printk.h>

#include "isofs_internal.h"

// Turns a cached file or directory into a short array of 32-bit words that an NFS client can hand
// back later, and turns such an array back into a dentry. Words 0 to 2 carry the position of the
// directory record and the inode's generation; a connectable file handle adds the same facts about
// its parent. Both decoders share one helper that reads the inode again from that position, so no
// table of issued handles is kept. The parent of a directory comes from the disc instead, through
// its ".." record.
enum : int { ISO_FH_FILE = 1, ISO_FH_CONNECTABLE = 2, ISO_FH_TOO_SMALL = 255 };

// The 16-bit offsets of word 1, in the machine's byte order.
static u16 *iso_fh_offsets(u32 *fh) { return (u16 *)&fh[1]; }

// Lengths count 32-bit words: 3 for the object alone, 5 with its parent. When the buffer is too
// short, fh stays untouched and *max_len tells the caller how much to bring.
static int iso_encode_handle(dentry *d, u32 *fh, int *max_len, int connectable) {
    inode *ino = d->d_inode;
    iso_inode *ii = ISOFS_I(ino);
    int len = *max_len;
    if (len < 3 || (connectable && len < 5)) {
        *max_len = connectable ? 5 : 3;
        return ISO_FH_TOO_SMALL;
    }
    fh[0] = ii->ii_rec_block;
    // Clears both 16-bit halves, so the parent's half reads 0 when no parent is stored.
    fh[1] = 0;
    iso_fh_offsets(fh)[0] = (u16)ii->ii_rec_offset;
    fh[2] = ino->i_generation;
    // A directory needs no parent words, since isofs_export_get_parent can find its parent on the
    // disc.
    if (connectable && !S_ISDIR(ino->i_mode)) {
        // The lock keeps d_parent from changing while three values are taken from it; they must
        // describe one parent.
        spin_lock(&d->d_lock);
        inode *parent = d->d_parent->d_inode;
        iso_inode *pi = ISOFS_I(parent);
        fh[3] = pi->ii_rec_block;
        iso_fh_offsets(fh)[1] = (u16)pi->ii_rec_offset;
        fh[4] = parent->i_generation;
        spin_unlock(&d->d_lock);
        *max_len = 5;
        return ISO_FH_CONNECTABLE;
    }
    *max_len = 3;
    return ISO_FH_FILE;
}

static dentry *iso_handle_iget(super_block *sb, u32 block, u32 offset, u32 generation) {
    if (!block)
        return (dentry *)ERR_PTR(-ESTALE);
    inode *ino = isofs_read_inode(sb, block, offset);
    if (IS_ERR(ino))
        return (dentry *)ino;
    // Generation 0 in a handle matches any inode. On a mismatch the reference just taken has to be
    // dropped.
    if (generation && ino->i_generation != generation) {
        iput(ino);
        return (dentry *)ERR_PTR(-ESTALE);
    }
    return d_obtain_alias(ino);
}

static dentry *iso_handle_to_dentry(super_block *sb, const u32 *fh, int len, int type) {
    if (len < 3 || type > ISO_FH_CONNECTABLE)
        return nullptr;
    return iso_handle_iget(sb, fh[0], iso_fh_offsets((u32 *)fh)[0], fh[2]);
}

static dentry *iso_handle_to_parent(super_block *sb, const u32 *fh, int len, int type) {
    if (type != ISO_FH_CONNECTABLE)
        return nullptr;
    return iso_handle_iget(sb, len > 2 ? fh[3] : 0, iso_fh_offsets((u32 *)fh)[1],
                           len > 4 ? fh[4] : 0);
}

static dentry *isofs_export_get_parent(dentry *child) {
    inode *ino = child->d_inode;
    super_block *sb = ino->i_sb;
    if (!S_ISDIR(ino->i_mode)) {
        printk("<3>isofs: isofs_export_get_parent(): child is not a directory!\n");
        return (dentry *)ERR_PTR(-EACCES);
    }
    // A directory inode must be keyed by the start of its own extent, because the code below takes
    // "." to be at byte 0 of ii_rec_block.
    if (ISOFS_I(ino)->ii_rec_offset) {
        printk("<3>isofs: isofs_export_get_parent(): child directory not normalized!\n");
        return (dentry *)ERR_PTR(-EACCES);
    }
    buffer_head *bh = sb_bread(sb->s_bdev, ISOFS_I(ino)->ii_rec_block, (unsigned)sb->s_blocksize);
    if (!bh)
        return (dentry *)ERR_PTR(-EACCES);
    const u8 *dot = (const u8 *)bh->b_addr;
    u32 dot_len = dot[ISO_DR_LENGTH];
    const u8 *dotdot = dot + dot_len;
    // Both records must lie in the block before ".." is read.
    if (dot_len < ISO_DR_NAME || dot_len + ISO_DR_NAME + 1 > sb->s_blocksize ||
        dot_len + dotdot[ISO_DR_LENGTH] > sb->s_blocksize || dotdot[ISO_DR_NAME_LEN] != 1 ||
        dotdot[ISO_DR_NAME] != 1) {
        printk("<3>isofs: Unable to find the \"..\" directory for NFS.\n");
        brelse(bh);
        return (dentry *)ERR_PTR(-EACCES);
    }
    // The parent is keyed as its extent's first block with offset 0, the same form
    // isofs_fill_super uses for the root.
    u32 block = ISOFS_I(ino)->ii_rec_block, offset = 0;
    if (dotdot[ISO_DR_FLAGS] & ISO_FL_DIR)
        block = iso_rec_data_block(dotdot);
    brelse(bh);
    return d_obtain_alias(isofs_read_inode(sb, block, offset));
}

const export_operations iso_export_ops = {
    .encode_fh = iso_encode_handle,
    .fh_to_dentry = iso_handle_to_dentry,
    .fh_to_parent = iso_handle_to_parent,
    .get_parent = isofs_export_get_parent,
};
