// JFFS2 node writing: data and directory-entry nodes appended at the write
// position of nextblock with one retry in fresh space, and the node-level
// operations on top: byte ranges, a new file's nodes, linking and unlinking
// names and the number of a new inode.
#include <xumel/bug.h>
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uio.h>

#include "jffs2_internal.h"

static void dnode_crcs(jffs2_raw_inode *ri, const u8 *data, u32 stored) {
    u32 hcrc = jffs2_header_crc((jffs2_node_header *)ri);
    ri->header_crc = cpu_to_be32(hcrc);
    ri->body_crc = cpu_to_be32(jffs2_inode_crc_after(hcrc, ri));
    ri->payload_crc = cpu_to_be32(stored ? jffs2_crc(data, stored) : 0);
}

extern "C" void jffs2_fill_dnode_head(jffs2_raw_inode *ri, u32 ino, u32 stored) {
    jffs2_fill_dnode_head_in_line(ri, ino, stored);
}

extern "C" void jffs2_seal_dnode(jffs2_raw_inode *ri, const u8 *data, u32 stored) {
    ri->totlen = cpu_to_be32(sizeof(*ri) + stored);
    dnode_crcs(ri, data, stored);
}

// A node's first 12 bytes, the magic, the type, the length and the header
// CRC, are fixed by its type and length: that CRC and the body CRC's
// register after those bytes, byte-swapped as the register holds it, so
// that the body's CRC goes on from the next word.
struct node_head_crcs {
    u32 header, reg12;
};

static constexpr node_head_crcs node_head_crcs_of(u16 type, u32 totlen) {
    u32 h = jffs2_header_crc_of(type, totlen);
    const u16 t = type | JFFS2_NODE_VALID;
    const u8 b[12] = {JFFS2_NODE_MAGIC >> 8, JFFS2_NODE_MAGIC & 0xff, (u8)(t >> 8),   (u8)t,
                      (u8)(totlen >> 24),    (u8)(totlen >> 16),      (u8)(totlen >> 8), (u8)totlen,
                      (u8)(h >> 24),         (u8)(h >> 16),           (u8)(h >> 8),      (u8)h};
    return {h, __builtin_bswap32(jffs2_crc_const(b, 12))};
}

// The CRC register's advance over 16 zero bytes in crc32_le_tables' form, by
// the byte-swapped register's four bytes: the CRC is linear, so that a
// register's advance is the xor of its bytes' advances, each made from
// those of its bits.
static constexpr u32 crc_advance16(u32 swapped) {
    u32 r = __builtin_bswap32(swapped);
    for (int i = 0; i < 128; i++)
        r = (r >> 1) ^ ((r & 1) ? 0xedb88320u : 0);
    return __builtin_bswap32(r);
}

static constexpr crc32_tables make_crc_zero16() {
    u32 bit[32] = {};
    for (int i = 0; i < 32; i++)
        bit[i] = crc_advance16(1u << i);
    crc32_tables t = {};
    for (int k = 0; k < 4; k++)
        for (u32 b = 0; b < 256; b++) {
            u32 x = 0;
            for (int j = 0; j < 8; j++)
                if (b >> j & 1)
                    x ^= bit[8 * k + j];
            t.v[k][b] = x;
        }
    return t;
}

static constinit const crc32_tables crc_zero16 = make_crc_zero16();

// A new file's metadata node's body CRC from the register after its first
// 12 bytes: the eight words from its inode's number to its change time, then
// its offset, sizes, compression and flags, four words jffs2_inode_create
// leaves 0, in one step of the advance over 16 zero bytes.
__attribute__((always_inline)) static inline u32 meta_body_crc(u32 reg12,
                                                              const jffs2_raw_inode *ri) {
    static_assert(offsetof(jffs2_raw_inode, ino) == 12 &&
                  offsetof(jffs2_raw_inode, data_offset) == 44 &&
                  offsetof(jffs2_raw_inode, payload_crc) == JFFS2_INODE_CRC_LEN);
    const crc32_slices t = crc32_slices_of(&crc32_le_tables);
    const u32 *w = (const u32 *)ri + 3;
    u32 reg = reg12;
#pragma clang loop unroll(full)
    for (unsigned i = 0; i < 8; i++)
        reg = crc32_word_step(t, reg, w[i]);
    return __builtin_bswap32(crc32_word_step(crc32_slices_of(&crc_zero16), reg, 0));
}

// An entry node's, by its name's length.
struct dirent_header_crcs {
    node_head_crcs v[256];
};

