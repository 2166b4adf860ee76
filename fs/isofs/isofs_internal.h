// What the ISO 9660 files share: operation tables, the name rules, and the
// helpers over directory records.
#pragma once

#include <xumel/buffer_head.h>
#include <xumel/byteorder.h>
#include <xumel/dcache.h>
#include <xumel/exportfs.h>
#include <xumel/iso_fs.h>

// The page a listing or lookup works in: converted names below, a record
// copied together from two blocks above.
#define ISO_NAME_ROOM 1024

extern "C" {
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

// isofs_read_inode of the record at (block, offset), which the caller holds
// whole in its block as rec, or reads when rec is none.
inode *isofs_read_inode_held(super_block *sb, u32 block, u32 offset, const u8 *rec);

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

// The usual System Use area, PX, TF and NM in that order and nothing
// after, at e with left bytes (the area's start to its end): the NM text's
// length with *name set, or -1 for any other area. Makes the checks
// rr_plain_name's loop makes; left of 36 or more also means the record
// holds its name.
static inline __attribute__((always_inline)) int rr_usual_area(const u8 *e, int left,
                                                               const u8 **name) {
    if (left < 36 || get_unaligned_be16(e) != ('P' << 8 | 'X'))
        return -1;
    int l0 = e[2];
    if (l0 < 3 || l0 > left)
        return -1;
    const u8 *t = e + l0;
    int lt = left - l0;
    if (lt < 5 || get_unaligned_be16(t) != ('T' << 8 | 'F'))
        return -1;
    int l1 = t[2];
    if (l1 < 3 || l1 > lt)
        return -1;
    const u8 *n = t + l1;
    int ln = lt - l1;
    if (ln < 6 || get_unaligned_be16(n) != ('N' << 8 | 'M'))
        return -1;
    int l2 = n[2];
    if (l2 < 6 || l2 > ln || ln - l2 > 2 || n[4])
        return -1;
    *name = n + 5;
    return l2 - 5;
}

// The Rock Ridge name of a record whose System Use area (after the skip,
// -1 for none) is only PX, TF, RR and one plain NM entry, read in place:
// its length with *name set, or -1 for a record that needs rr_name's full
// walk (any other entry, a continuation, flags, an entry that does not
// fit). Where it answers, rr_name gives the same name.
static inline int rr_plain_name(const u8 *rec, int skip, const u8 **name) {
    // The area starts after the name and its pad byte: 33 + len, made even.
    int start = (ISO_DR_NAME + 1 + rec[ISO_DR_NAME_LEN]) & ~1;
    int left = rec[ISO_DR_LENGTH] - start, nm = -1;
    const u8 *e = rec + start;
    if (skip > 0) {
        if (left < skip)
            return -1;
        e += skip;
        left -= skip;
    }
    int usual = rr_usual_area(e, left, name);
    if (usual > 0)
        return usual;
    while (left > 2) {
        int elen = e[2];
        // elen < 3 or elen > left, in one unsigned compare.
        if ((u32)(elen - 3) > (u32)(left - 3))
            return -1;
        // The signature's two bytes in one value, tested in the order the
        // entries mostly come in.
        u32 sig = (u32)e[0] << 8 | e[1];
        if (__builtin_expect(sig == ('P' << 8 | 'X'), 1)) {
            if (left < 36)
                return -1;
        } else if (__builtin_expect(sig == ('T' << 8 | 'F'), 1)) {
            if (left < 5)
                return -1;
        } else if (__builtin_expect(sig == ('N' << 8 | 'M'), 1)) {
            if (nm >= 0 || elen < 5 || e[4] || elen - 5 >= 254)
                return -1;
            nm = elen - 5;
            *name = e + 5;
        } else if (sig == ('R' << 8 | 'R')) {
            if (left < 5 || !(e[4] & 8))
                return -1;
        } else {
            return -1;
        }
        e += elen;
        left -= elen;
    }
    return nm > 0 ? nm : -1;
}

// The record at p in a directory walk, whole: in the block, or copied
// together from two into the page. Set up by iso_dir_walk_step.
struct iso_dir_walk {
    inode *dir;
    loff_t pos;           // of the next record
    buffer_head *bh;      // the block pos lies in, or none
    buffer_head *left;    // the block before it, held until the next is read
    u32 off;              // with bh: pos in it, the directory's bytes it holds
    u32 avail;            // and its size
    u32 bs;
    char *page;           // the name page, taken when first needed
    const u8 *rec;        // the current record
    u32 rec_block;        // where it lies
    u32 rec_offset;
    int err;              // -EIO for a corrupted record
};

int iso_dir_walk_slow(iso_dir_walk *w);
// 1 with walk->rec set and walk->pos past it; 0 at the end (or on an error
// in walk->err). A sound record inside the block held is taken here.
static inline int iso_dir_walk_step(iso_dir_walk *w) {
    if (w->bh && w->off < w->avail) {
        const u8 *rec = (const u8 *)w->bh->b_addr + w->off;
        u32 len = rec[ISO_DR_LENGTH];
        if (len >= ISO_DR_NAME && w->off + len < w->bs &&
            len >= ISO_DR_NAME + (u32)rec[ISO_DR_NAME_LEN]) {
            w->rec = rec;
            w->rec_block = (u32)w->bh->b_blocknr;
            w->rec_offset = w->off;
            w->off += len;
            w->pos += len;
            return 1;
        }
    }
    return iso_dir_walk_slow(w);
}
void iso_dir_walk_end(iso_dir_walk *w);
// The name a record shows (its length, 0 for none, -1 hidden by Rock Ridge,
// or an error); rr_seen tells whether Rock Ridge answered.
int iso_record_name(const u8 *rec, char *out, inode *dir);
