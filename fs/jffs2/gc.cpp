// JFFS2 garbage collection: a pass checks one inode's CRCs after mount or
// moves one live node out of the block being collected, which goes to the
// erase queue once nothing valid is left in it. Pristine nodes are copied
// byte for byte; others are rewritten from the in-memory inode: metadata,
// directory and deletion entries, holes, and data from the page cache,
// merged with its page neighbours where that is worth it.
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/kdev_t.h>
#include <xumel/pagemap.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "jffs2_internal.h"

// Sleeps on icache_wq, dropping inocache_lock as the sleep begins.
static void icache_wait(jffs2_mount_info *c) RELEASE(c->inocache_lock) {
    DEFINE_WAIT(wait);
    // Queueing comes before the unlock, so a wake-up landing between the unlock and schedule() is
    // not lost: it makes the task runnable again and schedule() returns soon.
    prepare_to_wait(&c->icache_wq, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock(&c->inocache_lock);
    schedule();
    finish_wait(&c->icache_wq, &wait);
}

// Waste counts along with dirty space, since erasing the block reclaims both. worth_merging() uses
// this to decide whether a neighbour's old block is worth emptying a little more.
static bool eblock_dirty(jffs2_eblock *jeb) {
    return jeb->dirty_size + jeb->waste_size > JFFS2_DIRTY_THRESHOLD;
}

// The block to collect next; erase_completion_lock held.
static jffs2_eblock *jffs2_gc_pick_block(jffs2_mount_info *c) NO_THREAD_SAFETY_ANALYSIS {
    bool flushed = false;
again:
    list_head *pick = nullptr;
    // Blocks on the bad-holding list come first, but not while free blocks are down to the
    // reserve: emptying one uses up free space and may give no usable block back.
    if (!list_empty(&c->bad_holding_blocks) && c->nr_free_blocks > c->reserve_gc_bad) {
        pick = &c->bad_holding_blocks;
    } else {
        // The clock serves as a cheap dice roll. Of 128 values, 50 try erasable blocks first, 60
        // very dirty ones, 16 dirty ones and 2 clean ones. Taking a clean block now and then moves
        // data that never changes, so its block shares in the wear.
        u32 n = jiffies % 128;
        // Seven slots are the worst case: n below 50 adds all three preferred lists before the
        // four fallbacks. With n = 60 the order is very dirty, dirty, clean, dirty, very dirty,
        // erasable.
        list_head *order[7];
        int k = 0;
        if (n < 50)
            order[k++] = &c->erasable_blocks;
        if (n < 110)
            order[k++] = &c->very_dirty_blocks;
        if (n < 126)
            order[k++] = &c->dirty_blocks;
        // The fallbacks are added whatever n is, so a block is found if any of these four lists
        // has one. A list appearing twice does no harm, because the first non-empty entry wins.
        order[k++] = &c->clean_blocks;
        order[k++] = &c->dirty_blocks;
        order[k++] = &c->very_dirty_blocks;
        order[k++] = &c->erasable_blocks;
        for (int i = 0; i < k && !pick; i++)
            if (!list_empty(order[i]))
                pick = order[i];
    }
    if (!pick) {
        // Blocks here wait for the write buffer to reach flash. The spinlock is dropped because
        // the flush does I/O and can sleep, so the lists may have changed and the choice starts
        // over. The flag allows one such flush per call, which keeps this from looping.
        if (!list_empty(&c->erasable_after_flush) && !flushed) {
            flushed = true;
            spin_unlock(&c->erase_completion_lock);
            jffs2_wbuf_pad_flush(c);
            spin_lock(&c->erase_completion_lock);
            goto again;
        }
        return nullptr;
    }
    jffs2_eblock *jeb = list_first_entry(pick, jffs2_eblock, link);
    // From here the block is on no list and is reached through gc_eblock, until the pass finds it
    // empty and puts it on the erase queue.
    list_del(&jeb->link);
    INIT_LIST_HEAD(&jeb->link);
    c->gc_eblock = jeb;
    jeb->gc_node = jeb->first_ref;
    if (!jeb->gc_node) {
        printk("<4>Eep. ret->gc_node for block at 0x%08x is NULL\n", jeb->base);
        BUG();
    }
    // Waste becomes dirty space in both the block's and the filesystem's totals, leaving the sums
    // unchanged: dirty 0x100 and waste 0x40 become dirty 0x140 and waste 0.
    if (jeb->waste_size) {
        jeb->dirty_size += jeb->waste_size;
        c->dirty_size += jeb->waste_size;
        c->waste_size -= jeb->waste_size;
        jeb->waste_size = 0;
    }
    return jeb;
}

// The check phase: CRC-checks the next unchecked inode. Returns 1 once no
// unchecked space is left, with erase_completion_lock held; otherwise the
// pass's result, alloc_sem released.
static int check_next_inode(jffs2_mount_info *c) NO_THREAD_SAFETY_ANALYSIS {
    for (bool first = true;; first = false) {
        spin_lock(&c->erase_completion_lock);
        // Returning with the spinlock still held lets the caller go on to choose a block without a
        // gap in which the totals could change.
        if (!c->pending_check_size)
            return 1;
        u32 left = c->pending_check_size;
        spin_unlock(&c->erase_completion_lock);
        // The cursor has passed the highest inode number, yet some space was never checked. No
        // inode is left to account for it, so the pass gives up instead of scanning forever.
        if (!first && c->check_cursor_ino > c->max_ino) {
            printk("<2>Checked all inodes but still 0x%x bytes of unchecked space?\n", left);
            mutex_unlock(&c->alloc_sem);
            return -ENOSPC;
        }
        spin_lock(&c->inocache_lock);
        // The cursor moves on before the inode is examined, so an inode that is skipped or fails
        // its check is not met again by the next pass.
        jffs2_inode_cache *ic = jffs2_icache_find(c, c->check_cursor_ino++);
        if (!ic || !ic->links_or_parent) {
            spin_unlock(&c->inocache_lock);
            continue;
        }
        switch (ic->cache_state) {
        // An inode in memory or already verified needs no further check, so the scan goes on to
        // the next number within the same pass.
        case ICACHE_INCORE:
        case ICACHE_VERIFIED:
            spin_unlock(&c->inocache_lock);
            continue;
        case ICACHE_LOADING:
            // Stepping back makes the next pass look at this inode again, once the load has
            // finished. The return of 0 reports no error although nothing was checked.
            c->check_cursor_ino--;
            mutex_unlock(&c->alloc_sem);
            icache_wait(c);
            return 0;
        case ICACHE_UNVERIFIED:
            break;
        case ICACHE_VERIFYING:
        // Both states are set and cleared in this file with alloc_sem held throughout. This pass
        // holds it now, so meeting either one means the state is corrupt.
        case ICACHE_GC_COPYING:
            printk("<4>Inode #%u is in state %d during CRC check phase!\n", ic->inum,
                   ic->cache_state);
            BUG();
        default:
            BUG();
        }
        // The state marks the inode as busy while inocache_lock is dropped for the flash reads of
        // the CRC check.
        ic->cache_state = ICACHE_VERIFYING;
        spin_unlock(&c->inocache_lock);
        int ret = jffs2_verify_inode_crcs(c, ic);
        if (ret)
            printk("<4>Returned error for crccheck of ino #%u. Expect badness...\n", ic->inum);
        // The state becomes verified even after an error; otherwise the inode would stay marked as
        // being checked and those waiting for it would never go on. The error itself is still
        // returned.
        jffs2_icache_set_state(c, ic, ICACHE_VERIFIED);
        mutex_unlock(&c->alloc_sem);
        return ret;
    }
}

// Does one small step per call and returns 0 both for progress and for "try again", so callers
// repeat it until they have the space they need. alloc_sem is held for the whole step but let go
// before any wait for an inode. Locks nest as alloc_sem, then erase_completion_lock, then
// inocache_lock; f->sem is also taken inside alloc_sem.
extern "C" int jffs2_garbage_collect_pass(jffs2_mount_info *c) NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_lock_interruptible(&c->alloc_sem))
        return -EINTR;
    int ret = check_next_inode(c);
    if (ret != 1)
        return ret;
    ret = 0;
    // erase_completion_lock held from here.
    jffs2_eblock *jeb = c->gc_eblock;
    if (!jeb)
        jeb = jffs2_gc_pick_block(c);
    if (!jeb) {
        // With nothing to collect, blocks on the erase queue will still turn into free space, so
        // the caller may wait for them (-EAGAIN). An empty queue offers no such hope (-EIO).
        ret = list_empty(&c->erase_queue) ? -EIO : -EAGAIN;
        spin_unlock(&c->erase_completion_lock);
        mutex_unlock(&c->alloc_sem);
        return ret;
    }
    if (!jeb->used_size) {
        mutex_unlock(&c->alloc_sem);
        goto eraseit;
    }
    {
        jffs2_node_ref *raw = jeb->gc_node;
        // Remembered for the progress test at test_gcnode, which compares it with the block's
        // dirty size after the move.
        u32 gcblock_dirty = jeb->dirty_size;
        // Stale nodes need no move. The block still has used space, so a live node must follow;
        // running off the end means the accounting and the node list disagree.
        while (raw && ref_stale(raw))
            raw = ref_next(raw);
        if (!raw) {
            printk("<4>eep. End of raw list while still supposedly nodes to GC\n");
            printk("<4>erase block at 0x%08x. free_size 0x%08x, dirty_size 0x%08x, used_size "
                   "0x%08x\n",
                   jeb->base, jeb->free_size, jeb->dirty_size, jeb->used_size);
            jeb->gc_node = nullptr;
            spin_unlock(&c->erase_completion_lock);
            mutex_unlock(&c->alloc_sem);
            BUG();
        }
        // Saved so that the next pass resumes here instead of walking the block from its first
        // node again.
        jeb->gc_node = raw;
        if (!raw->ino_next) {
            // No inode: a clean marker, or a node of a type to copy as it is.
            spin_unlock(&c->erase_completion_lock);
            if (ref_state(raw) == REF_PRISTINE)
                jffs2_gc_copy_pristine(c, nullptr, raw);
            else
                jffs2_mark_node_obsolete(c, raw);
            mutex_unlock(&c->alloc_sem);
            goto eraseit_lock;
        }
        jffs2_node_ref *r = raw;
        // The nodes of an inode form a chain that ends in the inode cache entry itself, so
        // following it from any node leads to the owner.
        while (!chain_is_cache(r))
            r = r->ino_next;
        jffs2_inode_cache *ic = (jffs2_inode_cache *)r;
        // inocache_lock is taken before erase_completion_lock is dropped, so there is no moment
        // when neither lock covers the entry just found.
        spin_lock(&c->inocache_lock);
        spin_unlock(&c->erase_completion_lock);
        switch (ic->cache_state) {
        case ICACHE_VERIFIED:
            // A pristine node of an inode that is not in memory can be copied without loading the
            // inode, which is the cheap path. Other nodes leave the switch and are rewritten
            // through the loaded inode.
            if (ref_state(raw) != REF_PRISTINE)
                break;
            // Marks the inode busy while the lock is dropped for flash I/O, so that nobody builds
            // it from nodes that are being moved. The state goes back to verified whatever the
            // copy returns.
            ic->cache_state = ICACHE_GC_COPYING;
            spin_unlock(&c->inocache_lock);
            ret = jffs2_gc_copy_pristine(c, ic, raw);
            spin_lock(&c->inocache_lock);
            ic->cache_state = ICACHE_VERIFIED;
            // Sleepers queue themselves under inocache_lock, held here.
            if (waitqueue_active(&c->icache_wq))
                wake_up_all(&c->icache_wq);
            // -EBADFD means the node could not be copied as it stands. It falls through with
            // inocache_lock held, as the code after the switch expects, to be rewritten from the
            // loaded inode.
            if (ret != -EBADFD) {
                spin_unlock(&c->inocache_lock);
                goto test_gcnode;
            }
            break;
        case ICACHE_INCORE:
        case ICACHE_RELEASING:
            break;
        case ICACHE_LOADING:
            // The loader may need alloc_sem to finish, so it is released before sleeping. gc_node
            // still points at this node, and the next pass takes it up again.
            mutex_unlock(&c->alloc_sem);
            icache_wait(c);
            return 0;
        default:
            printk("<2>Inode #%u already in state %d in jffs2_garbage_collect_pass()!\n",
                   ic->inum, ic->cache_state);
            spin_unlock(&c->inocache_lock);
            mutex_unlock(&c->alloc_sem);
            BUG();
        }
        {
            u32 inum = ic->inum;
            // Read under inocache_lock together with the number, because the entry may change or
            // vanish once the lock is dropped.
            bool unlinked = !ic->links_or_parent;
            spin_unlock(&c->inocache_lock);
            jffs2_i *f = jffs2_gc_get_inode(c, inum, unlinked);
            if (PTR_ERR(f) == -EAGAIN) {
                // Never asleep with alloc_sem held: wait for the inode
                // without it, and start afresh.
                mutex_unlock(&c->alloc_sem);
                spin_lock(&c->inocache_lock);
                ic = jffs2_icache_find(c, inum);
                // The state is looked at again under the lock, as the inode may have settled in
                // the meantime. If it is gone or back to verified, no wake-up may be coming and
                // sleeping could last forever.
                if (ic && ic->cache_state != ICACHE_VERIFIED)
                    icache_wait(c);
                else
                    spin_unlock(&c->inocache_lock);
                return 0;
            }
            if (IS_ERR(f)) {
                ret = (int)PTR_ERR(f);
                goto release_sem;
            }
            // No inode and no error: the pass ends with 0 and skips the progress test, which would
            // otherwise report the unmoved node as a failure.
            if (!f) {
                ret = 0;
                goto release_sem;
            }
            ret = jffs2_gc_live_node(c, jeb, raw, f);
            jffs2_gc_put_inode(c, f);
        }
    test_gcnode:
        // Guards against callers looping without gain. If the block got no dirtier and the node is
        // still live, nothing was moved, and -ENOSPC replaces whatever the move returned. Moving a
        // 0x44-byte node out of a block with 0x200 dirty bytes would normally give 0x244.
        if (jeb->dirty_size == gcblock_dirty && !ref_stale(jeb->gc_node)) {
            printk("<3>Error garbage collecting node at %08x!\n", ref_offset(jeb->gc_node));
            ret = -ENOSPC;
        }
    }
