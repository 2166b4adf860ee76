// JFFS2 flash access: the set-up of each device kind (clean-marker size and
// write-buffer page), reads with the buffered page laid over them, direct
// writes, and for media programmed a page at a time the write buffer: one
// page of pending writes, flushed when it fills, when writing moves to
// another block or on request, with recovery into a fresh block when a
// page write fails.
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/lock_guard.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uio.h>

#include "jffs2_internal.h"

// Moves node data to and from the flash, holding back a partial page where the medium takes only
// whole ones. The buffer stands for the page at wbuf_start, its first wbuf_fill bytes are pending,
// and a wbuf_start of 0xffffffff means that no page is chosen yet. Writes enter through
// jffs2_flash_writev_buffered and leave through jffs2_flush_wbuf, which hands a failed page to
// jffs2_wbuf_recover; reads lay the pending bytes over what the flash returns. A flush needs
// alloc_sem first, then wbuf_sem for writing, and takes erase_completion_lock inside them for the
// accounting.
static int wbuf_alloc(jffs2_mount_info *c) {
    __init_anon_rwsem(&c->wbuf_sem, "&c->wbuf_sem", nullptr);
    c->wbuf_start = 0xffffffff;
    c->wbuf = (u8 *)kmalloc(c->wbuf_unit, GFP_KERNEL);
    return c->wbuf ? 0 : -ENOMEM;
}

static int oob_free_count(const mtd_oob_layout *l) { return (int)l->oob_avail; }

// A device kind that needs no buffer returns 0 with wbuf still null. A failure leaves nothing
// allocated.
extern "C" int jffs2_flash_setup(jffs2_mount_info *c) {
    mtd_device *mtd = c->mtd;
    switch (mtd->type) {
    case MTD_TYPE_NAND: {
        if (!mtd->oobsize)
            return 0;
        // No room is set aside for a clean marker in the data area of a block.
        c->marker_size = 0;
        int free = mtd->oob_layout ? oob_free_count(mtd->oob_layout) : 0;
        if (!free) {
            printk("<3>inconsistent device description\n");
            return -EINVAL;
        }
        c->oob_free_bytes = free;
        c->wbuf_unit = mtd->writesize;
        c->oob_scratch = (u8 *)kmalloc(4 * c->oob_free_bytes, GFP_KERNEL);
        if (!c->oob_scratch)
            return -ENOMEM;
        int ret = wbuf_alloc(c);
        if (ret) {
            kfree(c->oob_scratch);
            c->oob_scratch = nullptr;
        }
        return ret;
    }
    case MTD_TYPE_DATAFLASH: {
        c->marker_size = 0;
        c->wbuf_unit = mtd->erasesize;
        // Groups at least eight erase units and doubles up to 8192 bytes or more: units of 528
        // bytes give 4224 and then 8448, units of 1056 give 8448 at once.
        c->eblock_size = 8 * mtd->erasesize;
        while (c->eblock_size < 8192)
            c->eblock_size *= 2;
        // Rounded down again, as the larger block may not divide the size worked out at mount.
        u32 size = (u32)mtd->size / c->eblock_size * c->eblock_size;
        if (size != c->fs_size)
            printk("<4>JFFS2 flash size adjusted to %dKiB\n", size / 1024);
        c->fs_size = size;
        printk("<6>JFFS2 write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_unit,
               c->eblock_size);
        return wbuf_alloc(c);
    }
    case MTD_TYPE_NOR:
        // Flash whose bits can be cleared one by one takes writes of any length, so it goes
        // without a buffer.
        if (mtd->flags & MTD_FLAG_BIT_WRITABLE)
            return 0;
        // A marker fills at least one write unit: 16 bytes for units of 8, 32 bytes for units of
        // 32.
        c->marker_size = mtd->writesize > 16 ? mtd->writesize : 16;
        c->wbuf_unit = mtd->writesize;
        return wbuf_alloc(c);
    case MTD_TYPE_UBI:
        c->marker_size = 0;
        if (mtd->writesize == 1)
            return 0;
        c->wbuf_unit = mtd->writesize;
        printk("<6>JFFS2 write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_unit,
               c->eblock_size);
        return wbuf_alloc(c);
    default:
        return 0;
    }
}

// kfree accepts null, so this also serves a mount without a buffer, and clearing the pointers
// makes a second call do nothing.
extern "C" void jffs2_flash_teardown(jffs2_mount_info *c) {
    kfree(c->wbuf);
    c->wbuf = nullptr;
    kfree(c->oob_scratch);
    c->oob_scratch = nullptr;
}

