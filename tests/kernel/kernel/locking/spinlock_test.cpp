// Tests of spin-lock checking: deliberately misused locks and the reports
// they leave in the log, the once-a-boot rule, clean use that reports
// nothing, and _atomic_dec_and_lock. The lock-up report is the boot test
// "lib_spinlock_lockup" (spinlock_lockup suite below).
#include <asm/time.h>
#include <kernel/panic_internal.h>
#include <kernel/printk_internal.h>
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>

// Lock debugging on for the case; a report switches it off, sets
// oops_in_progress and raises the console level: all of it is put back.
struct lock_report_guard {
    int enabled = lock_debug_enabled;
    int silent = lock_debug_silent;
    int oops = oops_in_progress;
    int level = console_loglevel;
    lock_report_guard() { arm(); }
    void arm() {
        lock_debug_enabled = 1;
        lock_debug_silent = 0;
    }
    ~lock_report_guard() {
        lock_debug_enabled = enabled;
        lock_debug_silent = silent;
        oops_in_progress = oops;
        console_loglevel = level;
    }
};

static char logtext[4096];

static const char *ring_since(u32 mark) { return log_since(mark, logtext, sizeof(logtext)); }

// The first two lines of text, to compare with a report's header.
static const char *first_lines(const char *text, char *buf, size_t size) {
    const char *nl = strchr(text, '\n');
    if (nl)
        nl = strchr(nl + 1, '\n');
    size_t n = nl ? nl + 1 - text : strlen(text);
    strlcpy(buf, text, min(n + 1, size));
    return buf;
}

static task_struct other_task = { .pid = 42, .comm = "xtother" };

enum lock_op { op_lock, op_unlock, op_trylock, op_handed_over };

static void spinlock_misuse_reports(xtest *t) {
    static const struct {
        const char *name;
        u32 slock, magic, owner_cpu;
        task_struct *owner; // nullptr: the current task
        lock_op op;
        const char *check;
        const char *owner_text; // nullptr: the current task
    } cases[] = {
        // The owner and processor checks fail too, but only the first report prints.
        { "free unlock", 1, SPINLOCK_MAGIC, 0xffffffffu, SPINLOCK_OWNER_INIT, op_unlock,
          "already unlocked", "<none>/-1" },
        { "recursion", 1, SPINLOCK_MAGIC, 0, nullptr, op_lock, "recursion", nullptr },
        { "cpu recursion", 1, SPINLOCK_MAGIC, 0, &other_task, op_lock, "cpu recursion",
          "xtother/42" },
        { "wrong owner", 0, SPINLOCK_MAGIC, 0, &other_task, op_unlock, "wrong owner",
          "xtother/42" },
        { "wrong CPU", 0, SPINLOCK_MAGIC, 1, nullptr, op_unlock, "wrong CPU", nullptr },
        { "bad magic", 1, 0x12345678, 0xffffffffu, SPINLOCK_OWNER_INIT, op_lock, "bad magic",
          "<none>/-1" },
        { "null owner", 1, 0x0bad0bad, 0xffffffffu, (task_struct *)1, op_lock, "bad magic",
          "<none>/-1" },
        { "held trylock", 0, SPINLOCK_MAGIC, 0, nullptr, op_trylock, "trylock failure on UP",
          nullptr },
        // The switch's release of a lock another task took: the owner becomes
        // this task, and the other checks stand.
        { "handed over, wrong CPU", 0, SPINLOCK_MAGIC, 1, &other_task, op_handed_over,
          "wrong CPU", nullptr },
        { "handed over, free", 1, SPINLOCK_MAGIC, 0xffffffffu, SPINLOCK_OWNER_INIT,
          op_handed_over, "already unlocked", nullptr },
    };
    for (const auto &c : cases) {
        lock_report_guard g;
        spinlock_t lock;
        lock.slock = c.slock;
        lock.magic = c.magic;
        lock.owner_cpu = c.owner_cpu;
        lock.owner = c.owner ? c.owner : current;
        if (c.owner == (task_struct *)1)
            lock.owner = nullptr;
        char want[256], got[256], self[40];
        snprintf(self, sizeof(self), "%s/%d", current->cmd_name, current->pid);
        int n = snprintf(want, sizeof(want), "<0>BUG: spinlock %s on CPU#0, %s\n", c.check, self);
        snprintf(want + n, sizeof(want) - n,
                 "<0> lock: %p, .magic: %08x, .owner: %s, .owner_cpu: %d\n", &lock, c.magic,
                 c.owner_text ? c.owner_text : self, (int)c.owner_cpu);

        u32 mark = log_end;
        int tried = -1;
        if (c.op == op_lock)
            spin_lock(&lock);
        else if (c.op == op_unlock)
            spin_unlock(&lock);
        else if (c.op == op_handed_over)
            spin_release_handed_over(&lock);
        else
            tried = spin_trylock(&lock);
        const char *text = ring_since(mark);
        int reports = count_substr(text, "BUG:");
        int stack = count_substr(text, "Call Trace:");
        int debugging = lock_debug_enabled;

        // The operation went on as if the checks had passed.
        if (c.op == op_lock) {
            XT_EXPECT_EQ(t, lock.slock, 0u);
            XT_EXPECT(t, lock.owner == current);
            XT_EXPECT_EQ(t, lock.owner_cpu, 0u);
        } else if (c.op == op_unlock || c.op == op_handed_over) {
            XT_EXPECT_EQ(t, lock.slock, 1u);
            XT_EXPECT(t, lock.owner == SPINLOCK_OWNER_INIT);
            XT_EXPECT_EQ(t, lock.owner_cpu, 0xffffffffu);
        } else {
            XT_EXPECT_EQ(t, tried, 0);
            XT_EXPECT_EQ(t, lock.slock, 0u);
        }
        XT_EXPECT_STREQ(t, first_lines(text, got, sizeof(got)), want);
        XT_EXPECT_EQ(t, reports, 1);
        XT_EXPECT_EQ(t, stack, 1);
        XT_EXPECT_EQ(t, debugging, 0);
        if (t->failures)
            printk(KERN_ERR "xtest: ... in case \"%s\"\n", c.name);
    }
}

