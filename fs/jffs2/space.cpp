// JFFS2 space accounting: reserving room for nodes in the block being
// written, recording written nodes, marking nodes obsolete (counters, block
// lists and the valid bit on flash) and the checks of the space invariants.
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/sched_signal.h>

#include "jffs2_internal.h"

extern "C" void jffs2_acct_screwed(jffs2_mount_info *c, jffs2_eblock *jeb) {
    if (jeb) {
        JFFS2_ERROR("eeep, space accounting for block at 0x%08x is screwed.\n", jeb->base);
        JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + wasted %#08x + unchecked %#08x != "
                    "total %#08x.\n",
                    jeb->free_size, jeb->dirty_size, jeb->used_size, jeb->waste_size,
                    jeb->pending_check_size, c->eblock_size);
    } else {
        JFFS2_ERROR("eeep, space accounting superblock info is screwed.\n");
        JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + erasing %#08x + bad %#08x + wasted "
                    "%#08x + unchecked %#08x != total %#08x.\n",
                    c->free_size, c->dirty_size, c->used_size, c->in_erase_size,
                    c->bad_block_size, c->waste_size, c->pending_check_size, c->fs_size);
    }
    BUG();
}

extern "C" void jffs2_acct_check(jffs2_mount_info *c, jffs2_eblock *jeb) {
    spin_guard g(&c->erase_completion_lock);
    __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
}

static bool on_list(const list_head *entry, const list_head *head) {
    for (const list_head *p = head->next; p != head; p = p->next)
        if (p == entry)
            return true;
    return false;
}

// Refiles a block whose counters an obsoleted node of `added` dirty bytes
// just changed; erase_completion_lock held. at_next: the block is nextblock,
// which stays where it is.
static void refile_block(jffs2_mount_info *c, jffs2_eblock *jeb, u32 added, bool at_next) {
    if (at_next)
        return;
    if (!jeb->used_size && !jeb->pending_check_size) {
        if (jeb == c->gc_eblock)
            c->gc_eblock = nullptr;
        else
            list_del(&jeb->link);
        if (c->wbuf && c->wbuf_fill) {
            list_add_tail(&jeb->link, &c->erasable_after_flush);
        } else if (jiffies & 127) {
            list_add_tail(&jeb->link, &c->erase_queue);
            c->nr_erasing_blocks++;
            jffs2_erase_trigger(c);
        } else {
            // One in 128 waits, so that the block is not reused at once.
            list_add_tail(&jeb->link, &c->erasable_blocks);
        }
        return;
    }
    if (jeb == c->gc_eblock)
        return;
    u32 before = jeb->dirty_size - added;
    if (jeb->dirty_size >= c->eblock_size / 2 && before < c->eblock_size / 2) {
        list_del(&jeb->link);
        list_add_tail(&jeb->link, &c->very_dirty_blocks);
    } else if (jeb->dirty_size > JFFS2_DIRTY_THRESHOLD && before <= JFFS2_DIRTY_THRESHOLD) {
        list_del(&jeb->link);
        list_add_tail(&jeb->link, &c->dirty_blocks);
    }
}

