// Test fixture for the priority-sifting reader-writer lock: the inline
// fast paths a user of the lock writes, the execution contexts the cases
// run the slow paths in, and test threads to sleep and wake on the lock.
#pragma once

#include <xumel/irqflags.h>
#include <xumel/psrwlock.h>
#include <xumel/softirq.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/sched/sched_fixture.h>

static inline u32 psrw_word(u32 *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }

// The reader fast path: one compare-and-swap while no writer is about.
static inline int psrw_fast_read(psrwlock *rw, u32 limit, int (*slow)(u32, psrwlock *)) {
    u32 uc = psrw_word(&rw->uc);
    if (!(uc & (UC_WRITER | UC_SLOW_WRITER)) && (uc & UC_READER_MASK) < limit &&
        __atomic_compare_exchange_n(&rw->uc, &uc, uc + UC_READER_OFFSET, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
        return 1;
    return slow(uc, rw);
}

static inline void psrw_fast_read_unlock(psrwlock *rw) {
    u32 v = __atomic_sub_fetch(&rw->uc, UC_READER_OFFSET, __ATOMIC_SEQ_CST);
    if (v & UC_WQ_ACTIVE)
        _psrwlock_wakeup(v, rw);
}

// The masking a writer applies before its fast path.
static inline void psrw_fast_write_mask(psrwlock *rw) {
    u32 r = rw->rctx_bitmap;
    if (rw->wctx == PSR_IRQ) {
        if (r & PSR_BH_MASK)
            local_bh_disable();
    } else if (r & PSR_IRQ_MASK) {
        local_irq_disable();
    } else if ((r & PSR_BH_MASK) && rw->wctx != PSR_BH) {
        local_bh_disable();
    }
}

// Where a case calls the slow paths from.
enum psrw_ctx { CTX_THREAD, CTX_BH, CTX_IRQOFF };

// Enters a context for the scope of the guard.
struct psrw_ctx_guard {
    psrw_ctx ctx;
    explicit psrw_ctx_guard(psrw_ctx c) : ctx(c) {
        if (ctx == CTX_BH)
            local_bh_disable();
        else if (ctx == CTX_IRQOFF)
            local_irq_disable();
    }
    ~psrw_ctx_guard() {
        if (ctx == CTX_BH)
            local_bh_enable();
        else if (ctx == CTX_IRQOFF)
            local_irq_enable();
    }
    psrw_ctx_guard(const psrw_ctx_guard &) = delete;
    psrw_ctx_guard &operator=(const psrw_ctx_guard &) = delete;
};

// Warning reports in the log since mark.
static inline int psrw_warnings_since(u32 mark) {
    static char log[8192];
    log_since(mark, log, sizeof(log));
    int n = 0;
    for (const char *p = log; (p = strstr(p, "Badness at")) != nullptr; p++)
        n++;
    return n;
}

// True once cond holds, letting other tasks run meanwhile; false when
// it never did.
template <typename F> static inline bool psrw_yield_until(F cond) {
    for (int i = 0; i < 100000; i++) {
        if (cond())
            return true;
        yield();
    }
    return cond();
}

struct psrw_case_body {
    void (*fn)(xtest *t);
    xtest *t;
};

static inline void psrw_case_entry(test_thread *th) {
    psrw_case_body *b = (psrw_case_body *)th->arg;
    b->fn(b->t);
}

// Runs a case in a test thread: thread context with interrupts enabled,
// which the boot task running the suites is not.
static inline void psrw_run_in_thread(xtest *t, void (*fn)(xtest *t)) {
    psrw_case_body b = { fn, t };
    test_thread *th = test_thread_create(0, psrw_case_entry, "psrw-case");
    th->arg = (long)&b;
    test_thread_start(th);
    for (int i = 0; !th->done && i < 200000; i++) {
        schedule();
        if (!th->done)
            test_tick();
    }
    if (!th->done)
        xtest_fail(t, __FILE__, __LINE__, "case thread did not finish");
}

// A further thread started from a case; slots 1 and up.
static inline test_thread *psrw_spawn(int slot, void (*fn)(test_thread *), void *arg,
                                      const char *name) {
    test_thread *th = test_thread_create(slot, fn, name);
    th->arg = (long)arg;
    test_thread_start(th);
    return th;
}
