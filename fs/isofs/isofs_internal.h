// What the ISO 9660 files share: operation tables, the name rules, and the
// helpers over directory records.
#pragma once

#include <xumel/byteorder.h>
#include <xumel/dcache.h>
#include <xumel/exportfs.h>
#include <xumel/iso_fs.h>

// The page a listing or lookup works in: converted names below, a record
// copied together from two blocks above.
#define ISO_NAME_ROOM 1024

extern "C" {
buffer_head *iso_read_dir_block(inode *ino, u64 block);
int iso_map_name(const u8 *rec, char *out);
int iso_acorn_name(const u8 *rec, char *out);
int iso_joliet_name(const u8 *rec, char *out, inode *ino);
int rr_inode_attributes(const u8 *rec, inode *ino);
int rr_name(const u8 *rec, char *out, inode *ino);
int rr_symlink_readpage(file *f, page *p);
int zf_readpage(file *f, page *p);
int isofs_zlib_workspace_alloc(void);
void isofs_zlib_workspace_free(void);
}

extern const inode_operations iso_dir_iops;
extern const file_operations iso_dir_fops;
extern const address_space_ops iso_aops;
extern const address_space_ops zf_aops;
extern const address_space_ops rr_symlink_aops;
extern const export_operations iso_export_ops;
// By index 2 x (Joliet) + (check=relaxed).
extern const dentry_ops iso_dentry_ops[4];

static inline u8 iso_rec_flags(const iso_volume *v, const u8 *rec) {
    return rec[v->v_high_sierra ? HS_DR_FLAGS : ISO_DR_FLAGS];
}

// Where a directory's "." record lies: its data's first block.
static inline u32 iso_rec_data_block(const u8 *rec) {
    return get_unaligned_le32(rec + ISO_DR_EXTENT) + rec[ISO_DR_EXT_ATTR];
}

// The record at p in a directory walk, whole: in the block, or copied
// together from two into the page. Set up by iso_dir_walk_step.
struct iso_dir_walk {
    inode *dir;
    loff_t pos;           // of the next record
    buffer_head *bh;      // the block pos lies in, or none
    char *page;           // the name page
    const u8 *rec;        // the current record
    u32 rec_block;        // where it lies
    u32 rec_offset;
    int err;              // -EIO for a corrupted record
};

// 1 with walk->rec set and walk->pos past it; 0 at the end (or on an error
// in walk->err).
int iso_dir_walk_step(iso_dir_walk *w);
void iso_dir_walk_end(iso_dir_walk *w);
// The name a record shows (its length, 0 for none, -1 hidden by Rock Ridge,
// or an error); rr_seen tells whether Rock Ridge answered.
int iso_record_name(const u8 *rec, char *out, inode *dir);