// Clears the valid bit of the node's header on flash; erase_free_sem held,
// JFFS2_MF_CLEARS set. Whether the whole header was written. BUFFERED: the
// mount's write buffer, there or not, which the read and the write would
// each ask about.
template <bool BUFFERED>
__attribute__((always_inline)) static inline bool obliterate_as(jffs2_mount_info *c,
                                                                jffs2_node_ref *ref, u32 len) {
    jffs2_node_header h;
    // A device's read and write store the count whenever they return 0.
    size_t done;
    if (BUFFERED)
        done = 0;
    u32 ofs = ref_offset(ref);
    mtd_device *dev = c->flash;
    int ret = BUFFERED ? jffs2_flash_fetch_buffered(c, ofs, sizeof(h), &done, (u8 *)&h)
                       : dev->read(dev, ofs + c->flash_base, sizeof(h), &done, (u8 *)&h);
    if (ret) {
        printk("<4>Read error reading from obsoleted node at 0x%08x: %d\n", ofs, ret);
        return false;
    }
    if (done != sizeof(h)) {
        printk("<4>Short read from obsoleted node at 0x%08x: %zd\n", ofs, done);
        return false;
    }
    if (jffs2_pad(be32_to_cpu(h.totlen)) != jffs2_pad(len)) {
        printk("<4>Node totlen on flash (0x%08x) != totlen from node ref (0x%08x)\n",
               be32_to_cpu(h.totlen), len);
        return false;
    }
    if (!(be16_to_cpu(h.nodetype) & JFFS2_NODE_VALID))
        return false;
    h.nodetype = cpu_to_be16(be16_to_cpu(h.nodetype) & ~JFFS2_NODE_VALID);
    if (BUFFERED)
        done = 0;
    ret = BUFFERED ? jffs2_flash_store_buffered(c, ofs, sizeof(h), &done, (const u8 *)&h)
                   : dev->write_bytes(dev, ofs + c->flash_base, sizeof(h), &done, (const u8 *)&h);
    if (ret) {
        printk("<4>Write error in obliterating obsoleted node at 0x%08x: %d\n", ofs, ret);
        return false;
    }
    if (done != sizeof(h)) {
        printk("<4>Short write in obliterating obsoleted node at 0x%08x: %zd\n", ofs, done);
        return false;
    }
    return true;
}

static __noinline bool obliterate_buffered(jffs2_mount_info *c, jffs2_node_ref *ref, u32 len) {
    return obliterate_as<true>(c, ref, len);
}

// The device's read and write are called with no test of them:
// JFFS2_MF_CLEARS is set only on flash that takes writes.
static inline bool obliterate(jffs2_mount_info *c, jffs2_node_ref *ref, u32 len) {
    if (unlikely(jffs2_buffered(c)))
        return obliterate_buffered(c, ref, len);
    return obliterate_as<false>(c, ref, len);
}

extern "C" void jffs2_mark_node_obsolete(jffs2_mount_info *c, jffs2_node_ref *ref) {
    jffs2_mark_node_obsolete_of(c, ref, nullptr);
}

// An obsoleting's counters, erase_completion_lock held: the node's length
// moved from used (or unchecked) to dirty or wasted, its state stale and,
// but while scanning, its block refiled. Its length. may_scan: the mount's
// scanning flag is tested; the caller that clears the node on flash knows
// it clear. Whether the block is nextblock is asked once.
__attribute__((always_inline)) static inline u32 obsolete_counted(jffs2_mount_info *c,
                                                                   jffs2_eblock *jeb,
                                                                   jffs2_node_ref *ref,
                                                                   bool may_scan)
    REQUIRES(c->erase_completion_lock) {
    u32 n = jffs2_ref_length_in_line(c, jeb, ref);
    if (ref_state(ref) == REF_UNCHECKED) {
        jeb->pending_check_size -= n;
        c->pending_check_size -= n;
    } else {
        jeb->used_size -= n;
        c->used_size -= n;
    }
    u32 added = 0;
    const bool at_next = jeb == c->nextblock;
    if ((jeb->dirty_size || jeb->waste_size + n > JFFS2_DIRTY_THRESHOLD) && !at_next) {
        jeb->dirty_size += n;
        c->dirty_size += n;
        bool holding = on_list(&jeb->link, &c->bad_holding_blocks);
        if (!holding) {
            added = n + jeb->waste_size;
            jeb->dirty_size += jeb->waste_size;
            c->dirty_size += jeb->waste_size;
            c->waste_size -= jeb->waste_size;
            jeb->waste_size = 0;
        }
    } else {
        jeb->waste_size += n;
        c->waste_size += n;
    }
    ref_set_state(ref, REF_STALE);
    jffs2_acct_check_block_nolock(c, jeb);
    if (!may_scan || !(c->mount_flags & JFFS2_MF_SCANNING))
        refile_block(c, jeb, added, at_next);
    return n;
}

