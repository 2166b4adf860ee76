// The JFFS2 mount scan: every erase block is read and its nodes referenced,
// its garbage counted, and the block filed on a list by what it holds.
// Data nodes keep their data CRCs for later; their fixed parts are checked.
#include <xumel/bug.h>
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "jffs2_internal.h"

// Spreads the block lists after the build: the sum of every good node's version.
u32 jffs2_scan_random;

namespace {

// The scan's view of a block: either the whole device mapped, or a buffer
// holding buf_len bytes from flash offset buf_ofs.
struct scan_buf {
    u8 *buf;
    u32 size; // bytes the buffer can hold
    u32 ofs;
    u32 len;
    bool mapped;
    // The last entry of each inode-cache chain where known, and the caches
    // the last inode node and the last entry's directory found: a medium
    // laid out in order adds its inodes at the chains' ends and names the
    // same directory in entry after entry.
    jffs2_inode_cache **tails;
    jffs2_inode_cache *last_inode, *last_dir;
    // For the two directories filed in last, a record of lower hash than
    // the last entry filed there, where the next filing there starts.
    struct {
        jffs2_inode_cache *dir;
        jffs2_dirent_rec *rec;
    } hint[2];
};

// Makes [ofs, ofs + need) addressable, refilling from ofs with as much of
// the block as the buffer holds.
__attribute__((noinline)) int scan_refill(jffs2_mount_info *c, scan_buf *sb, u32 ofs, u32 need,
                                          u32 block_end) {
    u32 n = block_end - ofs < sb->size ? block_end - ofs : sb->size;
    if (need > n)
        return -EIO;
    int ret = jffs2_scan_read(c, sb->buf, ofs, n);
    if (ret)
        return ret;
    sb->ofs = ofs;
    sb->len = n;
    return 0;
}

inline int scan_ensure(jffs2_mount_info *c, scan_buf *sb, u32 ofs, u32 need, u32 block_end) {
    if (likely(ofs >= sb->ofs && ofs + need <= sb->ofs + sb->len))
        return 0;
    return scan_refill(c, sb, ofs, need, block_end);
}

inline u8 *at(scan_buf *sb, u32 ofs) { return sb->buf + (ofs - sb->ofs); }
inline u32 word_at(scan_buf *sb, u32 ofs) { return be32_to_cpu(*(const __be32 *)at(sb, ofs)); }

void waste_to_dirty(jffs2_mount_info *c, jffs2_eblock *jeb) {
    jeb->dirty_size += jeb->waste_size;
    c->dirty_size += jeb->waste_size;
    c->waste_size -= jeb->waste_size;
    jeb->waste_size = 0;
}

void dirty_to_waste(jffs2_mount_info *c, jffs2_eblock *jeb) {
    jeb->waste_size += jeb->dirty_size;
    c->waste_size += jeb->dirty_size;
    c->dirty_size -= jeb->dirty_size;
    jeb->dirty_size = 0;
}

jffs2_inode_cache *make_icache_at(jffs2_mount_info *c, u32 ino, jffs2_inode_cache *at,
                                  jffs2_inode_cache **link);

// The cache for ino, from the last one this role found, made at its
// chain's end when ino is above the last there, or from a walk of its chain.
__attribute__((noinline)) jffs2_inode_cache *scan_icache_walk(jffs2_mount_info *c, scan_buf *sb,
                                                              u32 ino, jffs2_inode_cache **last) {
    jffs2_inode_cache *ic;
    jffs2_inode_cache **tail = &sb->tails[ino % JFFS2_ICACHE_BUCKETS];
    if (*tail && ino >= (*tail)->inum) {
        if (ino == (*tail)->inum)
            return *last = *tail;
        ic = make_icache_at(c, ino, &jffs2_icache_end, &(*tail)->hash_next);
    } else {
        jffs2_inode_cache **link;
        jffs2_inode_cache *at = jffs2_icache_seek(c, ino, &link);
        if (at != &jffs2_icache_end && at->inum == ino)
            return *last = at;
        ic = make_icache_at(c, ino, at, link);
        if (ic && at != &jffs2_icache_end)
            return *last = ic;
    }
    if (ic)
        *tail = ic;
    return *last = ic;
}

inline jffs2_inode_cache *scan_icache(jffs2_mount_info *c, scan_buf *sb, u32 ino,
                                      jffs2_inode_cache **last) {
    jffs2_inode_cache *ic = *last;
    if (likely(ic && ic->inum == ino))
        return ic;
    return scan_icache_walk(c, sb, ino, last);
}

// What a run of nodes adds to the mount's counters and to the block lists'
// spread, kept apart while the run lasts and added at its end.
struct scan_sums {
    u32 pending, used, random;
};

inline void scan_sums_add(jffs2_mount_info *c, scan_sums *s) {
    c->pending_check_size += s->pending;
    c->used_size += s->used;
    c->free_size -= s->pending + s->used;
    jffs2_scan_random += s->random;
    *s = {};
}

// jffs2_link_node_ref for a node the scan found: most often the block has
// a reference and the slot after it is free, which is the slot the
// reservation before the node counted; else the general link walks. RUN:
// the fast loop's node, in a block with a reference already, at the write
// position, as the loop checked at its start and keeps by charging each
// node's padded length, and with its slot counted, each of the loop's
// nodes linking once after the reservation of two.
template <bool RUN>
__attribute__((always_inline)) inline jffs2_node_ref *
scan_link(jffs2_mount_info *c, jffs2_eblock *jeb, u32 pos, u32 len, jffs2_inode_cache *ic,
          scan_sums *sums) {
    jffs2_node_ref *r = jeb->last_node + 1;
    if (unlikely((!RUN && !jeb->first_ref) || r->flash_pos != REF_END_MARK ||
                 (!RUN && ((pos & ~3u) != eb_write_pos(c, jeb) || !jeb->ref_count)))) {
        // The reserved slot past a chain entry is the next block's first.
        if (!jeb->first_ref || r->flash_pos != REF_CHAIN_MARK || !r->ino_next ||
            !jeb->ref_count || (pos & ~3u) != eb_write_pos(c, jeb))
            return jffs2_link_node_ref(c, jeb, pos, len, ic);
        r = r->ino_next;
    }
    // The run's node takes one of the two its reservation left.
    jeb->ref_count = RUN ? 1 : jeb->ref_count - 1;
    r->flash_pos = pos;
    jeb->last_node = r;
    r->ino_next = ic->node_chain;
    ic->node_chain = r;
    if ((pos & 3) == REF_UNCHECKED) {
        jeb->pending_check_size += len;
        sums->pending += len;
    } else {
        jeb->used_size += len;
        sums->used += len;
    }
    jeb->free_size -= len;
    return r;
}

// The fast loop keeps the CRCs in the form the word steps keep their
// register, byte-swapped on this processor: a stored CRC is compared as
// loaded byte-reversed, and a body's CRC goes on from its header's with
// nothing swapped between them. The load is one lwbrx, which the compiler
// does not always make of a swapped load.
inline u32 stored_reg(const __be32 *p) {
    u32 v;
    asm("lwbrx %0,%y1" : "=r"(v) : "Z"(*p));
    return v;
}

template <unsigned N>
__attribute__((always_inline)) inline u32 words_reg(const crc32_slices &t, u32 reg,
                                                    const u32 *p) {
#pragma clang loop unroll(full)
    for (unsigned i = 0; i < N; i++)
        reg = crc32_word_step(t, reg, p[i]);
    return reg;
}

// Notes a cache whose first entry the scan files, in the table of them the
// build's passes over the entries take.
__attribute__((noinline)) void scan_note_dir(jffs2_mount_info *c, jffs2_inode_cache *ic) {
    if (c->scan_dirs_lost)
        return;
    if (c->scan_ndirs == c->scan_dirs_size) {
        u32 size = c->scan_dirs_size ? 2 * c->scan_dirs_size : 64;
        jffs2_inode_cache **t = (jffs2_inode_cache **)krealloc(
            c->scan_dirs, size * sizeof(*t), GFP_KERNEL);
        if (!t) {
            kfree(c->scan_dirs);
            c->scan_dirs = nullptr;
            c->scan_dirs_lost = true;
            return;
        }
        c->scan_dirs = t;
        c->scan_dirs_size = size;
    }
    c->scan_dirs[c->scan_ndirs++] = ic;
}

// The two node kinds of every file are taken in the walk's loop, without
// their calls' frames.
template <bool RUN>
__attribute__((always_inline)) inline int
scan_inode_node(jffs2_mount_info *c, jffs2_eblock *jeb, scan_buf *sb, const jffs2_raw_inode *ri,
                u32 ofs, u32 totlen, const crc32_slices &t, u32 hreg, u32 *advance,
                scan_sums *sums) {
    u32 reg = words_reg<(JFFS2_INODE_CRC_LEN - JFFS2_HEADER_CRC_LEN) / 4>(
        t, hreg, (const u32 *)ri + JFFS2_HEADER_CRC_LEN / 4);
    *advance = jffs2_pad(totlen);
    if (reg != stored_reg(&ri->body_crc)) {
        printk("<5>jffs2_scan_inode_node(): CRC failed on node at 0x%08x: Read 0x%08x, "
               "calculated 0x%08x\n",
               ofs, be32_to_cpu(ri->body_crc), __builtin_bswap32(reg));
        return jffs2_account_dirty_gap(c, jeb, *advance);
    }
    // A medium written in order brings each inode's first node after every
    // lower number's: its cache goes at its chain's end.
    u32 ino = be32_to_cpu(ri->ino);
    jffs2_inode_cache *ic = sb->last_inode, **tail = &sb->tails[ino % JFFS2_ICACHE_BUCKETS];
    if (ic && ic->inum == ino) {
        // the inode's nodes run on
    } else if (*tail && ino > (*tail)->inum) {
        ic = make_icache_at(c, ino, &jffs2_icache_end, &(*tail)->hash_next);
        if (ic)
            *tail = sb->last_inode = ic;
    } else {
        ic = scan_icache_walk(c, sb, ino, &sb->last_inode);
    }
    if (!ic)
        return -ENOMEM;
    // ofs is word-aligned: the mask tells the compiler the state's bits.
    scan_link<RUN>(c, jeb, (ofs & ~3u) | REF_UNCHECKED, *advance, ic, sums);
    sums->random += be32_to_cpu(ri->node_version);
    return 0;
}

template <bool RUN>
__attribute__((always_inline)) inline int
scan_dirent_node(jffs2_mount_info *c, jffs2_eblock *jeb, scan_buf *sb, const jffs2_raw_dirent *rd,
                 u32 ofs, u32 totlen, const crc32_slices &t, u32 hreg, u32 *advance,
                 scan_sums *sums) {
    *advance = jffs2_pad(totlen);
    u32 reg = words_reg<(JFFS2_DIRENT_CRC_LEN - JFFS2_HEADER_CRC_LEN) / 4>(
        t, hreg, (const u32 *)rd + JFFS2_HEADER_CRC_LEN / 4);
    if (reg != stored_reg(&rd->body_crc)) {
        printk("<5>jffs2_scan_dirent_node(): Node CRC failed on node at 0x%08x: Read 0x%08x, "
               "calculated 0x%08x\n",
               ofs, be32_to_cpu(rd->body_crc), __builtin_bswap32(reg));
        return jffs2_account_dirty_gap(c, jeb, *advance);
    }
    sums->random += be32_to_cpu(rd->node_version);
    // The name must lie inside the node.
    u32 nsize = rd->nsize;
    if (sizeof(*rd) + nsize > totlen)
        return jffs2_account_dirty_gap(c, jeb, *advance);
    jffs2_dirent_rec *fd = jffs2_dirent_rec_alloc(nsize);
    if (!fd)
        return -ENOMEM;
    // One pass over the word-aligned name: each whole word loaded once,
    // stored into the word-aligned record, tested for a zero byte and taken
    // into the CRC and the hash from the register; then the bytes after
    // them. A zero byte ends the name, and the hash, there.
    const u32 *src = (const u32 *)rd->name;
    u32 *dst = (u32 *)fd->entry_name;
    u32 hash = 0, z = 0, crc = 0;
    for (u32 n = nsize / 4; n; n--) {
        u32 raw = *src++;
        *dst++ = raw;
        z |= (raw - 0x01010101u) & ~raw;
        crc = crc32_word_step(t, crc, raw);
        u32 w = be32_to_cpu(raw);
        hash = partial_name_hash(w >> 24, hash);
        hash = partial_name_hash((w >> 16) & 255, hash);
        hash = partial_name_hash((w >> 8) & 255, hash);
        hash = partial_name_hash(w & 255, hash);
    }
    bool zero = z & 0x80808080u;
    for (u32 i = nsize & ~3u; i < nsize; i++) {
        u8 b = rd->name[i];
        fd->entry_name[i] = (char)b;
        zero |= !b;
        crc = crc32_byte_step(t, crc, b);
        hash = partial_name_hash(b, hash);
    }
    fd->entry_name[nsize] = 0;
    u32 len = nsize;
    if (unlikely(zero)) {
        len = (u32)strnlen(fd->entry_name, nsize);
        printk("<3>Dirent at %08x has zeroes in name. Truncating to %d chars\n", ofs, len);
        hash = full_name_hash((const unsigned char *)fd->entry_name, len);
    }
    if (crc != stored_reg(&rd->name_crc)) {
        printk("<5>jffs2_scan_dirent_node(): Name CRC failed on node at 0x%08x: Read 0x%08x, "
               "calculated 0x%08x\n",
               ofs, be32_to_cpu(rd->name_crc), __builtin_bswap32(crc));
        jffs2_dirent_rec_release(fd);
        return jffs2_account_dirty_gap(c, jeb, *advance);
    }
    jffs2_inode_cache *ic = scan_icache(c, sb, be32_to_cpu(rd->parent_ino), &sb->last_dir);
    if (!ic) {
        jffs2_dirent_rec_release(fd);
        return -ENOMEM;
    }
    u32 ino = be32_to_cpu(rd->ino);
    fd->ref =
        scan_link<RUN>(c, jeb, (ofs & ~3u) | (ino ? REF_PRISTINE : REF_SETTLED), *advance, ic,
                       sums);
    fd->entry_version = be32_to_cpu(rd->node_version);
    fd->target_ino = ino;
    fd->dtype = rd->dtype;
    fd->name_hash = hash;
    // A directory's entries come one after another, mostly in rising hash.
    if (sb->hint[0].dir != ic) {
        auto other = sb->hint[1];
        sb->hint[1] = sb->hint[0];
        sb->hint[0] = other.dir == ic ? other : decltype(other){ic, nullptr};
    }
    jffs2_dirent_rec *prev = sb->hint[0].rec;
    if (prev && prev->name_hash >= hash)
        prev = nullptr;
    if (!prev && !ic->scan_dirents)
        scan_note_dir(c, ic);
    jffs2_dirent_rec **list = prev ? &prev->next_entry : &ic->scan_dirents;
    // The record before fd's place, which the filing cannot free.
    while (*list && (*list)->name_hash < hash) {
        prev = *list;
        list = &prev->next_entry;
    }
    sb->hint[0].rec = prev;
    // A name of the same hash may be the same name: the list's filing
    // keeps the newer of the two.
    if (unlikely(*list && (*list)->name_hash == hash)) {
        jffs2_dirent_list_add(c, fd, list);
    } else {
        fd->next_entry = *list;
        *list = fd;
    }
    return 0;
}

// Two references reserved before each node. Most often both slots after
// the last reference lie in its block of references, and they are taken as
// jffs2_reserve_node_refs would take them, without its walk; else it walks.
// RUN: the fast loop's, whose block has a reference, and so a last one.
template <bool RUN>
__attribute__((always_inline)) inline int reserve_two_refs(jffs2_mount_info *c,
                                                           jffs2_eblock *jeb) {
    jffs2_node_ref *r = jeb->last_node;
    // In a run of nodes the last reference is the node just linked; an
    // unused one (a block's first slot) would take the two slots from
    // itself, which the same test finds in the block too.
    if (likely((RUN || r) && r[1].flash_pos != REF_CHAIN_MARK &&
               r[2].flash_pos != REF_CHAIN_MARK)) {
        jeb->ref_count = 2;
        return 0;
    }
    if (r) {
        if (r->flash_pos != REF_END_MARK)
            r++;
        // A slot that is no chain mark has its block's next slot after it;
        // past a chain entry the slots go on in the next block, once made.
        if (r[0].flash_pos == REF_CHAIN_MARK)
            r = r[0].ino_next;
        if (likely(r && (r[1].flash_pos != REF_CHAIN_MARK || r[1].ino_next))) {
            jeb->ref_count = 2;
            return 0;
        }
    }
    return jffs2_reserve_node_refs(c, jeb, 2);
}

int scan_classify(jffs2_mount_info *c, jffs2_eblock *jeb) {
    u32 live = jeb->used_size + jeb->pending_check_size;
    if (c->marker_size && live == jffs2_pad(c->marker_size) && !jeb->dirty_size &&
        (!jeb->first_ref || !ref_next(jeb->first_ref)))
        return EBSTATE_MARKER_ONLY;
    if (c->eblock_size - live <= JFFS2_DIRTY_THRESHOLD) {
        dirty_to_waste(c, jeb);
        return EBSTATE_FULL;
    }
    if (live)
        return EBSTATE_PARTIAL;
    return EBSTATE_GARBAGE;
}

// Counts a stretch of n bytes at the write position as dirty.
inline int dirty(jffs2_mount_info *c, jffs2_eblock *jeb, u32 n) {
    return jffs2_account_dirty_gap(c, jeb, n);
}

// The walk's common case in a loop of its own: inode and entry nodes one
// after another, each with a good header, a length its kind allows and its
// fixed part in the buffer, taken as the walk would take them. *ofs is
// left at the first node it leaves to the walk.
__attribute__((noinline)) int scan_run(jffs2_mount_info *c, jffs2_eblock *jeb, scan_buf *sb,
                                       u32 *at_ofs, u32 end) {
    u32 ofs = *at_ofs;
    int ret = 0;
    scan_sums sums = {};
    // The buffer stays put while the inner loop runs, and ofs only grows: a
    // start before the buffer leaves the loop nothing to take. A node that
    // runs past the buffer's end while the block goes on has the buffer
    // filled again from it, and the loop goes on. A block's first reference
    // (its clean marker, most often) and a start away from its write
    // position are left to the walk as well: the loop's nodes are linked
    // after a reference, at that position.
    const u8 *const buf = sb->buf;
    u32 buf_ofs = sb->ofs, buf_end = sb->ofs + sb->len;
    if (ofs < buf_ofs || !jeb->first_ref || ofs != eb_write_pos(c, jeb))
        end = ofs;
    for (u32 short_need;; buf_ofs = ofs, buf_end = ofs + sb->len) {
        short_need = 0;
        while (end - ofs >= sizeof(jffs2_node_header)) {
            if ((ret = reserve_two_refs<true>(c, jeb)))
                break;
            cond_resched();
            if (ofs + sizeof(jffs2_node_header) > buf_end) {
                short_need = sizeof(jffs2_node_header);
                break;
            }
            const jffs2_node_header *h = (const jffs2_node_header *)(buf + (ofs - buf_ofs));
            u32 w0 = be32_to_cpu(((const __be32 *)h)[0]);
            u32 totlen = be32_to_cpu(h->totlen);
            u32 need;
            if ((w0 >> 16) != JFFS2_NODE_MAGIC || totlen > end - ofs)
                break;
            if ((w0 & 0xffff) == JFFS2_NODETYPE_INODE)
                need = totlen < sizeof(jffs2_raw_inode) ? 0 : sizeof(jffs2_raw_inode);
            else if ((w0 & 0xffff) == JFFS2_NODETYPE_DIRENTRY)
                need = totlen < sizeof(jffs2_raw_dirent) || totlen > sizeof(jffs2_raw_dirent) + 255
                           ? 0
                           : totlen;
            else
                break;
            if (!need)
                break;
            if (ofs + need > buf_end) {
                short_need = need;
                break;
            }
            // The type's valid bit is set: the header's CRC is its fixed half's
            // with the length word's, each type's half xored in on its own
            // road, and the body CRCs go on from the stored one it equals.
            constexpr u32 inode_half =
                __builtin_bswap32(jffs2_header_crc_of(JFFS2_NODETYPE_INODE, 0));
            constexpr u32 dirent_half =
                __builtin_bswap32(jffs2_header_crc_of(JFFS2_NODETYPE_DIRENTRY, 0));
            const crc32_slices t = crc32_slices_of(&crc32_le_tables);
            const u32 step = crc32_word_step(t, 0, *(const u32 *)&h->totlen);
            const u32 stored = stored_reg(&h->header_crc);
            u32 adv;
            if ((w0 & 0xffff) == JFFS2_NODETYPE_INODE) {
                if ((step ^ inode_half) != stored)
                    break;
                ret = scan_inode_node<true>(c, jeb, sb, (const jffs2_raw_inode *)h, ofs,
                                            totlen, t, stored, &adv, &sums);
            } else {
                if ((step ^ dirent_half) != stored)
                    break;
                ret = scan_dirent_node<true>(c, jeb, sb, (const jffs2_raw_dirent *)h, ofs,
                                             totlen, t, stored, &adv, &sums);
            }
            if (ret)
                break;
            ofs += adv;
        }
        if (!short_need || ret || sb->mapped || buf_end >= end ||
            (ret = scan_refill(c, sb, ofs, short_need, end)))
            break;
    }
    scan_sums_add(c, &sums);
    *at_ofs = ofs;
    return ret;
}

int scan_eraseblock(jffs2_mount_info *c, jffs2_eblock *jeb, scan_buf *sb) {
    u32 base = jeb->base, end = base + c->eblock_size;
    int ret;
    if (jffs2_is_nand(c) && c->mtd->is_bad_block && c->mtd->is_bad_block(c->mtd, base))
        return EBSTATE_BAD;
    if (!sb->mapped) {
        u32 first = c->eblock_size < 1024 ? c->eblock_size : 1024;
        if ((ret = jffs2_scan_read(c, sb->buf, base, first)))
            return ret;
        sb->ofs = base;
        sb->len = first;
    } else {
        sb->ofs = base;
        sb->len = c->eblock_size;
    }
    u32 head = sb->len < 1024 ? sb->len : 1024;
    u32 ff = 0;
    while (ff < head && word_at(sb, base + ff) == 0xffffffff)
        ff += 4;
    if (ff >= head)
        return c->marker_size ? EBSTATE_ERASED : EBSTATE_MARKER_ONLY;
    if (ff) {
        if ((ret = jffs2_reserve_node_refs(c, jeb, 1)) || (ret = dirty(c, jeb, ff)))
            return ret;
    }
    u32 ofs = base + ff, prevofs = 0xffffffff;
    int noise = 10;
    scan_sums sums = {};
    auto noisy = [&]() {
        if (noise > 0 && !--noise)
            printk("<5>Further such events for this erase block will not be printed\n");
    };
    while (ofs < end) {
        if ((ret = scan_run(c, jeb, sb, &ofs, end)))
            return ret;
        if (ofs >= end)
            break;
        if ((ret = reserve_two_refs<false>(c, jeb)))
            return ret;
        cond_resched();
        if (ofs & 3) {
            printk("<4>Eep. ofs 0x%08x not word-aligned!\n", ofs);
            ofs = jffs2_pad(ofs);
            continue;
        }
        if (ofs == prevofs) {
            printk("<4>ofs 0x%08x has already been seen. Skipping\n", ofs);
            if ((ret = dirty(c, jeb, 4)))
                return ret;
            ofs += 4;
            continue;
        }
        prevofs = ofs;
        if (end - ofs < sizeof(jffs2_node_header)) {
            if ((ret = dirty(c, jeb, end - ofs)))
                return ret;
            break;
        }
        if ((ret = scan_ensure(c, sb, ofs, sizeof(jffs2_node_header), end)))
            return ret;
        if (word_at(sb, ofs) == 0xffffffff) {
            // Empty flash: free to the block's end, or a hole that is dirt.
            u32 e = ofs;
            u32 quick = c->eblock_size / 8 < 128 ? c->eblock_size / 8 : 128;
            if (quick > sb->len)
                quick = sb->len;
            while (e < sb->ofs + quick && word_at(sb, e) == 0xffffffff)
                e += 4;
            if (e >= sb->ofs + quick && sb->ofs == base && c->marker_size && !jeb->dirty_size &&
                jeb->first_ref && !ref_next(jeb->first_ref) &&
                jeb->used_size == jffs2_pad(c->marker_size))
                return EBSTATE_MARKER_ONLY;
            for (;;) {
                while (e < sb->ofs + sb->len && word_at(sb, e) == 0xffffffff)
                    e += 4;
                if (e >= end || e < sb->ofs + sb->len)
                    break;
                if ((ret = scan_ensure(c, sb, e, 4, end)))
                    return ret;
            }
            if (e >= end)
                break; // free space
            printk("<4>Empty flash at 0x%08x ends at 0x%08x\n", ofs, e);
            if ((ret = dirty(c, jeb, e - ofs)))
                return ret;
            ofs = e;
            continue;
        }
        const jffs2_node_header *h = (const jffs2_node_header *)at(sb, ofs);
        u16 magic = be16_to_cpu(h->magic);
        u16 type = be16_to_cpu(h->nodetype);
        u32 totlen = be32_to_cpu(h->totlen);
        if (magic != JFFS2_NODE_MAGIC) {
            if (ofs == base && magic == JFFS2_NODE_MAGIC_SWAPPED) {
                printk("<4>Magic bitmask is backwards at offset 0x%08x. Wrong endian "
                       "filesystem?\n",
                       ofs);
            } else if (magic == JFFS2_NODE_MAGIC_DIRTY) {
            } else if (magic == JFFS2_NODE_MAGIC_OLD) {
                printk("<4>Old JFFS2 bitmask found at 0x%08x\n", ofs);
                printk("<4>You cannot use older JFFS2 filesystems with newer kernels\n");
            } else {
                if (noise > 0) {
                    printk("<5>jffs2_scan_eraseblock(): Magic bitmask 0x%04x not found at "
                           "0x%08x: 0x%04x instead\n",
                           JFFS2_NODE_MAGIC, ofs, magic);
                    noisy();
                }
            }
            if ((ret = dirty(c, jeb, 4)))
                return ret;
            ofs += 4;
            continue;
        }
        u32 crc = jffs2_header_crc(h);
        if (crc != be32_to_cpu(h->header_crc)) {
            if (noise > 0) {
                printk("<5>jffs2_scan_eraseblock(): Node at 0x%08x {0x%04x, 0x%04x, 0x%08x) has "
                       "invalid CRC 0x%08x (calculated 0x%08x)\n",
                       ofs, magic, type, totlen, be32_to_cpu(h->header_crc), crc);
                noisy();
            }
            if ((ret = dirty(c, jeb, 4)))
                return ret;
            ofs += 4;
            continue;
        }
        if (totlen > end - ofs) {
            printk("<4>Node at 0x%08x with length 0x%08x would run over the end of the erase "
                   "block\n",
                   ofs, totlen);
            printk("<4>Perhaps the file system was created with the wrong erase size?\n");
            if ((ret = dirty(c, jeb, 4)))
                return ret;
            ofs += 4;
            continue;
        }
        // From here on totlen lies within the block.
        u32 adv = jffs2_pad(totlen);
        if (!(type & JFFS2_NODE_VALID)) {
            if ((ret = dirty(c, jeb, adv)))
                return ret;
            ofs += adv;
            continue;
        }
        switch (type) {
        case JFFS2_NODETYPE_INODE:
            if (totlen < sizeof(jffs2_raw_inode)) {
                ret = dirty(c, jeb, adv);
                break;
            }
            if ((ret = scan_ensure(c, sb, ofs, sizeof(jffs2_raw_inode), end)))
                return ret;
            ret = scan_inode_node<false>(c, jeb, sb, (const jffs2_raw_inode *)at(sb, ofs), ofs,
                                         totlen, crc32_slices_of(&crc32_le_tables),
                                         __builtin_bswap32(crc), &adv, &sums);
            scan_sums_add(c, &sums);
            break;
        case JFFS2_NODETYPE_DIRENTRY:
            // A directory entry has at most 255 name bytes: anything longer or
            // shorter than its fixed part is garbage.
            if (totlen < sizeof(jffs2_raw_dirent) || totlen > sizeof(jffs2_raw_dirent) + 255) {
                ret = dirty(c, jeb, adv);
                break;
            }
            if ((ret = scan_ensure(c, sb, ofs, totlen, end)))
                return ret;
            ret = scan_dirent_node<false>(c, jeb, sb, (const jffs2_raw_dirent *)at(sb, ofs),
                                          ofs, totlen, crc32_slices_of(&crc32_le_tables),
                                          __builtin_bswap32(crc), &adv, &sums);
            scan_sums_add(c, &sums);
            break;
        case JFFS2_NODETYPE_CLEAN:
            if (totlen != c->marker_size) {
                printk("<5>CLEANMARKER node found at 0x%08x has totlen 0x%x != normal 0x%x\n", ofs,
                       totlen, c->marker_size);
                adv = sizeof(jffs2_node_header);
                ret = dirty(c, jeb, adv);
            } else if (jeb->first_ref) {
                printk("<5>CLEANMARKER node found at 0x%08x, not first node in block (0x%08x)\n",
                       ofs, base);
                adv = sizeof(jffs2_node_header);
                ret = dirty(c, jeb, adv);
            } else {
                adv = jffs2_pad(c->marker_size);
                jffs2_link_node_ref(c, jeb, ofs | REF_SETTLED, adv, nullptr);
                ret = 0;
            }
            break;
        case JFFS2_NODETYPE_PAD:
            ret = dirty(c, jeb, adv);
            break;
        default:
            switch (type & JFFS2_COMPAT_BITS) {
            case JFFS2_FEATURE_ROCOMPAT:
                printk("<5>Read-only compatible feature node (0x%04x) found at offset 0x%08x\n",
                       type, ofs);
                c->mount_flags |= JFFS2_MF_READONLY;
                if (!(c->vfs_sb->s_flags & MS_RDONLY))
                    return -EROFS;
                ret = dirty(c, jeb, adv);
                break;
            case JFFS2_FEATURE_INCOMPAT:
                printk("<5>Incompatible feature node (0x%04x) found at offset 0x%08x\n", type, ofs);
                return -EINVAL;
            case JFFS2_FEATURE_RWCOMPAT_COPY:
                jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, adv, nullptr);
                ret = 0;
                break;
            default:
                ret = dirty(c, jeb, adv);
                break;
            }
        }
        if (ret)
            return ret;
        ofs += adv;
    }
    waste_to_dirty(c, jeb);
    return scan_classify(c, jeb);
}

