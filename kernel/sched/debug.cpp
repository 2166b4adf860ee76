// The scheduler's observability: the texts of /proc/schedstat,
// /proc/sched_debug and /proc/<pid>/sched, the "sched_features" debug
// file, the task dump of the system request key and the kernel-trace flag
// on every thread.
#include "sched_internal.h"

#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/ktime.h>
#include <xumel/math64.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/sched_clock.h>
#include <xumel/sched_debug.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/utsname.h>
#include <xumel/debugfs.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/proc_fs.h>

// To the sequential file, or to the log when there is none (the system
// request key's dump).
#define SEQ_printf(m, ...)                    \
    do {                                      \
        if (m)                                \
            seq_printf(m, __VA_ARGS__);       \
        else                                  \
            printk(__VA_ARGS__);              \
    } while (0)

// A nanosecond value as milliseconds with six decimals: the sign goes on
// the whole milliseconds only, so a value above -1000000 shows none.
struct ns_split {
    // Carries the sign of the whole value. From -1500000 split_ns makes ms -1 and frac 500000,
    // printed as -1.500000.
    long long ms;
    // Nanoseconds left over, 0 to 999999 and not negative, so %06ld pads them to six digits: 42
    // prints as 000042.
    long frac;
};

// The magnitude is divided, not x itself, because div_u64_rem works on unsigned values; the sign
// is put back on the quotient afterwards. An x of -1 gives ms 0 and frac 1, so the -1 used below
// for "no value" prints as 0.000001.
static ns_split split_ns(s64 x) {
    u64 a = x < 0 ? (u64)-x : (u64)x;
    u32 rem;
    long long ms = (long long)div_u64_rem(a, 1000000, &rem);
    return { x < 0 ? -ms : ms, (long)rem };
}

// Yields two arguments, the pair that a "%Ld.%06ld" in the format consumes. x is evaluated twice,
// so it must have no side effects.
#define SPLIT(x) split_ns(x).ms, split_ns(x).frac

// /proc/schedstat.

extern "C" int schedstat_show(seq_file *m) {
    // The scratch buffer the per-processor lines are built with.
    char *scratch = (char *)kmalloc(64, GFP_KERNEL);
    if (!scratch)
        return -ENOMEM;
    kfree(scratch);
    const rq *rq = &runqueue;
    // The number tells readers which field layout follows; a change of the fields below goes
    // together with a change here.
    seq_printf(m, "version %d\n", 15);
    seq_printf(m, "timestamp %lu\n", jiffies);
    // The nine figures after the processor's name carry no labels: a reader knows them by position
    // alone, so their order is the format.
    seq_printf(m, "cpu%d %u %u %u %u %u %u %llu %llu %lu", 0, rq->yld_count, rq->sched_switch,
               rq->sched_count, rq->sched_goidle, rq->ttwu_count, rq->ttwu_local, rq->rq_run_time,
               rq->rq_delay.delay_total, rq->rq_delay.run_count);
    seq_printf(m, "\n");
    return 0;
}

// /proc/sched_debug.

static void print_cfs_rq(seq_file *m, rq *rq) {
    cfs_rq *q = &rq->fair_q;
    SEQ_printf(m, "\ncfs_rq[%d]:\n", 0);
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "exec_clock", SPLIT((s64)q->exec_clock));
    // These stay -1 when the tree is empty. Both ends then print as 0.000001 and the spread as
    // 0.000000.
    s64 MIN = -1, max = -1, min_vruntime;
    {
        // An insert or erase relinks the nodes, so the tree is walked under the queue's lock. Only
        // the three values are copied here; the printing waits until the block has released the
        // lock.
        irq_spin_guard g(&rq->lock);
        // The running entity is kept outside the tree, so the two ends describe the waiting tasks
        // only.
        rb_tree_node *first = rb_first(&q->timeline), *last = rb_last(&q->timeline);
        if (first)
            MIN = (s64)container_of(first, fair_entity, tree_node)->vruntime;
        if (last)
            max = (s64)container_of(last, fair_entity, tree_node)->vruntime;
        min_vruntime = (s64)q->min_vruntime;
    }
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "MIN_vruntime", SPLIT(MIN));
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "min_vruntime", SPLIT(min_vruntime));
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "max_vruntime", SPLIT(max));
    // Distance between the two ends of the tree: a first entity at 5000000 and a last at 12500000
    // print 7.500000. One waiting task gives 0.
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "spread", SPLIT(max - MIN));
    // Against processor 0's queue: this one.
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "spread0", SPLIT(min_vruntime - min_vruntime));
    SEQ_printf(m, "  .%-30s: %ld\n", "nr_running", (long)q->nr_running);
    SEQ_printf(m, "  .%-30s: %ld\n", "load", (long)q->load.weight);
    // Counted by the spread checks of fair_internal.h, each time an entity is found further from
    // the queue's floor, on either side, than the spread limit.
    SEQ_printf(m, "  .%-30s: %d\n", "nr_spread_over", (int)q->nr_spread_over);
}