release_sem:
    mutex_unlock(&c->alloc_sem);
eraseit_lock:
    spin_lock(&c->erase_completion_lock);
eraseit:
    // gc_eblock is read afresh instead of trusting jeb, since the spinlock was dropped on most
    // ways here. Clearing it makes the next pass choose a new block.
    if (c->gc_eblock && !c->gc_eblock->used_size) {
        list_add_tail(&c->gc_eblock->link, &c->erase_queue);
        c->gc_eblock = nullptr;
        c->nr_erasing_blocks++;
        jffs2_erase_trigger(c);
    }
    spin_unlock(&c->erase_completion_lock);
    return ret;
}

// Collecting one node.

// Whether a pristine node read whole is fit to be copied as it is; the
// reason printed when not.
static bool pristine_ok(jffs2_inode_cache *ic, const u8 *node, u32 len, u32 at) {
    // A copy carries the old CRCs along, so damage has to be caught before it is written again.
    // Checks go from the header to the body to the payload, since each later one relies on lengths
    // the earlier ones cover. A false result becomes -EBADFD in jffs2_gc_copy_pristine().
    const jffs2_node_header *h = (const jffs2_node_header *)node;
    // A valid inode node's header CRC: its type's constant and its length's.
    constexpr u32 inode_half = jffs2_header_crc_of(JFFS2_NODETYPE_INODE, 0);
    constexpr u32 inode_word = (u32)JFFS2_NODE_MAGIC << 16 | JFFS2_NODETYPE_INODE;
    u32 got = be32_to_cpu(h->header_crc);
    u32 want = be32_to_cpu(*(const u32 *)node) == inode_word ? jffs2_header_crc_typed(inode_half, h)
                                                             : jffs2_header_crc(h);
    if (got != want) {
        printk("<4>Header CRC failed on REF_PRISTINE node at 0x%08x: Read 0x%08x, calculated "
               "0x%08x\n",
               at, got, want);
        return false;
    }
    // With the valid bit set the header's bytes are those its CRC covers, and
    // the body CRCs go on from it.
    const bool valid = be16_to_cpu(h->nodetype) & JFFS2_NODE_VALID;
    const u32 hcrc = want;
    switch (be16_to_cpu(h->nodetype) | JFFS2_NODE_VALID) {
    case JFFS2_NODETYPE_INODE: {
        const jffs2_raw_inode *ri = (const jffs2_raw_inode *)node;
        got = be32_to_cpu(ri->body_crc);
        want = valid ? jffs2_inode_crc_after(hcrc, ri) : jffs2_inode_crc(ri);
        if (got != want) {
            printk("<4>Node CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, "
                   "calculated 0x%08x\n",
                   at, got, want);
            return false;
        }
        u32 csize = be32_to_cpu(ri->packed_len);
        // Without file data there is no payload CRC to compare. Zero reads the same in either byte
        // order, so the field needs no conversion for this test.
        if (!ri->plain_len)
            return true;
        got = be32_to_cpu(ri->payload_crc);
        // A payload length that overruns the buffer is never read: ~got always differs from got,
        // so the node fails the comparison below.
        want = csize <= len - sizeof(*ri) ? jffs2_crc(ri->data, csize) : ~got;
        if (got != want) {
            printk("<4>Data CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, "
                   "calculated 0x%08x\n",
                   at, got, want);
            return false;
        }
        return true;
    }
    case JFFS2_NODETYPE_DIRENTRY: {
        const jffs2_raw_dirent *rd = (const jffs2_raw_dirent *)node;
        got = be32_to_cpu(rd->body_crc);
        want = valid ? jffs2_dirent_crc_after(hcrc, rd) : jffs2_dirent_crc(rd);
        if (got != want) {
            printk("<4>Node CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, "
                   "calculated 0x%08x\n",
                   at, got, want);
            return false;
        }
        if (rd->nsize > len - sizeof(*rd) || memchr(rd->name, 0, rd->nsize)) {
            printk("<4>Name in dirent node at 0x%08x contains zeroes\n", at);
            return false;
        }
        got = be32_to_cpu(rd->name_crc);
        want = rd->nsize ? jffs2_crc(rd->name, rd->nsize) : got;
        if (got != want) {
            printk("<4>Name CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, "
                   "calculated 0x%08x\n",
                   at, got, want);
            return false;
        }
        return true;
    }
    default:
        // A node without an inode may be of a type this code does not know, and is copied on the
        // strength of its header CRC. A node that belongs to an inode must be an inode or
        // directory entry node.
        if (ic)
            printk("<4>Unknown node type for REF_PRISTINE node at 0x%08x: 0x%04x\n", at,
                   be16_to_cpu(h->nodetype));
        return !ic;
    }
}

