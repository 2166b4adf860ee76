// The out-of-memory killer: the badness score and its factors, the choice
// among kernel-made test processes by score and oom_adj, a real shortage
// that kills the largest process and then serves the allocation, the
// callbacks that spare a kill, the zone-list lock, and the statistics text
// with its 15 events and ranked snapshot. A kernel thread working in a
// process's address space is never chosen.
#include <mm/mm_internal.h>
#include <mm/oom_internal.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/completion.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/mmu_context.h>
#include <xumel/notifier.h>
#include <xumel/oom.h>
#include <xumel/posix-timers.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/time.h>
#include <xumel/uaccess.h>

#include "drain_fixture.h"
#include "mm_fixture.h"

static const unsigned long P = PAGE_SIZE;
static const unsigned long ANON = 0x10000000;

// A test process: a user-like kernel thread with an address space of
// total_vm pages (resident ones faulted in when asked), the identity of
// an unprivileged user and an oom_adj.
static bool proc_make(xtest *t, sim_task *s, const char *name, unsigned long total_vm,
                      unsigned long resident, int adj, bool root = false) {
    if (sim_create(s, name))
        return false;
    mm_struct *mm = mm_fixture_create();
    if (!mm)
        return false;
    if (resident) {
        const unsigned long flags = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
        if (!mm_fixture_map(mm, ANON, ANON + resident * P, flags, nullptr, nullptr, 0))
            return false;
        int err = mm_fixture_run_thread(mm, [](void *arg) -> int {
            unsigned long n = (unsigned long)arg;
            for (unsigned long i = 0; i < n; i++)
                if (put_user((u32)i, (u32 *)(ANON + i * P)))
                    return -EFAULT;
            return 0;
        }, (void *)resident);
        XT_EXPECT_EQ(t, err, 0);
    }
    mm->total_pages = total_vm;
    // The process owns the space from here: its end frees it.
    s->task->addr_space = s->task->active_addr_space = mm;
    s->task->task_flags &= ~PF_KTHREAD;
    s->task->group_sig->oom_adj = adj;
    task_set_ident(s->task, root ? ident_root : ident_user(1000));
    sim_start(s);
    return true;
}

static sim_task procs[4];

// The score: the size, children's halves, CPU time and run time dividing
// it down, nice doubling, privileges quartering, and oom_adj shifting.
static void oom_score_factors(xtest *t) {
    run_in_thread([&]() {
        struct {
            const char *what;
            unsigned long total_vm;
            int adj, nice;
            unsigned long cpu_ticks, run_s, child_vm;
            bool root;
            unsigned long score;
        } cases[] = {
            { "plain", 100000, 0, 0, 50, 10, 0, false, 100000 },
            { "empty, adjusted up", 0, 15, 0, 0, 0, 0, false, 1UL << 15 },
            { "never", 5000, OOM_DISABLE, 0, 0, 0, 0, false, 0 },
            { "adjusted down", 1000, -2, 0, 0, 0, 0, false, 250 },
            { "niced", 1000, 0, 5, 0, 0, 0, false, 2000 },
            { "privileged", 1600, 0, 0, 0, 0, 0, true, 100 },
            { "busy", 1000, 0, 0, 4 << 13, 0, 0, false, 500 },
            { "long running", 1000, 0, 0, 0, 16 << 10, 0, false, 500 },
            { "with a child", 1000, 0, 0, 0, 0, 1000, false, 1501 },
        };
        for (auto &c : cases) {
            sim_task &s = procs[0], &child = procs[1];
            XT_ASSERT(t, proc_make(t, &s, "xt-score", c.total_vm, 0, c.adj, c.root));
            task_struct *p = s.task;
            if (c.nice)
                set_user_nice(p, c.nice);
            p->user_time = c.cpu_ticks;
            // Started at second 1000, looked at run_s seconds later.
            p->start_mono.tv_sec = 1000;
            unsigned long now = 1000 + c.run_s;
            if (c.child_vm) {
                XT_ASSERT(t, proc_make(t, &child, "xt-child", c.child_vm, 0, 0));
                irq_write_guard g(&tasklist_lock);
                list_move(&child.task->child_link, &p->child_list);
            }
            unsigned long score = oom_task_score(p, now);
            if (score != c.score)
                xtest_fail(t, __FILE__, __LINE__, "%s: %lu, want %lu", c.what, score, c.score);
            if (c.child_vm) {
                irq_write_guard g(&tasklist_lock);
                list_move(&child.task->child_link, &child.task->birth_parent->child_list);
            }
            if (c.child_vm)
                sim_stop(&child);
            sim_stop(&s);
        }
    });
}