static void print_rt_rq(seq_file *m, rq *rq) {
    rt_rq *q = &rq->rt_q;
    SEQ_printf(m, "\nrt_rq[%d]:\n", 0);
    SEQ_printf(m, "  .%-30s: %Ld\n", "rt_nr_running", (long long)q->rt_nr_running);
    SEQ_printf(m, "  .%-30s: %Ld\n", "rt_throttled", (long long)q->rt_throttled);
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "rt_time", SPLIT((s64)q->rt_time));
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "rt_runtime", SPLIT((s64)q->rt_runtime));
}

static void print_runnable_tasks(seq_file *m, rq *rq) {
    SEQ_printf(m, "\nrunnable tasks:\n");
    SEQ_printf(m, "            task   PID         tree-key  switches  prio     exec-runtime"
                  "         sum-exec        sum-sleep\n");
    SEQ_printf(m, "------------------------------------------------------------------------"
                  "----------------------------------\n");
    // Held over the whole listing so that no task leaves the list under the walk. It does not stop
    // the runqueue, so a task may be queued or dequeued between two lines.
    irq_read_guard g(&tasklist_lock);
    task_struct *leader, *p;
    for_each_process(leader) {
        p = leader;
        do {
            // In this do-while, continue jumps to the loop's condition, which steps to the next
            // thread; nothing is skipped but the print. The running fair task keeps its queued
            // mark while outside the tree, so it is listed too and gets the R.
            if (!p->se.queued)
                continue;
            SEQ_printf(m, "%c", p == rq->curr ? 'R' : ' ');
            // The tree-key column shows the virtual time itself, not its distance from
            // min_vruntime, which is what the tree insert compares.
            SEQ_printf(m, "%15s %5d %9Ld.%06ld %9Ld %5d ", p->cmd_name, p->task_id,
                       SPLIT((s64)p->se.vruntime),
                       (long long)(p->voluntary_switches + p->involuntary_switches), p->prio);
            SEQ_printf(m, "%9Ld.%06ld %9Ld.%06ld %9Ld.%06ld", SPLIT((s64)p->se.vruntime),
                       SPLIT((s64)p->se.sum_exec_runtime), SPLIT((s64)p->se.sleep_sum));
            SEQ_printf(m, "\n");
        } while_each_thread(leader, p);
    }
}