// Takes erase_free_sem only when the node is cleared on flash; a node that
// stays on flash as it is needs its counters alone, which its own road
// takes, so that no test of the two is kept across the calls.
extern "C" void jffs2_mark_node_obsolete_of(jffs2_mount_info *c, jffs2_node_ref *ref,
                                            jffs2_inode_cache *owner) NO_THREAD_SAFETY_ANALYSIS {
    if (!ref) {
        printk("<5>EEEEEK. jffs2_mark_node_obsolete called with NULL node\n");
        return;
    }
    if (ref_stale(ref))
        return;
    u32 blocknr = ref_offset(ref) / c->eblock_size;
    if (blocknr >= c->nr_blocks) {
        printk("<5>raw node at 0x%08x is off the end of device!\n", ref_offset(ref));
        BUG();
    }
    jffs2_eblock *jeb = &c->eblocks[blocknr];
    if (!(c->mount_flags & JFFS2_MF_CLEARS)) {
        spin_guard g(&c->erase_completion_lock);
        obsolete_counted(c, jeb, ref, true);
        return;
    }
    mutex_lock(&c->erase_free_sem);
    spin_lock(&c->erase_completion_lock);
    u32 n = obsolete_counted(c, jeb, ref, false);
    // The node leaves its inode's chain (owner's, when the caller names it)
    // in the same hold. Only a complete write of its header lets it go: the
    // stale node is walked past meanwhile, and erase_free_sem keeps its
    // block, so that a header left alone puts it back.
    jffs2_inode_cache *ic = nullptr;
    if (ref->ino_next) {
        ic = owner;
        if (ic)
            jffs2_ref_unchain_from_in_line(ic, ref);
        else
            ic = jffs2_ref_unchain(ref);
    }
    spin_unlock(&c->erase_completion_lock);
    bool cleared = obliterate(c, ref, n);
    if (ic) {
        if (unlikely(!cleared)) {
            spin_lock(&c->erase_completion_lock);
            ref->ino_next = ic->node_chain;
            ic->node_chain = ref;
            spin_unlock(&c->erase_completion_lock);
        } else if (ic->node_chain == cache_as_ref(ic) && !ic->links_or_parent) {
            jffs2_icache_remove_in_line(c, ic);
        }
    }
    mutex_unlock(&c->erase_free_sem);
}

// Space reservation.

// Closes nextblock, which cannot take the request: its free tail becomes one
// stale node counted as waste. erase_completion_lock held, released around
// the slot reservation.
static int close_nextblock(jffs2_mount_info *c) REQUIRES(c->erase_completion_lock) {
    jffs2_eblock *jeb = c->nextblock;
    spin_unlock(&c->erase_completion_lock);
    int ret = jffs2_reserve_node_refs(c, jeb, 1);
    spin_lock(&c->erase_completion_lock);
    if (ret)
        return ret;
    if (jeb->free_size)
        jffs2_link_wasted(c, jeb, eb_write_pos(c, jeb), jeb->free_size);
    if (jeb->waste_size + jeb->dirty_size > JFFS2_DIRTY_THRESHOLD) {
        jeb->dirty_size += jeb->waste_size;
        c->dirty_size += jeb->waste_size;
        c->waste_size -= jeb->waste_size;
        jeb->waste_size = 0;
        list_add_tail(&jeb->link, jeb->dirty_size >= c->eblock_size / 2 ? &c->very_dirty_blocks
                                                                         : &c->dirty_blocks);
    } else {
        list_add_tail(&jeb->link, &c->clean_blocks);
    }
    c->nextblock = nullptr;
    return 0;
}