static zonelist *node_zonelist(void) { return &contig_page_data.node_zonelists[0]; }

// The highest score dies, by SIGKILL, and is recorded; the others live. A
// tie goes to the process earlier in the task list.
static void oom_kills_highest_score(xtest *t) {
    run_in_thread([&]() {
        struct {
            const char *what;
            unsigned long vm[3];
            int adj[3];
            int victim;
            bool dump; // list every task in the report
        } cases[] = {
            { "largest", { 100, 300, 200 }, { 0, 0, 0 }, 1, false },
            { "largest never killed", { 100, 300, 200 }, { 0, OOM_DISABLE, 0 }, 2, false },
            { "weighted up", { 100, 300, 200 }, { 2, 0, 0 }, 0, false },
            { "tie", { 300, 300, 100 }, { 0, 0, 0 }, 0, true },
        };
        for (auto &c : cases) {
            for (int i = 0; i < 3; i++)
                XT_ASSERT(t, proc_make(t, &procs[i], "xt-oom", c.vm[i], 0, c.adj[i]));
            sim_settle();
            int events = oom_statistics.event_count;
            u32 mark = log_mark();
            sysctl_oom_dump_tasks = c.dump;
            oom_invoke_killer(node_zonelist(), GFP_KERNEL, 0);
            sysctl_oom_dump_tasks = 0;
            sim_settle();
            XT_EXPECT_EQ(t, log_contains(mark, "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name"),
                         c.dump);
            char want[48];
            snprintf(want, sizeof(want), "Killed process %d (xt-oom)", procs[c.victim].task->pid);
            XT_EXPECT(t, log_contains(mark, want));
            XT_EXPECT(t, log_contains(mark, "invoked oom-killer: gfp_mask=0xd0, order=0"));
            if (events < OOM_EVENTS_MAX) {
                XT_EXPECT_EQ(t, oom_statistics.event_count, events + 1);
                XT_EXPECT_EQ(t, oom_statistics.events[events].pid, procs[c.victim].task->pid);
            }
            for (int i = 0; i < 3; i++) {
                int end = sim_stop(&procs[i]);
                if ((end == SIGKILL) != (i == c.victim))
                    xtest_fail(t, __FILE__, __LINE__, "%s: process %d ended with %d", c.what, i,
                               end);
            }
        }
    });
}

// With every page held, an allocation that reclaim cannot serve kills the
// process with the most memory and gets its pages; the others live.
static void oom_shortage_kills_largest(xtest *t) {
    run_in_thread([&]() {
        sim_task &big = procs[0], &small = procs[1], &spared = procs[2];
        XT_ASSERT(t, proc_make(t, &big, "xt-big", 2048, 2048, 0));
        XT_ASSERT(t, proc_make(t, &small, "xt-small", 64, 64, 0));
        XT_ASSERT(t, proc_make(t, &spared, "xt-spared", 4096, 16, OOM_DISABLE));
        sim_settle();
        u32 mark = log_mark();
        memory_drain drain;
        oom_killer_off = 0;
        // Page by page until the victim's memory has come back and served us.
        LIST_HEAD(got);
        unsigned long n = 0;
        for (; n < 1024; n++) {
            page *p = alloc_pages(GFP_HIGHUSER, 0);
            if (!p)
                break;
            list_add(&p->lru, &got);
        }
        XT_EXPECT_EQ(t, n, 1024ul);
        put_pages_list(&got);
        drain.release();
        char want[48];
        snprintf(want, sizeof(want), "Killed process %d (xt-big)", big.task->pid);
        XT_EXPECT(t, log_contains(mark, want));
        XT_EXPECT_EQ(t, sim_stop(&big), SIGKILL);
        XT_EXPECT_EQ(t, sim_stop(&small), 0);
        XT_EXPECT_EQ(t, sim_stop(&spared), 0);
    });
}

// A kernel thread that borrows an address space and sleeps in it until
// stopped; its result says whether the killer chose it.
struct borrower {
    mm_struct *mm;
    completion ready;
};