// The runqueue is read without its lock: a report of counters that may
// move while it prints.
extern "C" int sched_debug_show(seq_file *m) NO_THREAD_SAFETY_ANALYSIS {
    rq *rq = &runqueue;
    const new_utsname *u = &init_uts_ns.name;
    // The precision cuts the version at its first space: "#7 Mon" prints as "#7". With no space
    // strcspn gives the full length and the whole text is printed.
    SEQ_printf(m, "Sched Debug Version: v0.09, %s %.*s\n", u->release,
               (int)strcspn(u->version, " "), u->version);
    SEQ_printf(m, "now at %Lu.%06ld msecs\n", SPLIT(ktime_get().tv64));

// The label is the argument's own text, so renaming a variable changes what readers of the file
// see.
#define P(x) SEQ_printf(m, "  .%-40s: %Ld\n", #x, (long long)(x))
#define PN(x) SEQ_printf(m, "  .%-40s: %Ld.%06ld\n", #x, SPLIT((s64)(x)))
    P(jiffies);
    PN(sysctl_sched_latency);
    PN(sysctl_sched_min_granularity);
    PN(sysctl_sched_wakeup_granularity);
    // A flag put through the time format: its 1 shows as 0.000001.
    PN(sysctl_sched_child_runs_first);
    P(sysctl_sched_features);
#undef PN
#undef P

    SEQ_printf(m, "\ncpu#%d\n", 0);
// The same two names again, now reading a field of rq. Only the value gets the rq-> prefix; the
// label stays the bare field name, hence the #undef between the groups.
#define P(x) SEQ_printf(m, "  .%-30s: %Ld\n", #x, (long long)(rq->x))
#define PN(x) SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", #x, SPLIT((s64)(rq->x)))
    P(nr_running);
    SEQ_printf(m, "  .%-30s: %lu\n", "load", rq->load.weight);
    P(nr_switches);
    P(nr_load_updates);
    // Cast to long first so that a 32-bit count which has gone below zero is sign-extended:
    // 0xffffffff prints as -1, not as 4294967295.
    SEQ_printf(m, "  .%-30s: %Ld\n", "nr_uninterruptible", (long long)(long)rq->nr_uninterruptible);
    PN(next_balance);
    SEQ_printf(m, "  .%-30s: %Ld\n", "curr->pid", (long long)rq->curr->task_id);
    PN(clock);
    P(cpu_load[0]);
    P(cpu_load[1]);
    P(cpu_load[2]);
    P(cpu_load[3]);
    P(cpu_load[4]);
#undef PN
#undef P
#define P(x) SEQ_printf(m, "  .%-30s: %d\n", #x, (int)rq->x)
    P(yld_count);
    P(sched_switch);
    P(sched_count);
    P(sched_goidle);
    P(ttwu_count);
    P(ttwu_local);
    P(bkl_count);
#undef P

    print_cfs_rq(m, rq);
    print_rt_rq(m, rq);
    print_runnable_tasks(m, rq);
    SEQ_printf(m, "\n");
    return 0;
}
EXPORT_KSYM(sched_debug_show);

// /proc/<pid>/sched.

extern "C" int sched_debug_show_task(task_struct *p, seq_file *m) {
    // The answer that stands when the signal state can no longer be locked, as for a task already
    // being released.
    int threads = 1;
    unsigned long flags;
    // group_sig is read only inside this lock, which keeps it from being freed between the test
    // and the read.
    if (task_sighand_lock(p, &flags)) {
        threads = atomic_read(&p->group_sig->count);
        task_sighand_unlock(p, flags);
    }
    seq_printf(m, "%s (%d, #threads: %d)\n", p->cmd_name, p->task_id, threads);
    seq_printf(m, "---------------------------------------------------------\n");

    const fair_entity *se = &p->se;
// The split form fills 14 + 1 + 6 = 21 columns, the width of P's %21Ld, so both kinds of line end
// in the same column. The label is again the field's text, with its "se." prefix.
#define PN(x) seq_printf(m, "%-35s:%14Ld.%06ld\n", #x, SPLIT((s64)p->x))
#define P(x) seq_printf(m, "%-35s:%21Ld\n", #x, (long long)p->x)
    PN(se.exec_start);
    PN(se.vruntime);
    PN(se.sum_exec_runtime);
    PN(se.avg_overlap);
    PN(se.avg_wakeup);
    PN(se.avg_running);
    // For a fair task this and the next two are the starts of intervals still open: end_wait
    // clears wait_start, and the waking enqueue clears the others. A 0 says that no such interval
    // is running.
    PN(se.wait_start);
    PN(se.sleep_start);
    PN(se.block_start);
    PN(se.sleep_max);
    PN(se.block_max);
    PN(se.exec_max);
    PN(se.slice_max);
    PN(se.wait_max);
    PN(se.wait_sum);
    P(se.wait_count);
    PN(se.iowait_sum);
    P(se.iowait_count);
    P(sched_info.bkl_count);
    P(se.nr_migrations);
    P(se.nr_migrations_cold);
    P(se.nr_failed_migrations_affine);
    P(se.nr_failed_migrations_running);
    P(se.nr_failed_migrations_hot);
    P(se.nr_forced_migrations);
    P(se.nr_forced2_migrations);
    P(se.nr_wakeups);
    P(se.nr_wakeups_sync);
    P(se.nr_wakeups_migrate);
    P(se.nr_wakeups_local);
    P(se.nr_wakeups_remote);
    P(se.nr_wakeups_affine);
    P(se.nr_wakeups_affine_attempts);
    P(se.nr_wakeups_passive);
    P(se.nr_wakeups_idle);
#undef P
#undef PN

    unsigned long switches = p->voluntary_switches + p->involuntary_switches;
    // The mean run per switch: 30000000 ns over 4 switches prints 7.500000. A task that has not
    // switched yet would divide by zero, so it gets -1, which shows as 0.000001.
    s64 avg_atom = switches ? (s64)div_u64(se->sum_exec_runtime, switches) : -1;
    // div64_u64 takes a divisor of 64 bits, where div_u64 above takes one of 32. No migrations
    // gives -1, as above.
    s64 avg_per_cpu =
        se->nr_migrations ? (s64)div64_u64(se->sum_exec_runtime, se->nr_migrations) : -1;
    seq_printf(m, "%-35s:%14Ld.%06ld\n", "avg_atom", SPLIT(avg_atom));
    seq_printf(m, "%-35s:%14Ld.%06ld\n", "avg_per_cpu", SPLIT(avg_per_cpu));
    seq_printf(m, "%-35s:%21Ld\n", "nr_switches", (long long)switches);
    seq_printf(m, "%-35s:%21Ld\n", "nr_voluntary_switches", (long long)p->voluntary_switches);
    seq_printf(m, "%-35s:%21Ld\n", "nr_involuntary_switches", (long long)p->involuntary_switches);
    seq_printf(m, "%-35s:%21Ld\n", "se.load.weight", (long long)se->load.weight);
    seq_printf(m, "%-35s:%21Ld\n", "policy", (long long)p->policy);
    seq_printf(m, "%-35s:%21Ld\n", "prio", (long long)p->prio);
    // Two readings back to back: their difference shows what one reading of the clock costs, or 0
    // if the clock did not advance in between.
    u64 t0 = cpu_clock(0), t1 = cpu_clock(0);
    seq_printf(m, "%-35s:%21Ld\n", "clock-delta", (long long)(t1 - t0));
    return 0;
}

