// Journal heads: the journal's record of each buffer it tracks, counted
// and attached under the buffer's head lock; the commit's log copy of a
// metadata buffer (escaping the magic, frozen copies); the journal layer's
// slab caches.
#include "jbd_internal.h"

#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/mm.h>
#include <xumel/string.h>

kmem_cache *journal_head_cache;
kmem_cache *journal_handle_cache;

kmem_cache *log_copy_cache;

[[noreturn]] void jbd_bit_unlock_unheld(buffer_head *bh, int bit) {
    printk(KERN_ERR "JBD: bit lock %d of block %llu released while free\n", bit,
           (unsigned long long)bh->b_blocknr);
    BUG();
}

extern "C" [[noreturn]] void jbd_state_unlock_unheld(buffer_head *bh) { jbd_bit_unlock_unheld(bh, BUF_STATE_LOCK); }

static unsigned copy_order(size_t size) {
    unsigned order = 0;
    while (((size_t)PAGE_SIZE << order) < size)
        order++;
    return order;
}

void *jbd_alloc_copy(size_t size, gfp_t gfp) { return (void *)__get_free_pages(gfp, copy_order(size)); }
void jbd_free_copy(void *p, size_t size) { free_pages((unsigned long)p, copy_order(size)); }

static journal_head *journal_alloc_journal_head(void) {
    static unsigned long last_warning;
    journal_head *jh;
    while (!(jh = (journal_head *)kmem_cache_alloc(journal_head_cache, GFP_NOFS))) {
        if (time_after(jiffies, last_warning + 5000)) {
            printk(KERN_NOTICE "ENOMEM in %s, retrying.\n", "journal_alloc_journal_head");
            last_warning = jiffies;
        }
        yield();
    }
    return jh;
}

// A head from the cache, zeroed.
static journal_head *jhead_new(void) {
    journal_head *jh = journal_alloc_journal_head();
    // Field by field: the record is small, a memset call costs more.
    jh->b_users = jh->b_list_kind = jh->b_touched = 0;
    jh->b_frozen_data = jh->b_committed_data = nullptr;
    jh->b_txn = jh->b_next_txn = jh->b_cp_txn = nullptr;
    jh->b_txn_next = jh->b_txn_prev = jh->b_cp_next = jh->b_cp_prev = nullptr;
    return jh;
}

// jhead_attach for a buffer that may have no head yet.
static __noinline journal_head *jhead_attach_new(buffer_head *bh) {
    journal_head *fresh = nullptr;
    journal_head *jh;
    for (;;) {
        if (!buffer_jhead(bh) && !fresh)
            fresh = jhead_new();
        jbd_lock_bh_jhead(bh);
        if (buffer_jhead(bh)) {
            jh = bh2jh(bh);
            break;
        }
        J_ASSERT(atomic_read(&bh->b_refs) > 0 || (bh->b_home_page && bh->b_home_page->mapping));
        if (!fresh) {
            jbd_unlock_bh_jhead(bh);
            continue;
        }
        jh = fresh;
        fresh = nullptr;
        bh_set_jbit(bh, BUF_JHEAD);
        bh->b_owner_data = jh;
        jh->b_buffer = bh;
        get_bh(bh);
        break;
    }
    jh->b_users++;
    jbd_unlock_bh_jhead(bh);
    if (fresh)
        kmem_cache_free(journal_head_cache, fresh);
    return jh;
}

extern "C" journal_head *jhead_attach(buffer_head *bh) {
    journal_head *jh = jhead_get_held(bh);
    return likely(jh) ? jh : jhead_attach_new(bh);
}
EXPORT_KSYM(jhead_attach);

extern "C" journal_head *jhead_get_if_any(buffer_head *bh) {
    journal_head *jh = nullptr;
    jbd_lock_bh_jhead(bh);
    if (buffer_jhead(bh)) {
        jh = bh2jh(bh);
        jh->b_users++;
    }
    jbd_unlock_bh_jhead(bh);
    return jh;
}
EXPORT_KSYM(jhead_get_if_any);

