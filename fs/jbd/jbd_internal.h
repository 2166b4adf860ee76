// What the journal's files share: their slab caches and small helpers.
#pragma once

#include <asm/leaf_branch.h>

#include <xumel/buffer_head.h>
#include <xumel/bug.h>
#include <xumel/byteorder.h>
#include <xumel/jbd.h>
#include <xumel/jbd_fast.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>

extern kmem_cache *journal_head_cache;

// Block data copies: pages of the smallest order that holds size.
void *jbd_alloc_copy(size_t size, gfp_t gfp);
void jbd_free_copy(void *p, size_t size);

static inline void jbd_put_header(void *block, u32 type, u32 seq) {
    jblock_header *h = (jblock_header *)block;
    h->h_magic = cpu_to_be32(JOURNAL_MAGIC);
    h->h_blocktype = cpu_to_be32(type);
    h->h_sequence = cpu_to_be32(seq);
}

static inline journal_handle *journal_current_handle(void) { return (journal_handle *)current->journal_info; }

// Marks the journal aborted (journal_abort and internal aborts).
void journal_mark_aborted(journal *j, int err);
// The device name abort and error lines print: the file system's for a
// journal file, else the journal device's.
const char *journal_dev_name(journal *j, char *buf);
static inline bool journal_aborted(const journal *j) { return j->j_state_bits & JF_ABORTED; }

// Cancels the block's revoke record (revoke_withdraw) unless the buffer's
// state word shows it known not to be revoked, when there is none to cancel.
static inline void revoke_withdraw_by_word(journal_handle *h, journal_head *jh, u32 state) {
    if (likely(bh_revoke_bits(state) == 2))
        return;
    revoke_withdraw(h, jh);
}
static inline void revoke_withdraw_if_any(journal_handle *h, journal_head *jh) {
    revoke_withdraw_by_word(h, jh, jh2bh(jh)->b_state);
}

#define J_ASSERT(cond) BUG_ON(!(cond))

// The log block after blk, round the log's end.
static __always_inline u32 log_next_block(const journal *j, u32 blk) {
    return blk + 1 == j->j_area_end ? j->j_area_first : blk + 1;
}

// A log block of a run mapped to its device block.
static __always_inline int log_map_block(journal *j, u32 blk, u32 *out) {
    if (likely(!j->j_file_inode)) {
        *out = blk;
        return 0;
    }
    return journal_bmap(j, blk, out);
}

// log_take_block in line, for the commit's per-block step.
static __always_inline int log_take_block_in_line(journal *j, u32 *out) {
    spin_lock(&j->j_state_lock);
    int free = j->j_log_free;
    J_ASSERT(free > 1);
    u32 blk = j->j_log_next;
    j->j_log_next = log_next_block(j, blk);
    j->j_log_free = free - 1;
    spin_unlock(&j->j_state_lock);
    return log_map_block(j, blk, out);
}

extern "C" {
// The zeroed, up-to-date control block at a device block of the log taken
// already: log_new_descriptor's second half (fs/jbd/journal.cpp).
journal_head *log_control_block_at(journal *j, u32 blk);
}

// A run of n blocks taken from the log head in one hold of the state lock,
// as n takes of log_take_block would leave the head and the free count:
// the first of them in log order, unmapped.
static __always_inline u32 log_take_run_in_line(journal *j, u32 n) {
    spin_lock(&j->j_state_lock);
    int free = j->j_log_free;
    J_ASSERT(free > (int)n);
    u32 blk = j->j_log_next, next = blk + n;
    if (next >= j->j_area_end)
        next -= j->j_area_end - j->j_area_first;
    j->j_log_next = next;
    j->j_log_free = free - (int)n;
    spin_unlock(&j->j_state_lock);
    return blk;
}

// The last n blocks of the run taken last given back unused: only the
// commit takes log blocks, so they are still the ones before the head.
static inline void log_give_back_run(journal *j, u32 n) {
    spin_lock(&j->j_state_lock);
    u32 next = j->j_log_next;
    if (next - j->j_area_first >= n)
        next -= n;
    else
        next += j->j_area_end - j->j_area_first - n;
    j->j_log_next = next;
    j->j_log_free += (int)n;
    spin_unlock(&j->j_state_lock);
}

// Transaction lists.

static inline journal_head **jh_list_of(journal_transaction *t, int kind) { return &t->t_lists[kind]; }

static inline void jh_list_add_tail(journal_head **list, journal_head *jh) {
    journal_head *first = *list;
    if (!first) {
        jh->b_txn_next = jh->b_txn_prev = jh;
        *list = jh;
        return;
    }
    journal_head *last = first->b_txn_prev;
    jh->b_txn_prev = last;
    jh->b_txn_next = first;
    last->b_txn_next = jh;
    first->b_txn_prev = jh;
}