static int mtd_read_at(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen, u8 *buf) {
    *retlen = 0;
    if (!c->mtd->read)
        return -EIO;
    return c->mtd->read(c->mtd, ofs, len, retlen, buf);
}

// A read of a buffered mount with the buffered page laid over it; wbuf_sem
// held.
static int fetch_overlaid(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen, u8 *buf) {
    int ret = mtd_read_at(c, ofs, len, retlen, buf);
    // Only a full-length read is forgiven; a short one keeps its error.
    if ((ret == -EBADMSG || ret == -EUCLEAN) && *retlen == len) {
        if (ret == -EBADMSG)
            printk("<4>mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", len, (u64)ofs);
        ret = 0; // the node CRCs catch bad data
    }
    if (!c->wbuf_fill || c->wbuf_start == 0xffffffff ||
        ofs / c->eblock_size != c->wbuf_start / c->eblock_size)
        return ret;
    // With 250 bytes pending, a read of 300 bytes from 100 bytes into the page takes 150 from the
    // buffer and leaves the rest as the flash gave it.
    if (ofs >= c->wbuf_start) {
        u32 at = ofs - c->wbuf_start;
        if (at < c->wbuf_fill)
            memcpy(buf, c->wbuf + at, c->wbuf_fill - at < len ? c->wbuf_fill - at : len);
    } else {
        // The read starts before the page: with a gap of 100 and a length of 300, at most 200
        // pending bytes go in at buf + 100.
        u32 gap = c->wbuf_start - ofs;
        if (gap <= len)
            memcpy(buf + gap, c->wbuf, len - gap < c->wbuf_fill ? len - gap : c->wbuf_fill);
    }
    return ret;
}

extern "C" int jffs2_flash_fetch_buffered(jffs2_mount_info *c, u32 ofs, size_t len,
                                          size_t *retlen, u8 *buf) {
    // Taking the semaphore again for reading would deadlock. A task finds itself here only if it
    // set the mark itself, so the test needs no lock.
    if (c->wbuf_recoverer == current) // it holds wbuf_sem for writing
        return fetch_overlaid(c, ofs, len, retlen, buf);
    rwsem_read_guard g(&c->wbuf_sem);
    return fetch_overlaid(c, ofs, len, retlen, buf);
}

// A device without a vector write takes the pieces one at a time.
extern "C" int jffs2_flash_raw_writev_slow(jffs2_mount_info *c, const kvec *vecs,
                                           unsigned long count, u32 ofs, size_t *retlen) {
    size_t dummy;
    if (!retlen)
        retlen = &dummy;
    if (c->flash->write_vector)
        return c->flash->write_vector(c->flash, vecs, count, ofs + c->flash_base, retlen);
    size_t total = 0;
    int ret = 0;
    for (unsigned long i = 0; i < count; i++) {
        if (!vecs[i].iov_len)
            continue;
        size_t done = 0;
        ret = jffs2_flash_raw_write(c, ofs + total, vecs[i].iov_len, &done,
                                    (const u8 *)vecs[i].iov_base);
        total += done;
        // Stops at the first error or short write, so the total covers an unbroken run from ofs. A
        // short write without an error still returns 0, so callers must compare the length too.
        if (ret || done != vecs[i].iov_len)
            break;
    }
    *retlen = total;
    return ret;
}

// wbuf_dirty_inos meaning every inode.
#define WBUF_ALL_INOS ((jffs2_wbuf_ino *)-1)
#define WBUF_UNSET 0xffffffffu

// Divides instead of masking, as the unit need not be a power of two: with units of 528, offset
// 1000 lies in the page at 528, 472 bytes in.
static u32 page_start(const jffs2_mount_info *c, u32 x) { return x / c->wbuf_unit * c->wbuf_unit; }
static u32 page_ofs(const jffs2_mount_info *c, u32 x) { return x % c->wbuf_unit; }
static bool same_block(const jffs2_mount_info *c, u32 a, u32 b) {
    return a / c->eblock_size == b / c->eblock_size;
}

static void dirty_inos_clear(jffs2_mount_info *c) {
    jffs2_wbuf_ino *w = c->wbuf_dirty_inos;
    c->wbuf_dirty_inos = nullptr;
    // The mark is no real pointer, so it must not be walked or freed.
    if (w == WBUF_ALL_INOS)
        return;
    while (w) {
        jffs2_wbuf_ino *next = w->next;
        kfree(w);
        w = next;
    }
}

