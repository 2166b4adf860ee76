// Futexes between the threads of test processes: the refusals of the call,
// wake counts and bit sets, the service order of real-time waiters, which
// keys match across address spaces and file mappings, requeue and
// compare-requeue, wake-op, and the time-outs and signals that end a wait
// with the restart of a timed one.
#include "futex_fixture.h"

#include <asm/thread_info.h>
#include <kernel/futex_internal.h>
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/mm/mm_fixture.h>
#include <xumel/errno.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/pagemap.h>
#include <xumel/rwsem.h>
#include <xumel/string.h>
#include <xumel/syspage.h>
#include <xumel/time.h>

static const int PRIV = FUTEX_PRIVATE_FLAG;

// A waiter body: u->arg is the word's index, u->arg2 the bit set (0: a
// plain wait); it expects the word to be 0.
static long wait_on_word(utask *u) {
    u32 *w = (u32 *)FUTEX_WORDS_BASE + u->arg;
    if (!u->arg2)
        return sys_futex(w, FUTEX_WAIT, 0, nullptr, nullptr, 0);
    return sys_futex(w, FUTEX_WAIT_BITSET, 0, nullptr, nullptr, (u32)u->arg2);
}

static int start_waiter(utask *u, futex_space *s, int word, u32 bitset = 0, int prio = 0) {
    u->arg = word;
    u->arg2 = bitset;
    return utask_start(u, s, wait_on_word, prio, "futex-waiter");
}

static unsigned done_mask(const utask *u, int n) {
    unsigned m = 0;
    for (int i = 0; i < n; i++)
        if (u[i].done)
            m |= 1u << i;
    return m;
}

// Wakes whoever still waits on the first words and reaps every thread.
static void release_all(futex_space *s, utask *u, int n) {
    for (int w = 0; w < 4; w++)
        futex_call(s, s->words + w, FUTEX_WAKE, 100);
    for (int i = 0; i < n; i++)
        utask_reap(&u[i]);
}

