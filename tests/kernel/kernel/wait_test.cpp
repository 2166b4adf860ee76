// Wait queues: the order entries queue in, the wake-up walk and its
// counts, the hand-over of an aborted exclusive wait, bit-wait keys and
// the interruptible sleep's signal test.
#include <xumel/bitops.h>
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/irqflags.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <xumel/wait.h>
#include <tests/kernel/framework/xtest.h>
#include "sync_fixture.h"

// An entry whose wake function records its name and answers as told.
struct probe_entry {
    wait_queue_t wait;
    char name;
    int answer;
    int flags_seen;
};

static char wake_log[16];
static int wake_log_len;

static int probe_wake(wait_queue_t *w, unsigned mode, int wake_flags, void *key) {
    probe_entry *p = container_of(w, probe_entry, wait);
    if (wake_log_len < (int)sizeof(wake_log) - 1)
        wake_log[wake_log_len++] = p->name;
    wake_log[wake_log_len] = '\0';
    p->flags_seen = wake_flags;
    return p->answer;
}

static void wake_log_reset(void) {
    wake_log_len = 0;
    wake_log[0] = '\0';
}

static void probe_init(probe_entry *p, char name, int answer) {
    init_waitqueue_func_entry(&p->wait, probe_wake);
    p->name = name;
    p->answer = answer;
    p->flags_seen = -1;
}

// Non-exclusive entries go in front, exclusive ones behind in arrival
// order, and the walk follows that order.
static void queue_order(xtest *t) {
    DECLARE_WAIT_QUEUE_HEAD(q);
    probe_entry a, b, x, y;
    probe_init(&a, 'a', 1);
    probe_init(&b, 'b', 1);
    probe_init(&x, 'x', 1);
    probe_init(&y, 'y', 1);
    add_wait_queue_exclusive(&q, &x.wait);
    add_wait_queue(&q, &a.wait);
    add_wait_queue_exclusive(&q, &y.wait);
    add_wait_queue(&q, &b.wait);
    XT_EXPECT(t, x.wait.wq_flags & WAIT_EXCLUSIVE);
    XT_EXPECT(t, !(a.wait.wq_flags & WAIT_EXCLUSIVE));
    wake_log_reset();
    __wake_up(&q, TASK_NORMAL, 0, nullptr);
    XT_EXPECT_STREQ(t, wake_log, "baxy");

    remove_wait_queue(&q, &a.wait);
    XT_EXPECT_EQ(t, (unsigned long)a.wait.wq_link.next, 0x00100100ul);
    XT_EXPECT_EQ(t, (unsigned long)a.wait.wq_link.prev, 0x00200200ul);
    remove_wait_queue(&q, &b.wait);
    remove_wait_queue(&q, &x.wait);
    remove_wait_queue(&q, &y.wait);
    XT_EXPECT(t, !waitqueue_active(&q));
}

// Two non-exclusive entries n, m, then exclusive ones; which wake
// functions a wake-up with a given count calls.
static void wake_counts(xtest *t) {
    static const struct {
        const char *excl_answers; // one char per exclusive entry: '1' wakes, '0' does not
        int count;
        const char *called;
    } cases[] = {
        { "11", 1, "nmA" },
        { "11", 2, "nmAB" },
        { "111", 0, "nmABC" },
        { "011", 1, "nmAB" },  // an entry that woke nobody does not use up the count
        { "001", 1, "nmABC" },
        { "000", 2, "nmABC" },
        { "", 1, "nm" },
    };
    for (const auto &c : cases) {
        DECLARE_WAIT_QUEUE_HEAD(q);
        probe_entry n, m, ex[3];
        probe_init(&n, 'n', 1);
        probe_init(&m, 'm', 0);
        add_wait_queue(&q, &m.wait);
        add_wait_queue(&q, &n.wait);
        int nr = (int)strlen(c.excl_answers);
        for (int i = 0; i < nr; i++) {
            probe_init(&ex[i], (char)('A' + i), c.excl_answers[i] - '0');
            add_wait_queue_exclusive(&q, &ex[i].wait);
        }
        wake_log_reset();
        __wake_up(&q, TASK_NORMAL, c.count, nullptr);
        XT_EXPECT_STREQ(t, wake_log, c.called);
    }
}

// The synchronous hint: __wake_up always gives it, __wake_up_sync only
// for a counted wake-up; the locked forms never.
static void wake_sync_hint(xtest *t) {
    DECLARE_WAIT_QUEUE_HEAD(q);
    probe_entry p;
    probe_init(&p, 'p', 1);
    add_wait_queue(&q, &p.wait);
    __wake_up(&q, TASK_NORMAL, 1, nullptr);
    XT_EXPECT_EQ(t, p.flags_seen, WAKE_SYNC);
    __wake_up_sync(&q, TASK_NORMAL, 1);
    XT_EXPECT_EQ(t, p.flags_seen, WAKE_SYNC);
    __wake_up_sync(&q, TASK_NORMAL, 0);
    XT_EXPECT_EQ(t, p.flags_seen, 0);
    p.flags_seen = -1;
    {
        irq_spin_guard g(&q.lock);
        wait_queue_wake_locked(&q, TASK_NORMAL);
    }
    XT_EXPECT_EQ(t, p.flags_seen, 0);
    __wake_up_sync_key(nullptr, TASK_NORMAL, 1, nullptr);
    remove_wait_queue(&q, &p.wait);
}