// Resets the accumulated statistics only. The virtual time, the weight and the starts of open
// intervals stay, since the scheduler still places and charges the task by them.
extern "C" void sched_stats_clear_task(task_struct *p) {
    fair_entity *se = &p->se;
    se->wait_max = se->wait_sum = se->wait_count = 0;
    se->iowait_sum = se->iowait_count = 0;
    se->sleep_max = se->sleep_sum = se->block_max = 0;
    se->exec_max = se->slice_max = 0;
    se->nr_migrations = se->nr_migrations_cold = se->nr_failed_migrations_affine = 0;
    se->nr_failed_migrations_running = se->nr_failed_migrations_hot = 0;
    se->nr_forced_migrations = se->nr_forced2_migrations = 0;
    se->nr_wakeups = se->nr_wakeups_sync = se->nr_wakeups_migrate = 0;
    se->nr_wakeups_local = se->nr_wakeups_remote = se->nr_wakeups_affine = 0;
    se->nr_wakeups_affine_attempts = se->nr_wakeups_passive = se->nr_wakeups_idle = 0;
    p->sched_info.bkl_count = 0;
    // Cleared as a pair: the time run since the pick is sum_exec_runtime - sum_at_pick, unsigned.
    // With only the first at 0 the difference would wrap to a huge run, and the tick would take
    // the slice for used up.
    se->sum_exec_runtime = se->sum_at_pick = 0;
    p->voluntary_switches = p->involuntary_switches = 0;
}

// The "sched_features" file.

static const char *const sched_feature_names[24] = {
    "FAIR_SLEEPERS",   "GENTLE_FAIR_SLEEPERS", "NORMALIZED_SLEEPER", "START_DEBIT",
    "WAKEUP_PREEMPT",  "ADAPTIVE_GRAN",        "ASYM_GRAN",          "WAKEUP_SYNC",
    "WAKEUP_OVERLAP",  "WAKEUP_RUNNING",       "SYNC_WAKEUPS",       "AFFINE_WAKEUPS",
    "SYNC_LESS",       "SYNC_MORE",            "NEXT_BUDDY",         "LAST_BUDDY",
    "CACHE_HOT_BUDDY", "ARCH_POWER",           "HRTICK",             "DOUBLE_TICK",
    "LB_BIAS",         "LB_SHARES_UPDATE",     "ASYM_EFF_LOAD",      "OWNER_SPIN",
};

