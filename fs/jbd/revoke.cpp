// The revoke tables: blocks freed while a transaction that logged them may
// still be in the log. Revokes are hashed per journal, written as revoke
// blocks by the commit and read back by recovery so that replay skips the
// older copies.
#include "jbd_internal.h"

#include <xumel/blkdev.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/sched.h>

// Keeps block numbers with transaction ids in two hash tables per journal, one current and one
// being drained. journal_revoke adds to the current table and revoke_withdraw takes a record back
// out when the block is journalled again. For a commit, revoke_flip_tables must run before
// revoke_write_blocks, which empties the table that is no longer current into log blocks. Recovery
// uses the current table alone: revoke_note fills it, revoke_applies queries it and
// revoke_forget_all empties it. The two caches must exist before a table or record is allocated.
static kmem_cache *revoke_record_cache;
static kmem_cache *revoke_table_cache;

// Mixes the block's high bits with shifted copies of the whole number, then masks to the table
// size, which must be a power of two. With 256 buckets (shift 8), block 8193 gives 1 ^ (8193 << 2)
// = 0x8005, so bucket 5. The tests on the shift avoid a negative shift count, which is undefined.
static inline u32 revoke_hash(const revoke_table *t, u32 b) {
    int s = t->rt_shift;
    u32 h = b >> 13;
    if (s - 6 >= 0)
        h ^= b << (s - 6);
    if (s - 12 >= 0)
        h ^= b << (s - 12);
    return h & (t->rt_size - 1);
}

extern "C" revoke_record *revoke_lookup(journal *j, u32 block) {
    revoke_table *t = j->j_revoke_cur;
    list_head *chain = &t->rt_buckets[revoke_hash(t, block)];
    spin_guard g(&j->j_revoke_lock);
    revoke_record *r;
    list_for_each_entry(r, chain, rr_link) {
        if (r->rr_block == block)
            return r;
    }
    return nullptr;
}

// Does not look for an existing record, so a caller that wants one record per block must search
// first, as revoke_note does.
extern "C" int revoke_insert(journal *j, u32 block, u32 tid) {
    revoke_record *r;
    // Retries until memory comes, so the insert cannot fail. This may sleep and so comes before
    // the spinlock; GFP_NOFS keeps reclaim from re-entering the filesystem.
    while (!(r = (revoke_record *)kmem_cache_alloc(revoke_record_cache, GFP_NOFS)))
        yield();
    r->rr_tid = tid;
    r->rr_block = block;
    revoke_table *t = j->j_revoke_cur;
    spin_lock(&j->j_revoke_lock);
    list_add(&r->rr_link, &t->rt_buckets[revoke_hash(t, block)]);
    t->rt_count++;
    spin_unlock(&j->j_revoke_lock);
    return 0;
}

extern "C" revoke_table *revoke_table_alloc(int size) {
    revoke_table *t = (revoke_table *)kmem_cache_alloc(revoke_table_cache, GFP_KERNEL);
    if (!t)
        return nullptr;
    int shift = 0;
    // Base 2 logarithm of the size: 256 is halved eight times before it reaches 1, giving shift 8.
    for (int n = size; n > 1; n >>= 1)
        shift++;
    t->rt_size = size;
    t->rt_shift = shift;
    t->rt_count = 0;
    t->rt_buckets = (list_head *)kmalloc(size * sizeof(list_head), GFP_KERNEL);
    if (!t->rt_buckets) {
        kmem_cache_free(revoke_table_cache, t);
        return nullptr;
    }
    for (int i = 0; i < size; i++)
        INIT_LIST_HEAD(&t->rt_buckets[i]);
    return t;
}

// The table must already be drained: a record still on a chain trips the assertion.
extern "C" void revoke_table_free(revoke_table *t) {
    for (int i = 0; i < t->rt_size; i++)
        J_ASSERT(list_empty(&t->rt_buckets[i]));
    kfree(t->rt_buckets);
    kmem_cache_free(revoke_table_cache, t);
}

extern "C" int revoke_tables_alloc(journal *j, int size) {
    J_ASSERT(!j->j_revoke_pair[0] && !j->j_revoke_pair[1]);
    // revoke_hash masks with size - 1, which reaches every bucket only for a power of two.
    J_ASSERT(size > 0 && !(size & (size - 1)));
    j->j_revoke_pair[0] = revoke_table_alloc(size);
    if (!j->j_revoke_pair[0])
        return -ENOMEM;
    j->j_revoke_pair[1] = revoke_table_alloc(size);
    if (!j->j_revoke_pair[1]) {
        revoke_table_free(j->j_revoke_pair[0]);
        // Cleared so that a failed call leaves both slots null, as the assertion at the top
        // demands of a later attempt.
        j->j_revoke_pair[0] = nullptr;
        return -ENOMEM;
    }
    j->j_revoke_cur = j->j_revoke_pair[1];
    __raw_spin_lock_init(&j->j_revoke_lock, "&(&journal->j_revoke_lock)->rlock", nullptr);
    return 0;
}