static constexpr dirent_header_crcs make_dirent_header_crcs() {
    dirent_header_crcs t{};
    for (u32 n = 0; n < 256; n++)
        t.v[n] = node_head_crcs_of(JFFS2_NODETYPE_DIRENTRY, sizeof(jffs2_raw_dirent) + n);
    return t;
}

static constinit const dirent_header_crcs dirent_header_crc = make_dirent_header_crcs();

// A longer name's, worked out: out of line.
[[gnu::cold]] __noinline static node_head_crcs
dirent_header_crcs_long(const jffs2_raw_dirent *rd) {
    u32 h = jffs2_header_crc((const jffs2_node_header *)rd);
    const u32 w[3] = {((const u32 *)rd)[0] | cpu_to_be32(JFFS2_NODE_VALID), ((const u32 *)rd)[1],
                      cpu_to_be32(h)};
    return {h, __builtin_bswap32(crc32_le_words_n<3>(0, w))};
}
static constexpr u8 abc[] = {'a', 'b', 'c'};
static_assert(jffs2_crc_const(abc, 3) == 0xca6598d0u);

__attribute__((always_inline)) static inline void seal_dirent(jffs2_raw_dirent *rd, const u8 *name,
                                                              u32 namelen) {
    rd->magic = cpu_to_be16(JFFS2_NODE_MAGIC);
    rd->nodetype = cpu_to_be16(JFFS2_NODETYPE_DIRENTRY);
    rd->totlen = cpu_to_be32(sizeof(*rd) + namelen);
    node_head_crcs k =
        namelen < 256 ? dirent_header_crc.v[namelen] : dirent_header_crcs_long(rd);
    rd->header_crc = cpu_to_be32(k.header);
    rd->nsize = (u8)namelen;
    // The body's CRC on from the register after the header's CRC.
    static_assert(offsetof(jffs2_raw_dirent, header_crc) == 8 &&
                  offsetof(jffs2_raw_dirent, parent_ino) == 12);
    rd->body_crc = cpu_to_be32(
        crc32_le_words_n_swapped<(JFFS2_DIRENT_CRC_LEN - 12) / 4>(k.reg12, (const u32 *)rd + 3));
    rd->name_crc = cpu_to_be32(jffs2_name_crc(name, namelen));
}

extern "C" void jffs2_seal_dirent(jffs2_raw_dirent *rd, const u8 *name, u32 namelen) {
    seal_dirent(rd, name, namelen);
}

// A failed or short write: what reached the flash is charged as one stale
// node.
static void charge_failed_write(jffs2_mount_info *c, u32 pos, u32 len, size_t done) {
    if (done)
        jffs2_record_written_node(c, pos | REF_STALE, jffs2_pad(len), nullptr);
    else
        printk("<5>Not marking the space at 0x%08x as dirty because the flash driver returned "
               "retlen zero\n",
               pos);
}

// Reserves room again after a failed write. In the normal modes the
// reservation is given up and taken anew, sem dropped meanwhile; when the
// new one fails, alloc_sem is taken back so that the caller's completion
// stays balanced.
static int reserve_again(jffs2_mount_info *c, jffs2_i *f, u32 len, int mode)
    NO_THREAD_SAFETY_ANALYSIS {
    u32 got;
    if (mode == RESV_GC)
        return jffs2_reserve_space_gc(c, len, &got, 0);
    mutex_unlock(&f->sem);
    jffs2_reserve_done(c);
    int ret = jffs2_reserve_write_space(c, len, &got, mode == RESV_NORETRY ? RESV_NORMAL : mode, 0);
    if (ret)
        mutex_lock(&c->alloc_sem);
    mutex_lock(&f->sem);
    return ret;
}

// After a failed write of len bytes at pos: the space is charged and, when
// a retry is allowed (the first failure of a write that may retry), room
// reserved again. 0: write again; otherwise the error to give up with. The
// caller keeps whether it retried, in a register of its own.
static int write_failed(jffs2_mount_info *c, jffs2_i *f, u32 pos, u32 len, int ret, size_t done,
                        int mode, bool may_retry) {
    printk("<5>Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n", (size_t)len, pos,
           ret, done);
    charge_failed_write(c, pos, len, done);
    if (!may_retry)
        return ret ? ret : -EIO;
    jffs2_acct_check(c, jffs2_block_of(c, pos));
    int err = reserve_again(c, f, len, mode);
    if (!err)
        jffs2_acct_check(c, c->nextblock);
    return err;
}