// Inode 0 asks whether any inode has writes pending.
static bool dirty_ino_pending(const jffs2_mount_info *c, u32 ino) {
    const jffs2_wbuf_ino *w = c->wbuf_dirty_inos;
    if (w == WBUF_ALL_INOS)
        return true;
    if (!ino)
        return w != nullptr;
    for (; w; w = w->next)
        if (w->ino == ino)
            return true;
    return false;
}

static void dirty_ino_add(jffs2_mount_info *c, u32 ino) {
    if (c->wbuf_dirty_inos == WBUF_ALL_INOS)
        return;
    for (jffs2_wbuf_ino *w = c->wbuf_dirty_inos; w; w = w->next)
        if (w->ino == ino)
            return;
    jffs2_wbuf_ino *n = (jffs2_wbuf_ino *)kmalloc(sizeof(*n), GFP_KERNEL);
    // Without memory the list gives way to the mark for every inode: that costs a needless flush
    // at worst, while a forgotten inode would make jffs2_wbuf_gc_flush return with its data still
    // buffered.
    if (!n) {
        dirty_inos_clear(c);
        c->wbuf_dirty_inos = WBUF_ALL_INOS;
        return;
    }
    n->ino = ino;
    n->next = c->wbuf_dirty_inos;
    c->wbuf_dirty_inos = n;
}

// Takes a block out of use after a failed write. One that has node references is parked on
// bad_holding_blocks; one without goes to the erase queue, which the caller must have allowed
// through any.
extern "C" void jffs2_eblock_retire(jffs2_mount_info *c, jffs2_eblock *jeb, int any)
    REQUIRES(c->erase_completion_lock) {
    // The block being written is on no list, so only other blocks are unlinked.
    if (jeb == c->nextblock)
        c->nextblock = nullptr;
    else
        list_del(&jeb->link);
    if (jeb->first_ref) {
        list_add(&jeb->link, &c->bad_holding_blocks);
    } else {
        BUG_ON(!any);
        list_add(&jeb->link, &c->erase_queue);
        c->nr_erasing_blocks++;
        jffs2_erase_trigger(c);
    }
    // The callers reserved the slot before taking the lock, so this
    // allocates nothing.
    u32 left = jeb->free_size;
    // Turning the free space into waste keeps further nodes out of the block.
    if (left && !jffs2_reserve_node_refs(c, jeb, 1))
        jffs2_link_wasted(c, jeb, eb_write_pos(c, jeb), left);
}

// The in-memory pointer of an inode that holds ref, or null for a node of
// no such kind; the node's copy at buf tells its kind.
static jffs2_node_ref **held_at(jffs2_i *f, jffs2_node_ref *ref, const u8 *buf) {
    const jffs2_node_header *h = (const jffs2_node_header *)buf;
    u16 magic = be16_to_cpu(h->magic);
    BUG_ON(magic != JFFS2_NODE_MAGIC && magic != 0);
    switch (be16_to_cpu(h->nodetype)) {
    case JFFS2_NODETYPE_DIRENTRY:
        for (jffs2_dirent_rec *fd = f->dirents; fd; fd = fd->next_entry)
            if (fd->ref == ref)
                return &fd->ref;
        // A live node of an inode in memory must be held by one of its records, so a search that
        // finds none means the structures disagree.
        BUG();
    case JFFS2_NODETYPE_INODE: {
        if (f->meta_node && f->meta_node->ref == ref)
            return &f->meta_node->ref;
        const jffs2_raw_inode *ri = (const jffs2_raw_inode *)buf;
        // Starts at the fragment covering the node's data offset and walks upwards, because later
        // writes may have replaced the front part of the node.
        for (jffs2_node_frag *frag = jffs2_frag_find(&f->frag_root, be32_to_cpu(ri->data_offset)); frag;
             frag = frag_next(frag))
            if (frag->dnode && frag->dnode->ref == ref)
                return &frag->dnode->ref;
        BUG();
    }
    default:
        return nullptr;
    }
}