// The links are loaded once: the stores through them would otherwise have
// them loaded again.
static inline void jh_list_del(journal_head **list, journal_head *jh) {
    journal_head *next = jh->b_txn_next, *prev = jh->b_txn_prev;
    if (*list == jh)
        *list = next == jh ? nullptr : next;
    prev->b_txn_next = next;
    next->b_txn_prev = prev;
}

// Only tasks set or clear the dirty bits, and nothing preempts a task: a
// dirty bit found clear in a load needs no atomic clearing. keep_meta:
// the caller files the buffer again at once and keeps its journalled-dirty
// bit, which is then not handed to write-back.
static __always_inline void jh_list_take(journal_head *jh, bool keep_meta) {
    if (jh->b_list_kind == JL_NONE)
        return;
    journal_transaction *t = jh->b_txn;
    jh_list_del(jh_list_of(t, jh->b_list_kind), jh);
    if (jh->b_list_kind == JL_METADATA)
        t->t_nr_meta--;
    jh->b_list_kind = JL_NONE;
    buffer_head *bh = jh2bh(jh);
    if (!keep_meta && bh_jbit(bh, BUF_META_DIRTY) && bh_test_clear_jbit(bh, BUF_META_DIRTY))
        mark_buffer_dirty(bh);
}

// jh_file and jh_unfile in line, for the commit's per-block steps.
// moving: the caller knows the head is not on that list of t already.
static __always_inline void jh_file_in_line(journal_head *jh, journal_transaction *t, int kind,
                                            bool moving = false) {
    if (!moving && jh->b_txn == t && jh->b_list_kind == kind)
        return;
    buffer_head *bh = jh2bh(jh);
    bool was_dirty = false;
    bool keep_meta = kind == JL_METADATA || kind == JL_RESERVED || kind == JL_SHADOW || kind == JL_FORGET;
    if (keep_meta && unlikely(buffer_dirty(bh))) {
        jh_dirty_warning(bh);
        if (test_clear_buffer_dirty(bh))
            was_dirty = true;
    }
    if (jh->b_txn)
        jh_list_take(jh, keep_meta);
    jh->b_txn = t;
    if (kind != JL_NONE) {
        jh_list_add_tail(jh_list_of(t, kind), jh);
        if (kind == JL_METADATA)
            t->t_nr_meta++;
    }
    jh->b_list_kind = kind;
    if (was_dirty)
        bh_set_jbit(bh, BUF_META_DIRTY);
}

// A head on no list and of no transaction, as a log copy's is when it is
// made, filed on t's list of that kind (one that is neither the metadata
// list nor one that keeps the journalled-dirty bit).
static __always_inline void jh_file_fresh_in_line(journal_head *jh, journal_transaction *t, int kind) {
    jh->b_txn = t;
    jh_list_add_tail(jh_list_of(t, kind), jh);
    jh->b_list_kind = kind;
}

// The commit's fixed moves between two lists of t, to a list that keeps
// the journalled-dirty bit: with both kinds known, jh_file_in_line's tests
// of the transaction and the kinds, and the list looked up by kind, fall
// away. One test finds the head on t's from list; a head found elsewhere
// is filed as jh_file_in_line files it.
static __always_inline void jh_move_in_line(journal_head *jh, journal_transaction *t, int from, int to) {
    if (unlikely(((unsigned long)jh->b_txn ^ (unsigned long)t) | (unsigned long)(jh->b_list_kind ^ from))) {
        jh_file_in_line(jh, t, to, true);
        return;
    }
    buffer_head *bh = jh2bh(jh);
    bool was_dirty = false;
    if (unlikely(buffer_dirty(bh))) {
        jh_dirty_warning(bh);
        if (test_clear_buffer_dirty(bh))
            was_dirty = true;
    }
    jh_list_del(jh_list_of(t, from), jh);
    if (from == JL_METADATA)
        t->t_nr_meta--;
    jh_list_add_tail(jh_list_of(t, to), jh);
    jh->b_list_kind = to;
    if (was_dirty)
        bh_set_jbit(bh, BUF_META_DIRTY);
}

// A log copy's head off the I/O list, the only list it is ever on; a copy
// is never journalled-dirty.
static __always_inline void jh_unfile_log_copy(journal_head *jh) {
    jh_list_del(jh_list_of(jh->b_txn, JL_LOG_IO), jh);
    jh->b_list_kind = JL_NONE;
    jh->b_txn = nullptr;
}