// A node written again after the inode's nodes went past its version
// takes the next one, its body CRC made anew: out of line, so that the
// writes keep no CRC table in registers for it.
[[gnu::cold]] __noinline static void dnode_take_version(jffs2_i *f, jffs2_raw_inode *ri) {
    ri->node_version = cpu_to_be32(++f->top_version);
    ri->body_crc = cpu_to_be32(jffs2_inode_crc(ri));
}

// The same for an entry node: its new version.
[[gnu::cold]] __noinline static u32 dirent_take_version(jffs2_i *f, jffs2_raw_dirent *rd) {
    u32 version = ++f->top_version;
    rd->node_version = cpu_to_be32(version);
    rd->body_crc = cpu_to_be32(jffs2_dirent_crc(rd));
    return version;
}

// A data node written at pos: recorded with its state and the record
// filled, or the record freed on failure. empty_file: the node is a new
// file's metadata node, no data and a size of 0, whose state is pristine.
__attribute__((always_inline)) static inline jffs2_full_dnode *
dnode_record(jffs2_mount_info *c, jffs2_i *f, const jffs2_raw_inode *ri, jffs2_full_dnode *fn,
             u32 pos, u32 len, bool empty_file) {
    u32 start = empty_file ? 0 : be32_to_cpu(ri->data_offset);
    u32 dsize = empty_file ? 0 : be32_to_cpu(ri->plain_len);
    u32 state = empty_file || dsize >= PAGE_SIZE ||
                        (!(start & (PAGE_SIZE - 1)) && start + dsize == be32_to_cpu(ri->file_size))
                    ? REF_PRISTINE
                    : REF_SETTLED;
    jffs2_node_ref *ref =
        jffs2_record_written_node_in_line(c, pos | state, jffs2_pad(len), f->inocache);
    if (IS_ERR(ref)) {
        jffs2_full_dnode_release(fn);
        return (jffs2_full_dnode *)ref;
    }
    fn->ref = ref;
    fn->start = start;
    fn->length = dsize;
    fn->frag_count = 0;
    return fn;
}

// After a failed first write of a node at *pos (ret, done): the failure
// charged and, when may_retry, the node written again in fresh space at
// the new *pos, a node the inode's nodes went past taking the next version
// (entry: whether it is an entry node). 0 when written; the error to give
// up with. Out of line, so that the first write keeps no retry state.
[[gnu::cold]] __noinline static int write_again(jffs2_mount_info *c, jffs2_i *f, const kvec *vecs,
                                                unsigned long count, u32 *pos, int ret,
                                                size_t done, int mode, bool may_retry,
                                                bool entry) {
    u32 len = (u32)vecs[0].iov_len + (count > 1 ? (u32)vecs[1].iov_len : 0);
    ret = write_failed(c, f, *pos, len, ret, done, mode, may_retry);
    if (ret)
        return ret;
    *pos = eb_write_pos(c, c->nextblock);
    // Both headers hold the version and the owner at the same places.
    const jffs2_raw_inode *ri = (const jffs2_raw_inode *)vecs[0].iov_base;
    static_assert(offsetof(jffs2_raw_inode, node_version) ==
                      offsetof(jffs2_raw_dirent, node_version) &&
                  offsetof(jffs2_raw_inode, ino) == offsetof(jffs2_raw_dirent, parent_ino));
    if (mode != RESV_GC && be32_to_cpu(ri->node_version) < f->top_version) {
        if (entry)
            dirent_take_version(f, (jffs2_raw_dirent *)vecs[0].iov_base);
        else
            dnode_take_version(f, (jffs2_raw_inode *)vecs[0].iov_base);
    }
    done = 0;
    ret = jffs2_flash_writev(c, vecs, count, *pos, &done, mode == RESV_GC ? 0 : be32_to_cpu(ri->ino));
    if (!ret && done == len)
        return 0;
    return write_failed(c, f, *pos, len, ret, done, mode, false);
}