// Finds room for minsize bytes in nextblock; erase_completion_lock held,
// released around flash work. -EAGAIN: look again.
static __noinline int take_space_slow(jffs2_mount_info *c, u32 minsize, u32 *len)
    REQUIRES(c->erase_completion_lock) {
    for (;;) {
        jffs2_eblock *jeb = c->nextblock;
        if (jeb && jeb->free_size >= minsize)
            break;
        if (jeb) {
            if (jffs2_wbuf_flushable(c)) {
                spin_unlock(&c->erase_completion_lock);
                jffs2_wbuf_pad_flush(c);
                spin_lock(&c->erase_completion_lock);
                continue;
            }
            int ret = close_nextblock(c);
            if (ret)
                return ret;
            continue;
        }
        if (list_empty(&c->free_list)) {
            if (!c->nr_erasing_blocks && !list_empty(&c->erasable_blocks)) {
                list_move_tail(c->erasable_blocks.next, &c->erase_queue);
                c->nr_erasing_blocks++;
                jffs2_erase_trigger(c);
            }
            if (!c->nr_erasing_blocks && !list_empty(&c->erasable_after_flush) &&
                c->wbuf_recoverer != current) {
                spin_unlock(&c->erase_completion_lock);
                jffs2_wbuf_pad_flush(c);
                spin_lock(&c->erase_completion_lock);
                return -EAGAIN;
            }
            if (!c->nr_erasing_blocks) {
                printk("<2>Argh. No free space left for GC. nr_erasing_blocks is %d. "
                       "nr_free_blocks is %d. (erasableempty: %s, erasingempty: %s, "
                       "erasependingempty: %s)\n",
                       c->nr_erasing_blocks, c->nr_free_blocks,
                       list_empty(&c->erasable_blocks) ? "yes" : "no",
                       list_empty(&c->erasing_blocks) ? "yes" : "no",
                       list_empty(&c->erase_queue) ? "yes" : "no");
                return -ENOSPC;
            }
            spin_unlock(&c->erase_completion_lock);
            jffs2_erase_queue_run(c, 1);
            spin_lock(&c->erase_completion_lock);
            return -EAGAIN;
        }
        jeb = list_first_entry(&c->free_list, jffs2_eblock, link);
        list_del(&jeb->link);
        INIT_LIST_HEAD(&jeb->link);
        c->nextblock = jeb;
        c->nr_free_blocks--;
        if (c->wbuf && !c->wbuf_fill && c->wbuf_start % c->eblock_size == 0)
            c->wbuf_start = 0xffffffff;
        if (jeb->free_size != c->eblock_size - c->marker_size)
            printk("<4>Eep. Block 0x%08x taken from free_list had free_size of 0x%08x!!\n",
                   jeb->base, jeb->free_size);
    }
    jffs2_eblock *jeb = c->nextblock;
    *len = jeb->free_size;
    // The block is being written: its clean marker is no longer needed.
    if (c->marker_size && jeb->used_size == c->marker_size && jeb->first_ref &&
        !jeb->first_ref->ino_next) {
        spin_unlock(&c->erase_completion_lock);
        jffs2_mark_node_obsolete(c, jeb->first_ref);
        spin_lock(&c->erase_completion_lock);
    }
    return 0;
}

// The usual case in line: nextblock has the room, and its used bytes are
// not its clean marker's alone, so that no marker waits to be obsoleted.
static inline int jffs2_take_space(jffs2_mount_info *c, u32 minsize, u32 *len)
    REQUIRES(c->erase_completion_lock) {
    jffs2_eblock *jeb = c->nextblock;
    if (likely(jeb && jeb->free_size >= minsize &&
               !(c->marker_size && jeb->used_size == c->marker_size))) {
        *len = jeb->free_size;
        return 0;
    }
    return take_space_slow(c, minsize, len);
}

static inline int reserve_one_ref(jffs2_mount_info *c, jffs2_eblock *jeb) {
    return jffs2_reserve_one_ref_in_line(c, jeb);
}

