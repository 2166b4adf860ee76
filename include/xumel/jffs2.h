// The JFFS2 on-flash format: node headers, inode and directory-entry
// nodes, clean markers and padding, the node types and their classes, the
// compression types and the CRC every check uses. Multi-byte fields are
// big-endian on flash.
#pragma once

#include <xumel/byteorder.h>
#include <xumel/crc32.h>
#include <xumel/types.h>

#define JFFS2_SUPER_MAGIC 0x72b6

#define JFFS2_NODE_MAGIC 0x1985
#define JFFS2_NODE_MAGIC_OLD 0x1984
#define JFFS2_NODE_MAGIC_SWAPPED 0x8519
#define JFFS2_NODE_MAGIC_DIRTY 0x0000

#define JFFS2_NODE_VALID 0x2000
#define JFFS2_COMPAT_BITS 0xc000
#define JFFS2_FEATURE_INCOMPAT 0xc000
#define JFFS2_FEATURE_ROCOMPAT 0x8000
#define JFFS2_FEATURE_RWCOMPAT_COPY 0x4000
#define JFFS2_FEATURE_RWCOMPAT_DELETE 0x0000

#define JFFS2_NODETYPE_DIRENTRY 0xe001
#define JFFS2_NODETYPE_INODE 0xe002
#define JFFS2_NODETYPE_CLEAN 0x2003
#define JFFS2_NODETYPE_PAD 0x2004

#define JFFS2_CTYPE_PLAIN 0
#define JFFS2_CTYPE_ZEROS 1
#define JFFS2_CTYPE_RTIME 2
#define JFFS2_CTYPE_ZLIB 6

// The longest name the file system reports and accepts.
#define JFFS2_MAX_NAME_LEN 254

// Every node starts with this header.
struct jffs2_node_header {
    __be16 magic;
    __be16 nodetype;
    __be32 totlen;
    __be32 header_crc;
};
static_assert(sizeof(jffs2_node_header) == 12);

// An inode node: metadata and one range of file data.
struct jffs2_raw_inode {
    __be16 magic;
    __be16 nodetype;
    __be32 totlen;
    __be32 header_crc;
    __be32 ino;
    __be32 node_version;
    __be32 imode;
    __be16 owner_uid;
    __be16 owner_gid;
    __be32 file_size;
    __be32 time_access;
    __be32 time_modify;
    __be32 time_change;
    __be32 data_offset;
    __be32 packed_len;
    __be32 plain_len;
    u8 ctype;
    u8 user_ctype;
    __be16 node_flags;
    __be32 payload_crc;
    __be32 body_crc;
    u8 data[];
};
static_assert(sizeof(jffs2_raw_inode) == 68);
static_assert(__builtin_offsetof(jffs2_raw_inode, ctype) == 56);
static_assert(__builtin_offsetof(jffs2_raw_inode, body_crc) == 64);

// A directory-entry node; ino 0 removes the name.
struct jffs2_raw_dirent {
    __be16 magic;
    __be16 nodetype;
    __be32 totlen;
    __be32 header_crc;
    __be32 parent_ino;
    __be32 node_version;
    __be32 ino;
    __be32 dir_mtime;
    u8 nsize;
    u8 dtype;
    u8 reserved[2];
    __be32 body_crc;
    __be32 name_crc;
    u8 name[];
};
static_assert(sizeof(jffs2_raw_dirent) == 40);
static_assert(__builtin_offsetof(jffs2_raw_dirent, nsize) == 28);

// Bytes covered by each CRC.
#define JFFS2_HEADER_CRC_LEN 8
#define JFFS2_INODE_CRC_LEN 60
#define JFFS2_DIRENT_CRC_LEN 32

// The format's CRC: reflected CRC-32, seed 0, no final inversion.
static inline u32 jffs2_crc(const void *p, size_t len) {
    return crc32_le(0, (const unsigned char *)p, len);
}

// The header CRC as it is written: over bytes 0 to 7 with the valid bit set,
// so that clearing the bit in place keeps it right. The node type is the
// second half of the first word.
static inline u32 jffs2_header_crc(const jffs2_node_header *h) {
    const u32 *w = (const u32 *)h;
    const u32 v[2] = {w[0] | cpu_to_be32(JFFS2_NODE_VALID), w[1]};
    return crc32_le_words_n<JFFS2_HEADER_CRC_LEN / 4>(0, v);
}

