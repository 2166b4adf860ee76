// Scheduler statistics and debug texts: run-delay accounting, the
// schedstat, sched_debug and per-task texts, the feature file, the task
// dump and the kernel-trace flag.
#include <kernel/sched/stats_internal.h>
#include <tests/kernel/framework/log_text.h>

#include <asm/uaccess.h>
#include <xumel/kallsyms.h>
#include <xumel/kthread.h>
#include <xumel/sched_debug.h>
#include <xumel/seq_file.h>
#include <xumel/err.h>
#include <xumel/kernel.h>
#include <xumel/cmdline.h>

#include "sched_fixture.h"
#include <tests/kernel/kernel/task_fixture.h>
#include <kernel/sched/sched_internal.h>

static char text[8192];

static seq_file text_file() {
    seq_file m = {};
    m.buf = text;
    m.size = sizeof(text) - 1;
    return m;
}

static const char *text_end(seq_file &m) {
    text[m.count] = 0;
    return text;
}

// The line of text that starts with prefix, or null.
static const char *line_of(const char *s, const char *prefix) {
    size_t n = strlen(prefix);
    for (const char *l = s; l && *l; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : nullptr)
        if (!strncmp(l, prefix, n))
            return l;
    return nullptr;
}

// A "  .name: value" line with the name padded to width.
static bool has_field(const char *s, int width, const char *name, const char *value) {
    char want[96];
    snprintf(want, sizeof(want), "  .%-*s: %s", width, name, value);
    return line_of(s, want);
}

static size_t line_len(const char *l) {
    const char *e = strchr(l, '\n');
    return e ? (size_t)(e - l) : strlen(l);
}

// A woken task that runs 3 ms of ticks later has waited 3 ms.
static test_thread *delay_sleeper;
static u64 delay_seen;
static unsigned long runs_seen;

static void delay_waker(test_thread *th) {
    wake_up_process(&delay_sleeper->task);
    for (int i = 0; i < 3; i++)
        test_tick();
}

// Its runqueue is private to the test: no lock held.
static void sched_delay_accounting(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    real_tick_pause();
    test_thread *w = test_thread_create(0, delay_waker, "waker");
    delay_sleeper = test_thread_create(1, [](test_thread *) {
        delay_seen = current->sched_info.delay_total;
        runs_seen = current->sched_info.run_count;
    }, "sleeper");
    u64 rq_delay = runqueue.rq_delay.delay_total;
    test_thread_start_asleep(delay_sleeper, RS_INTERRUPTIBLE);
    test_thread_start(w);
    test_threads_run();
    real_tick_resume();
    XT_EXPECT_EQ(t, delay_seen, 3000000ull);
    XT_EXPECT_EQ(t, runs_seen, 1ul);
    XT_EXPECT(t, runqueue.rq_delay.delay_total - rq_delay >= 3000000ull);

    // A task switched out still runnable starts waiting at the switch; one
    // that sleeps does not; the idle task is never counted.
    static rq q;
    static task_struct idle, a, b;
    q = rq{};
    q.idle_thread = &idle;
    a = task_struct{};
    b = task_struct{};
    idle.sched_info = sched_delay_info{};
    q.clock = 5000;
    a.sched_info.arrived_at = 1000;
    a.run_state = RS_RUNNING;
    b.sched_info.queued_at = 2000;
    sched_info_switch(&q, &a, &b, a.run_state, q.clock);
    XT_EXPECT_EQ(t, a.sched_info.queued_at, 5000ull);
    XT_EXPECT_EQ(t, q.rq_run_time, 4000ull);
    XT_EXPECT(t, b.sched_info.queued_at == 0 && b.sched_info.delay_total == 3000);
    XT_EXPECT(t, b.sched_info.arrived_at == 5000 && b.sched_info.run_count == 1);
    q.clock = 9000;
    b.run_state = RS_INTERRUPTIBLE;
    sched_info_switch(&q, &b, &idle, b.run_state, q.clock);
    XT_EXPECT_EQ(t, b.sched_info.queued_at, 0ull);
    XT_EXPECT_EQ(t, q.rq_run_time, 8000ull);
    XT_EXPECT(t, q.rq_delay.run_count == 1 && q.rq_delay.delay_total == 3000);
    XT_EXPECT_EQ(t, idle.sched_info.run_count, 0ul);
    // A task that was not waiting (woken where no wait was marked) runs
    // with no delay added, its own or the runqueue's.
    q.clock = 12000;
    sched_info_switch(&q, &idle, &b, idle.run_state, q.clock);
    XT_EXPECT(t, b.sched_info.queued_at == 0 && b.sched_info.delay_total == 3000);
    XT_EXPECT(t, b.sched_info.arrived_at == 12000 && b.sched_info.run_count == 2);
    XT_EXPECT(t, q.rq_delay.run_count == 2 && q.rq_delay.delay_total == 3000);
}

