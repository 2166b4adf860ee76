// The lock entry points: what each form does to the interrupt enable, the
// softirq count and the preemption depth, the _bh unlock running pending
// softirqs after the lock is free, the trylocks, the lock text bounds, and
// smp_call_function_single keeping the caller's interrupt state.
#include <asm/reg.h>
#include <kernel/locking/spinlock_internal.h>
#include <kernel/panic_internal.h>
#include <kernel/softirq_internal.h>
#include <xumel/bug.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/panic.h>
#include <xumel/preempt.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sections.h>
#include <xumel/smp.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>

// Lock debugging on for the case; a report switches it off, sets
// oops_in_progress and raises the console level: all of it is put back,
// with the interrupt state.
struct entry_case_guard {
    int enabled = lock_debug_enabled;
    int silent = lock_debug_silent;
    int oops = oops_in_progress;
    int level = console_loglevel;
    unsigned long taint = taint_flags;
    unsigned long flags = arch_local_irq_save();
    entry_case_guard() {
        lock_debug_enabled = 1;
        lock_debug_silent = 0;
    }
    ~entry_case_guard() {
        lock_debug_enabled = enabled;
        lock_debug_silent = silent;
        oops_in_progress = oops;
        console_loglevel = level;
        taint_flags = taint;
        arch_local_irq_restore(flags);
    }
};

static void set_irqs(bool on) {
    if (on)
        local_irq_enable();
    else
        local_irq_disable();
}

static DEFINE_SPINLOCK(sl);
static DEFINE_RWLOCK(rw);
static unsigned long form_flags;

enum held_record { rec_spin, rec_read, rec_write };

static bool record_held(held_record r) {
    switch (r) {
    case rec_spin:
        return sl.slock == 0 && sl.owner == current && sl.owner_cpu == 0;
    case rec_write:
        return rw.owner == current && rw.owner_cpu == 0;
    case rec_read:
        break;
    }
    return rw.owner == SPINLOCK_OWNER_INIT && rw.owner_cpu == ~0u;
}

static bool record_free(held_record r) {
    if (r == rec_spin)
        return sl.slock == 1 && sl.owner == SPINLOCK_OWNER_INIT && sl.owner_cpu == ~0u;
    return rw.owner == SPINLOCK_OWNER_INIT && rw.owner_cpu == ~0u;
}

static const struct lock_form {
    const char *name;
    void (*lock)();
    void (*unlock)();
    held_record rec;
    bool irqs_off; // while held
    bool bh;       // softirqs disabled while held
} forms[] = {
    { "spin", [] { _raw_spin_lock(&sl); }, [] { _raw_spin_unlock(&sl); }, rec_spin, false, false },
    { "spin_irq", [] { _raw_spin_lock_irq(&sl); }, [] { _raw_spin_unlock_irq(&sl); }, rec_spin,
      true, false },
    { "spin_irqsave", [] { form_flags = _raw_spin_lock_irqsave(&sl); },
      [] { _raw_spin_unlock_irqrestore(&sl, form_flags); }, rec_spin, true, false },
    { "spin_bh", [] { _raw_spin_lock_bh(&sl); }, [] { _raw_spin_unlock_bh(&sl); }, rec_spin,
      false, true },
    { "spin_trylock", [] { (void)_raw_spin_trylock(&sl); }, [] { _raw_spin_unlock(&sl); },
      rec_spin, false, false },
    { "spin_trylock_bh", [] { (void)_raw_spin_trylock_bh(&sl); },
      [] { _raw_spin_unlock_bh(&sl); }, rec_spin, false, true },
    { "read", [] { _raw_read_lock(&rw); }, [] { _raw_read_unlock(&rw); }, rec_read, false, false },
    { "read_irq", [] { _raw_read_lock_irq(&rw); }, [] { _raw_read_unlock_irq(&rw); }, rec_read,
      true, false },
    { "read_irqsave", [] { form_flags = _raw_read_lock_irqsave(&rw); },
      [] { _raw_read_unlock_irqrestore(&rw, form_flags); }, rec_read, true, false },
    { "read_bh", [] { _raw_read_lock_bh(&rw); }, [] { _raw_read_unlock_bh(&rw); }, rec_read,
      false, true },
    { "read_trylock", [] { (void)_raw_read_trylock(&rw); }, [] { _raw_read_unlock(&rw); },
      rec_read, false, false },
    { "write", [] { _raw_write_lock(&rw); }, [] { _raw_write_unlock(&rw); }, rec_write, false,
      false },
    { "write_irq", [] { _raw_write_lock_irq(&rw); }, [] { _raw_write_unlock_irq(&rw); },
      rec_write, true, false },
    { "write_irqsave", [] { form_flags = _raw_write_lock_irqsave(&rw); },
      [] { _raw_write_unlock_irqrestore(&rw, form_flags); }, rec_write, true, false },
    { "write_bh", [] { _raw_write_lock_bh(&rw); }, [] { _raw_write_unlock_bh(&rw); }, rec_write,
      false, true },
    { "write_trylock", [] { (void)_raw_write_trylock(&rw); }, [] { _raw_write_unlock(&rw); },
      rec_write, false, false },
    // The inline _bh forms the kernel's own code takes.
    { "spin_bh inline", [] { spin_lock_bh(&sl); }, [] { spin_unlock_bh(&sl); }, rec_spin, false,
      true },
    { "read_bh inline", [] { read_lock_bh(&rw); }, [] { read_unlock_bh(&rw); }, rec_read, false,
      true },
    { "write_bh inline", [] { write_lock_bh(&rw); }, [] { write_unlock_bh(&rw); }, rec_write,
      false, true },
};