// After the first report of a boot the checks stay silent.
static void spinlock_reports_once(xtest *t) {
    lock_report_guard g;
    DEFINE_SPINLOCK(a);
    DEFINE_SPINLOCK(b);
    u32 mark = log_end;
    spin_unlock(&a);
    spin_unlock(&b);
    b.magic = 0;
    spin_lock(&b);
    spin_unlock(&b);
    int reports = count_substr(ring_since(mark), "BUG:");
    XT_EXPECT_EQ(t, reports, 1);
    XT_EXPECT(t, strstr(logtext, "&b") == nullptr);
    XT_EXPECT_EQ(t, b.slock, 1u);

    // Silenced debugging never prints.
    g.arm();
    lock_debug_silent = 1;
    mark = log_end;
    spin_unlock(&a);
    XT_EXPECT_EQ(t, log_end, mark);
    XT_EXPECT_EQ(t, lock_debug_enabled, 0);
}

static void rwlock_misuse_reports(xtest *t) {
    static const struct {
        const char *check;
        void (*misuse)(rwlock_t *l);
    } cases[] = {
        { "recursion", [](rwlock_t *l) { write_lock(l); write_lock(l); } },
        { "cpu recursion",
          [](rwlock_t *l) { write_lock(l); l->owner = &other_task; write_lock(l); } },
        { "wrong owner", [](rwlock_t *l) { write_lock(l); l->owner = &other_task; write_unlock(l); } },
        { "wrong CPU", [](rwlock_t *l) { write_lock(l); l->owner_cpu = 1; write_unlock(l); } },
        { "wrong owner", [](rwlock_t *l) { write_unlock(l); } },
        { "bad magic", [](rwlock_t *l) { l->magic = 0xdead4ead; read_lock(l); } },
        { "bad magic", [](rwlock_t *l) { l->magic = 0; read_unlock(l); } },
        { "bad magic", [](rwlock_t *l) { l->magic = 0; write_lock(l); } },
        { "bad magic", [](rwlock_t *l) { write_lock(l); l->magic = 0; write_unlock(l); } },
        { "bad magic",
          [](rwlock_t *l) {
              unsigned long f;
              read_lock_irqsave(l, f);
              l->magic = 0;
              read_unlock_irqrestore(l, f);
          } },
    };
    for (const auto &c : cases) {
        lock_report_guard g;
        rwlock_t lock;
        rwlock_init(&lock);
        char want[128];
        snprintf(want, sizeof(want), "<0>BUG: rwlock %s on CPU#0, %s/%d, %p\n", c.check,
                 current->cmd_name, current->pid, &lock);
        u32 mark = log_end;
        c.misuse(&lock);
        const char *text = ring_since(mark);
        XT_EXPECT(t, !strncmp(text, want, strlen(want)));
        XT_EXPECT_EQ(t, count_substr(text, "BUG:"), 1);
        XT_EXPECT_EQ(t, count_substr(text, "Call Trace:"), 1);
        if (t->failures) {
            printk(KERN_ERR "xtest: ... in case \"%s\", got: %.80s\n", c.check, text);
            return;
        }
    }
}