// Copies the node raw of gc_eblock to the current write position; alloc_sem must be held. Returns
// 0 with the old node obsolete, -EBADFD if the caller should rewrite the node from the in-memory
// inode instead, or another error. ic is null for a node without an owner.
extern "C" int jffs2_gc_copy_pristine(jffs2_mount_info *c, jffs2_inode_cache *ic,
                                      jffs2_node_ref *raw) {
    u32 rawlen = jffs2_ref_length_in_line(c, c->gc_eblock, raw);
    u32 alloclen;
    // A node with an inode asks for no more than the threshold, even if it is longer, because it
    // can be rewritten in smaller pieces to fit the tail of a block. One without an inode has
    // nothing to be rewritten from and asks for its full length.
    int ret = jffs2_reserve_space_gc(
        c, ic && rawlen > JFFS2_DIRTY_THRESHOLD ? JFFS2_DIRTY_THRESHOLD : rawlen, &alloclen, 0);
    if (ret)
        return ret;
    // The space on offer is too short for a whole copy; -EBADFD sends the caller down the
    // rewriting path, which can split the data to fit.
    if (alloclen < rawlen)
        return -EBADFD;
    u8 *node = (u8 *)kmalloc(rawlen, GFP_KERNEL);
    if (!node)
        return -ENOMEM;
    size_t done = 0;
    u32 at = ref_offset(raw);
    ret = jffs2_flash_fetch(c, at, rawlen, &done, node);
    if (!ret && done != rawlen)
        ret = -EIO;
    if (ret)
        goto out;
    if (!pristine_ok(ic, node, rawlen, at)) {
        ret = -EBADFD;
        goto out;
    }
    // One failed write is tolerated. The second round reserves again and takes the write position
    // anew, as the first attempt may have used up its place or the block may have changed.
    for (bool retried = false;;) {
        u32 pos = eb_write_pos(c, c->nextblock);
        ret = jffs2_flash_store(c, pos, rawlen, &done, node);
        if (!ret && done == rawlen) {
            // The state sits in the low bits of the flash offset, hence the OR. The new copy is
            // recorded before the old one is made obsolete, so the data is never without a valid
            // node.
            jffs2_node_ref *ref =
                jffs2_record_written_node_in_line(c, pos | REF_PRISTINE, rawlen, ic);
            if (IS_ERR(ref)) {
                ret = (int)PTR_ERR(ref);
                goto out;
            }
            jffs2_mark_node_obsolete_of(c, raw, ic);
            ret = 0;
            break;
        }
        printk("<5>Write of %d bytes at 0x%08x failed. returned %d, retlen %zd\n", (int)rawlen,
               pos, ret, done);
        // Some bytes reached the flash, so the whole range is recorded as stale: it cannot be
        // written again before an erase. It gets no inode, as nothing in it counts.
        if (done)
            jffs2_record_written_node(c, pos | REF_STALE, rawlen, nullptr);
        else
            printk("<5>Not marking the space at 0x%08x as dirty because the flash driver "
                   "returned retlen zero\n",
                   pos);
        if (retried) {
            ret = ret ? ret : -EIO;
            break;
        }
        retried = true;
        jffs2_acct_check(c, jffs2_block_of(c, pos));
        ret = jffs2_reserve_space_gc(c, rawlen, &alloclen, 0);
        if (ret)
            break;
        jffs2_acct_check(c, c->nextblock);
    }
out:
    kfree(node);
    return ret;
}