__attribute__((always_inline)) static inline jffs2_full_dnode *
write_dnode(jffs2_mount_info *c, jffs2_i *f, jffs2_raw_inode *ri, const u8 *data, u32 datalen,
            int mode, bool empty_file = false) {
    if (be32_to_cpu(ri->totlen) != sizeof(*ri) + datalen)
        printk("<4>jffs2_write_dnode: ri->totlen (0x%08x) != sizeof(*ri) (0x%08zx) + datalen "
               "(0x%08x)\n",
               be32_to_cpu(ri->totlen), sizeof(*ri), datalen);
    jffs2_full_dnode *fn = jffs2_full_dnode_alloc();
    if (!fn)
        return (jffs2_full_dnode *)ERR_PTR(-ENOMEM);
    u32 len = sizeof(*ri) + datalen;
    // A node without data is written from its header alone.
    kvec vecs[2];
    vecs[0] = {ri, sizeof(*ri)};
    if (datalen)
        vecs[1] = {(void *)data, datalen};
    u32 pos = eb_write_pos(c, c->nextblock);
    // Only a retry finds the inode past the node's version.
    BUG_ON(mode != RESV_GC && be32_to_cpu(ri->node_version) < f->top_version);
    size_t done = 0;
    int ret = jffs2_flash_writev(c, vecs, datalen ? 2 : 1, pos, &done,
                                 mode == RESV_GC ? 0 : be32_to_cpu(ri->ino));
    if (unlikely(ret || done != len)) {
        u32 again = pos;
        ret = write_again(c, f, vecs, datalen ? 2 : 1, &again, ret, done, mode,
                          mode != RESV_NORETRY, false);
        if (ret) {
            jffs2_full_dnode_release(fn);
            return (jffs2_full_dnode *)ERR_PTR(ret);
        }
        fn = dnode_record(c, f, ri, fn, again, len, empty_file);
        if (!IS_ERR(fn))
            jffs2_acct_check(c, nullptr);
        return fn;
    }
    return dnode_record(c, f, ri, fn, pos, len, empty_file);
}

extern "C" jffs2_full_dnode *jffs2_write_dnode(jffs2_mount_info *c, jffs2_i *f,
                                               jffs2_raw_inode *ri, const u8 *data, u32 datalen,
                                               int mode) {
    return write_dnode(c, f, ri, data, datalen, mode);
}

[[gnu::cold]] static jffs2_dirent_rec *name_has_zero(const jffs2_raw_dirent *rd, const u8 *name) {
    printk("<2>Error in jffs2_write_dirent() -- name contains zero bytes!\n");
    printk("<2>Directory inode #%u, name at *0x%p \"%s\"->ino #%u, name_crc 0x%08x\n",
           be32_to_cpu(rd->parent_ino), name, name, be32_to_cpu(rd->ino),
           be32_to_cpu(rd->name_crc));
    WARN_ON(1);
    return (jffs2_dirent_rec *)ERR_PTR(-EIO);
}

// Copies a name of len bytes to the word-aligned to, a word at a time
// while whole words remain: false, with to holding part of it, when a byte
// is zero.
static inline bool name_copy_nonzero(char *to, const u8 *from, u32 len) {
    u32 *w_to = (u32 *)to;
    // Bounded by the words' end: a count of len / 4 would share the name
    // CRC's test of len, kept in a condition field across the record's
    // allocation.
    for (const u8 *words_end = from + (len & ~3u); from != words_end;) {
        u32 w;
        __builtin_memcpy(&w, from, 4);
        if ((w - 0x01010101u) & ~w & 0x80808080u)
            return false;
        *w_to++ = w;
        from += 4;
    }
    // The last bytes, a pair and then one, with no loop to set up.
    to = (char *)w_to;
    if (len & 2) {
        u8 a = from[0], b = from[1];
        if (!a || !b)
            return false;
        to[0] = (char)a;
        to[1] = (char)b;
        from += 2;
        to += 2;
    }
    if (len & 1) {
        if (!from[0])
            return false;
        to[0] = (char)from[0];
    }
    return true;
}

// An entry node written at pos: recorded, or the record freed on failure.
__attribute__((always_inline)) static inline jffs2_dirent_rec *
dirent_record(jffs2_mount_info *c, jffs2_i *f, const jffs2_raw_dirent *rd, jffs2_dirent_rec *fd,
              u32 pos, u32 len) {
    jffs2_node_ref *ref = jffs2_record_written_node_in_line(
        c, pos | (rd->ino ? REF_PRISTINE : REF_SETTLED), jffs2_pad(len), f->inocache);
    if (IS_ERR(ref)) {
        jffs2_dirent_rec_release(fd);
        return (jffs2_dirent_rec *)ref;
    }
    fd->ref = ref;
    return fd;
}