extern "C" int sched_features_show(seq_file *m) {
    for (int i = 0; i < 24; i++) {
        // Index i in the name table stands for bit i of the word, here and in
        // sched_features_write, so the table's order must follow the SF_ masks. A clear bit 18
        // prints NO_HRTICK.
        if (!(sysctl_sched_features & (1u << i)))
            seq_puts(m, "NO_");
        seq_printf(m, "%s ", sched_feature_names[i]);
    }
    seq_puts(m, "\n");
    return 0;
}

// Sets or clears one feature per write. "NO_HRTICK" with a newline is stripped, loses its prefix,
// matches index 18 and clears bit 0x40000; "HRTICK" sets it.
extern "C" long sched_features_write(const char *ubuf, size_t cnt, loff_t *ppos) {
    char buf[64];
    // At most 63 bytes are taken, which leaves room for the terminator. Longer input is cut, and a
    // cut text still has to equal a name.
    size_t n = min(cnt, sizeof(buf) - 1);
    if (copy_from_user(buf, ubuf, n))
        return -EFAULT;
    // The copied bytes carry no terminator of their own, and strstrip and the comparisons need
    // one.
    buf[n] = 0;
    // Drops the newline that echo appends; without this no name would match. The result points
    // into buf.
    char *name = strstrip(buf);
    // The prefix counts where the text begins as written, before stripping.
    bool clear = !strncmp(buf, "NO_", 3);
    if (clear)
        name += 3;
    for (int i = 0; i < 24; i++) {
        // strcmp is non-zero for a difference, so the loop goes on until the whole name is equal.
        // A prefix of a name, or two names in one write, matches nothing.
        if (strcmp(name, sched_feature_names[i]))
            continue;
        if (clear)
            sysctl_sched_features &= ~(1u << i);
        else
            sysctl_sched_features |= 1u << i;
        *ppos += cnt;
        // The full count, even if the text was cut, so that the writer does not send the rest as a
        // second write.
        return (long)cnt;
    }
    // An unknown name leaves the feature word as it was.
    return -EINVAL;
}

// The task dump.

extern "C" void sched_show_task(task_struct *p) {
    static const char letters[] = "RMSDTtZXxKW";
    long state = p->run_state;
    // State 0 takes the first letter; otherwise the lowest set bit picks it, shifted by one: a
    // state of 4 has lowest bit 2 and gives index 3. With several bits set the higher ones do not
    // count.
    unsigned idx = state ? 1 + __builtin_ctzl((unsigned long)state) : 0;
    // The size less one leaves out the string's terminator; a bit past the table shows as a
    // question mark.
    char letter = idx < sizeof(letters) - 1 ? letters[idx] : '?';
    printk(KERN_INFO "%-13.13s %c", p->cmd_name, letter);
    if (state == RS_RUNNING)
        printk(KERN_CONT " running  ");
    else
        printk(KERN_CONT " %08lx ", p->thread.regs ? (unsigned long)p->thread.regs->nip : 0ul);
    // The leading 0 fills the "stack" column of the heading printed by sched_show_tasks_filtered.
    // A task with no parent shows 0 as its father.
    printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0ul, p->task_id,
           p->birth_parent ? p->birth_parent->task_id : 0,
           (unsigned long)task_stack_info(p)->thread_flags);
    stack_trace_print(p, 0);
}
EXPORT_KSYM(sched_show_task);

// A mask of 0 dumps every thread the walk reaches. With any other mask a thread whose state is 0
// is left out, as it has no bit to match.
extern "C" void sched_show_tasks_filtered(unsigned long state_mask) {
    printk(KERN_INFO "  task                PC stack   pid father\n");
    irq_read_guard g(&tasklist_lock);
    task_struct *leader, *p;
    for_each_process(leader) {
        p = leader;
        do {
            // A long dump to a slow console can hold the processor long enough to look like a
            // lockup, so the watchdog is fed at each thread, printed or not.
            touch_softlockup_watchdog();
            if (!state_mask || (p->run_state & state_mask))
                sched_show_task(p);
        } while_each_thread(leader, p);
    }
    touch_softlockup_watchdog(); // one processor: every stamp
    // A null file sends the report to the log through SEQ_printf. The list lock is still held here
    // and print_runnable_tasks takes it again, so it must admit a nested reader.
    sched_debug_show(nullptr);
}