static void sched_schedstat_text(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        u32 yields = runqueue.yld_count;
        sys_sched_yield();
        seq_file m = text_file();
        XT_ASSERT(t, schedstat_show(&m) == 0);
        const char *s = text_end(m);
        XT_EXPECT(t, !strncmp(s, "version 15\ntimestamp ", 21));
        const char *cpu = line_of(s, "cpu0 ");
        XT_ASSERT(t, cpu);
        // Nine numbers, the yield count first, and the line ends the text.
        XT_EXPECT_EQ(t, count_substr(cpu, " "), 9);
        XT_EXPECT_EQ(t, simple_strtoul(cpu + 5, nullptr, 10), (unsigned long)yields + 1);
        XT_EXPECT_EQ(t, cpu[line_len(cpu)], '\n');
        XT_EXPECT_EQ(t, cpu[line_len(cpu) + 1], 0);
    }), 0);
}

static void sched_debug_text(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        // A thread a timer just woke (a work queue's) gets to go back to
        // sleep first: the text is taken with the caller alone runnable.
        for (int i = 0; i < 10 && sched_nr_running() > 1; i++)
            yield_now();
        seq_file m = text_file();
        XT_ASSERT(t, sched_debug_show(&m) == 0);
        const char *s = text_end(m);
        XT_EXPECT(t, !strncmp(s, "Sched Debug Version: v0.09, 0.1 #1\nnow at ", 42));
        char v[32];
        snprintf(v, sizeof(v), "%u.%06u\n", sysctl_sched_latency / 1000000,
                 sysctl_sched_latency % 1000000);
        XT_EXPECT(t, has_field(s, 40, "sysctl_sched_latency", v));
        snprintf(v, sizeof(v), "%u\n", sysctl_sched_features);
        XT_EXPECT(t, has_field(s, 40, "sysctl_sched_features", v));
        XT_EXPECT(t, has_field(s, 40, "jiffies", ""));
        XT_EXPECT(t, strstr(s, "\n\ncpu#0\n  .nr_running "));
        snprintf(v, sizeof(v), "%d\n", current->task_id);
        XT_EXPECT(t, has_field(s, 30, "curr->pid", v));
        XT_EXPECT(t, has_field(s, 30, "cpu_load[4]", ""));
        XT_EXPECT(t, has_field(s, 30, "bkl_count", ""));
        // Only the caller runs: the tree is empty (the running task is
        // outside it), so the ends show -1 and the spread 0.
        XT_EXPECT(t, strstr(s, "\n\ncfs_rq[0]:\n"));
        XT_EXPECT(t, has_field(s, 30, "MIN_vruntime", "0.000001\n"));
        XT_EXPECT(t, has_field(s, 30, "max_vruntime", "0.000001\n"));
        XT_EXPECT(t, has_field(s, 30, "spread", "0.000000\n"));
        XT_EXPECT(t, has_field(s, 30, "spread0", "0.000000\n"));
        XT_EXPECT(t, has_field(s, 30, "nr_spread_over", ""));
        XT_EXPECT(t, strstr(s, "\n\nrt_rq[0]:\n  .rt_nr_running "));
        XT_EXPECT(t, has_field(s, 30, "rt_runtime", "950.000000\n"));
        const char *title = line_of(s, "            task   PID         tree-key  switches  prio");
        XT_ASSERT(t, title);
        XT_EXPECT_EQ(t, line_len(title), 106u);
        const char *dashes = title + 107;
        XT_EXPECT(t, line_len(dashes) == 106 && dashes[0] == '-' && dashes[105] == '-');
        char mine[48];
        snprintf(mine, sizeof(mine), "R     xtest-task %5d ", current->task_id);
        XT_EXPECT(t, line_of(dashes, mine));
        XT_EXPECT(t, !strcmp(s + m.count - 2, "\n\n"));
    }), 0);
}