static void futex_refusals(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    XT_EXPECT_EQ(t, futex_user_cmpxchg_ok, 1);
    u32 *w = s.words;
    futex_word_set(&s, w, 5);
    u32 *odd = (u32 *)((char *)w + 2);
    u32 *unmapped = (u32 *)(FUTEX_WORDS_BASE + 0x100000);
    static u32 kernel_word;
    const timespec ns_1e9 = { 0, 1000000000 }, neg = { -1, 0 };
    static const struct {
        const char *name;
        int which; // 0 w, 1 misaligned, 2 unmapped, 3 kernel address
        int op;
        u32 val;
        const timespec *utime;
        u32 val3;
        long want;
    } cases[] = {
        { "misaligned wait", 1, FUTEX_WAIT, 5, nullptr, 0, -EINVAL },
        { "misaligned wake", 1, FUTEX_WAKE | PRIV, 1, nullptr, 0, -EINVAL },
        { "unknown command", 0, 13, 0, nullptr, 0, -ENOSYS },
        { "descriptor command", 0, FUTEX_FD, 0, nullptr, 0, -ENOSYS },
        { "clock flag on wait", 0, FUTEX_WAIT | FUTEX_CLOCK_REALTIME, 5, nullptr, 0, -ENOSYS },
        { "clock flag on wake", 0, FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1, nullptr, 0, -ENOSYS },
        { "clock flag on wait-bitset", 0, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, 6, nullptr,
          ~0u, -EWOULDBLOCK },
        { "time-out of 1e9 ns", 0, FUTEX_WAIT, 5, &ns_1e9, 0, -EINVAL },
        { "negative time-out", 0, FUTEX_WAIT_BITSET, 5, &neg, ~0u, -EINVAL },
        { "value differs", 0, FUTEX_WAIT, 4, nullptr, 0, -EWOULDBLOCK },
        { "wait-bitset of 0", 0, FUTEX_WAIT_BITSET, 5, nullptr, 0, -EINVAL },
        { "wake-bitset of 0", 0, FUTEX_WAKE_BITSET, 1, nullptr, 0, -EINVAL },
        { "unmapped private", 2, FUTEX_WAIT | PRIV, 0, nullptr, 0, -EFAULT },
        { "unmapped shared", 2, FUTEX_WAIT, 0, nullptr, 0, -EFAULT },
        { "kernel address", 3, FUTEX_WAKE | PRIV, 1, nullptr, 0, -EFAULT },
        { "wake of nobody", 0, FUTEX_WAKE, 1, nullptr, 0, 0 },
        { "wake-op, unknown operation", 0, FUTEX_WAKE_OP, 1, nullptr,
          FUTEX_OP(5, 1, FUTEX_OP_CMP_EQ, 0), -ENOSYS },
        { "wake-op, unknown comparison", 0, FUTEX_WAKE_OP, 1, nullptr,
          FUTEX_OP(FUTEX_OP_ADD, 1, 6, 0), -ENOSYS },
        { "compare-requeue, word differs", 0, FUTEX_CMP_REQUEUE, 1, nullptr, 4, -EAGAIN },
        { "compare-requeue-PI of 2", 0, FUTEX_CMP_REQUEUE_PI, 2, nullptr, 5, -EINVAL },
    };
    for (const auto &c : cases) {
        u32 *a = c.which == 0 ? w : c.which == 1 ? odd : c.which == 2 ? unmapped : &kernel_word;
        long got = futex_call(&s, a, c.op, c.val, c.utime, w + 1, c.val3);
        if (got != c.want)
            xtest_fail(t, __FILE__, __LINE__, "%s: got %ld, want %ld", c.name, got, c.want);
    }
    // A refused wake-op leaves its word alone.
    XT_EXPECT_EQ(t, futex_word(&s, w + 1), 0u);
    // An unreadable time-out.
    XT_EXPECT_EQ(t, futex_call(&s, w, FUTEX_WAIT, 5, (void *)unmapped), (long)-EFAULT);

    // The system page is readable but no shared key names it.
    {
        mm_switch_guard g(s.mm);
        {
            rwsem_write_guard w(&current->addr_space->mmap_sem);
            mm_map_special_pages(current->addr_space, SYSPAGE_UADDR, PAGE_SIZE,
                                 SYSPAGE_MAP_FLAGS, syspage_pages);
        }
        u32 *sp = (u32 *)SYSPAGE_UADDR;
        XT_EXPECT_EQ(t, sys_futex(sp, FUTEX_WAIT, 0, nullptr, nullptr, 0), (long)-EFAULT);
        XT_EXPECT_EQ(t, sys_futex(sp, FUTEX_WAIT | PRIV, 0, nullptr, nullptr, 0),
                     (long)-EWOULDBLOCK);
    }

    robust_list_head *head = (robust_list_head *)(w + 16);
    static const size_t bad_lengths[] = { 0, 11, 13, 24 };
    for (size_t len : bad_lengths)
        XT_EXPECT_EQ(t, sys_set_robust_list(head, len), (long)-EINVAL);
    XT_EXPECT_EQ(t, sys_set_robust_list(head, 12), 0L);
    XT_EXPECT(t, current->robust_head == head);
    current->robust_head = nullptr;
    futex_space_destroy(&s);
}

// Wake counts and bit sets: val 0 still wakes one; a wake-bitset wakes
// only the waiters whose set meets its own.
static void futex_wake_counts_and_bitsets(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    utask u[4];
    const u32 sets[] = { 0, 0x1, 0x2, 0x3 };
    for (int i = 0; i < 4; i++)
        XT_ASSERT(t, start_waiter(&u[i], &s, 0, sets[i]) == 0);
    XT_EXPECT_EQ(t, done_mask(u, 4), 0u);
    static const struct {
        int op;
        u32 val, bitset;
        long want;
        unsigned done;
    } steps[] = {
        { FUTEX_WAKE, 0, 0, 1, 0x1 },
        { FUTEX_WAKE_BITSET, 10, 0x1, 2, 0xb },
        { FUTEX_WAKE_BITSET, 10, 0x1, 0, 0xb },
        { FUTEX_WAKE, 10, 0, 1, 0xf },
    };
    for (const auto &st : steps) {
        XT_EXPECT_EQ(t, futex_call(&s, s.words, st.op, st.val, nullptr, nullptr, st.bitset),
                     st.want);
        utask_settle();
        XT_EXPECT_EQ(t, done_mask(u, 4), st.done);
    }
    for (auto &x : u)
        XT_EXPECT_EQ(t, x.result, 0L);
    release_all(&s, u, 4);
    mm_fixture_unborrow(s.mm);
    XT_EXPECT_EQ(t, atomic_read(&s.mm->refs), 1); // the shared keys gave theirs back
    futex_space_destroy(&s);
}