// The end of the file's data: the end of its last fragment, or its size.
static u32 data_end(jffs2_i *f) {
    jffs2_node_frag *last = frag_last(&f->frag_root);
    return last ? frag_end(last) : (u32)f->vfs_inode.i_size;
}

// The attribute fields of a rewritten node, from the VFS inode.
static void fill_attrs(jffs2_raw_inode *ri, jffs2_i *f, u32 isize) {
    inode *ino = &f->vfs_inode;
    ri->imode = cpu_to_be32(ino->i_mode);
    ri->owner_uid = cpu_to_be16((u16)ino->i_uid);
    ri->owner_gid = cpu_to_be16((u16)ino->i_gid);
    ri->file_size = cpu_to_be32(isize);
    ri->time_access = cpu_to_be32((u32)ino->i_atime.tv_sec);
    ri->time_modify = cpu_to_be32((u32)ino->i_mtime.tv_sec);
    ri->time_change = cpu_to_be32((u32)ino->i_ctime.tv_sec);
}

// Rewrites the node that holds an inode's attributes. Device numbers are encoded afresh from the
// inode, a symlink's target is read back from the old node, and other types carry no payload.
static int jffs2_garbage_collect_metadata(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_i *f,
                                          jffs2_full_dnode *fn) {
    inode *ino = &f->vfs_inode;
    u8 dev[4];
    u8 *mdata = nullptr;
    u32 mdatalen = 0;
    int ret;
    if (S_ISBLK(ino->i_mode) || S_ISCHR(ino->i_mode)) {
        mdatalen = (u32)jffs2_encode_dev(dev, MAJOR(ino->i_rdev), MINOR(ino->i_rdev));
        mdata = dev;
    } else if (S_ISLNK(ino->i_mode)) {
        mdatalen = fn->length;
        // An empty target still allocates one byte, so that a null result can mean nothing but
        // failure.
        mdata = (u8 *)kmalloc(mdatalen ? mdatalen : 1, GFP_KERNEL);
        if (!mdata) {
            printk("<4>kmalloc of mdata failed in jffs2_garbage_collect_metadata()\n");
            return -ENOMEM;
        }
        ret = mdatalen ? jffs2_read_node_data(c, f, fn, mdata, 0, mdatalen) : 0;
        if (ret) {
            printk("<4>read of old metadata failed in jffs2_garbage_collect_metadata(): %d\n",
                   ret);
            kfree(mdata);
            return ret;
        }
    }
    u32 alloclen;
    ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + mdatalen, &alloclen, 0);
    if (ret) {
        printk("<4>jffs2_reserve_space_gc of %zd bytes for garbage_collect_metadata failed: %d\n",
               sizeof(jffs2_raw_inode) + mdatalen, ret);
        goto out;
    }
    {
        jffs2_raw_inode ri;
        memset(&ri, 0, sizeof(ri));
        jffs2_fill_dnode_head(&ri, f->inocache->inum, mdatalen);
        // Versions decide which node wins when the inode is rebuilt at mount; the higher number
        // makes the copy replace the original.
        ri.node_version = cpu_to_be32(++f->top_version);
        fill_attrs(&ri, f, data_end(f));
        ri.packed_len = ri.plain_len = cpu_to_be32(mdatalen);
        ri.ctype = JFFS2_CTYPE_PLAIN;
        jffs2_seal_dnode(&ri, mdata, mdatalen);
        jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, mdata, mdatalen, RESV_GC);
        if (IS_ERR(new_fn)) {
            printk("<4>Error writing new dnode: %ld\n", PTR_ERR(new_fn));
            ret = (int)PTR_ERR(new_fn);
            goto out;
        }
        // Happens once the new node is on flash, so a failed write leaves the old node valid and
        // still in f->meta_node.
        jffs2_mark_node_obsolete(c, fn->ref);
        jffs2_full_dnode_release(fn);
        f->meta_node = new_fn;
    }
