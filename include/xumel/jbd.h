// The block journal (fs/jbd): a write-ahead log of metadata blocks under a
// disk file system. The on-disk format, the journal, its transactions and
// handles, and the operations the file system calls.
#pragma once

#include <xumel/journal-head.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct block_device;
struct inode;
struct page;
struct task_struct;

// On-disk format: every field is a 32-bit big-endian word.
#define JOURNAL_MAGIC 0xC03B3998u

enum : u32 {
    JBT_DESCRIPTOR = 1,
    JBT_COMMIT = 2,
    JBT_SUPER_V1 = 3,
    JBT_SUPER_V2 = 4,
    JBT_REVOKE = 5,
};

struct jblock_header {
    __be32 h_magic;
    __be32 h_blocktype;
    __be32 h_sequence;
};
static_assert(sizeof(jblock_header) == 12);

enum : u32 {
    JTAG_ESCAPED = 1,
    JTAG_SAME_UUID = 2,
    JTAG_DROPPED = 4,
    JTAG_FINAL = 8,
};

struct jdesc_tag {
    __be32 t_blocknr;
    __be32 t_flags;
};
static_assert(sizeof(jdesc_tag) == 8);

struct jrevoke_header {
    jblock_header r_header;
    __be32 r_count; // bytes in use, header included
};
static_assert(sizeof(jrevoke_header) == 16);

struct jsb_disk {
    jblock_header s_header;
    __be32 s_blocksize;
    __be32 s_maxlen;
    __be32 s_first;
    __be32 s_sequence;
    __be32 s_start;
    __be32 s_errno;
    // version 2
    __be32 s_feature_compat;
    __be32 s_feature_incompat;
    __be32 s_feature_ro_compat;
    u8 s_uuid[16];
    __be32 s_nr_users;
};
static_assert(__builtin_offsetof(jsb_disk, s_feature_compat) == 36);
static_assert(__builtin_offsetof(jsb_disk, s_uuid) == 48);
static_assert(__builtin_offsetof(jsb_disk, s_nr_users) == 64);

#define JFEAT_INCOMPAT_REVOKE 0x1u

#define JOURNAL_MIN_BLOCKS 1024
#define JOURNAL_RESERVED_BLOCKS 32
#define JOURNAL_REVOKE_HASH 256
#define JOURNAL_TAG_BYTES 8

// Sequence numbers wrap: compare by the signed difference.
static inline bool tid_gt(u32 a, u32 b) { return (s32)(a - b) > 0; }
static inline bool tid_geq(u32 a, u32 b) { return (s32)(a - b) >= 0; }

// journal::j_state_bits
enum : u32 {
    JF_UNMOUNT = 0x1,
    JF_ABORTED = 0x2,
    JF_ERR_ACKED = 0x4,
    JF_CLEAN = 0x8, // the superblock's start is 0: rewrite before a commit
    JF_LOADED = 0x10,
    JF_BARRIER = 0x20,
    JF_ABORT_ON_DATA_ERR = 0x40,
};

// Transaction phases.
enum : s32 {
    TXN_RUNNING = 0,
    TXN_LOCKED = 1,
    TXN_FLUSH = 3,
    TXN_COMMIT = 4,
    TXN_FINISHED = 5,
};

struct journal;

struct journal_transaction {
    journal *t_owner;
    u32 t_seq;
    s32 t_phase;
    u32 t_log_first;
    s32 t_nr_meta;
    // Lists by kind (JL_*); [JL_NONE] is unused.
    journal_head *t_lists[JL_KINDS];
    journal_head *t_cp_bufs;
    journal_head *t_cp_io_bufs;
    spinlock_t t_handle_lock;
    s32 t_updates;
    s32 t_pending_credits;
    journal_transaction *t_cp_next, *t_cp_prev;
    unsigned long t_deadline;
    s64 t_start_ns;
    s32 t_handle_count;
    s32 t_synchronous;
};