// Every form, from both interrupt states: the lock record, the interrupt
// enable and the softirq count while held and after, and a preemption
// depth no form touches.
static void forms_switch_what_they_say(xtest *t) {
    for (const auto &f : forms) {
        for (int on = 1; on >= 0; on--) {
            bool irqs_on = on;
            entry_case_guard g;
            set_irqs(irqs_on);
            u32 mark = log_mark();
            s32 before = preempt_count();
            f.lock();
            bool held = record_held(f.rec);
            bool off_held = irqs_disabled();
            s32 pc_held = preempt_count();
            f.unlock();
            bool off_after = irqs_disabled();
            s32 pc_after = preempt_count();
            bool freed = record_free(f.rec);
            set_irqs(false);

            XT_EXPECT(t, held);
            XT_EXPECT(t, freed);
            XT_EXPECT_EQ(t, off_held, f.irqs_off || !irqs_on);
            XT_EXPECT_EQ(t, pc_held, before + (f.bh ? SOFTIRQ_OFFSET : 0));
            XT_EXPECT_EQ(t, pc_after, before);
            // An _irq unlock switches interrupts on whatever they were.
            bool irq_form = f.irqs_off && !strstr(f.name, "irqsave");
            XT_EXPECT_EQ(t, off_after, irq_form ? false : !irqs_on);
            XT_EXPECT_EQ(t, log_end, mark);
            if (t->failures) {
                printk(KERN_ERR "xtest: ... form %s, interrupts %s\n", f.name,
                       irqs_on ? "on" : "off");
                return;
            }
        }
    }
}

// A restore writes back only the interrupt-enable bit of the saved word.
static void irqrestore_writes_only_ee(xtest *t) {
    static const struct {
        const char *name;
        unsigned long (*lock)();
        void (*unlock)(unsigned long flags);
    } restores[] = {
        { "spin", [] { return _raw_spin_lock_irqsave(&sl); },
          [](unsigned long f) { _raw_spin_unlock_irqrestore(&sl, f); } },
        { "read", [] { return _raw_read_lock_irqsave(&rw); },
          [](unsigned long f) { _raw_read_unlock_irqrestore(&rw, f); } },
        { "write", [] { return _raw_write_lock_irqsave(&rw); },
          [](unsigned long f) { _raw_write_unlock_irqrestore(&rw, f); } },
    };
    for (const auto &r : restores) {
        entry_case_guard g;
        local_irq_enable();
        unsigned long msr = mfmsr();
        // The saved word with its enable bit cleared, the bit alone, and 0.
        const unsigned long words[] = { r.lock(), msr & ~MSR_EE, MSR_EE, 0 };
        r.unlock(words[0]);
        XT_EXPECT_EQ(t, words[0], msr);
        for (unsigned long w : words) {
            local_irq_enable();
            (void)r.lock();
            r.unlock(w);
            unsigned long after = mfmsr();
            XT_EXPECT_EQ(t, after, (msr & ~MSR_EE) | (w & MSR_EE));
        }
        local_irq_disable();
        if (t->failures) {
            printk(KERN_ERR "xtest: ... %s lock\n", r.name);
            return;
        }
    }
}