out:
    // The symlink buffer came from kmalloc; a device's mdata points at the array on the stack and
    // must not be freed.
    if (S_ISLNK(ino->i_mode))
        kfree(mdata);
    return ret;
}

// Writes the entry again under a new version, for live names and for deletion entries (target_ino
// 0) alike. The old record is not touched here: adding an entry of the same name to the inode's
// list replaces it.
extern "C" int garbage_collect_dirent(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_i *f,
                                      jffs2_dirent_rec *fd) {
    inode *ino = &f->vfs_inode;
    u32 namelen = (u32)strlen(fd->entry_name);
    jffs2_raw_dirent rd;
    memset(&rd, 0, sizeof(rd));
    rd.parent_ino = cpu_to_be32(f->inocache->inum);
    rd.node_version = cpu_to_be32(++f->top_version);
    rd.ino = cpu_to_be32(fd->target_ino);
    // When the two times differ, mtime was probably set explicitly. The field then stays zero from
    // the memset, so that the entry does not impose its own time on the directory.
    if (ino->i_mtime.tv_sec == ino->i_ctime.tv_sec)
        rd.dir_mtime = cpu_to_be32((u32)ino->i_mtime.tv_sec);
    rd.dtype = fd->dtype;
    jffs2_seal_dirent(&rd, (const u8 *)fd->entry_name, namelen);
    u32 alloclen;
    int ret = jffs2_reserve_space_gc(c, sizeof(rd) + namelen, &alloclen, 0);
    if (ret) {
        printk("<4>jffs2_reserve_space_gc of %zd bytes for garbage_collect_dirent failed: %d\n",
               sizeof(rd) + namelen, ret);
        return ret;
    }
    jffs2_dirent_rec *new_fd =
        jffs2_write_dirent_hashed(c, f, &rd, (const u8 *)fd->entry_name, namelen, fd->name_hash,
                                  RESV_GC);
    if (IS_ERR(new_fd)) {
        printk("<4>jffs2_write_dirent in garbage_collect_dirent failed: %ld\n", PTR_ERR(new_fd));
        return (int)PTR_ERR(new_fd);
    }
    jffs2_dirent_add(c, f, new_fd);
    return 0;
}