static int borrower_body(void *arg) {
    borrower *b = (borrower *)arg;
    task_borrow_mm(b->mm);
    complete(&b->ready);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    task_return_mm(b->mm);
    return ti_flags_test(task_stack_info(current), _TIF_MEMDIE);
}

// The kernel thread in the larger space acts on no kill: the process is
// chosen instead, by the allocating task's setting too.
static void oom_skips_borrowing_thread(xtest *t) {
    run_in_thread([&]() {
        for (int allocating = 0; allocating < 2; allocating++) {
            mm_struct *mm = mm_fixture_create();
            XT_ASSERT(t, mm);
            mm->total_pages = 5000;
            int refs = atomic_read(&mm->refs);
            borrower b = { mm, {} };
            init_completion(&b.ready);
            task_struct *k = kthread_create(borrower_body, &b, "xt-borrower");
            XT_ASSERT(t, !IS_ERR(k));
            get_task_struct(k);
            wake_up_process(k);
            wait_for_completion(&b.ready);
            XT_ASSERT(t, proc_make(t, &procs[0], "xt-owner", 100, 0, 0));
            sim_settle();
            u32 mark = log_mark();
            sysctl_oom_kill_allocating_task = allocating;
            oom_invoke_killer(node_zonelist(), GFP_KERNEL, 0);
            sysctl_oom_kill_allocating_task = 0;
            sim_settle();
            char want[48];
            snprintf(want, sizeof(want), "Killed process %d (xt-owner)", procs[0].task->pid);
            XT_EXPECT(t, log_contains(mark, want));
            XT_EXPECT(t, !log_contains(mark, "(xt-borrower)"));
            XT_EXPECT_EQ(t, sim_stop(&procs[0]), SIGKILL);
            XT_EXPECT_EQ(t, kthread_stop(k), 0);
            put_task_struct(k);
            // The space the thread left loaded passes on to the threads
            // that run after it, this one at last.
            for (int i = 0; i < 100 && atomic_read(&mm->refs) != refs; i++) {
                mm_fixture_unborrow(mm);
                yield();
            }
            XT_EXPECT_EQ(t, atomic_read(&mm->refs), refs);
            mm_fixture_destroy(mm);
        }
    });
}

static unsigned long notifier_gives;
static int oom_notify(notifier_entry *nb, unsigned long event, void *data) {
    *(unsigned long *)data += notifier_gives;
    return NOTIFY_OK;
}

// A callback that freed something spares the kill; the zone list is
// locked for one kill at a time; the settings and the statistics file.
static void oom_notifier_and_lock(xtest *t) {
    run_in_thread([&]() {
        XT_ASSERT(t, proc_make(t, &procs[0], "xt-notified", 500, 0, 0));
        sim_settle();
        notifier_entry nb = { oom_notify, nullptr, 0 };
        XT_EXPECT_EQ(t, register_oom_notifier(&nb), 0);
        int events = oom_statistics.event_count;
        notifier_gives = 3;
        oom_invoke_killer(node_zonelist(), GFP_KERNEL, 0);
        sim_settle();
        XT_EXPECT_EQ(t, oom_statistics.event_count, events);
        XT_EXPECT_EQ(t, unregister_oom_notifier(&nb), 0);
        XT_EXPECT_EQ(t, sim_stop(&procs[0]), 0);

        zonelist *zl = node_zonelist();
        XT_EXPECT_EQ(t, zonelist_oom_trylock(zl, GFP_KERNEL), 1);
        XT_EXPECT_EQ(t, zonelist_oom_trylock(zl, GFP_HIGHUSER), 0);
        zonelist_oom_unlock(zl, GFP_KERNEL);
        XT_EXPECT_EQ(t, zonelist_oom_trylock(zl, GFP_HIGHUSER), 1);
        zonelist_oom_unlock(zl, GFP_HIGHUSER);

        struct {
            const char *path;
            int *var;
        } keys[] = { { "sys/vm/panic_on_oom", &sysctl_panic_on_oom },
                     { "sys/vm/oom_kill_allocating_task", &sysctl_oom_kill_allocating_task },
                     { "sys/vm/oom_dump_tasks", &sysctl_oom_dump_tasks } };
        for (auto &k : keys) {
            char buf[8];
            XT_EXPECT_EQ(t, proc_read_text(k.path, buf, sizeof(buf)), 2);
            XT_EXPECT_STREQ(t, buf, "0\n");
            XT_EXPECT_EQ(t, proc_write_text(k.path, "1"), 1);
            XT_EXPECT_EQ(t, *k.var, 1);
            XT_EXPECT_EQ(t, proc_write_text(k.path, "0"), 1);
        }
        // The system's record as /proc shows it.
        static char text[4096];
        XT_EXPECT(t, proc_read_text("oom_stats", text, sizeof(text)) > 0);
        char head[32];
        snprintf(head, sizeof(head), "OOM events: %d\n", oom_statistics.event_count);
        XT_EXPECT(t, !strncmp(text, head, strlen(head)));
    });
}