// An exclusive waiter that gives up after being chosen passes the wake-up
// on; one still queued just leaves.
static void abort_exclusive_passes_wakeup(xtest *t) {
    DECLARE_WAIT_QUEUE_HEAD(q);
    probe_entry next;
    probe_init(&next, 'x', 1);
    add_wait_queue_exclusive(&q, &next.wait);

    wait_queue_t me;
    init_waitqueue_entry(&me, current);
    wake_log_reset();
    abort_exclusive_wait(&q, &me, TASK_NORMAL, nullptr);
    XT_EXPECT_STREQ(t, wake_log, "x");
    XT_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);

    prepare_to_wait_exclusive(&q, &me, TASK_UNINTERRUPTIBLE);
    XT_EXPECT_EQ(t, current->state, (long)TASK_UNINTERRUPTIBLE);
    XT_EXPECT(t, q.waiters.prev == &me.wq_link);
    wake_log_reset();
    abort_exclusive_wait(&q, &me, TASK_NORMAL, nullptr);
    XT_EXPECT_STREQ(t, wake_log, "");
    XT_EXPECT(t, me.wq_link.next == &me.wq_link);
    remove_wait_queue(&q, &next.wait);
}

// prepare_to_wait queues once however often it is called; finish_wait
// unlinks and leaves the task running.
static void prepare_and_finish(xtest *t) {
    DECLARE_WAIT_QUEUE_HEAD(q);
    DEFINE_WAIT(w);
    prepare_to_wait(&q, &w, TASK_INTERRUPTIBLE);
    prepare_to_wait(&q, &w, TASK_INTERRUPTIBLE);
    XT_EXPECT(t, q.waiters.next == &w.wq_link && q.waiters.prev == &w.wq_link);
    XT_EXPECT_EQ(t, current->state, (long)TASK_INTERRUPTIBLE);
    finish_wait(&q, &w);
    XT_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
    XT_EXPECT(t, !waitqueue_active(&q));
    XT_EXPECT(t, w.wq_link.next == &w.wq_link);
    finish_wait(&q, &w);
    XT_EXPECT(t, !waitqueue_active(&q));
}

// A bit waiter's wake function answers only for its own word and bit, and
// only once the bit is clear.
static void bit_wait_keys(xtest *t) {
    static unsigned long words[2];
    DECLARE_WAIT_QUEUE_HEAD(q);
    bit_wait_entry e = { { &words[0], 3 }, {} };
    init_waitqueue_func_entry(&e.wait, wake_bit_function);
    e.wait.waiter = current; // running: a matching key finds nobody asleep
    add_wait_queue(&q, &e.wait);
    static const struct {
        int word, bit;
        unsigned long value;
    } cases[] = {
        { 1, 3, 0 }, { 0, 4, 0 }, { 0, 3, 1ul << 3 }, { 0, 3, 0 },
    };
    for (const auto &c : cases) {
        words[0] = c.value;
        bit_wait_key key = { &words[c.word], c.bit };
        XT_EXPECT_EQ(t, wake_bit_function(&e.wait, TASK_NORMAL, 0, &key), 0);
    }
    XT_EXPECT(t, waitqueue_active(&q));
    remove_wait_queue(&q, &e.wait);

    XT_EXPECT(t, bit_waitqueue(&words[0], 3) == bit_waitqueue(&words[0], 3));
    // An empty queue is not walked at all.
    wake_up_bit(&words[0], 3);
}

struct bit_sleeper {
    unsigned long *word;
    volatile bool waiting, done;
};

static int bit_sleep_action(void *) {
    schedule();
    return 0;
}