// The format's CRC at compile time, a bit at a time.
constexpr u32 jffs2_crc_const(const u8 *p, u32 len) {
    u32 crc = 0;
    while (len--) {
        crc ^= *p++;
        for (int j = 0; j < 8; j++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
    }
    return crc;
}

// The header CRC of a node whose type and length are known when building:
// its bytes are all fixed.
constexpr u32 jffs2_header_crc_of(u16 type, u32 totlen) {
    const u16 t = type | JFFS2_NODE_VALID;
    const u8 b[8] = {JFFS2_NODE_MAGIC >> 8, JFFS2_NODE_MAGIC & 0xff, (u8)(t >> 8), (u8)t,
                     (u8)(totlen >> 24), (u8)(totlen >> 16), (u8)(totlen >> 8), (u8)totlen};
    return jffs2_crc_const(b, 8);
}

// The header CRC of a node whose magic and type are known: the CRC is linear
// and has no seed, so it is the CRC of the fixed half with a zero length
// (type_crc, jffs2_header_crc_of(type, 0)) xored with the length word's.
static inline u32 jffs2_header_crc_typed(u32 type_crc, const jffs2_node_header *h) {
    return type_crc ^ crc32_le_words_n<1>(0, (const u32 *)&h->totlen);
}

// The CRC of a name: a short one in line, its whole words loaded as they
// lie (the name need not be aligned) and the bytes after them, a pair and
// then one, each step taken or skipped by a test of the length with no
// loop to set up; a longer one through crc32_le's word loop.
static inline u32 jffs2_name_crc(const u8 *name, u32 len) {
    if (len >= 16)
        return jffs2_crc(name, len);
    const crc32_slices t = crc32_slices_of(&crc32_le_tables);
    u32 crc = 0;
    for (u32 k = 0; k < 3; k++) {
        if (len < 4 * (k + 1))
            break;
        u32 w;
        __builtin_memcpy(&w, name, 4);
        crc = crc32_word_step(t, crc, w);
        name += 4;
    }
    if (len & 2) {
        crc = crc32_byte_step(t, crc, name[0]);
        crc = crc32_byte_step(t, crc, name[1]);
        name += 2;
    }
    if (len & 1)
        crc = crc32_byte_step(t, crc, name[0]);
    return __builtin_bswap32(crc);
}

// The body CRCs of the two fixed parts, which are whole words.
static inline u32 jffs2_inode_crc(const jffs2_raw_inode *ri) {
    return crc32_le_words_n<JFFS2_INODE_CRC_LEN / 4>(0, (const u32 *)ri);
}

static inline u32 jffs2_dirent_crc(const jffs2_raw_dirent *rd) {
    return crc32_le_words_n<JFFS2_DIRENT_CRC_LEN / 4>(0, (const u32 *)rd);
}

// The body CRCs taken on from the header CRC of the same node: a fixed
// part begins with its header, whose CRC is the register after those 8
// bytes when the node's valid bit is set, as it is when it is written.
static inline u32 jffs2_inode_crc_after(u32 header_crc, const jffs2_raw_inode *ri) {
    return crc32_le_words_n<(JFFS2_INODE_CRC_LEN - JFFS2_HEADER_CRC_LEN) / 4>(
        header_crc, (const u32 *)ri + JFFS2_HEADER_CRC_LEN / 4);
}

static inline u32 jffs2_dirent_crc_after(u32 header_crc, const jffs2_raw_dirent *rd) {
    return crc32_le_words_n<(JFFS2_DIRENT_CRC_LEN - JFFS2_HEADER_CRC_LEN) / 4>(
        header_crc, (const u32 *)rd + JFFS2_HEADER_CRC_LEN / 4);
}

static inline u32 jffs2_pad(u32 n) { return (n + 3) & ~3u; }

// Device numbers of device nodes: 2 bytes (major, minor) when both fit in a
// byte, else 4 bytes.
static inline int jffs2_encode_dev(u8 out[4], u32 major, u32 minor) {
    if (major < 256 && minor < 256) {
        out[0] = (u8)major;
        out[1] = (u8)minor;
        return 2;
    }
    u32 v = (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
    out[0] = (u8)(v >> 24);
    out[1] = (u8)(v >> 16);
    out[2] = (u8)(v >> 8);
    out[3] = (u8)v;
    return 4;
}

static inline bool jffs2_decode_dev(const u8 *in, int len, u32 *major, u32 *minor) {
    if (len == 2) {
        *major = in[0];
        *minor = in[1];
        return true;
    }
    if (len != 4)
        return false;
    u32 v = (u32)in[0] << 24 | (u32)in[1] << 16 | (u32)in[2] << 8 | in[3];
    *major = (v >> 8) & 0xfff;
    *minor = (v & 0xff) | ((v >> 12) & 0xfff00);
    return true;
}