// Real-time waiters are served by priority, the others in arrival order.
static void futex_wake_order(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    utask u[4];
    const int prios[] = { 0, 50, 0, 10 };
    for (int i = 0; i < 4; i++)
        XT_ASSERT(t, start_waiter(&u[i], &s, 0, 0, prios[i]) == 0);
    const unsigned order[] = { 0x8, 0xa, 0xb, 0xf };
    for (unsigned want : order) {
        XT_EXPECT_EQ(t, futex_call(&s, s.words, FUTEX_WAKE, 1), 1L);
        utask_settle();
        XT_EXPECT_EQ(t, done_mask(u, 4), want);
    }
    release_all(&s, u, 4);
    futex_space_destroy(&s);
}

// A file page: the fault operation maps the one page of the test file.
static test_page_file key_file;
static int key_file_fault(vm_area_struct *vma, fault_request *req) {
    if (req->pgoff >= TEST_FILE_PAGES)
        return fault_sigbus;
    page *p = key_file.pages[req->pgoff];
    get_page(p);
    lock_page(p);
    req->page = p;
    return fault_locked;
}
static const vm_area_ops key_file_ops = { .fault = key_file_fault };

// Private keys are per address space; shared keys of a file page match at
// any address the page is mapped.
static void futex_keys_across_spaces(xtest *t) {
    futex_space a, b;
    XT_ASSERT(t, futex_space_create(&a, 1));
    XT_ASSERT(t, futex_space_create(&b, 1));
    utask u;
    u.arg = 0;
    XT_ASSERT(t, utask_start(&u, &a, [](utask *) -> long {
        return sys_futex((u32 *)FUTEX_WORDS_BASE, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, nullptr,
                         nullptr, 0);
    }, 0, "futex-priv") == 0);
    XT_EXPECT_EQ(t, futex_call(&b, b.words, FUTEX_WAKE | PRIV, 1), 0L);
    XT_EXPECT_EQ(t, futex_call(&a, a.words, FUTEX_WAKE, 1), 0L); // shared misses private
    XT_EXPECT_EQ(t, futex_call(&a, a.words, FUTEX_WAKE | PRIV, 1), 1L);
    utask_settle();
    XT_EXPECT(t, u.done && u.result == 0);
    utask_reap(&u);

    XT_ASSERT(t, test_page_file_init(&key_file, 0));
    atomic_set(&key_file.tf.ino.i_count, 1); // ours: the keys take theirs on top
    const unsigned long file_base = 0x20000000, other = 0x30000000;
    const unsigned long shared_rw =
        MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE | MAPF_SHARED | MAPF_MAYSHARE;
    XT_ASSERT(t, mm_fixture_map(a.mm, file_base, file_base + PAGE_SIZE, shared_rw, &key_file_ops,
                                &key_file.tf.f, 0));
    XT_ASSERT(t, mm_fixture_map(b.mm, other, other + 2 * PAGE_SIZE, shared_rw, &key_file_ops,
                                &key_file.tf.f, 0));
    XT_ASSERT(t, utask_start(&u, &a, [](utask *) -> long {
        return sys_futex((u32 *)(0x20000000 + 8), FUTEX_WAIT, 0, nullptr, nullptr, 0);
    }, 0, "futex-file") == 0);
    XT_EXPECT(t, utask_asleep(&u));
    XT_EXPECT_EQ(t, futex_call(&b, (u32 *)(other + PAGE_SIZE + 8), FUTEX_WAKE, 1), 0L); // page 1
    XT_EXPECT_EQ(t, futex_call(&b, (u32 *)(other + 12), FUTEX_WAKE, 1), 0L);            // offset
    XT_EXPECT_EQ(t, futex_call(&b, (u32 *)(other + 8), FUTEX_WAKE | PRIV, 1), 0L);
    XT_EXPECT_EQ(t, futex_call(&b, (u32 *)(other + 8), FUTEX_WAKE, 1), 1L);
    utask_settle();
    XT_EXPECT(t, u.done && u.result == 0);
    utask_reap(&u);
    futex_space_destroy(&a);
    futex_space_destroy(&b);
    XT_EXPECT_EQ(t, atomic_read(&key_file.tf.ino.i_count), 1); // every key's reference gone
    test_page_file_release(&key_file);
}