// The slot borrowed for a test softirq, the inline mode, and a handler
// that notes what it saw.
struct borrowed_softirq {
    softirq_action saved = softirq_vec[BLOCK_IOPOLL_SOFTIRQ];
    int mode = softirq_preemption;
    explicit borrowed_softirq(void (*fn)(softirq_action *)) {
        softirq_preemption = 0;
        softirq_set_action(BLOCK_IOPOLL_SOFTIRQ, fn);
    }
    ~borrowed_softirq() {
        softirq_vec[BLOCK_IOPOLL_SOFTIRQ] = saved;
        softirq_preemption = mode;
    }
};

static int bh_runs;
static bool bh_saw_free;
static void note_bh_run(softirq_action *) {
    bh_runs++;
    bh_saw_free = record_free(rec_spin) && record_free(rec_write);
}

// Softirqs raised under a _bh lock run in its unlock, after the lock is
// marked free; a trylock_bh that fails runs them at once.
static void bh_unlock_runs_pending(xtest *t) {
    static const struct {
        const char *name;
        bool (*lock)();
        void (*unlock)();
    } cases[] = {
        { "spin", [] { _raw_spin_lock_bh(&sl); return true; }, [] { _raw_spin_unlock_bh(&sl); } },
        { "spin_trylock", [] { return _raw_spin_trylock_bh(&sl) == 1; },
          [] { _raw_spin_unlock_bh(&sl); } },
        { "read", [] { _raw_read_lock_bh(&rw); return true; }, [] { _raw_read_unlock_bh(&rw); } },
        { "write", [] { _raw_write_lock_bh(&rw); return true; },
          [] { _raw_write_unlock_bh(&rw); } },
        { "spin inline", [] { spin_lock_bh(&sl); return true; }, [] { spin_unlock_bh(&sl); } },
        { "read inline", [] { read_lock_bh(&rw); return true; }, [] { read_unlock_bh(&rw); } },
        { "write inline", [] { write_lock_bh(&rw); return true; }, [] { write_unlock_bh(&rw); } },
        { "bh inline", [] { local_bh_disable(); return true; }, [] { local_bh_enable(); } },
    };
    for (const auto &c : cases) {
        entry_case_guard g;
        borrowed_softirq b(note_bh_run);
        local_irq_enable();
        bh_runs = 0;
        bh_saw_free = false;
        bool took = c.lock();
        softirq_raise(BLOCK_IOPOLL_SOFTIRQ);
        int runs_held = bh_runs;
        c.unlock();
        int runs_after = bh_runs;
        local_irq_disable();
        XT_EXPECT(t, took);
        XT_EXPECT_EQ(t, runs_held, 0);
        XT_EXPECT_EQ(t, runs_after, 1);
        XT_EXPECT(t, bh_saw_free);
        XT_EXPECT_EQ(t, softirq_count(), 0ul);
        if (t->failures) {
            printk(KERN_ERR "xtest: ... %s\n", c.name);
            return;
        }
    }
}