static oom_stats stats;
static char text[4096];

// Counts the lines of text that start with prefix.
static int lines_with(const char *text, const char *prefix) {
    int n = 0;
    size_t len = strlen(prefix);
    for (const char *l = text; *l; l = strchr(l, '\n') + 1) {
        if (!strncmp(l, prefix, len))
            n++;
        if (!strchr(l, '\n'))
            break;
    }
    return n;
}

// Threads with an address space: the snapshot takes each.
static unsigned user_threads_count(void) {
    unsigned n = 0;
    task_struct *g, *th;
    read_lock(&tasklist_lock);
    for_each_process(g) {
        th = g;
        do {
            n += th->addr_space != nullptr;
        } while_each_thread(g, th);
    }
    read_unlock(&tasklist_lock);
    return n;
}

// A record of its own: 20 kills leave 15 events, and the snapshot taken at
// the first ranks the three test processes by resident size (among the
// test init and whatever else has an address space).
static void oom_stats_text_layout(xtest *t) {
    run_in_thread([&]() {
        unsigned others = user_threads_count();
        unsigned long rss[3] = { 10, 30, 20 };
        for (int i = 0; i < 3; i++)
            XT_ASSERT(t, proc_make(t, &procs[i], "xt-snap", 100, rss[i], 0));
        memset(&stats, 0, sizeof(stats));
        oom_stats_text(&stats, text, sizeof(text));
        XT_EXPECT_STREQ(t, text,
                        "OOM events: 0\n  pid          name             memory\n"
                        "=========================================\n");
        for (int i = 0; i < 20; i++)
            oom_stats_record_kill(&stats, procs[i % 3].task);
        XT_EXPECT_EQ(t, stats.event_count, OOM_EVENTS_MAX);
        XT_EXPECT_EQ(t, stats.snapshot_count, 3u + others);
        oom_stats_text(&stats, text, sizeof(text));
        XT_EXPECT(t, !strncmp(text, "OOM events: 15\n", 15));
        char event[64];
        snprintf(event, sizeof(event), " %5d   %16s      %8lu\n", procs[1].task->pid, "xt-snap",
                 30 * P / 1024);
        XT_EXPECT(t, strstr(text, event));
        XT_EXPECT_EQ(t, lines_with(text, " "), 15 + 1); // the events and the column heads
        XT_EXPECT_EQ(t, lines_with(text, "["), (int)(4 + others)); // the heads and the tasks
        // Largest first: the second process, then the third, then the first.
        const char *at = strstr(text, "Top task sizes at 1st OOM event:\n");
        XT_ASSERT(t, at);
        int order[3] = { 1, 2, 0 };
        for (int k = 0; k < 3; k++) {
            char line[80];
            task_struct *p = procs[order[k]].task;
            snprintf(line, sizeof(line), "[%5d] %5d %5d %8lu %8lu %3d     %3d %s\n", p->pid, 1000,
                     p->tgid, 100ul, rss[order[k]], 0, 0, "xt-snap");
            const char *found = strstr(at, line);
            XT_EXPECT(t, found != nullptr);
            if (found)
                at = found;
        }
        for (int i = 0; i < 3; i++)
            sim_stop(&procs[i]);
    });
}

XTEST_SUITE(mm_oom, XTEST_CASE(oom_score_factors), XTEST_CASE(oom_kills_highest_score),
            XTEST_CASE(oom_shortage_kills_largest), XTEST_CASE(oom_skips_borrowing_thread),
            XTEST_CASE(oom_notifier_and_lock), XTEST_CASE(oom_stats_text_layout));