enum : u32 {
    H_SYNC = 0x1,
    H_DATA = 0x2,
    H_ABORTED = 0x4,
};

struct journal_handle {
    journal_transaction *h_txn;
    s32 h_credits;
    s32 h_ref;
    s32 h_err;
    u32 h_flags;
};
static_assert(sizeof(journal_handle) == 20);

struct revoke_record {
    list_head rr_link;
    u32 rr_tid;
    u32 rr_block;
};

struct revoke_table {
    s32 rt_size;
    s32 rt_shift;
    list_head *rt_buckets;
    s32 rt_count; // records in the chains
};

struct journal {
    u32 j_state_bits;
    s32 j_error;
    buffer_head *j_super_bh;
    jsb_disk *j_sb_data;
    s32 j_sb_version;
    spinlock_t j_state_lock;
    s32 j_barrier_holders;
    mutex j_barrier;
    journal_transaction *j_open_txn;
    journal_transaction *j_closing_txn;
    journal_transaction *j_cp_ring;
    wait_queue_head_t j_wq_txn_locked;
    wait_queue_head_t j_wq_space;
    wait_queue_head_t j_wq_commit_done;
    wait_queue_head_t j_wq_checkpoint;
    wait_queue_head_t j_wq_commit_req;
    wait_queue_head_t j_wq_updates;
    mutex j_checkpoint_mutex;
    u32 j_log_next;
    u32 j_log_oldest;
    s32 j_log_free;
    u32 j_area_first;
    u32 j_area_end;
    block_device *j_bdev;
    s32 j_block_bytes;
    s32 j_bdev_start;
    block_device *j_fs_bdev;
    u32 j_total_blocks;
    spinlock_t j_list_lock;
    inode *j_file_inode;
    u32 j_oldest_tid;
    u32 j_next_tid;
    u32 j_done_tid;
    u32 j_wanted_tid;
    u8 j_fs_uuid[16];
    task_struct *j_thread;
    s32 j_txn_block_cap;
    u32 j_commit_period;
    timer_list j_commit_alarm;
    spinlock_t j_revoke_lock;
    revoke_table *j_revoke_cur;
    revoke_table *j_revoke_pair[2];
    buffer_head **j_commit_bufs;
    s32 j_commit_bufs_max;
    // The transaction side's own.
    s32 j_last_sync_writer;
    u64 j_average_commit_ns;
    void *j_private;
};