extern "C" void revoke_tables_free(journal *j) {
    j->j_revoke_cur = nullptr;
    // Iterates by reference so that the slot itself is nulled, not a copy of the pointer.
    for (revoke_table *&t : j->j_revoke_pair) {
        if (t)
            revoke_table_free(t);
        t = nullptr;
    }
}

extern "C" int revoke_caches_create(void) {
    J_ASSERT(!revoke_record_cache && !revoke_table_cache);
    revoke_record_cache = kmem_cache_create("revoke_record", sizeof(revoke_record), 0,
                                            CACHE_HWCACHE_ALIGN | CACHE_RECLAIM_ACCOUNT, nullptr);
    if (!revoke_record_cache)
        return -ENOMEM;
    revoke_table_cache =
        kmem_cache_create("revoke_table", sizeof(revoke_table), 0, CACHE_RECLAIM_ACCOUNT, nullptr);
    if (!revoke_table_cache) {
        revoke_caches_destroy();
        return -ENOMEM;
    }
    return 0;
}

// Copes with either cache missing, since revoke_caches_create calls it when only the first was
// made.
extern "C" void revoke_caches_destroy(void) {
    if (revoke_record_cache)
        kmem_cache_destroy(revoke_record_cache);
    revoke_record_cache = nullptr;
    if (revoke_table_cache)
        kmem_cache_destroy(revoke_table_cache);
    revoke_table_cache = nullptr;
}

// On success the caller's reference to given is handed to journal_forget; on the error returns
// here it is not dropped.
extern "C" int journal_revoke(journal_handle *h, u32 block, buffer_head *given) {
    journal *j = h->h_txn->t_owner;
    // A version 1 journal cannot carry revoke blocks: no record then.
    if (!journal_set_features(j, 0, 0, JFEAT_INCOMPAT_REVOKE))
        return -EINVAL;
    // Without a given buffer, one already in the cache still has to carry the revoke bits; finding
    // it takes a reference, dropped below.
    buffer_head *bh = given ? given : __find_get_block(j->j_fs_bdev, block, j->j_block_bytes);
    if (bh) {
        if (bh_jbit(bh, BUF_REVOKED)) {
            printk(KERN_ERR "EXT3-fs unexpected failure: %s;\n", "!buffer_revoked(bh)");
            printk(KERN_ERR "inconsistent data on disk\n");
            if (!given)
                __brelse(bh);
            return -EIO;
        }
        bh_set_jbit(bh, BUF_REVOKED);
        // Marks the BUF_REVOKED bit as meaningful, which lets revoke_withdraw trust it instead of
        // searching the table.
        bh_set_jbit(bh, BUF_REVOKE_KNOWN);
        if (given)
            journal_forget(h, given);
        else
            __brelse(bh);
    }
    return revoke_insert(j, block, h->h_txn->t_seq);
}
EXPORT_KSYM(journal_revoke);

// Cancels a pending revoke because the block is in use again. Returns 1 if a record was removed,
// otherwise 0.
extern "C" int revoke_withdraw(journal_handle *h, journal_head *jh) {
    journal *j = h->h_txn->t_owner;
    buffer_head *bh = jh2bh(jh);
    bool need;
    // With the known bit set, a clear BUF_REVOKED ends the call without a search. With it unset
    // the table has to be searched, as the block may have been revoked while it had no buffer.
    if (bh_test_set_jbit(bh, BUF_REVOKE_KNOWN)) {
        need = bh_test_clear_jbit(bh, BUF_REVOKED);
    } else {
        need = true;
        bh_clear_jbit(bh, BUF_REVOKED);
    }
    if (!need)
        return 0;
    int did = 0;
    revoke_record *r = revoke_lookup(j, (u32)bh->b_blocknr);
    if (r) {
        spin_lock(&j->j_revoke_lock);
        list_del(&r->rr_link);
        j->j_revoke_cur->rt_count--;
        spin_unlock(&j->j_revoke_lock);
        kmem_cache_free(revoke_record_cache, r);
        did = 1;
    }
    // The block device's cache may hold a different buffer for the same block. Its bit has to go
    // too, or the next journal_revoke to find it would return -EIO.
    buffer_head *alias = __find_get_block(bh->b_dev, bh->b_blocknr, bh->b_size);
    if (alias) {
        if (alias != bh)
            bh_clear_jbit(alias, BUF_REVOKED);
        __brelse(alias);
    }
    return did;
}
EXPORT_KSYM(revoke_withdraw);

