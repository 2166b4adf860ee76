// The journal's record of one buffer (fs/jbd/journal_head.cpp) and the
// journal's bits in the buffer's state word.
#pragma once

#include <xumel/buffer_head.h>
#include <xumel/types.h>

struct journal_transaction;

// Journal bits of buffer_head::b_state; the buffer layer owns 0 to 15.
enum : int {
    BUF_JHEAD = 16,        // has a journal head (b_owner_data)
    BUF_LOG_WRITE = 17,    // the journal itself writes it
    BUF_FREED = 18,        // freed while its transaction was committing
    BUF_REVOKED = 19,      // the block is revoked
    BUF_REVOKE_KNOWN = 20, // BUF_REVOKED is valid
    BUF_META_DIRTY = 21,   // journalled metadata still to reach home
    BUF_STATE_LOCK = 22,   // bit lock of the head's lists and copies
    BUF_JHEAD_LOCK = 23,   // bit lock of the head pointer and b_users
    BUF_SHADOW_WAIT = 24,  // tasks wait for the buffer to leave a shadow list
};

// Transaction lists a head can be on.
enum : int {
    JL_NONE = 0,
    JL_SYNC_DATA = 1,
    JL_METADATA = 2,
    JL_FORGET = 3,
    JL_LOG_IO = 4,   // temporary buffer of a log copy
    JL_SHADOW = 5,   // buffer whose log copy is being written
    JL_LOG_CTL = 6,  // descriptor and revoke blocks of a commit
    JL_RESERVED = 7,
    JL_LOCKED = 8,
    JL_KINDS = 9,
};

struct journal_head {
    buffer_head *b_buffer;
    s32 b_users;
    s32 b_list_kind;
    s32 b_touched;
    void *b_frozen_data;
    void *b_committed_data;
    journal_transaction *b_txn;
    journal_transaction *b_next_txn;
    journal_head *b_txn_next, *b_txn_prev;
    journal_transaction *b_cp_txn;
    journal_head *b_cp_next, *b_cp_prev;
};

static inline bool bh_jbit(const buffer_head *bh, int bit) { return bh->b_state >> bit & 1; }
static inline void bh_set_jbit(buffer_head *bh, int bit) {
    __atomic_fetch_or(&bh->b_state, 1u << bit, __ATOMIC_RELAXED);
}
static inline void bh_clear_jbit(buffer_head *bh, int bit) {
    __atomic_fetch_and(&bh->b_state, ~(1u << bit), __ATOMIC_RELAXED);
}
// One processor: the state word's other writers are interrupts on this
// one, so an atomic update needs no memory barrier; the compiler barriers
// keep a lock's accesses inside its hold.
static inline bool bh_test_set_jbit(buffer_head *bh, int bit) {
    bool was = __atomic_fetch_or(&bh->b_state, 1u << bit, __ATOMIC_RELAXED) >> bit & 1;
    __asm__ volatile("" ::: "memory");
    return was;
}
static inline bool bh_test_clear_jbit(buffer_head *bh, int bit) {
    __asm__ volatile("" ::: "memory");
    return __atomic_fetch_and(&bh->b_state, ~(1u << bit), __ATOMIC_RELAXED) >> bit & 1;
}

// The revoke bits of a state word as a number, known 2 and revoked 1:
// known and not revoked, nothing to withdraw, is 2. The empty asm keeps
// the compiler from testing the bits in place, which needs a mask wider
// than a compare's immediate.
static inline u32 bh_revoke_bits(u32 state) {
    static_assert(BUF_REVOKE_KNOWN == BUF_REVOKED + 1);
    u32 bits = state >> BUF_REVOKED & 3;
    __asm__("" : "+r"(bits));
    return bits;
}

static inline journal_head *bh2jh(const buffer_head *bh) { return (journal_head *)bh->b_owner_data; }
static inline buffer_head *jh2bh(const journal_head *jh) { return jh->b_buffer; }
static inline bool buffer_jhead(const buffer_head *bh) { return bh_jbit(bh, BUF_JHEAD); }

// Bit spin locks in the state word, each taken and let go in one atomic
// update, the bit set by oris and cleared by a rotate whose mask leaves it
// out, with no mask to make. The take gives back the state word as it
// found it, the release the word as it stood just before it. Nothing
// sleeps holding one.
[[noreturn]] void jbd_bit_unlock_unheld(buffer_head *bh, int bit);
template <int bit> static inline u32 jbd_bit_lock_word(buffer_head *bh) {
    static_assert(bit >= 16 && bit < 31);
    for (;;) {
        u32 old, tmp;
        __asm__ volatile("1:	lwarx	%0,0,%2\n"
                         "	oris	%1,%0,%3\n"
                         "	stwcx.	%1,0,%2\n"
                         "	bne-	1b"
                         : "=&r"(old), "=&r"(tmp)
                         : "r"(&bh->b_state), "i"(1u << (bit - 16))
                         : "cc", "memory");
        if (likely(!(old >> bit & 1)))
            return old;
        while (bh_jbit(bh, bit))
            __asm__ volatile("" ::: "memory");
    }
}
// The release alone; the caller tests that the bit was held.
template <int bit> static inline u32 jbd_bit_unlock_word_untested(buffer_head *bh) {
    static_assert(bit >= 16 && bit < 31);
    u32 old, tmp;
    __asm__ volatile("1:	lwarx	%0,0,%2\n"
                     "	rlwinm	%1,%0,0,%3,%4\n"
                     "	stwcx.	%1,0,%2\n"
                     "	bne-	1b"
                     : "=&r"(old), "=&r"(tmp)
                     : "r"(&bh->b_state), "i"(32 - bit), "i"(30 - bit)
                     : "cc", "memory");
    return old;
}
template <int bit> static inline u32 jbd_bit_unlock_word(buffer_head *bh) {
    u32 old = jbd_bit_unlock_word_untested<bit>(bh);
    if (unlikely(!(old >> bit & 1)))
        jbd_bit_unlock_unheld(bh, bit);
    return old;
}
static inline u32 jbd_lock_bh_state_word(buffer_head *bh) { return jbd_bit_lock_word<BUF_STATE_LOCK>(bh); }
static inline u32 jbd_unlock_bh_state_word(buffer_head *bh) { return jbd_bit_unlock_word<BUF_STATE_LOCK>(bh); }
static inline void jbd_lock_bh_jhead(buffer_head *bh) { jbd_bit_lock_word<BUF_JHEAD_LOCK>(bh); }
static inline void jbd_unlock_bh_jhead(buffer_head *bh) { jbd_bit_unlock_word<BUF_JHEAD_LOCK>(bh); }
static inline void jbd_lock_bh_state(buffer_head *bh) { jbd_lock_bh_state_word(bh); }
static inline bool jbd_trylock_bh_state(buffer_head *bh) { return !bh_test_set_jbit(bh, BUF_STATE_LOCK); }
static inline void jbd_unlock_bh_state(buffer_head *bh) { jbd_unlock_bh_state_word(bh); }

extern "C" {
journal_head *jhead_attach(buffer_head *bh);
journal_head *jhead_get_if_any(buffer_head *bh);
void jhead_put(journal_head *jh);
void __journal_remove_journal_head(buffer_head *bh);
void jhead_detach_locked(buffer_head *bh);
}