static __always_inline void jh_unfile_in_line(journal_head *jh) {
    jh_list_take(jh, false);
    jh->b_txn = nullptr;
}

// jh_unfile_in_line for a head known to be on t's list of that kind.
static __always_inline void jh_unfile_from_in_line(journal_head *jh, journal_transaction *t, int kind) {
    jh_list_del(jh_list_of(t, kind), jh);
    if (kind == JL_METADATA)
        t->t_nr_meta--;
    jh->b_list_kind = JL_NONE;
    buffer_head *bh = jh2bh(jh);
    if (bh_jbit(bh, BUF_META_DIRTY) && bh_test_clear_jbit(bh, BUF_META_DIRTY))
        mark_buffer_dirty(bh);
    jh->b_txn = nullptr;
}

// The buffer's head with a user taken under the head lock; none when it
// has no head.
static inline journal_head *jhead_get_held(buffer_head *bh) {
    if (likely(buffer_jhead(bh))) {
        jbd_lock_bh_jhead(bh);
        if (likely(buffer_jhead(bh))) {
            journal_head *jh = bh2jh(bh);
            jh->b_users++;
            jbd_unlock_bh_jhead(bh);
            return jh;
        }
        jbd_unlock_bh_jhead(bh);
    }
    return nullptr;
}

// jhead_attach and jhead_put in line, for the paths that find and give
// back a head on every call; a buffer without a head goes to jhead_attach.
static inline journal_head *jhead_attach_inline(buffer_head *bh) {
    jbd_lock_bh_jhead(bh);
    if (unlikely(!buffer_jhead(bh))) {
        jbd_unlock_bh_jhead(bh);
        return jhead_attach(bh);
    }
    journal_head *jh = bh2jh(bh);
    jh->b_users++;
    jbd_unlock_bh_jhead(bh);
    return jh;
}

static inline void jhead_put_inline(buffer_head *bh, journal_head *jh) {
    jbd_lock_bh_jhead(bh);
    s32 users = jh->b_users;
    J_ASSERT(users > 0);
    jh->b_users = --users;
    if (unlikely(users == 0 && !jh->b_txn)) {
        __journal_remove_journal_head(bh);
        __brelse(bh);
    }
    jbd_unlock_bh_jhead(bh);
}

// The state lock let go with another bit of the word cleared in the same
// atomic update.
static inline void jbd_unlock_bh_state_clearing(buffer_head *bh, int bit) {
    __asm__ volatile("" ::: "memory");
    u32 old = __atomic_fetch_and(&bh->b_state, ~(1u << BUF_STATE_LOCK | 1u << bit), __ATOMIC_RELAXED);
    if (!(old >> BUF_STATE_LOCK & 1))
        jbd_bit_unlock_unheld(bh, BUF_STATE_LOCK);
}

static inline bool jbd_resched_due(void) { return test_tsk_need_resched(current); }

// The state lock's release for a leaf that keeps no frame: a release of the
// lock not held goes on to its report by a branch.
extern "C" [[noreturn]] void jbd_state_unlock_unheld(buffer_head *bh);
static __always_inline u32 jbd_unlock_bh_state_leaf(buffer_head *bh) {
    u32 old = jbd_bit_unlock_word_untested<BUF_STATE_LOCK>(bh);
    if (unlikely(!(old >> BUF_STATE_LOCK & 1)))
        LEAF_BRANCH1(jbd_state_unlock_unheld, bh);
    return old;
}

// A log copy's temporary buffer and its head, one object of their own
// cache, every field set when the copy is made.
struct log_copy_rec {
    buffer_head bh;
    journal_head jh;
};
extern kmem_cache *log_copy_cache;

// log_copy_free in line, for the commit's wait on each copy.
static inline void log_copy_free_in_line(journal_head *tjh) {
    buffer_head *tmp = jh2bh(tjh);
    // What jhead_put, the head's removal and the commit's release would
    // find: the commit's user, no lists, no copies, two references.
    // One test of all the words or'ed: a check's branch for each costs more.
    unsigned long bad = ((unsigned long)tjh->b_users ^ 1) | (unsigned long)tjh->b_txn |
                        (unsigned long)tjh->b_next_txn | (unsigned long)tjh->b_cp_txn |
                        (unsigned long)(tjh->b_list_kind ^ JL_NONE) | (unsigned long)tjh->b_frozen_data |
                        (unsigned long)tjh->b_committed_data | ((unsigned long)atomic_read(&tmp->b_refs) ^ 2);
    J_ASSERT(!bad);
    kmem_cache_free_fast(log_copy_cache, container_of(tmp, log_copy_rec, bh));
}