// Whether an obsolete live entry of fd's name lies in another block, which
// the deletion entry must keep hiding; erase_free_sem held.
static bool deletion_still_needed(jffs2_mount_info *c, jffs2_i *f, jffs2_dirent_rec *fd, u8 *buf,
                                  u32 rawlen) {
    u32 name_len = (u32)strlen(fd->entry_name);
    u32 name_crc = jffs2_crc(fd->entry_name, name_len);
    jffs2_eblock *own = jffs2_block_of(c, ref_offset(fd->ref));
    for (jffs2_node_ref *raw = f->inocache->node_chain; !chain_is_cache(raw);
         raw = raw->ino_next) {
        cond_resched();
        // Entries for the same name have the same node length, so others are skipped without a
        // read. A node in the same block goes away in the same erase as the deletion entry and
        // cannot come back later.
        if (!ref_stale(raw) || jffs2_ref_length(c, nullptr, raw) != rawlen ||
            jffs2_block_of(c, ref_offset(raw)) == own)
            continue;
        size_t got = 0;
        int ret = jffs2_flash_fetch(c, ref_offset(raw), rawlen, &got, buf);
        // A node that cannot be read is passed over and does not count as a reason to keep the
        // deletion entry.
        if (ret) {
            printk("<4>jffs2_g_c_deletion_dirent(): Read error (%d) reading obsolete node at "
                   "%08x\n",
                   ret, ref_offset(raw));
            continue;
        }
        if (got != rawlen) {
            printk("<4>jffs2_g_c_deletion_dirent(): Short read (%zd not %u) reading header from "
                   "obsolete node at %08x\n",
                   got, rawlen, ref_offset(raw));
            continue;
        }
        const jffs2_raw_dirent *rd = (const jffs2_raw_dirent *)buf;
        // The valid bit is ORed in because a stale node may have had it cleared on flash. A
        // nonzero ino picks live entries over other deletions. The CRC and length tests are cheap
        // and come first; the bound on name_len keeps memcmp inside the buffer.
        if ((be16_to_cpu(rd->nodetype) | JFFS2_NODE_VALID) == JFFS2_NODETYPE_DIRENTRY &&
            be32_to_cpu(rd->name_crc) == name_crc && rd->nsize == name_len && rd->ino &&
            sizeof(*rd) + name_len <= rawlen && !memcmp(rd->name, fd->entry_name, name_len))
            return true;
    }
    return false;
}

static int jffs2_g_c_deletion_dirent(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_i *f,
                                     jffs2_dirent_rec *fd) {
    // Where single bits can be cleared in place, an obsolete entry is marked so on flash and
    // cannot return at the next mount. Elsewhere the mark exists in memory alone, and dropping the
    // deletion entry too early would bring the deleted name back.
    if (!jffs2_bit_writable(c)) {
        u32 rawlen = jffs2_ref_length(c, jeb, fd->ref);
        u8 *buf = (u8 *)kmalloc(rawlen, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        // Keeps the erase code from freeing node references while the chain is walked.
        mutex_lock(&c->erase_free_sem);
        bool needed = deletion_still_needed(c, f, fd, buf, rawlen);
        mutex_unlock(&c->erase_free_sem);
        kfree(buf);
        if (needed)
            return garbage_collect_dirent(c, jeb, f, fd);
    }
    // The cached lookup hint must go before fd is released, or it would point at freed memory.
    if (f->dirent_hint == fd)
        f->dirent_hint = nullptr;
    // p points at the link that leads to fd, so the head of the list and an inner entry are
    // unlinked by the same assignment.
    jffs2_dirent_rec **p = &f->dirents;
    while (*p && *p != fd)
        p = &(*p)->next_entry;
    if (*p)
        *p = fd->next_entry;
    else
        printk("<4>Deletion dirent \"%s\" not found in list for ino #%u\n", fd->entry_name,
               f->inocache->inum);
    jffs2_mark_node_obsolete(c, fd->ref);
    jffs2_dirent_rec_release(fd);
    return 0;
}

// Rewrites a hole node. A hole in several fragments has newer data lying over part of it and must
// keep its version. Say version 3 covers 0 to 0x5000 and version 7 wrote 0x2000 to 0x3000: a fresh
// version 8 for the whole range would hide that data at the next mount.
static int jffs2_garbage_collect_hole(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_i *f,
                                      jffs2_full_dnode *fn, u32 start, u32 end) {
    jffs2_raw_inode ri;
    bool keep = false;
    u32 inum = f->inocache->inum;
    if (fn->frag_count > 1) {
        size_t got = 0;
        u32 at = ref_offset(fn->ref);
        int ret = jffs2_flash_fetch(c, at, sizeof(ri), &got, (u8 *)&ri);
        u32 crc = jffs2_inode_crc(&ri);
        if (ret || got != sizeof(ri)) {
            printk("<4>Node read failed in jffs2_garbage_collect_hole. Ret %d, retlen %zd. Data "
                   "will be lost by writing new hole node\n",
                   ret, got);
        } else if (be16_to_cpu(ri.nodetype) != JFFS2_NODETYPE_INODE) {
            printk("<4>jffs2_garbage_collect_hole: Node at 0x%08x had node type 0x%04x instead "
                   "of JFFS2_NODETYPE_INODE(0x%04x)\n",
                   at, be16_to_cpu(ri.nodetype), JFFS2_NODETYPE_INODE);
            return -EIO;
        } else if (be32_to_cpu(ri.totlen) != sizeof(ri)) {
            printk("<4>jffs2_garbage_collect_hole: Node at 0x%08x had totlen 0x%x instead of "
                   "expected 0x%zx\n",
                   at, be32_to_cpu(ri.totlen), sizeof(ri));
            return -EIO;
        } else if (crc != be32_to_cpu(ri.body_crc)) {
            printk("<4>jffs2_garbage_collect_hole: Node at 0x%08x had CRC 0x%08x which doesn't "
                   "match calculated CRC 0x%08x\n",
                   at, be32_to_cpu(ri.body_crc), crc);
            printk("<4>Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start,
                   end, inum);
        } else if (ri.ctype != JFFS2_CTYPE_ZEROS) {
            printk("<4>jffs2_garbage_collect_hole: Node 0x%08x wasn't a hole node!\n", at);
            printk("<4>Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start,
                   end, inum);
        } else {
            keep = true;
        }
    }
    // Either the hole is in one piece, so that a new version covering start to end hides nothing
    // newer, or the old node could not be used and a fresh one takes its place.
    if (!keep) {
        memset(&ri, 0, sizeof(ri));
        jffs2_fill_dnode_head(&ri, inum, 0);
        ri.node_version = cpu_to_be32(++f->top_version);
        ri.data_offset = cpu_to_be32(start);
        ri.plain_len = cpu_to_be32(end - start);
        ri.ctype = JFFS2_CTYPE_ZEROS;
    }
    // Attributes are refreshed even in a node that keeps its version, so the CRCs have to be
    // computed again afterwards.
    fill_attrs(&ri, f, data_end(f));
    jffs2_seal_dnode(&ri, nullptr, 0);
    u32 alloclen;
    int ret = jffs2_reserve_space_gc(c, sizeof(ri), &alloclen, 0);
    if (ret) {
        printk("<4>jffs2_reserve_space_gc of %zd bytes for garbage_collect_hole failed: %d\n",
               sizeof(ri), ret);
        return ret;
    }
    jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, RESV_GC);
    if (IS_ERR(new_fn)) {
        printk("<4>Error writing new hole node: %ld\n", PTR_ERR(new_fn));
        return (int)PTR_ERR(new_fn);
    }
    // With the highest version the node may go over whatever lies in its range, so the normal
    // insertion does the work. It also makes a separate attribute node superfluous.
    if (be32_to_cpu(ri.node_version) == f->top_version) {
        ret = jffs2_fragtree_add_dnode(c, f, new_fn);
        jffs2_drop_meta_node(c, f);
        return ret;
    }
    // The old version is kept: the new node takes the old one's fragments.
    ref_set_state(new_fn->ref, REF_SETTLED);
    // Fragments of other nodes inside the range are newer data and stay as they are; those that
    // pointed at fn are switched over, with both counts kept in step.
    for (jffs2_node_frag *frag = jffs2_frag_find(&f->frag_root, fn->start);
         frag && frag->start <= fn->start + fn->length; frag = frag_next(frag)) {
        if (frag->dnode != fn)
            continue;
        frag->dnode = new_fn;
        new_fn->frag_count++;
        fn->frag_count--;
    }
    // fn is about to be released, so a fragment still pointing at it would refer to freed memory.
    if (fn->frag_count) {
        printk("<4>jffs2_garbage_collect_hole: Old node still has frags!\n");
        BUG();
    }
    if (!new_fn->frag_count) {
        printk("<4>jffs2_garbage_collect_hole: New node has no frags!\n");
        BUG();
    }
    jffs2_mark_node_obsolete(c, fn->ref);
    jffs2_full_dnode_release(fn);
    return 0;
}