// Requeue over five waiters of word 0: the first val are woken, up to val2
// more move to word 1; the compare form first checks word 0.
static void futex_requeue_counts(xtest *t) {
    static const struct {
        const char *name;
        int op;
        u32 val, val2, val3;
        long want;
        int woken, moved;
    } cases[] = {
        { "wake 1, move 2", FUTEX_REQUEUE, 1, 2, 0, 3, 1, 2 },
        { "wake 0, move 1", FUTEX_REQUEUE, 0, 1, 0, 1, 0, 1 },
        { "wake 2, move the rest", FUTEX_REQUEUE, 2, 100, 0, 5, 2, 3 },
        { "compare, word differs", FUTEX_CMP_REQUEUE, 1, 2, 1, -EAGAIN, 0, 0 },
        { "compare, word matches", FUTEX_CMP_REQUEUE, 1, 1, 0, 2, 1, 1 },
    };
    for (const auto &c : cases) {
        futex_space s;
        XT_ASSERT(t, futex_space_create(&s, 1));
        utask u[5];
        for (auto &x : u)
            XT_ASSERT(t, start_waiter(&x, &s, 0) == 0);
        long got = futex_call(&s, s.words, c.op, c.val, (void *)(unsigned long)c.val2,
                              s.words + 1, c.val3);
        utask_settle();
        unsigned woken = done_mask(u, 5);
        long moved = futex_call(&s, s.words + 1, FUTEX_WAKE, 100);
        long left = futex_call(&s, s.words, FUTEX_WAKE, 100);
        bool first_woken = c.woken == 0 || (woken & 1);
        if (got != c.want || woken != (1u << c.woken) - 1 || moved != c.moved ||
            left != 5 - c.woken - c.moved || !first_woken)
            xtest_fail(t, __FILE__, __LINE__, "%s: result %ld, woken %#x, moved %ld, left %ld",
                       c.name, got, woken, moved, left);
        for (auto &x : u)
            utask_reap(&x);
        mm_fixture_unborrow(s.mm);
        XT_EXPECT_EQ(t, atomic_read(&s.mm->refs), 1);
        futex_space_destroy(&s);
    }
}

// Wake-op: the operation on word 1 happens whatever its comparison says;
// word 1's waiter is woken only when the old value passes the comparison.
static void futex_wake_op_cases(xtest *t) {
    static const struct {
        const char *name;
        u32 op;
        u32 before, after;
        long want; // the waiter of word 0, plus word 1's when the comparison holds
    } cases[] = {
        { "add 1, old > 0", FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0), 0, 1, 1 },
        { "set 7, old == 0", FUTEX_OP(FUTEX_OP_SET, 7, FUTEX_OP_CMP_EQ, 0), 0, 7, 2 },
        { "or 1<<4, old != 0",
          FUTEX_OP(FUTEX_OP_OR | FUTEX_OP_OPARG_SHIFT, 4, FUTEX_OP_CMP_NE, 0), 1, 17, 2 },
        { "andn 1, old < -1", FUTEX_OP(FUTEX_OP_ANDN, 1, FUTEX_OP_CMP_LT, -1), 3, 2, 1 },
        { "xor 0xff, old >= 5", FUTEX_OP(FUTEX_OP_XOR, 0xff, FUTEX_OP_CMP_GE, 5), 5, 0xfa, 2 },
        { "add -1, old <= 1", FUTEX_OP(FUTEX_OP_ADD, -1, FUTEX_OP_CMP_LE, 1), 2, 1, 1 },
    };
    for (const auto &c : cases) {
        futex_space s;
        XT_ASSERT(t, futex_space_create(&s, 1));
        futex_word_set(&s, s.words + 1, c.before);
        utask u[2];
        XT_ASSERT(t, start_waiter(&u[0], &s, 0) == 0);
        u[1].arg = c.before;
        XT_ASSERT(t, utask_start(&u[1], &s, [](utask *x) -> long {
            return sys_futex((u32 *)FUTEX_WORDS_BASE + 1, FUTEX_WAIT, (u32)x->arg, nullptr,
                             nullptr, 0);
        }, 0, "futex-op-waiter") == 0);
        long got = futex_call(&s, s.words, FUTEX_WAKE_OP, 1, (void *)1UL, s.words + 1, c.op);
        u32 after = futex_word(&s, s.words + 1);
        utask_settle();
        unsigned woken = done_mask(u, 2);
        if (got != c.want || after != c.after || woken != (c.want == 2 ? 3u : 1u))
            xtest_fail(t, __FILE__, __LINE__, "%s: result %ld, word %#x, woken %#x", c.name, got,
                       after, woken);
        release_all(&s, u, 2);
        futex_space_destroy(&s);
    }
}