// A task that never switched: its averages show -1. (A kernel thread has
// switched once by the time kthread_create returns it: this is a test
// thread's record, set up as a new task and never started.)
static void sched_task_text(xtest *t) {
    task_struct *p = &test_thread_create(3, [](test_thread *) {}, "never-ran")->task;
    seq_file m = text_file();
    XT_EXPECT_EQ(t, sched_debug_show_task(p, &m), 0);
    const char *s = text_end(m);
    char head[64];
    snprintf(head, sizeof(head), "never-ran (%d, #threads: 1)\n", p->task_id);
    XT_EXPECT(t, !strncmp(s, head, strlen(head)));
    const char *dashes = s + strlen(head);
    XT_EXPECT(t, line_len(dashes) == 57 && dashes[56] == '-');
    const struct {
        const char *name, *value;
    } lines[] = {
        { "avg_atom", "            0.000001" },  // -1: never switched
        { "avg_per_cpu", "            0.000001" },
        { "se.exec_start", "            0.000000" },
        { "nr_switches", "                   0" },
        { "se.wait_count", "                   0" },
        { "prio", "                 120" },
        { "policy", "                   0" },
        { "se.load.weight", "                1024" },
        { "clock-delta", "" },
    };
    for (const auto &l : lines) {
        char want[80];
        snprintf(want, sizeof(want), "%-35s: %s", l.name, l.value);
        if (!line_of(s, want))
            xtest_fail(t, __FILE__, __LINE__, "no line \"%s\"", want);
    }

    p->se.wait_max = p->se.sum_exec_runtime = 5;
    p->se.nr_wakeups_idle = 3;
    p->voluntary_switches = 2;
    p->sched_info.bkl_count = 1;
    p->se.vruntime = 77;
    sched_stats_clear_task(p);
    XT_EXPECT(t, !p->se.wait_max && !p->se.sum_exec_runtime && !p->se.nr_wakeups_idle);
    XT_EXPECT(t, !p->voluntary_switches && !p->sched_info.bkl_count);
    XT_EXPECT_EQ(t, p->se.vruntime, 77ull); // not a statistic
}

static void sched_features_file(xtest *t) {
    u32 saved = sysctl_sched_features;
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        const struct {
            const char *text;
            long want;
            u32 features_after;
        } writes[] = {
            { "NO_HRTICK", 9, 0x00f19c7a },
            { "HRTICK\n", 7, 0x00f59c7a },
            { "  NO_HRTICK", -EINVAL, 0x00f59c7a }, // the prefix counts as written
            { "NO_HRTICKS", -EINVAL, 0x00f59c7a },
            { "NO_BOGUS", -EINVAL, 0x00f59c7a },
            { "NO_HRTICK \t\n", 12, 0x00f19c7a },
            { " FAIR_SLEEPERS ", 15, 0x00f19c7b },
            { "NO_FAIR_SLEEPERS", 16, 0x00f19c7a },
            { "OWNER_SPIN                                                                  ", 76,
              0x00f19c7a },
        };
        sysctl_sched_features = 0x00f19c7a;
        loff_t pos = 0;
        for (const auto &w : writes) {
            loff_t before = pos;
            XT_EXPECT_EQ(t, sched_features_write(w.text, strlen(w.text), &pos), w.want);
            XT_EXPECT_EQ(t, sysctl_sched_features, w.features_after);
            XT_EXPECT_EQ(t, pos, w.want > 0 ? before + w.want : before);
        }
        // Longer writes are cut at 63 bytes: the name after them is lost.
        static char longer[80];
        memset(longer, ' ', 70);
        strcpy(longer + 70, "HRTICK");
        XT_EXPECT_EQ(t, sched_features_write(longer, 76, &pos), -EINVAL);
        XT_EXPECT_EQ(t, sched_features_write((const char *)0x00003000, 6, &pos), -EFAULT);

        seq_file m = text_file();
        XT_EXPECT_EQ(t, sched_features_show(&m), 0);
        const char *s = text_end(m);
        XT_EXPECT(t, !strncmp(s, "NO_FAIR_SLEEPERS GENTLE_FAIR_SLEEPERS NO_NORMALIZED_SLEEPER "
                                 "START_DEBIT ", 72));
        XT_EXPECT(t, strstr(s, " NO_HRTICK NO_DOUBLE_TICK LB_BIAS "));
        XT_EXPECT(t, !strcmp(s + m.count - 12, "OWNER_SPIN \n"));
        XT_EXPECT_EQ(t, count_substr(s, " "), 24);
    }), 0);
    sysctl_sched_features = saved;
}

