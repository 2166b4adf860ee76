// JFFS2 block erase: blocks on the erase queue lose their references and
// are erased by the device, checked to read all 0xFF, given a clean marker
// and put on the free list; blocks whose erase fails are retired.
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/uio.h>

#include "jffs2_internal.h"

namespace {

// Moves blocks from erase_queue to erasing_blocks, then on completion to erased_blocks,
// checking_blocks and finally free_list, or to bad_list when a step fails. jffs2_erase_queue_run
// drives both halves: it starts erases, and it verifies and marks the blocks that erase_done_cb
// has put on erased_blocks. The lists and the mount's totals change under erase_free_sem and then
// erase_completion_lock, both dropped before the device is called. From leaving the queue until it
// is free, bad or refiled, a block's whole size is counted in in_erase_size.
struct erase_priv {
    jffs2_eblock *jeb;
    jffs2_mount_info *c;
};

// Retires a block from erasing_blocks or checking_blocks. Its size moves from in_erase_size to
// bad_block_size, so the sum of the totals is unchanged; waiters are woken after both locks are
// gone.
void erase_fault(jffs2_mount_info *c, jffs2_eblock *jeb, u32 bad_offset) {
    {
        mutex_guard g(&c->erase_free_sem);
        spin_guard s(&c->erase_completion_lock);
        c->in_erase_size -= c->eblock_size;
        c->bad_block_size += c->eblock_size;
        list_move(&jeb->link, &c->bad_list);
        c->nr_erasing_blocks--;
    }
    wake_up_all(&c->erase_done_wq);
}

// Completion hook of the request made in erase_block. It takes a mutex, so it must be called where
// sleeping is allowed and with neither erase lock held. It frees the request, and p with it, in
// either outcome.
void erase_done_cb(erase_info *req) {
    erase_priv *p = (erase_priv *)req->requester_data;
    jffs2_mount_info *c = p->c;
    jffs2_eblock *jeb = p->jeb;
    if (req->erase_state == MTD_ERASE_DONE) {
        {
            mutex_guard g(&c->erase_free_sem);
            spin_guard s(&c->erase_completion_lock);
            list_move_tail(&jeb->link, &c->erased_blocks);
        }
        jffs2_erase_trigger(c);
    } else {
        printk("<4>Erase at 0x%08llx finished, but state != MTD_ERASE_DONE. State is 0x%x "
               "instead.\n",
               req->erase_start, req->erase_state);
        erase_fault(c, jeb, (u32)req->failed_at);
    }
    kfree(req);
}

// Puts a block back for another try. Its counters were zeroed when it left the queue, so the whole
// block is booked as dirty: 64 KiB move from in_erase_size to dirty_size, and the next run
// subtracts them from dirty_size again.
void erase_refile(jffs2_mount_info *c, jffs2_eblock *jeb) {
    mutex_guard g(&c->erase_free_sem);
    spin_guard s(&c->erase_completion_lock);
    list_move(&jeb->link, &c->erase_queue);
    c->in_erase_size -= c->eblock_size;
    c->dirty_size += c->eblock_size;
    jeb->dirty_size = c->eblock_size;
}

void erase_block(jffs2_mount_info *c, jffs2_eblock *jeb) {
    erase_info *req = (erase_info *)kzalloc(sizeof(*req) + sizeof(erase_priv), GFP_KERNEL);
    if (!req) {
        printk("<4>kmalloc for struct erase_info in jffs2_erase_block failed. Refiling block "
               "for later\n");
        erase_refile(c, jeb);
        return;
    }
    erase_priv *p = (erase_priv *)(req + 1);
    p->jeb = jeb;
    p->c = c;
    req->target = c->mtd;
    req->erase_start = jeb->base;
    req->erase_len = c->eblock_size;
    req->failed_at = MTD_FAIL_ADDR_NONE;
    req->done_hook = erase_done_cb;
    req->requester_data = (unsigned long)p;
    int ret = c->mtd->erase_blocks ? c->mtd->erase_blocks(c->mtd, req) : -EROFS;
    // From here the request belongs to erase_done_cb, which may already have freed it.
    if (!ret)
        return;
    u32 bad = (u32)req->failed_at;
    kfree(req);
    // A shortage of memory or a busy device says nothing about the block, so it is queued again;
    // other errors retire it.
    if (ret == -ENOMEM || ret == -EAGAIN) {
        erase_refile(c, jeb);
        return;
    }
    if (ret == -EROFS)
        printk("<4>Erase at 0x%08x failed immediately: -EROFS. Is the sector locked?\n",
               jeb->base);
    else
        printk("<4>Erase at 0x%08x failed immediately: errno %d\n", jeb->base, ret);
    erase_fault(c, jeb, bad);
}

} // namespace