// In a hard interrupt the inline enable leaves what is pending to the
// interrupt's exit, which runs it once the count allows.
static void bh_enable_in_irq_defers(xtest *t) {
    entry_case_guard g;
    borrowed_softirq b(note_bh_run);
    bh_runs = 0;
    irq_enter_account();
    spin_lock_bh(&sl);
    softirq_raise(BLOCK_IOPOLL_SOFTIRQ);
    spin_unlock_bh(&sl);
    int runs_in_irq = bh_runs;
    bool still_pending = softirq_pending_mask & (1u << BLOCK_IOPOLL_SOFTIRQ);
    irq_exit_run_softirqs();
    XT_EXPECT_EQ(t, runs_in_irq, 0);
    XT_EXPECT(t, still_pending);
    XT_EXPECT_EQ(t, bh_runs, 1);
    XT_EXPECT_EQ(t, preempt_count() & (PC_IRQ_MASK | PC_PREEMPT_MASK), 0u);
}

// A trylock on a held lock returns 0 and reports once, leaving the
// softirq count and the holder's record as they were.
static void spin_trylock_held(xtest *t) {
    static const struct {
        const char *name;
        int (*trylock)(spinlock_t *l);
    } tries[] = {
        { "trylock", _raw_spin_trylock },
        { "trylock_bh", _raw_spin_trylock_bh },
    };
    for (const auto &c : tries) {
        static char text[1024];
        entry_case_guard g;
        _raw_spin_lock(&sl);
        s32 before = preempt_count();
        bool irqs_off = irqs_disabled();
        u32 mark = log_mark();
        int got = c.trylock(&sl);
        log_since(mark, text, sizeof(text));
        XT_EXPECT_EQ(t, got, 0);
        XT_EXPECT_EQ(t, preempt_count(), before);
        XT_EXPECT_EQ(t, irqs_disabled(), irqs_off);
        XT_EXPECT(t, record_held(rec_spin));
        XT_EXPECT_EQ(t, count_substr(text, "BUG: spinlock trylock failure on UP on CPU#0"), 1);
        lock_debug_enabled = 1;
        _raw_spin_unlock(&sl);
        XT_EXPECT(t, record_free(rec_spin));
        if (t->failures) {
            printk(KERN_ERR "xtest: ... %s\n", c.name);
            return;
        }
    }
}

static task_struct other_writer = { .pid = 43, .comm = "xtwriter" };

// The reader-writer trylocks succeed even on a write-held lock; the write
// try takes over the recorded owner, and nothing is reported.
static void rw_trylocks_always_succeed(xtest *t) {
    entry_case_guard g;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, _raw_read_trylock(&rw), 1);
    _raw_read_unlock(&rw);
    XT_EXPECT_EQ(t, _raw_write_trylock(&rw), 1);
    XT_EXPECT(t, record_held(rec_write));
    rw.owner = &other_writer;
    XT_EXPECT_EQ(t, _raw_read_trylock(&rw), 1);
    _raw_read_unlock(&rw);
    XT_EXPECT(t, rw.owner == &other_writer);
    XT_EXPECT_EQ(t, _raw_write_trylock(&rw), 1);
    XT_EXPECT(t, record_held(rec_write));
    _raw_write_unlock(&rw);
    XT_EXPECT(t, record_free(rec_write));
    XT_EXPECT_EQ(t, log_end, mark);
    XT_EXPECT_EQ(t, lock_debug_enabled, 1);
}