// Recovery gives up the nodes from first on, which never reached the flash:
// their references turn stale and the buffer is emptied, so that the retried
// flush does not write into the retired block.
static void recovery_give_up(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_node_ref *first) {
    spin_guard g(&c->erase_completion_lock);
    for (jffs2_node_ref *r = first; r && r != jeb->last_node; r = ref_next(r)) {
        if (ref_stale(r))
            continue;
        u32 len = jffs2_ref_length(c, jeb, r);
        // Unchecked nodes are counted in pending_check_size and other live ones in used_size, so
        // the length must leave the counter that holds it.
        u32 *from = ref_state(r) == REF_UNCHECKED ? &jeb->pending_check_size : &jeb->used_size;
        u32 *total = ref_state(r) == REF_UNCHECKED ? &c->pending_check_size : &c->used_size;
        *from -= len;
        *total -= len;
        jeb->dirty_size += len;
        c->dirty_size += len;
        ref_set_state(r, REF_STALE);
    }
    c->wbuf_fill = 0;
    __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
}

// Recovers from a failed write of the buffered page: the nodes of its
// block that live in the buffer, or began in an earlier page, go to a
// fresh block and the references move with them. alloc_sem and wbuf_sem
// held: the reservation it makes neither flushes the page nor reads
// through wbuf_sem while the task is marked as the recoverer.
static void jffs2_wbuf_recover(jffs2_mount_info *c) {
    jffs2_eblock *jeb = jffs2_block_of(c, c->wbuf_start);
    // Reserves the slot for the filler that jffs2_eblock_retire links, before the spin lock rules
    // out an allocation that sleeps.
    jffs2_reserve_node_refs(c, jeb, 1);
    jffs2_node_ref *first = nullptr;
    u32 start, end;
    int nr_refs = 0;
    {
        spin_guard g(&c->erase_completion_lock);
        // Only a failure in the first page of an erase unit may leave the block without
        // references; elsewhere an empty block trips the BUG_ON.
        jffs2_eblock_retire(c, jeb, c->wbuf_start % c->mtd->erasesize == 0);
        for (jffs2_node_ref *r = jeb->first_ref; r; r = ref_next(r)) {
            jffs2_node_ref *next = ref_next(r);
            // Finds the first live node that reaches into the page. With the page at 0x1000, a
            // node whose successor starts at 0x1200 is taken, while one whose successor starts at
            // 0x1000 is complete on the flash and is passed over.
            if (!ref_stale(r) && (!next || ref_offset(next) > c->wbuf_start)) {
                first = r;
                break;
            }
        }
        if (!first) {
            c->wbuf_fill = 0;
            return;
        }
        start = ref_offset(first);
        // If the block had free space, its last reference is the filler just linked, so end is
        // where the node data stops.
        end = ref_offset(jeb->last_node);
        // Stale nodes count as well, since the span moves as one piece.
        for (jffs2_node_ref *r = first; r && r != jeb->last_node; r = ref_next(r))
            nr_refs++;
    }

    u8 *copy = nullptr;
    const u8 *src = c->wbuf;
    if (start < c->wbuf_start) {
        copy = (u8 *)kmalloc(end - start, GFP_KERNEL);
        int ret = -ENOMEM;
        size_t done = 0;
        if (!copy) {
            printk("<2>Malloc failure in wbuf recovery. Data loss ensues.\n");
        } else {
            // Reads the head of the node from the device itself, since wbuf_sem is already held
            // for writing. The rest of the node is then joined to it from the buffer.
            ret = c->mtd->read(c->mtd, start, c->wbuf_start - start, &done, copy);
            if ((ret == -EUCLEAN || ret == -EBADMSG) && done == c->wbuf_start - start)
                ret = 0;
            if (ret || done != c->wbuf_start - start) {
                printk("<2>Old data are already lost in wbuf recovery. Data loss ensues.\n");
                ret = ret ? ret : -EIO;
            }
        }
        if (ret) {
            kfree(copy);
            copy = nullptr;
            // Give up the first node.
            spin_guard g(&c->erase_completion_lock);
            jffs2_node_ref *r = ref_next(first);
            nr_refs--;
            while (r && r != jeb->last_node && ref_stale(r)) {
                r = ref_next(r);
                nr_refs--;
            }
            if (!r || r == jeb->last_node) {
                c->wbuf_fill = 0;
                return;
            }
            first = r;
            start = ref_offset(r);
        } else {
            memcpy(copy + (c->wbuf_start - start), c->wbuf, end - c->wbuf_start);
            src = copy;
        }
    } else {
        src = c->wbuf + (start - c->wbuf_start);
    }

    u32 len;
    c->wbuf_recoverer = current;
    int failed = jffs2_reserve_space_gc(c, end - start, &len, 0);
    c->wbuf_recoverer = nullptr;
    if (failed) {
        printk("<4>Failed to allocate space for wbuf recovery. Data loss ensues.\n");
        kfree(copy);
        recovery_give_up(c, jeb, first);
        return;
    }
    // One slot for each moved reference, reserved now because the linking below happens under the
    // spin lock.
    if (jffs2_reserve_node_refs(c, c->nextblock, nr_refs)) {
        printk("<4>Failed to allocate node refs for wbuf recovery. Data loss ensues.\n");
        kfree(copy);
        recovery_give_up(c, jeb, first);
        return;
    }
    // Worked out only after the reservation, which may have chosen a new nextblock.
    u32 ofs = eb_write_pos(c, c->nextblock);
    u32 span = end - start;
    // Whole pages go out at once and the tail returns to the buffer: a span of 5000 bytes with
    // pages of 2048 writes 4096 and keeps 904.
    if (span >= c->wbuf_unit) {
        u32 whole = page_start(c, span);
        size_t done = 0;
        int ret = jffs2_flash_raw_write(c, ofs, whole, &done, src);
        if (ret || done != whole) {
            printk("<2>Recovery of wbuf failed due to a second write error\n");
            // Part of the new block has been programmed, so a stale reference without an inode is
            // recorded there.
            if (done) {
                c->wbuf_recoverer = current;
                jffs2_record_written_node(c, ofs | REF_STALE, jffs2_ref_length(c, jeb, first),
                                          nullptr);
                c->wbuf_recoverer = nullptr;
            }
            kfree(copy);
            recovery_give_up(c, jeb, first);
            return;
        }
        printk("<5>Recovery of wbuf succeeded to %08x\n", ofs);
        c->wbuf_fill = span - whole;
        c->wbuf_start = ofs + whole;
        memmove(c->wbuf, src + whole, c->wbuf_fill);
    } else {
        // src may point into the buffer itself, so the two ranges can overlap.
        memmove(c->wbuf, src, span);
        c->wbuf_start = ofs;
        c->wbuf_fill = span;
    }
    kfree(copy);

    // The references follow their nodes.
    spin_guard g(&c->erase_completion_lock);
    jffs2_eblock *new_jeb = c->nextblock;
    bool from_first = first == jeb->first_ref;
    for (jffs2_node_ref *r = first; r && r != jeb->last_node;) {
        jffs2_node_ref *next = ref_next(r);
        u32 rlen = jffs2_ref_length(c, jeb, r);
        u32 state = ref_state(r);
        // Unchained before the new reference is linked, so that the inode does not end up with two
        // references for one node.
        jffs2_inode_cache *ic = jffs2_ref_unchain(r);
        jffs2_node_ref **holder = nullptr;
        jffs2_i *f = nullptr;
        if (ic) {
            // An inode in memory points at the reference itself, so that pointer has to be found
            // here and aimed at the new reference once it exists.
            if (ic->cache_state == ICACHE_INCORE && state != REF_STALE) {
                f = jffs2_gc_get_inode(c, ic->inum, false);
                if (IS_ERR(f)) {
                    JFFS2_ERROR("Failed to iget() ino #%u, err %ld\n", ic->inum, PTR_ERR(f));
                    BUG();
                }
                // The node's copy: in the buffer, or read back above.
                u8 head[sizeof(jffs2_raw_inode)];
                size_t done = 0;
                u32 o = ref_offset(r);
                if (o >= c->wbuf_start)
                    memcpy(head, c->wbuf + (o - c->wbuf_start), sizeof(head) < rlen ? sizeof(head) : rlen);
                else
                    c->mtd->read(c->mtd, o, sizeof(head) < rlen ? sizeof(head) : rlen, &done, head);
                holder = held_at(f, r, head);
            } else if (ic->cache_state != ICACHE_INCORE && ic->cache_state != ICACHE_VERIFIED &&
                       ic->cache_state != ICACHE_GC_COPYING) {
                JFFS2_ERROR("Inode #%u is in strange state %d!\n", ic->inum, ic->cache_state);
                BUG();
            }
        }
        // The state goes along with the node, so an unchecked one still gets its check.
        jffs2_node_ref *moved = jffs2_link_node_ref(c, new_jeb, ofs | state, rlen, ic);
        if (holder)
            *holder = moved;
        if (f)
            jffs2_gc_put_inode(c, f);
        if (state != REF_STALE) {
            jeb->used_size -= rlen;
            c->used_size -= rlen;
            jeb->dirty_size += rlen;
            c->dirty_size += rlen;
            ref_set_state(r, REF_STALE);
        }
        // Stale nodes advance the offset too, as their bytes were copied with the rest.
        ofs += rlen;
        r = next;
    }
    // When the span began at the block's first reference, all its nodes have moved and it can be
    // erased. Otherwise earlier nodes still lie there and it stays on bad_holding_blocks.
    if (from_first) {
        list_move(&jeb->link, &c->erase_queue);
        c->nr_erasing_blocks++;
        jffs2_erase_trigger(c);
    }
    __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
    __jffs2_dbg_acct_sanity_check_nolock(c, new_jeb);
}