// The name's hash comes from the caller: a dentry's or a record's.
__attribute__((always_inline)) static inline jffs2_dirent_rec *
write_dirent(jffs2_mount_info *c, jffs2_i *f, jffs2_raw_dirent *rd, const u8 *name, u32 namelen,
             u32 hash, int mode) {
    jffs2_dirent_rec *fd = jffs2_dirent_rec_alloc(namelen);
    if (!fd) {
        if (memchr(name, 0, namelen))
            return name_has_zero(rd, name);
        return (jffs2_dirent_rec *)ERR_PTR(-ENOMEM);
    }
    // The name tested for a zero byte and copied in one pass.
    if (!name_copy_nonzero(fd->entry_name, name, namelen)) {
        jffs2_dirent_rec_release(fd);
        return name_has_zero(rd, name);
    }
    fd->entry_name[namelen] = 0;
    fd->name_hash = hash;
    fd->entry_version = be32_to_cpu(rd->node_version);
    fd->target_ino = be32_to_cpu(rd->ino);
    fd->dtype = rd->dtype;
    fd->next_entry = nullptr;
    kvec vecs[2] = {{rd, sizeof(*rd)}, {(void *)name, namelen}};
    u32 pos = eb_write_pos(c, c->nextblock);
    // Only a retry finds the directory past the node's version.
    BUG_ON(mode != RESV_GC && be32_to_cpu(rd->node_version) < f->top_version);
    size_t done = 0;
    int ret = jffs2_flash_writev(c, vecs, 2, pos, &done,
                                 mode == RESV_GC ? 0 : be32_to_cpu(rd->parent_ino));
    u32 len = sizeof(*rd) + namelen;
    if (unlikely(ret || done != len)) {
        // An entry is retried once in every mode.
        u32 again = pos;
        ret = write_again(c, f, vecs, 2, &again, ret, done, mode, true, true);
        if (ret) {
            jffs2_dirent_rec_release(fd);
            return (jffs2_dirent_rec *)ERR_PTR(ret);
        }
        fd->entry_version = be32_to_cpu(rd->node_version);
        fd = dirent_record(c, f, rd, fd, again, len);
        if (!IS_ERR(fd))
            jffs2_acct_check(c, nullptr);
        return fd;
    }
    return dirent_record(c, f, rd, fd, pos, len);
}

jffs2_dirent_rec *jffs2_write_dirent_hashed(jffs2_mount_info *c, jffs2_i *f, jffs2_raw_dirent *rd,
                                            const u8 *name, u32 namelen, u32 hash, int mode) {
    return write_dirent(c, f, rd, name, namelen, hash, mode);
}

extern "C" jffs2_dirent_rec *jffs2_write_dirent(jffs2_mount_info *c, jffs2_i *f,
                                                jffs2_raw_dirent *rd, const u8 *name, u32 namelen,
                                                int mode) {
    return jffs2_write_dirent_hashed(c, f, rd, name, namelen, full_name_hash(name, namelen), mode);
}

// Drops the metadata-only node once data nodes describe the inode.
extern "C" void jffs2_drop_meta_node(jffs2_mount_info *c, jffs2_i *f) {
    if (!f->meta_node)
        return;
    jffs2_mark_node_obsolete(c, f->meta_node->ref);
    jffs2_full_dnode_release(f->meta_node);
    f->meta_node = nullptr;
}

extern "C" int jffs2_write_inode_range(jffs2_mount_info *c, jffs2_i *f, jffs2_raw_inode *ri,
                                       const u8 *data, u32 offset, u32 writelen, u32 *retlen) {
    int ret = 0;
    bool retried = false;
    *retlen = 0;
    while (writelen) {
        u32 alloclen;
        ret = jffs2_reserve_write_space(c, sizeof(*ri) + JFFS2_MIN_DATA_LEN, &alloclen, RESV_NORMAL,
                                        0);
        if (ret)
            break;
        u32 datalen;
        {
            jffs2_reserve_guard r(&c->alloc_sem, guard_adopt, c);
            mutex_guard g(&f->sem);
            datalen = writelen;
            u32 to_page = PAGE_SIZE - (offset & (PAGE_SIZE - 1));
            if (datalen > to_page)
                datalen = to_page;
            u32 cdatalen = alloclen - sizeof(*ri) < datalen ? alloclen - sizeof(*ri) : datalen;
            u8 *comprbuf = nullptr;
            u16 ctype = jffs2_compress_block(c, f, data, &comprbuf, &datalen, &cdatalen);
            jffs2_fill_dnode_head(ri, f->inocache->inum, cdatalen);
            ri->node_version = cpu_to_be32(++f->top_version);
            u32 isize = be32_to_cpu(ri->file_size);
            ri->file_size = cpu_to_be32(isize > offset + datalen ? isize : offset + datalen);
            ri->data_offset = cpu_to_be32(offset);
            ri->packed_len = cpu_to_be32(cdatalen);
            ri->plain_len = cpu_to_be32(datalen);
            ri->ctype = (u8)ctype;
            ri->user_ctype = (u8)(ctype >> 8);
            ri->node_flags = 0;
            // The header and its CRC are as the head's fill left them.
            ri->body_crc =
                cpu_to_be32(jffs2_inode_crc_after(be32_to_cpu(ri->header_crc), ri));
            ri->payload_crc = cpu_to_be32(cdatalen ? jffs2_crc(comprbuf, cdatalen) : 0);
            jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, comprbuf, cdatalen, RESV_NORETRY);
            jffs2_compr_buf_release(comprbuf, data);
            if (IS_ERR(fn)) {
                ret = (int)PTR_ERR(fn);
                if (!retried) {
                    retried = true;
                    continue;
                }
                break;
            }
            ret = jffs2_fragtree_add_dnode(c, f, fn);
            jffs2_drop_meta_node(c, f);
            if (ret) {
                jffs2_mark_node_obsolete(c, fn->ref);
                jffs2_full_dnode_release(fn);
                break;
            }
            g.unlock();
            r.unlock();
        }
        if (!datalen) {
            printk("<4>Eep. We didn't actually write any data in jffs2_write_inode_range()\n");
            ret = -EIO;
            break;
        }
        retried = false;
        *retlen += datalen;
        offset += datalen;
        writelen -= datalen;
        data += datalen;
    }
    return ret;
}