extern "C" {
// Object, superblock and thread (fs/jbd/journal.cpp).
journal *journal_init_dev(block_device *bdev, block_device *fs_dev, int start, int len, int blocksize);
journal *journal_init_inode(inode *ino);
int journal_create(journal *j);
int journal_load(journal *j);
int journal_wipe(journal *j, int write);
int journal_update_format(journal *j);
int journal_destroy(journal *j);
int journal_check_used_features(journal *j, u32 compat, u32 ro, u32 incompat);
int journal_check_available_features(journal *j, u32 compat, u32 ro, u32 incompat);
int journal_set_features(journal *j, u32 compat, u32 ro, u32 incompat);
int journal_blocks_per_page(inode *ino);
int journal_bmap(journal *j, u32 block, u32 *out);
int log_take_block(journal *j, u32 *out);
journal_head *log_new_descriptor(journal *j);
int log_usable_blocks(journal *j);
int journal_read_sb(journal *j);
void journal_write_sb(journal *j, int wait);
int log_request_commit(journal *j, u32 tid);
int log_start_commit(journal *j, u32 tid);
int journal_start_commit(journal *j, u32 *tid);
int log_wait_commit(journal *j, u32 tid);
int journal_force_commit_nested(journal *j);
int journal_flush(journal *j);
void journal_abort(journal *j, int err);
int journal_errno(journal *j);
int journal_clear_err(journal *j);
void journal_ack_err(journal *j);

// Checkpoints and log space (fs/jbd/checkpoint.cpp).
// Waits, with j_state_lock dropped, until the log has room for a transaction.
void __log_wait_for_space(journal *j) REQUIRES(j->j_state_lock);
int log_checkpoint_oldest(journal *j);
int log_advance_tail(journal *j);
void cp_attach_buffer(journal_head *jh, journal_transaction *t);
int cp_detach_buffer(journal_head *jh);
void cp_free_transaction(journal *j, journal_transaction *t);
int cp_prune_all(journal *j);

// Revokes (fs/jbd/revoke.cpp).
int journal_revoke(journal_handle *h, u32 block, buffer_head *bh);
int revoke_withdraw(journal_handle *h, journal_head *jh);
void revoke_write_blocks(journal *j, journal_transaction *t, int write_op);

// Heads and commit copies (fs/jbd/journal_head.cpp).
int log_shadow_copy(journal_transaction *t, journal_head *jh, journal_head **out, u32 blocknr);
// Frees a log copy's temporary buffer and its head, filed nowhere.
void log_copy_free(journal_head *tjh);

// Handles (fs/jbd/transaction.cpp).
journal_handle *journal_start(journal *j, int credits);
int journal_stop(journal_handle *h);
int journal_extend(journal_handle *h, int credits);
int journal_restart(journal_handle *h, int credits);
void journal_lock_updates(journal *j);
void journal_unlock_updates(journal *j);
int journal_force_commit(journal *j);
int handle_attach(journal *j, journal_handle *h);

// Buffer access and lists (fs/jbd/transaction.cpp).
int journal_get_write_access(journal_handle *h, buffer_head *bh);
int do_get_write_access(journal_handle *h, journal_head *jh, int force_copy);
int journal_get_create_access(journal_handle *h, buffer_head *bh);
int journal_get_undo_access(journal_handle *h, buffer_head *bh);
int journal_dirty_metadata(journal_handle *h, buffer_head *bh);
int journal_dirty_data(journal_handle *h, buffer_head *bh);
int journal_forget(journal_handle *h, buffer_head *bh);
void journal_release_buffer(journal_handle *h, buffer_head *bh);
void journal_invalidatepage(journal *j, page *p, unsigned long offset);
int journal_try_to_free_buffers(journal *j, page *p, gfp_t gfp);
void jh_file(journal_head *jh, journal_transaction *t, int kind);
void jh_file_locked(journal_head *jh, journal_transaction *t, int kind);
void jh_list_remove(journal_head *jh);
void jh_unfile(journal *j, journal_head *jh);
void jh_unfile_locked(journal *j, journal_head *jh);
void jh_refile(journal *j, journal_head *jh);
void jh_refile_locked(journal *j, journal_head *jh);
int jh_dispose(journal_head *jh, journal_transaction *t);
void jh_dirty_warning(buffer_head *bh);

// Commit (fs/jbd/commit.cpp).
void journal_commit_run(journal *j);
}