static void sched_task_dump(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        partner pt;
        XT_ASSERT(t, partner_start(pt, ident_root));
        const struct {
            long state;
            char letter;
        } rows[] = { { RS_INTERRUPTIBLE, 'S' }, { 264, 'T' }, { 1, 'M' }, { 0x4000, '?' } };
        for (const auto &r : rows) {
            long saved = pt.task->run_state;
            pt.task->run_state = r.state; // no wake-up comes meanwhile
            u32 mark = log_mark();
            sched_show_task(pt.task);
            pt.task->run_state = saved;
            char want[64];
            snprintf(want, sizeof(want), "xtest-partner %c 00000000     0 %5d %6d 0x", r.letter,
                     pt.task->task_id, kthreadd_task->task_id); // kthreadd's child
            XT_EXPECT(t, log_contains(mark, want));
        }
        u32 mark = log_mark();
        sched_show_task(current);
        XT_EXPECT(t, log_contains(mark, "xtest-task    R running      0 "));

        // Only the uninterruptible ones, then the scheduler's state.
        mark = log_mark();
        pt.task->run_state = RS_UNINTERRUPTIBLE;
        sched_show_tasks_filtered(RS_UNINTERRUPTIBLE);
        pt.task->run_state = RS_INTERRUPTIBLE;
        XT_EXPECT(t, log_contains(mark, "  task                PC stack   pid father\n"));
        XT_EXPECT(t, log_contains(mark, "xtest-partner D "));
        XT_EXPECT(t, !log_contains(mark, "xtest-task    R"));
        XT_EXPECT(t, log_contains(mark, "Sched Debug Version: v0.09"));
        partner_stop(pt);
    }), 0);
}

// A task asleep in schedule: its wait address is the return into the
// function that called schedule, and its trace starts at the return into
// schedule and passes that function.
static void sched_sleeper_trace(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        partner pt;
        XT_ASSERT(t, partner_start(pt, ident_root));
        for (int i = 0; i < 100 && (pt.task->run_state != RS_INTERRUPTIBLE || pt.task->se.queued);
             i++)
            yield();
        XT_ASSERT(t, pt.task->run_state == RS_INTERRUPTIBLE && !pt.task->se.queued);
        unsigned long wchan = task_wchan_address(pt.task);
        static char sym[128], log[2048], want[160];
        sprint_symbol(sym, wchan);
        if (!strstr(sym, "partner_body"))
            xtest_fail(t, __FILE__, __LINE__, "wait address %lx is %s", wchan, sym);
        u32 mark = log_mark();
        stack_trace_print(pt.task, 0);
        log_since(mark, log, sizeof(log));
        // The lines after the heading: schedule's frame, then its caller's.
        char *first = strstr(log, "Call Trace:\n");
        first = first ? strchr(first, '\n') : nullptr;
        char *second = first ? strchr(first + 1, '\n') : nullptr;
        char *third = second ? strchr(second + 1, '\n') : nullptr;
        XT_ASSERT(t, third);
        *second = *third = '\0';
        sprint_symbol(sym, (unsigned long)schedule);
        *strchr(sym, '+') = '\0';
        snprintf(want, sizeof(want), "] %s+", sym);
        if (!strstr(first + 1, want))
            xtest_fail(t, __FILE__, __LINE__, "first frame not schedule's: %s", first + 1);
        snprintf(want, sizeof(want), "[%08lx] %pS", wchan, (void *)wchan);
        if (!strstr(second + 1, want) || strstr(second + 1, "unreliable"))
            xtest_fail(t, __FILE__, __LINE__, "second frame not the caller's: %s", second + 1);
        partner_stop(pt);
    }), 0);
}

static void sched_kernel_trace_flag(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        partner pt;
        XT_ASSERT(t, partner_start(pt, ident_root));
        auto flagged = [](task_struct *p) {
            return (task_stack_info(p)->thread_flags & _TIF_KERNEL_TRACE) != 0;
        };
        set_kernel_trace_flag_all_tasks();
        XT_EXPECT(t, flagged(pt.task) && flagged(current));
        set_kernel_trace_flag_all_tasks();
        clear_kernel_trace_flag_all_tasks();
        XT_EXPECT(t, flagged(pt.task)); // one user left
        clear_kernel_trace_flag_all_tasks();
        XT_EXPECT(t, !flagged(pt.task) && !flagged(current));
        partner_stop(pt);
    }), 0);
}

XTEST_SUITE_BOOT(sched_debug, XTEST_CASE(sched_delay_accounting), XTEST_CASE(sched_schedstat_text),
            XTEST_CASE(sched_debug_text), XTEST_CASE(sched_task_text),
            XTEST_CASE(sched_features_file), XTEST_CASE(sched_task_dump), XTEST_CASE(sched_sleeper_trace),
            XTEST_CASE(sched_kernel_trace_flag));