// Whether the fragment at a page edge is worth rewriting with its
// neighbour: data in the block being collected or in a dirty block.
static bool worth_merging(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_node_frag *frag) {
    if (!frag->dnode)
        return false;
    jffs2_eblock *where = jffs2_block_of(c, ref_offset(frag->dnode->ref));
    return where == jeb || eblock_dirty(where);
}

// Rewrites the data from start to end, which lie within one page, reading it through the page
// cache. With enough free blocks the range first grows towards the page edges, so that small
// fragments end up in fewer nodes.
static int garbage_collect_dnode(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_i *f,
                                 jffs2_full_dnode *fn, u32 start, u32 end) {
    u32 orig_start = start, orig_end = end;
    // Merging writes more than the collected node held, so it is allowed while free and
    // soon-to-be-free blocks exceed a reserve.
    if (c->nr_free_blocks + c->nr_erasing_blocks > c->reserve_gc_merge) {
        // The page's bounds limit the growth: with 4 KiB pages and start 0x5200, min is 0x5000 and
        // max 0x6000.
        u32 min = start & ~(PAGE_SIZE - 1), max = min + PAGE_SIZE;
        jffs2_node_frag *frag = jffs2_frag_find(&f->frag_root, start);
        BUG_ON(!frag || frag->start != start);
        while ((frag = frag_prev(frag)) && frag->start >= min) {
            // A fragment starting inside the page is taken without further tests, as it shows the
            // page is split up. The one starting at the page edge is taken if worth_merging()
            // agrees. With fragments at 0x5000 and 0x5100 before 0x5200, start moves to 0x5100,
            // then perhaps to 0x5000.
            if (frag->start > min) {
                start = frag->start;
                continue;
            }
            if (worth_merging(c, jeb, frag))
                start = frag->start;
            break;
        }
        // The same growth upwards. The lookup uses end - 1 because end is exclusive and could
        // already belong to the next fragment.
        frag = jffs2_frag_find(&f->frag_root, end - 1);
        while (frag && (frag = frag_next(frag)) && frag_end(frag) <= max) {
            if (frag_end(frag) < max) {
                end = frag_end(frag);
                continue;
            }
            if (worth_merging(c, jeb, frag))
                end = frag_end(frag);
            break;
        }
        BUG_ON(start > orig_start || end < orig_end);
    }
    page *pg;
    u8 *pg_ptr = jffs2_gc_get_page(c, f, start, &pg);
    if (IS_ERR(pg_ptr)) {
        printk("<4>read_cache_page() returned error: %ld\n", PTR_ERR(pg_ptr));
        return (int)PTR_ERR(pg_ptr);
    }
    int ret = 0;
    // The loop stops at orig_end, not end: what was merged in beyond it is a bonus. For 0x5200 to
    // 0x5400 widened to 0x6000, a first node reaching 0x5500 is enough.
    for (u32 offset = start; offset < orig_end;) {
        u32 alloclen;
        ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN, &alloclen, 0);
        if (ret) {
            printk("<4>jffs2_reserve_space_gc of %zd bytes for garbage_collect_dnode failed: %d\n",
                   sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN, ret);
            break;
        }
        u32 datalen = end - offset;
        u32 cdatalen = alloclen - sizeof(jffs2_raw_inode) < datalen
                           ? alloclen - sizeof(jffs2_raw_inode)
                           : datalen;
        const u8 *writebuf = pg_ptr + (offset & (PAGE_SIZE - 1));
        u8 *comprbuf;
        // Both lengths are passed by address: datalen comes back as the input bytes used and
        // cdatalen as the bytes to store. A tight reservation can thus take a part of the range,
        // and the next round continues after it.
        u16 ctype = jffs2_compress_block(c, f, writebuf, &comprbuf, &datalen, &cdatalen);
        jffs2_raw_inode ri;
        memset(&ri, 0, sizeof(ri));
        jffs2_fill_dnode_head(&ri, f->inocache->inum, cdatalen);
        ri.node_version = cpu_to_be32(++f->top_version);
        fill_attrs(&ri, f, (u32)f->vfs_inode.i_size);
        ri.data_offset = cpu_to_be32(offset);
        ri.packed_len = cpu_to_be32(cdatalen);
        ri.plain_len = cpu_to_be32(datalen);
        // Two values share the 16 bits: 0x0706 gives ctype 0x06 and user_ctype 0x07.
        ri.ctype = (u8)ctype;
        ri.user_ctype = (u8)(ctype >> 8);
        jffs2_seal_dnode(&ri, comprbuf, cdatalen);
        jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, comprbuf, cdatalen, RESV_GC);
        jffs2_compr_buf_release(comprbuf, writebuf);
        if (IS_ERR(new_fn)) {
            printk("<4>Error writing new dnode: %ld\n", PTR_ERR(new_fn));
            ret = (int)PTR_ERR(new_fn);
            break;
        }
        ret = jffs2_fragtree_add_dnode(c, f, new_fn);
        offset += datalen;
        jffs2_drop_meta_node(c, f);
        // No input was consumed, so offset did not move and another round would repeat forever.
        if (!datalen)
            break;
    }
    jffs2_gc_put_page(c, pg_ptr, &pg);
    return ret;
}