static int bit_sleeper_main(void *data) {
    bit_sleeper *b = (bit_sleeper *)data;
    b->waiting = true;
    out_of_line_wait_on_bit(b->word, 0, bit_sleep_action, TASK_UNINTERRUPTIBLE);
    b->done = true;
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

// A word outside the linear map (here in vmalloc space) has no descriptor
// in the page array: its queue must not depend on the memory that a page
// lookup would read past the array's end, which changes here between the
// wait and the wake.
static void bit_wait_vmalloc_word(xtest *t) {
    unsigned long *word = (unsigned long *)vmalloc(PAGE_SIZE);
    XT_ASSERT(t, word);
    page *guess = virt_to_page(word);
    if (guess >= mem_map && guess < mem_map + max_mapnr) {
        vfree(word); // the guess lands on some real page (1 GB board): nothing to show
        return;
    }
    *word = 1;
    static bit_sleeper b;
    b = { word, false, false };
    task_struct *p = kthread_create(bit_sleeper_main, &b, "bit-sleeper");
    XT_ASSERT(t, !IS_ERR(p));
    get_task_struct(p); // it ends on its own
    wake_up_process(p);
    for (int i = 0; i < 100 && !(b.waiting && p->run_state == TASK_UNINTERRUPTIBLE); i++)
        yield();
    XT_EXPECT(t, p->run_state == TASK_UNINTERRUPTIBLE);
    {
        irq_off_guard g;
        unsigned long saved = guess->flags;
        guess->flags ^= 1ul << 30; // another zone, as far as a lookup could tell
        clear_bit(0, word);
        wake_up_bit(word, 0);
        guess->flags = saved;
    }
    for (int i = 0; i < 100 && !b.done; i++)
        yield();
    XT_EXPECT(t, b.done);
    if (!b.done)
        wake_up_process(p); // the wake-up went to another queue
    kthread_stop(p);
    put_task_struct(p);
    vfree(word);
}

// A thread asleep on a queue in a given state through the usual wake
// function, until the wake-up ends its sleep.
struct queue_sleeper {
    wait_queue_head_t *q;
    int state;
    volatile bool waiting, done;
};

static int queue_sleeper_main(void *data) {
    queue_sleeper *s = (queue_sleeper *)data;
    DEFINE_WAIT(w);
    prepare_to_wait(s->q, &w, s->state);
    s->waiting = true;
    schedule();
    finish_wait(s->q, &w);
    s->done = true;
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

// The pipe's wake-up: a lone sleeper with the usual wake function is woken
// and unlinked only when its state matches the mode; any other queue is
// walked as a synchronous wake-up of one exclusive waiter.
static void wake_sync_active(xtest *t) {
    static const struct {
        int state;
        bool woken;
    } sleepers[] = {
        { TASK_INTERRUPTIBLE, true },
        { TASK_UNINTERRUPTIBLE, false },
    };
    for (const auto &c : sleepers) {
        DECLARE_WAIT_QUEUE_HEAD(q);
        static queue_sleeper s;
        s = { &q, c.state, false, false };
        task_struct *p = kthread_create(queue_sleeper_main, &s, "queue-sleeper");
        XT_ASSERT(t, !IS_ERR(p));
        get_task_struct(p);
        wake_up_process(p);
        for (int i = 0; i < 100 && !(s.waiting && p->run_state == c.state); i++)
            yield();
        XT_ASSERT(t, s.waiting && p->run_state == c.state);
        __wake_up_sync_active(&q, TASK_INTERRUPTIBLE);
        XT_EXPECT_EQ(t, waitqueue_active(&q), !c.woken);
        XT_EXPECT_EQ(t, p->run_state == TASK_RUNNING, c.woken);
        if (!c.woken)
            wake_up_process(p); // the wake-up that matches its state
        for (int i = 0; i < 100 && !s.done; i++)
            yield();
        XT_EXPECT(t, s.done);
        XT_EXPECT(t, !waitqueue_active(&q));
        kthread_stop(p);
        put_task_struct(p);
    }

    static const struct {
        const char *entries; // in queue order: lower-case names, non-exclusive, first
        const char *called;
    } walks[] = {
        { "p", "p" },
        { "aXY", "aX" },
        { "XY", "X" },
        { "ab", "ab" },
    };
    for (const auto &c : walks) {
        DECLARE_WAIT_QUEUE_HEAD(q);
        probe_entry e[4];
        int n = (int)strlen(c.entries);
        // Exclusive entries behind in order, the others in front: queued
        // last to first.
        for (int i = 0; i < n; i++)
            probe_init(&e[i], c.entries[i], 1);
        for (int i = 0; i < n; i++)
            if (c.entries[i] >= 'A' && c.entries[i] <= 'Z')
                add_wait_queue_exclusive(&q, &e[i].wait);
        for (int i = n - 1; i >= 0; i--)
            if (c.entries[i] >= 'a')
                add_wait_queue(&q, &e[i].wait);
        wake_log_reset();
        __wake_up_sync_active(&q, TASK_INTERRUPTIBLE);
        XT_EXPECT_STREQ(t, wake_log, c.called);
        XT_EXPECT_EQ(t, e[0].flags_seen, WAKE_SYNC);
        for (int i = 0; i < n; i++)
            remove_wait_queue(&q, &e[i].wait);
    }
}

// An interruptible wait with a signal pending ends without sleeping; a
// condition already true never looks at signals.
static void wait_event_signal(xtest *t) {
    DECLARE_WAIT_QUEUE_HEAD(q);
    int cond = 0;
    {
        sigpending_guard s;
        XT_EXPECT_EQ(t, wait_event_interruptible(q, cond != 0), -ERESTARTSYS);
        cond = 1;
        XT_EXPECT_EQ(t, wait_event_interruptible(q, cond != 0), 0);
    }
    XT_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
    XT_EXPECT(t, !waitqueue_active(&q));
}

XTEST_SUITE(wait, XTEST_CASE(queue_order), XTEST_CASE(wake_counts), XTEST_CASE(wake_sync_hint),
            XTEST_CASE(abort_exclusive_passes_wakeup), XTEST_CASE(prepare_and_finish),
            XTEST_CASE(bit_wait_keys), XTEST_CASE(bit_wait_vmalloc_word),
            XTEST_CASE(wait_event_signal), XTEST_CASE(wake_sync_active));