// Clean use through every entry point: nothing reported, the records kept
// and interrupts switched as each form says.
static void locks_used_cleanly(xtest *t) {
    lock_report_guard g;
    static DEFINE_SPINLOCK(s);
    static DEFINE_RWLOCK(rw);
    u32 mark = log_end;
    unsigned long flags;
    bool irq_off_before = irqs_disabled();

    spin_lock(&s);
    bool held = spin_is_locked(&s) && s.owner == current && s.owner_cpu == 0;
    spin_unlock(&s);
    bool freed = !spin_is_locked(&s) && s.owner == SPINLOCK_OWNER_INIT && s.owner_cpu == ~0u;

    spin_lock_irqsave(&s, flags);
    bool irq_off = irqs_disabled();
    spin_unlock_irqrestore(&s, flags);
    bool irq_back = irqs_disabled() == irq_off_before;

    int took = spin_trylock(&s);
    bool try_owner = s.owner == current;
    spin_unlock(&s);

    {
        irq_spin_guard ig(&s);
    }
    read_lock(&rw);
    read_lock(&rw); // readers nest
    read_unlock(&rw);
    read_unlock(&rw);
    write_lock_irqsave(&rw, flags);
    bool w_owner = rw.owner == current && rw.owner_cpu == 0 && irqs_disabled();
    write_unlock_irqrestore(&rw, flags);
    bool w_freed = rw.owner == SPINLOCK_OWNER_INIT && rw.owner_cpu == ~0u;
    { irq_read_guard rg(&rw); }
    { irq_write_guard wg(&rw); }

    spinlock_t dyn;
    memset(&dyn, 0, sizeof(dyn));
    spin_lock_init(&dyn);
    bool init_ok = dyn.slock == 1 && dyn.magic == SPINLOCK_MAGIC && dyn.owner_cpu == ~0u &&
                   dyn.owner == SPINLOCK_OWNER_INIT;
    spin_lock(&dyn);
    spin_unlock(&dyn);

    XT_EXPECT_EQ(t, log_end, mark);
    XT_EXPECT_EQ(t, lock_debug_enabled, 1);
    XT_EXPECT(t, held);
    XT_EXPECT(t, freed);
    XT_EXPECT(t, irq_off);
    XT_EXPECT(t, irq_back);
    XT_EXPECT_EQ(t, took, 1);
    XT_EXPECT(t, try_owner);
    XT_EXPECT(t, w_owner);
    XT_EXPECT(t, w_freed);
    XT_EXPECT(t, init_ok);
}

// The held-lock count is the running task's: each lock raises it and each
// release lowers it; a new kernel thread starts at 0 once its first switch
// has let the runqueue lock go, and a task's count is as it left it across
// the switches to another task and back.
struct held_seen {
    u32 at_start, after_yield, in_lock;
    completion done;
};