// Flush modes.
enum : int {
    FLUSH_NOPAD = 0,
    // jffs2_flush_wbuf treats both padding modes alike; it only tells them from FLUSH_NOPAD.
    FLUSH_PAD_QUIET = 1,
    FLUSH_PAD_COUNTED = 2,
};

// A tick for the one-in-128 choice between the erase queue and the
// erasable list.
static u32 flush_releases;

// Writes out the buffered page, or returns 0 at once when there is no buffer or nothing in it.
// After an error the buffer may hold nodes that recovery moved to another block, so a second call
// can still get them out.
static int jffs2_flush_wbuf(jffs2_mount_info *c, int mode) {
    if (!jffs2_buffered(c))
        return 0;
    if (!mutex_is_locked(&c->alloc_sem)) {
        printk("<2>jffs2_flush_wbuf() called with alloc_sem not locked!\n");
        BUG();
    }
    if (!c->wbuf_fill)
        return 0;
    jffs2_eblock *wbuf_jeb = jffs2_block_of(c, c->wbuf_start);
    // Reserved while the call may still sleep; the padding is linked below under the spin lock.
    if (jffs2_reserve_node_refs(c, wbuf_jeb, (c->nextblock ? c->nextblock->ref_count : 0) + 1))
        return -ENOMEM;
    if (mode != FLUSH_NOPAD) {
        // With 1801 of 2048 bytes filled, the fill rounds up to 1804, the rest is zeroed and a pad
        // node of 244 bytes covers it. A tail of 12 bytes or fewer just stays zero.
        c->wbuf_fill = jffs2_pad(c->wbuf_fill);
        memset(c->wbuf + c->wbuf_fill, 0, c->wbuf_unit - c->wbuf_fill);
        if (c->wbuf_fill + 12 < c->wbuf_unit) {
            jffs2_node_header *h = (jffs2_node_header *)(c->wbuf + c->wbuf_fill);
            h->magic = cpu_to_be16(JFFS2_NODE_MAGIC);
            h->nodetype = cpu_to_be16(JFFS2_NODETYPE_PAD);
            h->totlen = cpu_to_be32(c->wbuf_unit - c->wbuf_fill);
            h->header_crc = cpu_to_be32(jffs2_header_crc(h));
        }
    }
    size_t done = 0;
    int ret = jffs2_flash_raw_write(c, c->wbuf_start, c->wbuf_unit, &done, c->wbuf);
    if (ret || done != c->wbuf_unit) {
        if (ret)
            printk("<4>jffs2_flush_wbuf(): Write failed with %d\n", ret);
        else {
            printk("<4>jffs2_flush_wbuf(): Write was short: %zd instead of %d\n", done, c->wbuf_unit);
            ret = -EIO;
        }
        jffs2_wbuf_recover(c);
        // The error goes up even when recovery saved the nodes, because they may still be only in
        // the buffer.
        return ret;
    }
    spin_lock(&c->erase_completion_lock);
    if (mode != FLUSH_NOPAD) {
        u32 pad = c->wbuf_unit - c->wbuf_fill;
        // The padding must come out of the block's free space; if there is less, the counters no
        // longer match the flash.
        if (wbuf_jeb->free_size < pad) {
            printk("<2>jffs2_flush_wbuf(): Accounting error. wbuf at 0x%08x has 0x%03x bytes, 0x%03x left.\n",
                   c->wbuf_start, c->wbuf_fill, pad);
            printk("<2>jffs2_flush_wbuf(): But free_size for block at 0x%08x is only 0x%08x\n",
                   wbuf_jeb->base, wbuf_jeb->free_size);
            BUG();
        }
        jffs2_link_wasted(c, wbuf_jeb, c->wbuf_start + c->wbuf_fill, pad);
    }
    // Blocks held back until a flush are let go now that the page is on the flash.
    while (!list_empty(&c->erasable_after_flush)) {
        list_head *b = c->erasable_after_flush.next;
        // A sum of 256 masks to 0 and picks erasable_blocks, while 257 to 383 pick the erase
        // queue.
        if (!((flush_releases + (u32)jiffies) & 127)) {
            list_move_tail(b, &c->erasable_blocks);
        } else {
            list_move_tail(b, &c->erase_queue);
            c->nr_erasing_blocks++;
            jffs2_erase_trigger(c);
        }
        flush_releases++;
    }
    dirty_inos_clear(c);
    spin_unlock(&c->erase_completion_lock);
    // Erased flash reads as 0xff, so bytes of the next page that are skipped stay unprogrammed.
    memset(c->wbuf, 0xff, c->wbuf_unit);
    // Without this step, the next write to the block would fail the contiguity check in
    // jffs2_flash_writev_buffered.
    c->wbuf_start += c->wbuf_unit;
    c->wbuf_fill = 0;
    return 0;
}

