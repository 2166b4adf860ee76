// ISO 9660 volumes (fs/isofs): the on-disk directory record and volume
// descriptor offsets, the per-mount and per-inode records, and the entry
// points the file system's files share.
#pragma once

#include <xumel/fs.h>
#include <xumel/types.h>

struct buffer_head;
struct nls_codepage;

#define ISOFS_SUPER_MAGIC 0x9660
#define ISOFS_BLOCK_BITS 11
#define ISOFS_BLOCK_SIZE 2048

// Volume descriptor types and fields (offsets in the 2048-byte descriptor).
enum : u8 { ISO_VD_PRIMARY = 1, ISO_VD_SUPPLEMENTARY = 2, ISO_VD_END = 255 };
enum : unsigned {
    ISO_VD_ID = 1,
    ISO_VD_SPACE_SIZE = 80,
    ISO_VD_ESCAPES = 88,
    ISO_VD_BLOCK_SIZE = 128,
    ISO_VD_ROOT = 156,
    HS_VD_TYPE = 8,
    HS_VD_ID = 9,
    HS_VD_SPACE_SIZE = 88,
    HS_VD_BLOCK_SIZE = 136,
    HS_VD_ROOT = 180,
};

// Directory record fields; both-endian numbers are read from their
// little-endian copy.
enum : unsigned {
    ISO_DR_LENGTH = 0,
    ISO_DR_EXT_ATTR = 1,
    ISO_DR_EXTENT = 2,
    ISO_DR_SIZE = 10,
    ISO_DR_DATE = 18,
    ISO_DR_FLAGS = 25,
    HS_DR_FLAGS = 24,
    ISO_DR_UNIT_SIZE = 26,
    ISO_DR_GAP = 27,
    ISO_DR_NAME_LEN = 32,
    ISO_DR_NAME = 33,
};
enum : u8 { ISO_FL_HIDDEN = 1, ISO_FL_DIR = 2, ISO_FL_ASSOC = 4, ISO_FL_MULTI = 0x80 };

enum : u8 { ISO_FMT_PLAIN = 0, ISO_FMT_ZF = 2 };

// The per-mount record.
struct iso_volume {
    u32 v_inodes;
    u32 v_zones;
    u32 v_root_zone;
    u32 v_zone_shift;
    u32 v_max_size;
    s32 v_rock_skip;
    u8 v_joliet;
    char v_name_map;
    unsigned v_high_sierra : 1;
    unsigned v_rock : 2; // 0 off, 1 found, 2 allowed and not yet seen
    unsigned v_utf8 : 1;
    unsigned v_cruft : 1;
    unsigned v_nocompress : 1;
    unsigned v_hide : 1;
    unsigned v_showassoc : 1;
    unsigned v_override_perm : 1;
    unsigned v_uid_given : 1;
    unsigned v_gid_given : 1;
    s32 v_fmode;
    s32 v_dmode;
    u32 v_gid;
    u32 v_uid;
    nls_codepage *v_charset;
};

// An inode, named by where its directory record lies.
struct iso_inode {
    u32 ii_rec_block;
    u32 ii_rec_offset;
    u32 ii_extent;
    u8 ii_format;
    u8 ii_zf_header;
    u8 ii_zf_shift;
    u32 ii_next_rec_block;
    u32 ii_next_rec_offset;
    u32 ii_section_bytes;
    inode vfs_inode;
};

static inline iso_volume *ISOFS_SB(const super_block *sb) { return (iso_volume *)sb->s_fs_info; }
static inline iso_inode *ISOFS_I(const inode *ino) {
    return (iso_inode *)((char *)ino - __builtin_offsetof(iso_inode, vfs_inode));
}

// The inode number of the record at (block, offset): one per 32-byte slot.
static inline unsigned long isofs_ino(const super_block *sb, u32 block, u32 offset) {
    return ((unsigned long)block << (sb->s_blocksize_bits - 5)) | (offset >> 5);
}

extern "C" {
int isofs_fill_super(super_block *sb, void *data, int silent);
// The inode of the record at (block, offset), or an error pointer.
inode *isofs_read_inode(super_block *sb, u32 block, u32 offset);
int isofs_get_blocks(inode *ino, u64 iblock, buffer_head **bh, unsigned long nblocks);
int isofs_get_block(inode *ino, u64 iblock, buffer_head *bh, int create);
long iso_record_time(const u8 *date, int high_sierra);
}