extern "C" void __journal_remove_journal_head(buffer_head *bh) {
    journal_head *jh = bh2jh(bh);
    J_ASSERT(jh->b_users >= 0);
    get_bh(bh);
    if (jh->b_users || jh->b_txn || jh->b_next_txn || jh->b_cp_txn)
        return;
    J_ASSERT(jh->b_list_kind == JL_NONE);
    J_ASSERT(buffer_jhead(bh) && jh->b_buffer == bh);
    if (jh->b_frozen_data) {
        printk(KERN_WARNING "%s: freeing b_frozen_data\n", "__journal_remove_journal_head");
        jbd_free_copy(jh->b_frozen_data, bh->b_size);
    }
    if (jh->b_committed_data) {
        printk(KERN_WARNING "%s: freeing b_committed_data\n", "__journal_remove_journal_head");
        jbd_free_copy(jh->b_committed_data, bh->b_size);
    }
    bh->b_owner_data = nullptr;
    jh->b_buffer = nullptr;
    bh_clear_jbit(bh, BUF_JHEAD);
    __brelse(bh);
    kmem_cache_free(journal_head_cache, jh);
}
EXPORT_KSYM(__journal_remove_journal_head);

extern "C" void jhead_detach_locked(buffer_head *bh) {
    jbd_lock_bh_jhead(bh);
    __journal_remove_journal_head(bh);
    jbd_unlock_bh_jhead(bh);
}
EXPORT_KSYM(jhead_detach_locked);

extern "C" void jhead_put(journal_head *jh) { jhead_put_inline(jh2bh(jh), jh); }
EXPORT_KSYM(jhead_put);

extern "C" void log_copy_free(journal_head *tjh) { log_copy_free_in_line(tjh); }
EXPORT_KSYM(log_copy_free);

// The copy a buffer that starts with the magic number is logged from, with
// its state lock held, which is let go around the allocation: the frozen
// copy made now, or one another task made meanwhile. None, with the lock let
// go and the journal aborted, when there is no memory: escaping in place
// would change the live buffer under its users, so the transaction cannot
// be logged.
extern "C" __noinline void *log_copy_freeze(journal *j, journal_head *jh) {
    buffer_head *bh = jh2bh(jh);
    jbd_unlock_bh_state(bh);
    void *copy = jbd_alloc_copy(bh->b_size, GFP_NOFS);
    jbd_lock_bh_state(bh);
    if (!copy) {
        jbd_unlock_bh_state(bh);
        printk(KERN_ERR "JBD: no memory for the log copy of block %llu\n", (unsigned long long)bh->b_blocknr);
        journal_abort(j, -ENOMEM);
        return nullptr;
    }
    if (jh->b_frozen_data) {
        // Frozen meanwhile: that copy is the source.
        jbd_free_copy(copy, bh->b_size);
        return jh->b_frozen_data;
    }
    jh->b_frozen_data = copy;
    memcpy(copy, bh->b_addr, bh->b_size);
    return copy;
}

extern "C" int log_shadow_copy(journal_transaction *t, journal_head *jh, journal_head **out, u32 blocknr) {
    return log_shadow_copy_in_line(t, jh, out, blocknr);
}
EXPORT_KSYM(log_shadow_copy);

extern "C" void jbd_free_slab_caches(void) {
    revoke_caches_destroy();
    if (log_copy_cache)
        kmem_cache_destroy(log_copy_cache);
    log_copy_cache = nullptr;
    if (journal_head_cache)
        kmem_cache_destroy(journal_head_cache);
    journal_head_cache = nullptr;
    if (journal_handle_cache)
        kmem_cache_destroy(journal_handle_cache);
    journal_handle_cache = nullptr;
}

static int __init journal_init(void) {
    if (revoke_caches_create())
        goto fail;
    J_ASSERT(!journal_head_cache);
    journal_head_cache =
        kmem_cache_create("journal_head", sizeof(journal_head), 0, CACHE_RECLAIM_ACCOUNT, nullptr);
    if (!journal_head_cache) {
        printk(KERN_EMERG "JBD: no memory for journal_head cache\n");
        goto fail;
    }
    log_copy_cache =
        kmem_cache_create("journal_log_copy", sizeof(log_copy_rec), 0, CACHE_RECLAIM_ACCOUNT, nullptr);
    if (!log_copy_cache) {
        printk(KERN_EMERG "JBD: no memory for the log copy cache\n");
        goto fail;
    }
    journal_handle_cache =
        kmem_cache_create("journal_handle", sizeof(journal_handle), 0, CACHE_RECLAIM_ACCOUNT, nullptr);
    if (!journal_handle_cache) {
        printk(KERN_EMERG "JBD: failed to create handle cache\n");
        goto fail;
    }
    return 0;
fail:
    jbd_free_slab_caches();
    return -ENOMEM;
}
device_initcall_ranked(journal_init, 153);