extern "C" void revoke_flip_tables(journal *j) {
    revoke_table *t = j->j_revoke_cur == j->j_revoke_pair[0] ? j->j_revoke_pair[1] : j->j_revoke_pair[0];
    // The commit's write took every record out: an empty table's chains
    // are empty lists already.
    if (t->rt_count) {
        for (list_head *chain = t->rt_buckets, *end = chain + t->rt_size; chain != end; chain++)
            INIT_LIST_HEAD(chain);
        t->rt_count = 0;
    }
    j->j_revoke_cur = t;
}

static void revoke_submit(journal *j, journal_head *jh, u32 off, int write_op) {
    // The count stored in the header is in bytes and includes the header itself.
    buffer_head *bh = jh2bh(jh);
    ((jrevoke_header *)bh->b_addr)->r_count = cpu_to_be32(off);
    bh_set_jbit(bh, BUF_LOG_WRITE);
    set_buffer_dirty(bh);
    ll_rw_block(write_op == IOF_WRITE ? 17 : 1105, 1, &bh);
}

extern "C" void revoke_write_blocks(journal *j, journal_transaction *t, int write_op) {
    // The table filled before the flip; new revokes meanwhile go to the current one.
    revoke_table *tab = j->j_revoke_cur == j->j_revoke_pair[0] ? j->j_revoke_pair[1] : j->j_revoke_pair[0];
    journal_head *open = nullptr;
    u32 off = 0;
    for (list_head *chain = tab->rt_buckets, *end = chain + tab->rt_size; tab->rt_count && chain != end; chain++) {
        while (!list_empty(chain)) {
            revoke_record *r = list_entry(chain->next, revoke_record, rr_link);
            list_del(&r->rr_link);
            tab->rt_count--;
            // After an abort the records are still unlinked and freed, only not written, so the
            // table ends up empty either way.
            if (!journal_aborted(j)) {
                // A full block is submitted only when another record needs room; the last one,
                // full or not, is handled after the loop. The equality test relies on the space
                // after the header being a multiple of 4.
                if (open && off == (u32)j->j_block_bytes) {
                    revoke_submit(j, open, off, write_op);
                    open = nullptr;
                }
                if (!open) {
                    open = log_new_descriptor(j);
                    if (open) {
                        jbd_put_header(jh2bh(open)->b_addr, JBT_REVOKE, t->t_seq);
                        jh_file_locked(open, t, JL_LOG_CTL);
                        off = sizeof(jrevoke_header);
                    }
                }
                if (open) {
                    *(__be32 *)((u8 *)jh2bh(open)->b_addr + off) = cpu_to_be32(r->rr_block);
                    off += 4;
                }
            }
            kmem_cache_free(revoke_record_cache, r);
        }
    }
    if (!open)
        return;
    if (journal_aborted(j)) {
        // Nothing is written: the block leaves the commit's lists here.
        buffer_head *bh = jh2bh(open);
        jh_unfile_locked(j, open);
        jhead_put(open);
        __brelse(bh);
    } else
        revoke_submit(j, open, off, write_op);
}
EXPORT_KSYM(revoke_write_blocks);

// Keeps the newest transaction id per block: after 7, noting 5 changes nothing and noting 9 raises
// it to 9.
extern "C" int revoke_note(journal *j, u32 block, u32 tid) {
    revoke_record *r = revoke_lookup(j, block);
    if (r) {
        if (tid_gt(tid, r->rr_tid))
            r->rr_tid = tid;
        return 0;
    }
    return revoke_insert(j, block, tid);
}

// A revoke covers copies logged up to and including its own transaction: a record with id 7
// applies to 6 and 7, but not to 8, whose copy must be replayed.
extern "C" int revoke_applies(journal *j, u32 block, u32 tid) {
    revoke_record *r = revoke_lookup(j, block);
    return r && !tid_gt(tid, r->rr_tid);
}

// Takes no lock, so nothing else may be using the table during the call.
extern "C" void revoke_forget_all(journal *j) {
    revoke_table *t = j->j_revoke_cur;
    for (int i = 0; i < t->rt_size; i++) {
        list_head *chain = &t->rt_buckets[i];
        while (!list_empty(chain)) {
            revoke_record *r = list_entry(chain->next, revoke_record, rr_link);
            list_del(&r->rr_link);
            kmem_cache_free(revoke_record_cache, r);
        }
    }
    t->rt_count = 0;
}