// Time-outs and signals. A relative time-out runs out; a signal ends an
// untimed wait for a restart by the handler's flags, a timed one for a
// restart through the restart record with the same absolute expiry.

struct timed_report {
    ktime asked;   // the expiry the first wait was given
    ktime stored;  // the restart record's
    long restarted;
    ktime ended;
};
static timed_report rep;

static long timed_wait(utask *u) {
    u32 *w = (u32 *)FUTEX_WORDS_BASE;
    timespec rel = { 0, (long)u->arg };
    rep.asked = ktime_add_safe(ktime_get(), timespec_to_ktime(rel));
    long ret = sys_futex(w, FUTEX_WAIT, 0, u->arg ? &rel : nullptr, nullptr, 0);
    if (ret != -ERESTART_BY_BLOCK)
        return ret;
    restart_block *r = &current_thread_info()->restart;
    rep.stored = ktime_set((s32)r->arg[3], (s32)r->arg[4]);
    siginfo info;
    while (take_signal(current, &info))
        ;
    rep.restarted = r->fn(r);
    rep.ended = ktime_get();
    return ret;
}

static void futex_timeouts_and_signals(xtest *t) {
    static const struct {
        const char *name;
        long rel_ns; // 0: no time-out
        bool signal;
        long want;
    } cases[] = {
        { "time-out", 2000000, false, -ETIMEDOUT },
        { "signal", 0, true, -ERESTART_PER_ACTION },
        { "signal, timed", 20000000, true, -ERESTART_BY_BLOCK },
    };
    for (const auto &c : cases) {
        futex_space s;
        XT_ASSERT(t, futex_space_create(&s, 1));
        rep = {};
        utask u;
        u.arg = c.rel_ns;
        XT_ASSERT(t, utask_start(&u, &s, timed_wait, 0, "futex-timed") == 0);
        bool slept = utask_asleep(&u);
        if (c.signal)
            utask_signal(&u, SIGUSR1);
        utask_settle_until_done(&u);
        if (!slept || u.result != c.want)
            xtest_fail(t, __FILE__, __LINE__, "%s: slept %d, result %ld", c.name, slept,
                       u.result);
        if (c.want == -ERESTART_BY_BLOCK) {
            // The restart waited for the same absolute time, and ran out.
            s64 skew = ktime_to_ns(ktime_sub(rep.stored, rep.asked));
            XT_EXPECT(t, skew >= 0 && skew < 1000000);
            XT_EXPECT_EQ(t, rep.restarted, (long)-ETIMEDOUT);
            XT_EXPECT(t, rep.ended.tv64 >= rep.asked.tv64);
        }
        utask_reap(&u);
        futex_space_destroy(&s);
    }
    // An absolute time already past ends the wait at the next interrupt.
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    utask u;
    XT_ASSERT(t, utask_start(&u, &s, [](utask *) -> long {
        const timespec past = { 0, 1 };
        return sys_futex((u32 *)FUTEX_WORDS_BASE, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0,
                         (timespec *)&past, nullptr, ~0u);
    }, 0, "futex-past") == 0);
    utask_settle_until_done(&u);
    XT_EXPECT_EQ(t, u.result, (long)-ETIMEDOUT);
    utask_reap(&u);
    futex_space_destroy(&s);
}

XTEST_SUITE_BOOT(futex, XTEST_CASE(futex_refusals), XTEST_CASE(futex_wake_counts_and_bitsets),
            XTEST_CASE(futex_wake_order), XTEST_CASE(futex_keys_across_spaces),
            XTEST_CASE(futex_requeue_counts), XTEST_CASE(futex_wake_op_cases),
            XTEST_CASE(futex_timeouts_and_signals));