// Thirty-two words and-ed together a step, then the rest and the step that
// failed word by word.
extern "C" u32 jffs2_first_unerased(const u32 *w, u32 n) {
    // The result is the index of the first word that is not all ones, or n. With n = 70 and such a
    // word at 40, the step at 0 passes, the one at 32 stops, and the word loop walks from 32 to
    // 40.
    u32 i = 0;
    for (; i + 32 <= n; i += 32) {
        u32 all = w[i];
#pragma clang loop unroll(full)
        for (u32 k = 1; k < 32; k++)
            all &= w[i + k];
        if (all != 0xffffffff)
            break;
    }
    for (; i < n; i++)
        if (w[i] != 0xffffffff)
            break;
    return i;
}

namespace {

// Whether the block reads as all 0xFF; on failure *bad is where it did not.
bool erase_verify(jffs2_mount_info *c, jffs2_eblock *jeb, u32 *bad) {
    mtd_device *mtd = c->mtd;
    // A device that can map its flash is checked in place. When point fails or maps less than the
    // block, the page buffer is used instead.
    if (mtd->point) {
        size_t got = 0;
        void *virt = nullptr;
        if (!mtd->point(mtd, jeb->base, c->eblock_size, &got, &virt, nullptr)) {
            if (got == c->eblock_size) {
                const u32 *w = (const u32 *)virt;
                u32 i = jffs2_first_unerased(w, c->eblock_size / 4);
                if (i < c->eblock_size / 4) {
                    printk("<4>Newly-erased block contained word 0x%lx at offset 0x%08tx\n",
                           (unsigned long)w[i], (ptrdiff_t)(jeb->base + 4 * i));
                    mtd->unpoint(mtd, jeb->base, got);
                    *bad = jeb->base + 4 * i;
                    return false;
                }
                mtd->unpoint(mtd, jeb->base, got);
                return true;
            }
            mtd->unpoint(mtd, jeb->base, got);
        }
    }
    u32 *buf = (u32 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    // 0xffffffff tells erase_mark that the block was not examined at all, so that it is kept
    // rather than retired.
    if (!buf) {
        *bad = 0xffffffff;
        return false;
    }
    bool ok = true;
    for (u32 ofs = jeb->base; ofs < jeb->base + c->eblock_size && ok;) {
        u32 len = jeb->base + c->eblock_size - ofs;
        if (len > PAGE_SIZE)
            len = PAGE_SIZE;
        size_t got = 0;
        int ret = jffs2_flash_fetch(c, ofs, len, &got, (u8 *)buf);
        if (ret) {
            printk("<4>Read of newly-erased block at 0x%08x failed: %d. Putting on bad_list\n",
                   ofs, ret);
            ok = false;
        } else if (got != len) {
            printk("<4>Short read from newly-erased block at 0x%08x. Wanted %d, got %zd\n", ofs,
                   len, got);
            ok = false;
        } else {
            u32 i = jffs2_first_unerased(buf, len / 4);
            if (i < len / 4) {
                printk("<4>Newly-erased block contained word 0x%lx at offset 0x%08x\n",
                       (unsigned long)buf[i], ofs + 4 * i);
                // Moves ofs from the start of the chunk to the failing word, the address that goes
                // out through bad.
                ofs += 4 * i;
                ok = false;
            }
        }
        if (ok)
            ofs += len;
        *bad = ofs;
        cond_resched();
    }
    kfree(buf);
    return ok;
}

// Verifies an erased block and gives it its clean marker; false when the
// page buffer was short and the block went back to erased_blocks.
bool erase_mark(jffs2_mount_info *c, jffs2_eblock *jeb) {
    u32 bad = 0;
    if (!erase_verify(c, jeb, &bad)) {
        if (bad == 0xffffffff) {
            printk("<4>Failed to allocate page buffer for verifying erase at 0x%08x. "
                   "Refiling\n",
                   jeb->base);
            jffs2_erase_trigger(c);
            mutex_guard g(&c->erase_free_sem);
            spin_guard s(&c->erase_completion_lock);
            list_move(&jeb->link, &c->erased_blocks);
            return false;
        }
        erase_fault(c, jeb, bad);
        return true;
    }
    if (c->marker_size && !jffs2_is_nand(c)) {
        // The reference is set aside while sleeping is still possible; jffs2_link_node_ref at the
        // end runs under a spinlock.
        if (jffs2_reserve_node_refs(c, jeb, 1)) {
            erase_fault(c, jeb, jeb->base);
            return true;
        }
        jffs2_node_header marker;
        marker.magic = cpu_to_be16(JFFS2_NODE_MAGIC);
        marker.nodetype = cpu_to_be16(JFFS2_NODETYPE_CLEAN);
        // totlen spans marker_size although only the header is written; any remainder stays 0xFF.
        // The CRC is computed last, once the other fields are set.
        marker.totlen = cpu_to_be32(c->marker_size);
        marker.header_crc = cpu_to_be32(jffs2_header_crc(&marker));
        kvec vec = {&marker, sizeof(marker)};
        size_t done = 0;
        int ret = jffs2_flash_raw_writev(c, &vec, 1, jeb->base, &done);
        if (ret || done != sizeof(marker)) {
            if (ret)
                printk("<4>Write clean marker to block at 0x%08x failed: %d\n", jeb->base, ret);
            else
                printk("<4>Short write to newly-erased block at 0x%08x: Wanted %zd, got %zd\n",
                       jeb->base, sizeof(marker), done);
            erase_fault(c, jeb, jeb->base);
            return true;
        }
    }
    jeb->free_size = c->eblock_size;
    {
        mutex_guard g(&c->erase_free_sem);
        spin_guard s(&c->erase_completion_lock);
        c->in_erase_size -= c->eblock_size;
        c->free_size += c->eblock_size;
        if (c->marker_size && !jffs2_is_nand(c))
            jffs2_link_node_ref(c, jeb, jeb->base | REF_SETTLED, c->marker_size, nullptr);
        list_move_tail(&jeb->link, &c->free_list);
        c->nr_erasing_blocks--;
        c->nr_free_blocks++;
        __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
    }
    wake_up_all(&c->erase_done_wq);
    return true;
}

} // namespace

// Takes every reference of the block off the chain of ref's inode; the
// inode cache met, or null.
static jffs2_inode_cache *unchain_block_refs(jffs2_mount_info *c, jffs2_eblock *jeb,
                                             jffs2_node_ref *ref) {
    jffs2_inode_cache *ic = nullptr;
    // The nodes of an inode form a ring through ino_next that also passes through its cache. The
    // walk starts behind ref and takes ref out last. In a ring of cache, A, B, C with A and C in
    // the block, starting from A keeps B, removes C, meets the cache and removes A.
    jffs2_node_ref **prev = &ref->ino_next;
    for (;;) {
        jffs2_node_ref *x = *prev;
        if (chain_is_cache(x)) {
            ic = (jffs2_inode_cache *)x;
            prev = &ic->node_chain;
        } else if (ref_offset(x) >= jeb->base && ref_offset(x) < jeb->base + c->eblock_size) {
            *prev = x->ino_next;
            // Null marks the reference as off its chain, so the slot scan in
            // jffs2_eblock_drop_refs passes over it later.
            x->ino_next = nullptr;
            if (x == ref)
                return ic;
        } else {
            prev = &x->ino_next;
        }
    }
}

// Called with erase_free_sem and erase_completion_lock held.
extern "C" void jffs2_eblock_drop_refs(jffs2_mount_info *c, jffs2_eblock *jeb) {
    jffs2_refblock *rb = (jffs2_refblock *)(jeb->first_ref ? jeb->first_ref : jeb->last_node);
    while (rb) {
        for (int i = 0; i < JFFS2_REFS_PER_BLOCK; i++) {
            jffs2_node_ref *r = &rb->slot[i];
            if (r->flash_pos == REF_END_MARK || !r->ino_next)
                continue;
            jffs2_inode_cache *ic = unchain_block_refs(c, jeb, r);
            if (!ic) {
                printk("<4>JFFS2 warning: (%d) %s: inode_cache/xattr_datum/xattr_ref not found "
                       "in remove_node_refs()!!\n",
                       current->pid, "jffs2_remove_node_refs_from_ino_list");
            } else if (ic->node_chain == cache_as_ref(ic) && !ic->links_or_parent) {
                jffs2_icache_remove(c, ic); // an unlinked inode goes with its last node
            }
        }
        // The slot after the last reference links to the next refblock and has to be read before
        // this one is released.
        jffs2_refblock *next = (jffs2_refblock *)rb->slot[JFFS2_REFS_PER_BLOCK].ino_next;
        jffs2_refblock_release(rb);
        rb = next;
    }
    jeb->first_ref = jeb->last_node = nullptr;
}

// count is how many erased blocks to process before returning; 0 means to run until both lists are
// empty. Started erases are not counted. Erased blocks go first, so space becomes free before more
// erases begin.
extern "C" void jffs2_erase_queue_run(jffs2_mount_info *c, int count) {
    mutex_guard sem(&c->erase_free_sem);
    spin_guard g(&c->erase_completion_lock);
    while (!list_empty(&c->erased_blocks) || !list_empty(&c->erase_queue)) {
        if (!list_empty(&c->erased_blocks)) {
            jffs2_eblock *jeb = list_first_entry(&c->erased_blocks, jffs2_eblock, link);
            // checking_blocks keeps the block off the lists this loop looks at while the locks are
            // dropped.
            list_move(&jeb->link, &c->checking_blocks);
            g.unlock();
            sem.unlock();
            erase_mark(c, jeb);
            if (count && !--count)
                return;
        } else {
            jffs2_eblock *jeb = list_first_entry(&c->erase_queue, jffs2_eblock, link);
            list_del(&jeb->link);
            // The block's shares leave the totals and its full size enters in_erase_size: 60 KiB
            // dirty and 4 KiB wasted become 64 KiB there. Its own counters are cleared so that
            // they are not subtracted twice.
            c->in_erase_size += c->eblock_size;
            c->waste_size -= jeb->waste_size;
            c->free_size -= jeb->free_size;
            c->used_size -= jeb->used_size;
            c->dirty_size -= jeb->dirty_size;
            c->pending_check_size -= jeb->pending_check_size;
            jeb->waste_size = jeb->used_size = jeb->dirty_size = jeb->free_size = 0;
            jeb->pending_check_size = 0;
            jffs2_eblock_drop_refs(c, jeb);
            list_add(&jeb->link, &c->erasing_blocks);
            // erase_done_cb takes both locks and may run before erase_blocks returns.
            g.unlock();
            sem.unlock();
            erase_block(c, jeb);
        }
        cond_resched();
        // The mutex comes first because taking it can sleep, which is not allowed under the
        // spinlock.
        sem.relock();
        g.relock();
    }
}