// Finds what raw stands for in the loaded inode and has it rewritten in the matching way. It tries
// the attribute node, then the file fragments, then the directory entries. Runs with alloc_sem
// held and takes f->sem to keep these lists still.
extern "C" int jffs2_gc_live_node(jffs2_mount_info *c, jffs2_eblock *jeb, jffs2_node_ref *raw,
                                  jffs2_i *f) {
    mutex_guard g(&f->sem);
    {
        spin_guard s(&c->erase_completion_lock);
        // Checked after f->sem is obtained, since waiting for it gave others time to make the node
        // obsolete. Returning 0 is right then, as there is nothing left to move.
        if (c->gc_eblock != jeb || ref_stale(raw))
            return 0;
    }
    if (f->meta_node && f->meta_node->ref == raw)
        return jffs2_garbage_collect_metadata(c, jeb, f, f->meta_node);
    jffs2_full_dnode *fn = nullptr;
    u32 start = 0, end = 0, nrfrags = 0;
    // Collects the span from the node's first fragment to the end of its last, including newer
    // data between them. frag_count tells when the last one is found, which saves walking the rest
    // of the file.
    for (jffs2_node_frag *frag = frag_first(&f->frag_root); frag; frag = frag_next(frag)) {
        if (!frag->dnode || frag->dnode->ref != raw)
            continue;
        if (!fn) {
            fn = frag->dnode;
            start = frag->start;
        }
        end = frag_end(frag);
        if (++nrfrags == fn->frag_count)
            break;
    }
    if (fn) {
        if (ref_state(raw) == REF_PRISTINE) {
            int ret = jffs2_gc_copy_pristine(c, f->inocache, raw);
            if (!ret) {
                // The copy's reference was added at the head of the inode's chain, so fn is
                // pointed there; its old reference is now obsolete.
                fn->ref = f->inocache->node_chain;
                return 0;
            }
            if (ret != -EBADFD)
                return ret;
        }
        // Data nodes stay within one page, so a span that crosses a boundary must be a hole. end -
        // 1 is the last byte: 0x1000 to 0x2000 is one page, 0x1800 to 0x4800 touches pages 1 to 4.
        // A hole inside one page is rewritten like data.
        if (start >> PAGE_SHIFT != (end - 1) >> PAGE_SHIFT)
            return jffs2_garbage_collect_hole(c, jeb, f, fn, start, end);
        return garbage_collect_dnode(c, jeb, f, fn, start, end);
    }
    jffs2_dirent_rec *fd = f->dirents;
    while (fd && fd->ref != raw)
        fd = fd->next_entry;
    // Target inode 0 marks a deletion entry, which may be dropped instead of copied; live entries
    // must be written again.
    if (fd && fd->target_ino)
        return garbage_collect_dirent(c, jeb, f, fd);
    if (fd)
        return jffs2_g_c_deletion_dirent(c, jeb, f, fd);
    printk("<4>Raw node at 0x%08x wasn't in node lists for ino #%u\n", ref_offset(raw),
           f->inocache->inum);
    // A live node that the inode does not know means memory and flash disagree, and erasing the
    // block would lose it. A node gone stale in the meantime is no loss.
    if (!ref_stale(raw))
        BUG();
    printk("<4>But it's obsolete so we don't mind too much\n");
    return 0;
}