// The kernel-trace flag on every thread, counted: the first user sets it,
// the last one clears it.
static DEFINE_MUTEX(kernel_trace_mutex);
// Changed only under kernel_trace_mutex, which also covers the walk: a second caller returns only
// after the first has finished marking the threads.
static int kernel_trace_users;

// Called with kernel_trace_mutex held, and only when the count leaves or reaches 0. The walk
// covers the threads on the list at that moment.
static void kernel_trace_flag_change(bool set) {
    irq_read_guard g(&tasklist_lock);
    task_struct *leader, *p;
    for_each_process(leader) {
        p = leader;
        do {
            if (set)
                ti_flags_set(task_stack_info(p), _TIF_KERNEL_TRACE);
            else
                ti_flags_clear(task_stack_info(p), _TIF_KERNEL_TRACE);
        } while_each_thread(leader, p);
    }
}

extern "C" void set_kernel_trace_flag_all_tasks(void) {
    mutex_guard g(&kernel_trace_mutex);
    // The old value is tested: only the step from 0 to 1 walks the threads.
    if (kernel_trace_users++ == 0)
        kernel_trace_flag_change(true);
}
EXPORT_KSYM(set_kernel_trace_flag_all_tasks);

extern "C" void clear_kernel_trace_flag_all_tasks(void) {
    mutex_guard g(&kernel_trace_mutex);
    // Each clear must pair with an earlier set. Two sets and one clear leave 1 and the flag on; a
    // clear too many would leave -1, and the next set would then skip its walk.
    if (--kernel_trace_users == 0)
        kernel_trace_flag_change(false);
}
EXPORT_KSYM(clear_kernel_trace_flag_all_tasks);

// The files, registered at start-up.

static int schedstat_single_show(seq_file *m, void *v) { return schedstat_show(m); }

// Gives the sequential file its buffer in advance, so the first read finds 4096 bytes ready
// instead of allocating them.
static int schedstat_open(inode *ino, file *f) {
    char *buf = (char *)kmalloc(4096, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int err = single_open(f, schedstat_single_show, nullptr);
    if (err) {
        // The buffer has not been handed over yet, so it is freed here.
        kfree(buf);
        return err;
    }
    // single_open has left the seq_file in private_data. Once buf is set in it the buffer belongs
    // to the file, and single_release frees it.
    seq_file *m = (seq_file *)f->private_data;
    m->buf = buf;
    m->size = 4096;
    return 0;
}

// single_release must go with single_open: it also frees the operations record that single_open
// allocates, which seq_release alone would not.
static const file_operations schedstat_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = schedstat_open,
    .release = single_release,
};

static int sched_debug_single_show(seq_file *m, void *v) { return sched_debug_show(m); }
static int sched_debug_open(inode *ino, file *f) {
    return single_open(f, sched_debug_single_show, nullptr);
}

static const file_operations sched_debug_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = sched_debug_open,
    .release = single_release,
};

// The result of the creation is not looked at: start-up goes on without the file.
// sched_debug_file_init reports a failure instead.
extern "C" int __init schedstat_file_init(void) {
    proc_create("schedstat", 0, nullptr, &schedstat_fops);
    return 0;
}
device_initcall(schedstat_file_init);

extern "C" int __init sched_debug_file_init(void) {
    if (!proc_create("sched_debug", 0444, nullptr, &sched_debug_fops))
        return -ENOMEM;
    return 0;
}
device_initcall(sched_debug_file_init);

static int sched_features_single_show(seq_file *m, void *v) { return sched_features_show(m); }
static int sched_features_open(inode *ino, file *f) {
    return single_open(f, sched_features_single_show, nullptr);
}
// A write bypasses the sequential file and hands the user's pointer on unchanged;
// sched_features_write does the copying.
static ssize_t sched_features_file_write(file *f, const char *ubuf, size_t cnt, loff_t *ppos) {
    return sched_features_write(ubuf, cnt, ppos);
}

static const file_operations sched_features_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .write = sched_features_file_write,
    .open = sched_features_open,
    .release = single_release,
};

extern "C" int __init sched_features_file_init(void) {
    // The null parent puts the file at the root of debugfs. Mode 0644 lets everyone read it and
    // only the owner write.
    debugfs_create_file("sched_features", 0644, nullptr, nullptr, &sched_features_fops);
    return 0;
}
late_initcall(sched_features_file_init);