// No guard: alloc_sem stays held for the caller when the reservation succeeds.
// While the free blocks are below the write reserve: collects, or gives up
// with -ENOSPC when collecting cannot gain enough (a deletion may take the
// blocks down to its own reserve). Both locks are held again at its end,
// whatever the result.
[[gnu::noinline]] static int reserve_free_blocks(jffs2_mount_info *c, int mode)
    REQUIRES(c->alloc_sem, c->erase_completion_lock) {
    while (c->nr_free_blocks + c->nr_erasing_blocks < c->reserve_write) {
        u32 f = c->nr_free_blocks + c->nr_erasing_blocks;
        u32 dirty = c->dirty_size + c->in_erase_size + c->pending_check_size -
                    c->nr_erasing_blocks * c->eblock_size;
        u32 avail = c->dirty_size + c->in_erase_size + c->pending_check_size + c->free_size;
        if (dirty < c->min_useful_dirty || avail / c->eblock_size <= c->reserve_write) {
            if (mode == RESV_DELETION && f >= c->reserve_delete)
                break;
            return -ENOSPC;
        }
        // The pass takes alloc_sem itself.
        spin_unlock(&c->erase_completion_lock);
        mutex_unlock(&c->alloc_sem);
        int ret = jffs2_garbage_collect_pass(c);
        if (ret == -EAGAIN) {
            jffs2_erase_queue_run(c, 1);
            ret = 0;
        }
        if (!ret) {
            cond_resched();
            if (signal_pending(current))
                ret = -EINTR;
        }
        mutex_lock(&c->alloc_sem);
        spin_lock(&c->erase_completion_lock);
        if (ret)
            return ret;
    }
    return 0;
}

extern "C" int jffs2_reserve_write_space(jffs2_mount_info *c, u32 minsize, u32 *len, int mode,
                                         u32 summary_size) {
    return jffs2_reserve_write_space_in_line(c, minsize, len, mode);
}

int jffs2_reserve_write_space_locked(jffs2_mount_info *c, u32 minsize, u32 *len, int mode) {
    int ret;
    do {
        if (c->nr_free_blocks + c->nr_erasing_blocks < c->reserve_write) {
            ret = reserve_free_blocks(c, mode);
            if (ret)
                break;
        }
        ret = jffs2_take_space(c, minsize, len);
    } while (ret == -EAGAIN);
    spin_unlock(&c->erase_completion_lock);
    if (!ret)
        ret = reserve_one_ref(c, c->nextblock);
    if (ret)
        mutex_unlock(&c->alloc_sem);
    return ret;
}

extern "C" int jffs2_reserve_space_gc(jffs2_mount_info *c, u32 minsize, u32 *len,
                                      u32 summary_size) {
    minsize = jffs2_pad(minsize);
    int ret;
    {
        spin_guard g(&c->erase_completion_lock);
        while ((ret = jffs2_take_space(c, minsize, len)) == -EAGAIN)
            ;
    }
    if (!ret)
        ret = reserve_one_ref(c, c->nextblock);
    return ret;
}

jffs2_node_ref *jffs2_record_misplaced(jffs2_mount_info *c, u32 pos) {
    u32 ofs = pos & ~3u;
    printk("<4>argh. node added in wrong place at 0x%08x(%d)\n", ofs, pos & 3);
    if (c->nextblock)
        printk("<4>nextblock 0x%08x", c->nextblock->base);
    else
        printk("<4>No nextblock");
    printk(", expected at %08x\n", eb_write_pos(c, jffs2_block_of(c, ofs)));
    return (jffs2_node_ref *)ERR_PTR(-EINVAL);
}

// nextblock is full: it joins the clean blocks, the write buffer padded out
// first when it holds data.
void jffs2_record_filled(jffs2_mount_info *c, jffs2_eblock *jeb) {
    if (jffs2_wbuf_flushable(c)) {
        spin_unlock(&c->erase_completion_lock);
        jffs2_wbuf_pad_flush(c);
        spin_lock(&c->erase_completion_lock);
    }
    list_add_tail(&jeb->link, &c->clean_blocks);
    c->nextblock = nullptr;
}

extern "C" jffs2_node_ref *jffs2_record_written_node(jffs2_mount_info *c, u32 pos, u32 len,
                                                     jffs2_inode_cache *ic) {
    return jffs2_record_written_node_in_line(c, pos, len, ic);
}