// Fills and writes a directory entry under the directory's sem and adds it
// to the list; the caller holds a reservation and sem. In line, so that the
// mode is known where the node is written.
__attribute__((always_inline)) static inline int write_entry(jffs2_mount_info *c, jffs2_i *dir_f,
                                                            jffs2_raw_dirent *rd, u32 ino, u8 type,
                                                            const u8 *name, u32 namelen, u32 hash,
                                                            u32 time, int mode) {
    // Every field is stored below or by the seal but the reserved bytes.
    rd->reserved[0] = rd->reserved[1] = 0;
    rd->parent_ino = cpu_to_be32(dir_f->inocache->inum);
    rd->node_version = cpu_to_be32(++dir_f->top_version);
    rd->ino = cpu_to_be32(ino);
    rd->dir_mtime = cpu_to_be32(time);
    rd->dtype = type;
    seal_dirent(rd, name, namelen);
    jffs2_dirent_rec *fd = write_dirent(c, dir_f, rd, name, namelen, hash, mode);
    if (IS_ERR(fd))
        return (int)PTR_ERR(fd);
    jffs2_dirent_add_in_line(c, dir_f, fd);
    return 0;
}

// A deletion entry, written on flash that cannot clear bits in place: out
// of line, as this board's NOR never takes it.
static __noinline int write_deletion_entry(jffs2_mount_info *c, jffs2_i *dir_f,
                                           jffs2_raw_dirent *rd, const u8 *name, u32 namelen,
                                           u32 hash, u32 time) {
    return write_entry(c, dir_f, rd, 0, 0, name, namelen, hash, time, RESV_DELETION);
}

__attribute__((always_inline)) static inline int write_name(jffs2_mount_info *c, jffs2_i *dir_f,
                                                            u32 ino, u8 type, const u8 *name,
                                                            u32 namelen, u32 hash, u32 time) {
    jffs2_raw_dirent *rd = jffs2_raw_dirent_alloc();
    if (!rd)
        return -ENOMEM;
    u32 alloclen;
    int ret = jffs2_reserve_write_space_in_line(c, sizeof(*rd) + namelen, &alloclen, RESV_NORMAL);
    if (ret) {
        jffs2_raw_dirent_release(rd);
        return ret;
    }
    mutex_lock(&dir_f->sem);
    ret = write_entry(c, dir_f, rd, ino, type, name, namelen, hash, time, RESV_NORMAL);
    jffs2_raw_dirent_release(rd);
    mutex_unlock(&dir_f->sem);
    jffs2_reserve_done(c);
    return ret;
}

int jffs2_write_name_hashed(jffs2_mount_info *c, jffs2_i *dir_f, u32 ino, u8 type, const u8 *name,
                            u32 namelen, u32 hash, u32 time) {
    return write_name(c, dir_f, ino, type, name, namelen, hash, time);
}

extern "C" int jffs2_write_name(jffs2_mount_info *c, jffs2_i *dir_f, u32 ino, u8 type,
                                const u8 *name, u32 namelen, u32 time) {
    return write_name(c, dir_f, ino, type, name, namelen, full_name_hash(name, namelen), time);
}