int scan_file_dirty(jffs2_mount_info *c, jffs2_eblock *jeb) {
    int ret = jffs2_reserve_node_refs(c, jeb, 1);
    if (ret)
        return ret;
    if ((ret = jffs2_account_dirty_gap(c, jeb, jeb->free_size)))
        return ret;
    waste_to_dirty(c, jeb);
    list_add(&jeb->link,
             jeb->dirty_size >= c->eblock_size / 2 ? &c->very_dirty_blocks : &c->dirty_blocks);
    return 0;
}

} // namespace

extern "C" int jffs2_scan_read(jffs2_mount_info *c, u8 *buf, u32 ofs, u32 len) {
    size_t done = 0;
    int ret = jffs2_flash_fetch(c, ofs, len, &done, buf);
    if (ret)
        return ret;
    return done < len ? -EIO : 0;
}

namespace {

// Makes the cache for ino and links it before at, through link.
jffs2_inode_cache *make_icache_at(jffs2_mount_info *c, u32 ino, jffs2_inode_cache *at,
                                  jffs2_inode_cache **link) {
    if (ino > c->max_ino)
        c->max_ino = ino;
    jffs2_inode_cache *ic = jffs2_icache_alloc();
    if (!ic) {
        printk("<5>jffs2_scan_make_inode_cache(): allocation of inode cache failed\n");
        return nullptr;
    }
    c->scan_icaches++;
    ic->scan_dirents = nullptr;
    ic->inum = ino;
    ic->node_chain = cache_as_ref(ic);
    ic->cache_state = ICACHE_UNVERIFIED;
    ic->links_or_parent = ino == 1 ? 1 : 0;
    ic->hash_next = at;
    *link = ic;
    return ic;
}

} // namespace