// Bytes of the request the buffer takes.
static u32 jffs2_wbuf_append(jffs2_mount_info *c, const u8 *buf, u32 len) {
    // An empty buffer refuses a request of a page or more, so that the caller writes the whole
    // pages straight from the source.
    if (len && !c->wbuf_fill && len >= c->wbuf_unit)
        return 0;
    u32 n = min(len, c->wbuf_unit - c->wbuf_fill);
    memcpy(c->wbuf + c->wbuf_fill, buf, n);
    c->wbuf_fill += n;
    return n;
}

// The write must continue the buffered page or go to another block. Success reports the full
// length even while the tail is only in the buffer; an error leaves retlen at 0.
extern "C" int jffs2_flash_writev_buffered(jffs2_mount_info *c, const kvec *vecs,
                                           unsigned long count, u32 ofs, size_t *retlen, u32 ino) {
    rwsem_write_guard g(&c->wbuf_sem);
    *retlen = 0;
    int ret;
    if (c->wbuf_start == WBUF_UNSET) {
        // With pages of 0x800, a first write at 0x100c opens the page at 0x1000 with a fill of 12,
        // and those 12 bytes stay 0xff.
        c->wbuf_start = page_start(c, ofs);
        c->wbuf_fill = page_ofs(c, ofs);
        memset(c->wbuf, 0xff, c->wbuf_unit);
    }
    // One buffer cannot serve two blocks, so the pending page is padded out before the move.
    if (!same_block(c, ofs, c->wbuf_start)) {
        if (c->wbuf_fill && (ret = jffs2_flush_wbuf(c, FLUSH_PAD_QUIET)))
            return ret;
        c->wbuf_start = page_start(c, ofs);
        c->wbuf_fill = page_ofs(c, ofs);
    }
    // Nodes start on aligned offsets: after data that ends at 1801, the next write has to come at
    // 1804.
    if (ofs != jffs2_pad(c->wbuf_start + c->wbuf_fill)) {
        printk("<2>jffs2_flash_writev(): Non-contiguous write to %08lx\n", (unsigned long)ofs);
        if (c->wbuf_fill)
            printk("<2>wbuf was previously %08x-%08x\n", c->wbuf_start, c->wbuf_start + c->wbuf_fill);
        BUG();
    }
    // Counts the alignment gap as filled. If it reaches the page end, the offset wraps to 0: a
    // fill of 2046 continued at 2048 makes a full page, which goes out without padding.
    if (c->wbuf_fill != page_ofs(c, ofs)) {
        c->wbuf_fill = page_ofs(c, ofs);
        if (!c->wbuf_fill) {
            c->wbuf_fill = c->wbuf_unit;
            if ((ret = jffs2_flush_wbuf(c, FLUSH_NOPAD)))
                return ret;
        }
    }
    size_t taken = 0;
    for (unsigned long i = 0; i < count; i++) {
        const u8 *v = (const u8 *)vecs[i].iov_base;
        u32 left = (u32)vecs[i].iov_len;
        // With 500 of 2048 bytes filled, a piece of 6000 gives 1548 bytes to complete the page,
        // 4096 go straight to the flash and 356 stay buffered.
        u32 n = jffs2_wbuf_append(c, v, left);
        v += n, left -= n, taken += n;
        if (c->wbuf_fill == c->wbuf_unit && (ret = jffs2_flush_wbuf(c, FLUSH_NOPAD)))
            return ret;
        // Data is left over only when the buffer is empty, just flushed or not yet begun, so
        // wbuf_start is where the next byte belongs.
        if (left >= c->wbuf_unit) {
            u32 whole = page_start(c, left), at = c->wbuf_start;
            size_t done = 0;
            ret = jffs2_flash_raw_write(c, at, whole, &done, v);
            if (ret || done != whole) {
                jffs2_eblock *jeb = jffs2_block_of(c, at);
                jffs2_reserve_node_refs(c, jeb, 1);
                spin_guard lg(&c->erase_completion_lock);
                // The buffer is empty, so there is nothing to recover. The block is retired to
                // keep later writes off the failed pages, and it may have no references if this
                // was its first write.
                jffs2_eblock_retire(c, jeb, 1);
                return ret ? ret : -EIO;
            }
            c->wbuf_start = at + whole;
            v += whole, left -= whole, taken += whole;
        }
        n = jffs2_wbuf_append(c, v, left);
        taken += n;
        if (c->wbuf_fill == c->wbuf_unit && (ret = jffs2_flush_wbuf(c, FLUSH_NOPAD)))
            return ret;
    }
    *retlen = taken;
    // The tail is remembered against its inode, and the trigger asks for the super-block write
    // whose jffs2_wbuf_gc_flush gets it out later.
    if (c->wbuf_fill && ino) {
        jffs2_erase_trigger(c);
        dirty_ino_add(c, ino);
    }
    return 0;
}