// meta_head: ri is jffs2_inode_create's, a new file's metadata node with no
// data and a size of 0, whose first 12 bytes are
// jffs2_fill_meta_head_in_line's constant ones: its body CRC goes on from
// the register after them.
__attribute__((always_inline)) static inline int node_create(jffs2_mount_info *c, jffs2_i *dir_f,
                                                             jffs2_i *f, jffs2_raw_inode *ri,
                                                             const u8 *name, u32 namelen,
                                                             u32 hash, bool meta_head) {
    u32 alloclen;
    int ret = jffs2_reserve_write_space_in_line(c, sizeof(*ri), &alloclen, RESV_NORMAL);
    if (ret)
        return ret;
    jffs2_reserve_guard r(&c->alloc_sem, guard_adopt, c);
    mutex_guard g(&f->sem);
    ri->payload_crc = 0;
    constexpr node_head_crcs k = node_head_crcs_of(JFFS2_NODETYPE_INODE, sizeof(*ri));
    ri->body_crc = cpu_to_be32(meta_head ? meta_body_crc(k.reg12, ri)
                                         : jffs2_inode_crc_after(be32_to_cpu(ri->header_crc), ri));
    // jffs2_inode_create's head is a new file's: no data, size 0.
    jffs2_full_dnode *fn = write_dnode(c, f, ri, nullptr, 0, RESV_NORMAL, meta_head);
    // Each road lets go of the locks on its own, so that the failure is
    // not kept across the calls.
    if (unlikely(IS_ERR(fn)))
        return (int)PTR_ERR(fn);
    f->meta_node = fn;
    g.unlock();
    r.unlock();
    return write_name(c, dir_f, f->inocache->inum, DT_REG, name, namelen, hash,
                      be32_to_cpu(ri->time_change));
}

extern "C" int jffs2_node_create(jffs2_mount_info *c, jffs2_i *dir_f, jffs2_i *f,
                                 jffs2_raw_inode *ri, const u8 *name, u32 namelen) {
    return node_create(c, dir_f, f, ri, name, namelen, full_name_hash(name, namelen), false);
}

// Unchecked: lets go of the f->sem jffs2_inode_create handed out with the
// new inode.
int jffs2_dir_create(inode *dir, dentry *d, int mode, lookup_state *ls) NO_THREAD_SAFETY_ANALYSIS {
    jffs2_mount_info *c = JFFS2_SB_INFO(dir->i_sb);
    jffs2_raw_inode *ri = jffs2_raw_inode_alloc();
    if (!ri)
        return -ENOMEM;
    inode *ino = jffs2_inode_create(dir, (u32)mode, ri);
    if (IS_ERR(ino)) {
        jffs2_raw_inode_release(ri);
        return (int)PTR_ERR(ino);
    }
    jffs2_i *f = JFFS2_INODE_INFO(ino);
    ino->i_op = &jffs2_file_iops;
    ino->i_fop = &jffs2_file_fops;
    // A new inode's mapping holds no pages.
    ino->i_mapping->a_ops = &jffs2_file_aops;
    mutex_unlock(&f->sem);
    // jffs2_inode_create filled ri's head as a metadata node's.
    int ret = node_create(c, JFFS2_INODE_INFO(dir), f, ri, (const u8 *)d->d_name.name,
                          d->d_name.len, d->d_name.hash, true);
    if (ret) {
        // The new inode's in-memory state goes with it.
        make_bad_inode(ino);
        iput(ino);
        jffs2_raw_inode_release(ri);
        return ret;
    }
    u32 t = be32_to_cpu(ri->time_change);
    dir->i_mtime = dir->i_ctime = {(long)t, 0};
    jffs2_raw_inode_release(ri);
    d_instantiate(d, ino);
    return 0;
}

extern "C" int jffs2_node_link(jffs2_mount_info *c, jffs2_i *dir_f, u32 ino, u8 type,
                               const u8 *name, u32 namelen, u32 time) {
    return jffs2_write_name(c, dir_f, ino, type, name, namelen, time);
}

// Whether the record's name, ended by a zero, is the namelen bytes of name:
// compared in line a word at a time, the record's name being word-aligned,
// and the bytes after the last whole word.
static inline bool name_is(const char *entry, const u8 *name, u32 namelen) {
    const u32 *w_entry = (const u32 *)entry;
    for (u32 n = namelen / 4; n; n--) {
        u32 w;
        __builtin_memcpy(&w, name, 4);
        if (*w_entry++ != w)
            return false;
        name += 4;
    }
    // The last bytes, a pair and then one, with no loop to set up.
    entry = (const char *)w_entry;
    if (namelen & 2) {
        if ((u8)entry[0] != name[0] || (u8)entry[1] != name[1])
            return false;
        entry += 2;
        name += 2;
    }
    if ((namelen & 1) && (u8)*entry++ != *name)
        return false;
    return !*entry;
}