// The scan runs alone: the entry is looked up and linked in one walk of its
// bucket, where jffs2_icache_find and jffs2_icache_insert would walk twice.
extern "C" jffs2_inode_cache *jffs2_scan_make_inode_cache(jffs2_mount_info *c, u32 ino) {
    jffs2_inode_cache **link;
    jffs2_inode_cache *at = jffs2_icache_seek(c, ino, &link);
    if (at != &jffs2_icache_end && at->inum == ino)
        return at;
    return make_icache_at(c, ino, at, link);
}

extern "C" int jffs2_scan_medium(jffs2_mount_info *c) {
    scan_buf sb = {};
    mtd_device *mtd = c->mtd;
    size_t mapped = 0;
    void *virt = nullptr;
    if (mtd->point && mtd->point(mtd, 0, c->fs_size, &mapped, &virt, nullptr) == 0) {
        if (mapped < c->fs_size) {
            mtd->unpoint(mtd, 0, mapped);
            virt = nullptr;
        }
    } else {
        virt = nullptr;
    }
    u8 *map = (u8 *)virt;
    sb.tails = (jffs2_inode_cache **)kzalloc(JFFS2_ICACHE_BUCKETS * sizeof(*sb.tails),
                                             GFP_KERNEL);
    if (!sb.tails) {
        if (map)
            mtd->unpoint(mtd, 0, c->fs_size);
        return -ENOMEM;
    }
    if (!map) {
        sb.size = jffs2_is_nand(c) ? (c->eblock_size < 131072 ? c->eblock_size : 131072) : 4096;
        sb.buf = (u8 *)kmalloc(sb.size, GFP_KERNEL);
        if (!sb.buf) {
            kfree(sb.tails);
            return -ENOMEM;
        }
    }
    u32 empty = 0, bad = 0;
    u32 min_free = 2 * sizeof(jffs2_raw_inode);
    if (!jffs2_bit_writable(c) && c->wbuf_unit > min_free)
        min_free = c->wbuf_unit;
    int ret = 0;
    for (u32 i = 0; i < c->nr_blocks; i++) {
        jffs2_eblock *jeb = &c->eblocks[i];
        cond_resched();
        if (map) {
            sb.buf = map + jeb->base;
            sb.size = c->eblock_size;
            sb.mapped = true;
        }
        int state = scan_eraseblock(c, jeb, &sb);
        if (state < 0) {
            ret = state;
            break;
        }
        switch (state) {
        case EBSTATE_ERASED:
            list_add(&jeb->link, &c->erase_queue);
            c->nr_erasing_blocks++;
            empty++;
            break;
        case EBSTATE_MARKER_ONLY:
            if (!jeb->dirty_size) {
                list_add(&jeb->link, &c->free_list);
                c->nr_free_blocks++;
                break;
            }
            [[fallthrough]];
        case EBSTATE_GARBAGE:
            list_add(&jeb->link, &c->erase_queue);
            c->nr_erasing_blocks++;
            break;
        case EBSTATE_FULL:
            list_add(&jeb->link, &c->clean_blocks);
            break;
        case EBSTATE_PARTIAL:
            if (jeb->free_size > min_free &&
                (!c->nextblock || c->nextblock->free_size < jeb->free_size)) {
                if (c->nextblock && (ret = scan_file_dirty(c, c->nextblock)))
                    break;
                c->nextblock = jeb;
            } else {
                ret = scan_file_dirty(c, jeb);
            }
            break;
        case EBSTATE_BAD:
            list_add(&jeb->link, &c->bad_list);
            c->bad_block_size += c->eblock_size;
            c->free_size -= c->eblock_size;
            bad++;
            break;
        default:
            printk("<4>jffs2_scan_medium(): unknown block state\n");
            BUG();
        }
        if (ret)
            break;
    }
    if (!ret && c->nextblock) {
        jffs2_eblock *nb = c->nextblock;
        dirty_to_waste(c, nb);
        if (!jffs2_bit_writable(c) && c->wbuf && nb->free_size % c->wbuf_unit) {
            u32 skip = nb->free_size % c->wbuf_unit;
            if (!(ret = jffs2_reserve_node_refs(c, nb, 1)))
                ret = jffs2_account_dirty_gap(c, nb, skip);
        }
    }
    if (!ret && c->nr_erasing_blocks) {
        if (c->used_size ||
            (empty + c->nr_free_blocks + bad == c->nr_blocks && empty + c->nr_free_blocks)) {
            jffs2_erase_trigger(c);
        } else {
            printk("<5>Cowardly refusing to erase blocks on filesystem with no valid JFFS2 "
                   "nodes\n");
            printk("<5>empty_blocks %d, bad_blocks %d, c->nr_blocks %d\n", empty, bad,
                   c->nr_blocks);
            ret = -EIO;
        }
    }
    if (map)
        mtd->unpoint(mtd, 0, c->fs_size);
    else
        kfree(sb.buf);
    kfree(sb.tails);
    return ret;
}