static int held_thread(void *data) {
    held_seen *h = (held_seen *)data;
    static DEFINE_SPINLOCK(l);
    h->at_start = spin_locks_held;
    yield();
    h->after_yield = spin_locks_held;
    spin_lock(&l);
    h->in_lock = spin_locks_held;
    spin_unlock(&l);
    complete(&h->done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

static void held_count_follows_the_task(xtest *t) {
    lock_report_guard g;
    static DEFINE_SPINLOCK(a);
    static DEFINE_SPINLOCK(b);
    u32 mark = log_end;
    u32 held0 = spin_locks_held;
    spin_lock(&a);
    u32 one = spin_locks_held;
    spin_lock_irq(&b);
    u32 two = spin_locks_held;
    spin_unlock_irq(&b);
    spin_unlock(&a);
    XT_EXPECT_EQ(t, one, held0 + 1);
    XT_EXPECT_EQ(t, two, held0 + 2);
    XT_EXPECT_EQ(t, spin_locks_held, held0);

    held_seen h = {~0u, ~0u, ~0u, {}};
    init_completion(&h.done);
    task_struct *p = kthread_create(held_thread, &h, "xt-held");
    XT_ASSERT(t, !IS_ERR(p));
    wake_up_process(p);
    wait_for_completion(&h.done);
    XT_EXPECT_EQ(t, spin_locks_held, held0);
    kthread_stop(p);
    XT_EXPECT_EQ(t, h.at_start, 0u);
    XT_EXPECT_EQ(t, h.after_yield, 0u);
    XT_EXPECT_EQ(t, h.in_lock, 1u);
    XT_EXPECT_EQ(t, spin_locks_held, held0);
    XT_EXPECT_EQ(t, log_end, mark);
}

static void dec_and_lock_cases(xtest *t) {
    lock_report_guard g;
    static DEFINE_SPINLOCK(l);
    static const struct {
        int start, ret, after;
        bool locked;
    } cases[] = {
        { 2, 0, 1, false },
        { 5, 0, 4, false },
        { 1, 1, 0, true },
        { 0, 0, -1, false }, // taken and given back: nothing reached 0
        { -3, 0, -4, false },
    };
    u32 mark = log_end;
    for (const auto &c : cases) {
        atomic_t v = { c.start };
        int ret = atomic_dec_and_lock(&v, &l);
        XT_EXPECT_EQ(t, ret, c.ret);
        XT_EXPECT_EQ(t, v.counter, c.after);
        XT_EXPECT_EQ(t, spin_is_locked(&l), c.locked);
        if (spin_is_locked(&l)) {
            XT_EXPECT(t, l.owner == current);
            spin_unlock(&l);
        }
    }
    XT_EXPECT_EQ(t, log_end, mark);
}

// The guards: an early release lets go at once and the scope's end then
// does nothing; the softirq forms keep softirqs off exactly for the hold;
// the writer guards record the writer.
static void guards_release_once(xtest *t) {
    lock_report_guard g;
    static DEFINE_SPINLOCK(s);
    static DEFINE_RWLOCK(rw);
    u32 mark = log_end;
    bool bh_before = in_softirq();
    bool held = false, freed = false, bh_held = false, w_owner = false, bh_w_owner = false;
    {
        spin_guard sg(&s);
        held = spin_is_locked(&s) && s.owner == current;
        sg.unlock();
        freed = !spin_is_locked(&s) && s.owner == SPINLOCK_OWNER_INIT;
    }
    bool still_free = !spin_is_locked(&s);
    {
        bh_spin_guard bg(&s);
        bh_held = spin_is_locked(&s) && in_softirq();
    }
    bool bh_back = !spin_is_locked(&s) && in_softirq() == bh_before;
    {
        write_guard wg(&rw);
        w_owner = rw.owner == current;
    }
    bool w_freed = rw.owner == SPINLOCK_OWNER_INIT;
    {
        bh_write_guard bwg(&rw);
        bh_w_owner = rw.owner == current && in_softirq();
        bwg.unlock();
    }
    bool bh_w_back = rw.owner == SPINLOCK_OWNER_INIT && in_softirq() == bh_before;
    { bh_read_guard brg(&rw); }

    XT_EXPECT_EQ(t, log_end, mark);
    XT_EXPECT_EQ(t, lock_debug_enabled, 1);
    XT_EXPECT(t, held);
    XT_EXPECT(t, freed);
    XT_EXPECT(t, still_free);
    XT_EXPECT(t, bh_held);
    XT_EXPECT(t, bh_back);
    XT_EXPECT(t, w_owner);
    XT_EXPECT(t, w_freed);
    XT_EXPECT(t, bh_w_owner);
    XT_EXPECT(t, bh_w_back);
}

XTEST_SUITE(spinlock,
            XTEST_CASE(spinlock_misuse_reports),
            XTEST_CASE(spinlock_reports_once),
            XTEST_CASE(rwlock_misuse_reports),
            XTEST_CASE(locks_used_cleanly),
            XTEST_CASE(guards_release_once),
            XTEST_CASE(held_count_follows_the_task),
            XTEST_CASE(dec_and_lock_cases));

// A lock taken twice: the recursion report, then after one round of
// attempts the lock-up report; the board spins for good after it.
static void deliberate_lockup(xtest *t) {
    // Only when named: a run of every suite ("xtest=all") goes on.
    if (!strstr(boot_command_line, "xtest=spinlock_lockup"))
        return;
    static DEFINE_SPINLOCK(stuck);
    lock_debug_enabled = 1;
    loops_per_jiffy = 4; // a round of 4000 attempts
    printk(KERN_EMERG "xtest: lock %p taken twice\n", &stuck);
    spin_lock(&stuck);
    spin_lock(&stuck);
    xtest_fail(t, __FILE__, __LINE__, "the second spin_lock returned");
}

XTEST_SUITE(spinlock_lockup, XTEST_CASE(deliberate_lockup));