extern "C" {
// The frozen copy of a buffer that starts with the magic number, made with
// its state lock let go around the allocation (fs/jbd/journal_head.cpp).
void *log_copy_freeze(journal *j, journal_head *jh);
void log_copy_free(journal_head *tjh);
}

// A log copy's record from its cache, yielding until one comes.
static __always_inline log_copy_rec *log_copy_rec_alloc(void) {
    log_copy_rec *rec;
    while (!(rec = (log_copy_rec *)kmem_cache_alloc_fast(log_copy_cache, GFP_NOFS)))
        yield();
    return rec;
}

// log_shadow_copy in line, for the commit's loop over its metadata. With
// list_held, the caller holds the list lock over its batch, as it does on
// return: the record is taken from its cache's slot where that needs no
// sleep, the buffer's state lock tried inside the list lock, and the list
// lock let go only where a step may sleep or the try fails.
template <bool list_held = false>
static __always_inline int log_shadow_copy_in_line(journal_transaction *t, journal_head *jh, journal_head **out,
                                                   u32 blocknr) NO_THREAD_SAFETY_ANALYSIS {
    journal *j = t->t_owner;
    buffer_head *bh = jh2bh(jh);
    J_ASSERT(bh_jbit(bh, BUF_META_DIRTY));

    // The temporary buffer is nobody else's until it is submitted: its
    // head is attached as jhead_attach would, without the head lock.
    log_copy_rec *rec;
    if (!list_held) {
        rec = log_copy_rec_alloc();
    } else if (unlikely(!(rec = (log_copy_rec *)cache_slot_take_irq(&log_copy_cache->cpu)))) {
        spin_unlock(&j->j_list_lock);
        rec = log_copy_rec_alloc();
        spin_lock(&j->j_list_lock);
    }
    buffer_head *tmp = &rec->bh;
    journal_head *tjh = &rec->jh;
    // Field by field: the record's slabs come and go with each commit, so
    // a constructor would run as often, and a memset call costs more.
    // Mapped, dirty and marked as the journal's own write from the start:
    // nobody else sees the state word before the copy is filed. Only the
    // fields the commit and the record's release read are set: the copy
    // is in no page's ring, on no inode's list, never touched by a handle
    // and on no checkpoint list.
    tmp->b_state = 1u << BUF_JHEAD | 1u << BHS_MAPPED | 1u << BHS_DIRTY | 1u << BUF_LOG_WRITE;
    tmp->b_done = nullptr;
    tmp->b_owner_data = tjh;
    atomic_set(&tmp->b_refs, 2);
    // The head's transaction, kind and list links are set when it is
    // filed below (or, should it not be, before it goes back).
    tjh->b_buffer = tmp;
    tjh->b_users = 1;
    tjh->b_frozen_data = tjh->b_committed_data = nullptr;
    tjh->b_next_txn = tjh->b_cp_txn = nullptr;

    // The common case, a buffer that does not start with the magic number
    // or is frozen already, takes no loop.
    if (!list_held) {
        jbd_lock_bh_state(bh);
    } else if (unlikely(!jbd_trylock_bh_state(bh))) {
        spin_unlock(&j->j_list_lock);
        jbd_lock_bh_state(bh);
        spin_lock(&j->j_list_lock);
    }
    bool copied = jh->b_frozen_data != nullptr;
    void *src = copied ? jh->b_frozen_data : (void *)bh->b_addr;
    bool escape = be32_to_cpu(*(__be32 *)src) == JOURNAL_MAGIC;
    if (unlikely(escape && !copied)) {
        // The frozen copy's allocation may sleep: the list lock goes
        // around it, and comes back inside the state lock.
        if (list_held)
            spin_unlock(&j->j_list_lock);
        src = log_copy_freeze(j, jh);
        if (list_held)
            spin_lock(&j->j_list_lock);
        if (!src) {
            tjh->b_txn = nullptr;
            tjh->b_list_kind = JL_NONE;
            log_copy_free(tjh);
            *out = nullptr;
            return -ENOMEM;
        }
        copied = true;
        // The data may have changed while the lock was let go.
        escape = be32_to_cpu(*(__be32 *)src) == JOURNAL_MAGIC;
    }
    if (escape)
        *(__be32 *)src = 0;

    // The source is addressed, so its page is a low one.
    tmp->b_home_page = virt_to_page(src);
    tmp->b_addr = (char *)src;
    tmp->b_size = bh->b_size;
    tmp->b_dev = j->j_bdev;
    tmp->b_blocknr = blocknr;
    *out = tjh;

    // The temporary buffer is the commit's alone, so its state lock,
    // taken inside the live buffer's, waits for nobody: both heads are
    // filed under one hold of the list lock.
    if (!list_held) {
        jbd_lock_bh_state(tmp);
        spin_lock(&j->j_list_lock);
    } else {
        bool free = jbd_trylock_bh_state(tmp);
        J_ASSERT(free);
    }
    jh_move_in_line(jh, t, JL_METADATA, JL_SHADOW);
    jh_file_fresh_in_line(tjh, t, JL_LOG_IO);
    if (!list_held)
        spin_unlock(&j->j_list_lock);
    jbd_unlock_bh_state(tmp);
    jbd_unlock_bh_state(bh);
    return (escape ? 1 : 0) | (copied ? 2 : 0);
}