__attribute__((always_inline)) static inline int node_unlink(jffs2_mount_info *c, jffs2_i *dir_f,
                                                             const u8 *name, u32 namelen,
                                                             u32 hash, jffs2_i *dead_f, u32 time) {
    if (jffs2_bit_writable(c)) {
        // Obsolete the entry in place: no node is written.
        mutex_lock(&c->alloc_sem);
        mutex_lock(&dir_f->sem);
        for (jffs2_dirent_rec *fd = jffs2_dirent_seek_in(dir_f, hash);
             fd && fd->name_hash == hash; fd = fd->next_entry) {
            if (fd->ref && name_is(fd->entry_name, name, namelen)) {
                jffs2_mark_node_obsolete_of(c, fd->ref, dir_f->inocache);
                fd->ref = nullptr;
                fd->target_ino = 0;
                break;
            }
        }
        mutex_unlock(&dir_f->sem);
    } else {
        jffs2_raw_dirent *rd = jffs2_raw_dirent_alloc();
        if (!rd)
            return -ENOMEM;
        u32 alloclen;
        int ret = jffs2_reserve_write_space(c, sizeof(*rd) + namelen, &alloclen, RESV_DELETION, 0);
        if (ret) {
            jffs2_raw_dirent_release(rd);
            return ret;
        }
        mutex_lock(&dir_f->sem);
        ret = write_deletion_entry(c, dir_f, rd, name, namelen, hash, time);
        jffs2_raw_dirent_release(rd);
        mutex_unlock(&dir_f->sem);
        if (ret) {
            jffs2_reserve_done(c);
            return ret;
        }
    }
    if (dead_f && dead_f->inocache) {
        mutex_lock(&dead_f->sem);
        if (S_ISDIR(dead_f->vfs_inode.i_mode)) {
            dead_f->dirent_hint = nullptr;
            while (dead_f->dirents) {
                jffs2_dirent_rec *fd = dead_f->dirents;
                dead_f->dirents = fd->next_entry;
                if (fd->target_ino)
                    printk("<4>Deleting inode #%u with active dentry \"%s\"->ino #%u\n",
                           dead_f->inocache->inum, fd->entry_name, fd->target_ino);
                if (fd->ref)
                    jffs2_mark_node_obsolete(c, fd->ref);
                jffs2_dirent_rec_release(fd);
            }
            dead_f->inocache->links_or_parent = 0;
        } else if (dead_f->inocache->links_or_parent) {
            dead_f->inocache->links_or_parent--;
        }
        mutex_unlock(&dead_f->sem);
    }
    jffs2_reserve_done_in_line(c);
    return 0;
}

extern "C" int jffs2_node_unlink(jffs2_mount_info *c, jffs2_i *dir_f, const u8 *name,
                                 u32 namelen, jffs2_i *dead_f, u32 time) {
    return node_unlink(c, dir_f, name, namelen, full_name_hash(name, namelen), dead_f, time);
}

int jffs2_node_unlink_hashed(jffs2_mount_info *c, jffs2_i *dir_f, const u8 *name, u32 namelen,
                             u32 hash, jffs2_i *dead_f, u32 time) {
    return node_unlink(c, dir_f, name, namelen, hash, dead_f, time);
}

int jffs2_dir_unlink(inode *dir, dentry *d) {
    jffs2_i *dead_f = JFFS2_INODE_INFO(d->d_inode);
    u32 now = jffs2_now();
    int ret = node_unlink(JFFS2_SB_INFO(dir->i_sb), JFFS2_INODE_INFO(dir),
                          (const u8 *)d->d_name.name, d->d_name.len, d->d_name.hash, dead_f,
                          now);
    if (dead_f->inocache)
        d->d_inode->i_nlink = dead_f->inocache->links_or_parent;
    if (!ret)
        dir->i_mtime = dir->i_ctime = {(long)now, 0};
    return ret;
}

extern "C" int jffs2_node_new_inode(jffs2_mount_info *c, jffs2_i *f, u32 mode,
                                    jffs2_raw_inode *ri) {
    return jffs2_node_new_inode_in_line(c, f, mode, ri);
}