// The common cases of write access and dirtying, made in line by their
// callers; false, with nothing changed, for every other case, which the
// functions above take whole.
//
// Write access to a buffer the handle's transaction holds already, with no
// user taken on its head: under the state lock, a head whose transaction or
// next transaction is the handle's cannot go, since filing and unfiling
// take that lock and a head is freed only when it belongs to none. The head
// is confirmed by its back pointer, as one freed and made again for another
// buffer before the lock was taken is not this one's. Anything else (no
// head, not in the transaction, locked for I/O or dirty, an abort, revoke
// bits to withdraw, for undo access no committed copy yet) takes the full
// path. The state lock is let go by unlock, which hands back the word it
// found.
template <bool undo, typename Unlock>
static __always_inline bool journal_write_access_held_by(journal_handle *h, buffer_head *bh, Unlock unlock) {
    journal_transaction *t = h->h_txn;
    if (unlikely(h->h_flags & H_ABORTED))
        return false;
    u32 state = jbd_lock_bh_state_word(bh);
    // Two tests with and-immediates: the empty asm, not moved above the
    // first branch, keeps the compiler from folding them into one with a
    // mask to make.
    if (likely(!(state & (1u << BHS_LOCKED | 1u << BHS_DIRTY)))) {
        __asm__ volatile("" : "+r"(state));
        if (likely(state & 1u << BUF_JHEAD)) {
            // The bit and the pointer change apart under the head lock.
            journal_head *jh = (journal_head *)READ_ONCE(bh->b_owner_data);
            if (likely(jh && jh->b_buffer == bh && (jh->b_txn == t || jh->b_next_txn == t) &&
                       (!undo || jh->b_committed_data) && !(t->t_owner->j_state_bits & JF_ABORTED))) {
                u32 bits = bh_revoke_bits(unlock(bh));
                // Revoke bits to withdraw: the full path does it with a
                // user on the head, and finds the rest done.
                return likely(bits == 2);
            }
        }
    }
    unlock(bh);
    return false;
}
template <bool undo = false> static __always_inline bool journal_write_access_held(journal_handle *h, buffer_head *bh) {
    return journal_write_access_held_by<undo>(
        h, bh, [](buffer_head *b) __attribute__((always_inline)) { return jbd_unlock_bh_state_word(b); });
}

// Dirtying a buffer this transaction has dirtied before and holds on its
// metadata list: nothing changes.
static __always_inline bool journal_dirty_metadata_held(journal_handle *h, buffer_head *bh) {
    journal_transaction *t = h->h_txn;
    if (unlikely((h->h_flags & H_ABORTED) || (t->t_owner->j_state_bits & JF_ABORTED)))
        return false;
    journal_head *jh = bh2jh(bh);
    jbd_lock_bh_state(bh);
    bool held = jh->b_touched && jh->b_txn == t && jh->b_list_kind == JL_METADATA;
    jbd_unlock_bh_state(bh);
    return likely(held);
}

// Write access (undo access for undo), a change made under the state lock
// and the dirtying, for a buffer as journal_write_access_held<undo> finds
// it, in one hold of the lock: change(the committed copy) runs under it
// and must not sleep. Nothing but interrupts runs on the processor while
// the lock is held, and they change neither the head's transactions, lists
// and touched mark nor the revoke bits, so what the access test finds
// holds at the change and at the dirtying, and the revoke bits are those
// of the word the take found. -1, nothing done, where the access takes the
// full path; otherwise change's result, and for a non-zero one the buffer
// dirtied: in the hold when the transaction has dirtied it before and
// holds it on its metadata list (journal_dirty_metadata_held), else
// through journal_dirty_metadata after it, with its error in *err.
template <bool undo, typename F>
static __always_inline long journal_change_held(journal_handle *h, buffer_head *bh, int *err, F change) {
    journal_transaction *t = h->h_txn;
    *err = 0;
    if (unlikely(h->h_flags & H_ABORTED))
        return -1;
    u32 state = jbd_lock_bh_state_word(bh);
    if (likely(!(state & (1u << BHS_LOCKED | 1u << BHS_DIRTY)))) {
        __asm__ volatile("" : "+r"(state));
        if (likely(state & 1u << BUF_JHEAD)) {
            journal_head *jh = (journal_head *)READ_ONCE(bh->b_owner_data);
            // The head's transaction, tested once: it holds for the hold.
            const bool in_txn = jh && jh->b_txn == t;
            if (likely(jh && jh->b_buffer == bh && (in_txn || jh->b_next_txn == t) &&
                       (!undo || jh->b_committed_data) && !(t->t_owner->j_state_bits & JF_ABORTED) &&
                       bh_revoke_bits(state) == 2)) {
                long n = change(jh->b_committed_data);
                bool held = !n || (in_txn && jh->b_touched && jh->b_list_kind == JL_METADATA);
                jbd_unlock_bh_state(bh);
                if (unlikely(!held))
                    *err = journal_dirty_metadata(h, bh);
                return n;
            }
        }
    }
    jbd_unlock_bh_state(bh);
    return -1;
}