// Circular checkpoint lists through b_cp_next/b_cp_prev; *list names the
// most recently added head.
static inline void cp_list_add(journal_head **list, journal_head *jh) {
    journal_head *first = *list;
    if (!first) {
        jh->b_cp_next = jh->b_cp_prev = jh;
    } else {
        journal_head *last = first->b_cp_prev;
        jh->b_cp_prev = last;
        jh->b_cp_next = first;
        last->b_cp_next = jh;
        first->b_cp_prev = jh;
    }
    *list = jh;
}

static inline void cp_list_del(journal_head **list, journal_head *jh) {
    journal_head *next = jh->b_cp_next, *prev = jh->b_cp_prev;
    if (*list == jh)
        *list = next == jh ? nullptr : next;
    prev->b_cp_next = next;
    next->b_cp_prev = prev;
}

static inline bool cp_list_holds(journal_head *list, journal_head *jh) {
    journal_head *p = list;
    if (!p)
        return false;
    do {
        if (p == jh)
            return true;
        p = p->b_cp_next;
    } while (p != list);
    return false;
}

// cp_attach_buffer and cp_detach_buffer in line, for the commit's loop
// over every logged buffer.
static __always_inline void cp_attach_in_line(journal_head *jh, journal_transaction *t) {
    J_ASSERT(buffer_dirty(jh2bh(jh)) || bh_jbit(jh2bh(jh), BUF_META_DIRTY));
    J_ASSERT(!jh->b_cp_txn);
    jh->b_cp_txn = t;
    cp_list_add(&t->t_cp_bufs, jh);
}

// cp_attach_in_line where the caller has just found the buffer
// journalled-dirty and the head off any checkpoint list, under its state
// lock: the two checks are those tests.
static __always_inline void cp_attach_tested_in_line(journal_head *jh, journal_transaction *t) {
    jh->b_cp_txn = t;
    cp_list_add(&t->t_cp_bufs, jh);
}

extern "C" int cp_drop_if_done(journal_transaction *t);

static __always_inline int cp_detach_in_line(journal_head *jh) {
    journal_transaction *t = jh->b_cp_txn;
    if (!t)
        return 0;
    if (cp_list_holds(t->t_cp_io_bufs, jh))
        cp_list_del(&t->t_cp_io_bufs, jh);
    else
        cp_list_del(&t->t_cp_bufs, jh);
    jh->b_cp_txn = nullptr;
    if (t->t_cp_bufs || t->t_cp_io_bufs)
        return 0;
    return cp_drop_if_done(t);
}

static inline bool handle_or_journal_aborted(const journal_handle *h) {
    return (h->h_flags & H_ABORTED) || journal_aborted(h->h_txn->t_owner);
}

extern "C" {
// Recovery (fs/jbd/recovery.cpp).
int recovery_run(journal *j);

int recovery_skip(journal *j);

void revoke_flip_tables(journal *j);

int revoke_note(journal *j, u32 block, u32 tid);

int revoke_applies(journal *j, u32 block, u32 tid);

void revoke_forget_all(journal *j);

revoke_record *revoke_lookup(journal *j, u32 block);

int revoke_insert(journal *j, u32 block, u32 tid);

int revoke_tables_alloc(journal *j, int size);

void revoke_tables_free(journal *j);

revoke_table *revoke_table_alloc(int size);

void revoke_table_free(revoke_table *t);

int revoke_caches_create(void);

void revoke_caches_destroy(void);

void jbd_free_slab_caches(void);

void commit_data_submit(buffer_head **bufs, int n, u32 write_op);

void commit_write_done(buffer_head *bh, int uptodate);

void commit_page_release(buffer_head *bh);

void commit_data_buffer_release(buffer_head *bh);

// 1 with the buffer's state lock taken; 0 with j_list_lock let go.
int commit_buffer_state_trylock(journal *j, buffer_head *bh) RELEASE(j->j_list_lock)
    TRY_ACQUIRE(1, j->j_list_lock);
}