// Every entry point lies in the lock text; the byte after it, the byte
// before it and the code around the entry points do not.
static void lock_text_bounds(xtest *t) {
    static const struct {
        const char *name;
        unsigned long addr;
    } entries[] = {
#define E(fn) { #fn, (unsigned long)fn }
        E(_raw_spin_lock), E(_raw_spin_lock_irq), E(_raw_spin_lock_irqsave), E(_raw_spin_lock_bh),
        E(_raw_spin_unlock), E(_raw_spin_unlock_irq), E(_raw_spin_unlock_irqrestore),
        E(_raw_spin_unlock_bh), E(_raw_spin_trylock), E(_raw_spin_trylock_bh),
        E(_raw_read_lock), E(_raw_read_lock_irq), E(_raw_read_lock_irqsave), E(_raw_read_lock_bh),
        E(_raw_read_unlock), E(_raw_read_unlock_irq), E(_raw_read_unlock_irqrestore),
        E(_raw_read_unlock_bh), E(_raw_read_trylock),
        E(_raw_write_lock), E(_raw_write_lock_irq), E(_raw_write_lock_irqsave),
        E(_raw_write_lock_bh), E(_raw_write_unlock), E(_raw_write_unlock_irq),
        E(_raw_write_unlock_irqrestore), E(_raw_write_unlock_bh), E(_raw_write_trylock),
#undef E
    };
    static_assert(ARRAY_SIZE(entries) == 28);
    unsigned long start = (unsigned long)__lock_text_start, end = (unsigned long)__lock_text_end;
    unsigned long first = ~0ul;
    for (const auto &e : entries) {
        if (!in_lock_functions(e.addr))
            xtest_fail(t, __FILE__, __LINE__, "%s at %08lx is outside the lock text", e.name,
                       e.addr);
        first = min(first, e.addr);
    }
    // The block starts at its first entry point, or at most at the
    // alignment padding just before it.
    XT_EXPECT(t, first >= start && first - start < 16);
    XT_EXPECT(t, end > start);
    XT_EXPECT_EQ(t, in_lock_functions(start - 1), 0);
    XT_EXPECT_EQ(t, in_lock_functions(end - 1), 1);
    XT_EXPECT_EQ(t, in_lock_functions(end), 0);
    static const unsigned long outside[] = {
        (unsigned long)spinlock_debug_lock,
        (unsigned long)_atomic_dec_and_lock,
        (unsigned long)in_lock_functions,
        (unsigned long)smp_call_function_single,
        (unsigned long)local_bh_enable_ip,
    };
    for (unsigned long a : outside)
        XT_EXPECT_EQ(t, in_lock_functions(a), 0);
}

static struct {
    int calls;
    void *info;
    bool irqs_off;
} cross;

static void note_cross_call(void *info) {
    cross.calls++;
    cross.info = info;
    cross.irqs_off = irqs_disabled();
}

// The call runs here with interrupts off and gives back the caller's
// interrupt state, whichever it was; a processor other than 0 warns and
// the call still runs.
static void cross_call_keeps_irq_state(xtest *t) {
    static const struct {
        int cpu;
        bool irqs_on;
        int wait;
    } cases[] = {
        { 0, true, 1 }, { 0, false, 1 }, { 0, false, 0 }, { 1, true, 1 }, { 1, false, 0 },
    };
    for (const auto &c : cases) {
        static char text[2048];
        entry_case_guard g;
        int arg;
        set_irqs(c.irqs_on);
        cross = {};
        u32 mark = log_mark();
        int ret = smp_call_function_single(c.cpu, note_cross_call, &arg, c.wait);
        bool off_after = irqs_disabled();
        local_irq_disable();
        log_since(mark, text, sizeof(text));
        XT_EXPECT_EQ(t, ret, 0);
        XT_EXPECT_EQ(t, cross.calls, 1);
        XT_EXPECT(t, cross.info == &arg);
        XT_EXPECT(t, cross.irqs_off);
        XT_EXPECT_EQ(t, off_after, !c.irqs_on);
        XT_EXPECT_EQ(t, count_substr(text, "Badness at "), c.cpu != 0 ? 1 : 0);
        if (c.cpu != 0)
            XT_EXPECT(t, test_taint(TAINT_WARN));
        if (t->failures) {
            printk(KERN_ERR "xtest: ... cpu %d, interrupts %s\n", c.cpu, c.irqs_on ? "on" : "off");
            return;
        }
    }
}

XTEST_SUITE(lock_entry,
            XTEST_CASE(forms_switch_what_they_say),
            XTEST_CASE(irqrestore_writes_only_ee),
            XTEST_CASE(bh_unlock_runs_pending),
            XTEST_CASE(bh_enable_in_irq_defers),
            XTEST_CASE(spin_trylock_held),
            XTEST_CASE(rw_trylocks_always_succeed),
            XTEST_CASE(lock_text_bounds),
            XTEST_CASE(cross_call_keeps_irq_state));