// Passes inode 0, so whatever stays in the buffer is not noted as pending for an inode.
extern "C" int jffs2_flash_store_buffered(jffs2_mount_info *c, u32 ofs, size_t len,
                                          size_t *retlen, const u8 *buf) {
    kvec v = { (void *)buf, len };
    return jffs2_flash_writev_buffered(c, &v, 1, ofs, retlen, 0);
}

// A padded flush under wbuf_sem, once more when it fails: the retry
// writes what recovery left in the buffer.
static int flush_retrying(jffs2_mount_info *c, int mode) {
    rwsem_write_guard g(&c->wbuf_sem);
    int ret = jffs2_flush_wbuf(c, mode);
    if (ret)
        ret = jffs2_flush_wbuf(c, mode);
    return ret;
}

// The caller must hold alloc_sem, as jffs2_remount_op does, but not wbuf_sem, which is taken on
// the way.
extern "C" int jffs2_wbuf_pad_flush(jffs2_mount_info *c) {
    return jffs2_buffered(c) ? flush_retrying(c, FLUSH_PAD_QUIET) : 0;
}

// Gets the pending writes of one inode, or of any when ino is 0, on to the flash. Collecting
// garbage is preferred because the moved nodes fill the page with useful data instead of padding.
// alloc_sem is taken here, so the caller must not hold it.
extern "C" int jffs2_wbuf_gc_flush(jffs2_mount_info *c, u32 ino) NO_THREAD_SAFETY_ANALYSIS {
    if (!jffs2_buffered(c))
        return 0;
    mutex_lock(&c->alloc_sem);
    if (!dirty_ino_pending(c, ino)) {
        mutex_unlock(&c->alloc_sem);
        return 0;
    }
    // A wbuf_start that differs from this one tells the loop that the page pending on entry has
    // left the buffer.
    u32 old_start = c->wbuf_start, old_fill = c->wbuf_fill;
    int ret = 0;
    // While nodes still wait for their check, collection would not soon fill the page, so it is
    // padded at once.
    if (c->pending_check_size) {
        ret = flush_retrying(c, FLUSH_PAD_COUNTED);
    } else {
        while (old_fill && old_start == c->wbuf_start) {
            // The pass takes alloc_sem itself.
            mutex_unlock(&c->alloc_sem);
            ret = jffs2_garbage_collect_pass(c);
            mutex_lock(&c->alloc_sem);
            if (ret) {
                // A failed pass cannot fill the page, so padding finishes the job and the result
                // of the flush replaces that of the pass.
                ret = flush_retrying(c, FLUSH_PAD_COUNTED);
                break;
            }
        }
    }
    mutex_unlock(&c->alloc_sem);
    return ret;
}
