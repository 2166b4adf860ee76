// The out-of-memory killer: when reclaim cannot free memory, the process
// with the highest badness score (its size, its children's, less for long
// runners, busy, privileged or adjusted ones) is killed and may use the
// emergency reserves to die. Every kill is recorded: the first 15, and at
// the first one a snapshot of the tasks with the 16 largest ranked, as
// /proc/oom_stats shows them.
//
// Lock order: the task-list lock, the statistics lock, a task's lock.
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/int_sqrt.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/mmzone.h>
#include <xumel/notifier.h>
#include <xumel/oom.h>
#include <xumel/panic.h>
#include <xumel/posix-timers.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/timer.h>
#include <xumel/vmstat.h>

#include "mm_internal.h"
#include "oom_internal.h"

extern "C" {
int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks;
oom_stats oom_statistics;
DEFINE_SPINLOCK(oom_stats_lock);
}

static DEFINE_SPINLOCK(zone_oom_flags_lock);
static BLOCKING_NOTIFIER_HEAD(oom_notifier_chain);

extern "C" int register_oom_notifier(notifier_entry *nb) {
    return blocking_notifier_chain_register(&oom_notifier_chain, nb);
}
EXPORT_KSYM_GPL(register_oom_notifier);

extern "C" int unregister_oom_notifier(notifier_entry *nb) {
    return blocking_notifier_chain_unregister(&oom_notifier_chain, nb);
}
EXPORT_KSYM_GPL(unregister_oom_notifier);

static void task_lock(task_struct *p) ACQUIRE(p->alloc_lock) { spin_lock(&p->alloc_lock); }
static void task_unlock(task_struct *p) RELEASE(p->alloc_lock) { spin_unlock(&p->alloc_lock); }

// A task being released has no signal record any more.
static int task_oom_adj(const task_struct *p) { return p->group_sig ? p->group_sig->oom_adj : 0; }

static bool task_chosen(const task_struct *p) {
    return ti_flags_test(task_stack_info(p), _TIF_MEMDIE);
}

static bool task_has_cap(task_struct *p, int cap) {
    rcu_read_lock();
    bool has = cap_check_effective(p, __task_cred(p), cap, 0) == 0;
    rcu_read_unlock();
    return has;
}

// The address space a task owns. A kernel thread may only be borrowing
// one (asynchronous I/O), and it never acts on a kill.
static mm_struct *task_own_mm(const task_struct *p) {
    return (p->task_flags & PF_KTHREAD) ? nullptr : p->addr_space;
}

static unsigned long mm_rss(const mm_struct *mm) {
    return (unsigned long)(mm->file_resident + mm->anon_resident);
}

// The score.

extern "C" unsigned long oom_task_score(task_struct *p, unsigned long uptime) {
    int adj = task_oom_adj(p);
    if (adj == OOM_DISABLE)
        return 0;
    task_lock(p);
    mm_struct *mm = task_own_mm(p);
    unsigned long points = mm ? mm->total_pages : 0;
    task_unlock(p);
    if (!mm)
        return 0;

    // Swap-off takes memory on purpose: stop it first.
    if (p->task_flags & PF_OOM_ORIGIN)
        return ~0UL;

    // Children that are processes of their own add half their size.
    task_struct *child;
    list_for_each_entry(child, &p->child_list, child_link) {
        task_lock(child);
        mm_struct *cm = task_own_mm(child);
        if (cm && cm != mm)
            points += cm->total_pages / 2 + 1;
        task_unlock(child);
    }

    // Long busy or long running tasks are less likely to be the leak.
    task_cputime times;
    task_group_cpu_times_total(p, &times);
    unsigned long cpu = (unsigned long)((times.utime + times.stime) >> 13);
    if (cpu)
        points /= int_sqrt(cpu);
    unsigned long start = (unsigned long)p->start_mono.tv_sec;
    unsigned long run = uptime >= start ? (uptime - start) >> 10 : 0;
    if (run)
        points /= int_sqrt(int_sqrt(run));

    if (task_nice(p) > 0)
        points *= 2;
    if (task_has_cap(p, PRIV_ADMIN) || task_has_cap(p, PRIV_RESOURCES))
        points /= 4;
    if (task_has_cap(p, PRIV_RAW_IO))
        points /= 4;

    if (adj > 0) {
        if (!points)
            points = 1;
        points <<= adj;
    } else if (adj < 0) {
        points >>= -adj;
    }
    return points;
}
EXPORT_KSYM(oom_task_score);

// The statistics.

static void comm_copy(char *to, const task_struct *p) {
    memcpy(to, p->comm, TASK_COMM_LEN);
    to[TASK_COMM_LEN - 1] = '\0';
}

// Every task with an address space, at most 255, then the 16 largest
// resident ones ranked; ties keep the earlier task.
static void oom_snapshot_take(oom_stats *st) {
    st->snapshot_count = 0;
    task_struct *g, *t;
    for_each_process(g) {
        t = g;
        do {
            task_lock(t);
            mm_struct *mm = t->addr_space;
            if (mm) {
                oom_task_snapshot *s = &st->snapshot[st->snapshot_count++];
                s->pid = t->pid;
                s->uid = task_uid(t);
                s->tgid = t->tgid;
                s->total_vm = mm->total_pages;
                s->rss = mm_rss(mm);
                s->cpu = 0;
                s->oom_adj = task_oom_adj(t);
                comm_copy(s->comm, t);
                s->rank = -1;
            }
            task_unlock(t);
            if (st->snapshot_count == OOM_SNAPSHOT_MAX)
                return;
        } while_each_thread(g, t);
    }
}

static void oom_snapshot_rank(oom_stats *st) {
    for (int i = 0; i < OOM_TOP_MAX && (unsigned)i < st->snapshot_count; i++) {
        int best = -1;
        for (unsigned j = 0; j < st->snapshot_count; j++) {
            oom_task_snapshot *s = &st->snapshot[j];
            if (s->rank == -1 && s->rss > 0 && (best < 0 || s->rss > st->snapshot[best].rss))
                best = (int)j;
        }
        if (best < 0)
            break;
        st->top[i] = best;
        st->snapshot[best].rank = i + 1;
    }
}

extern "C" void oom_stats_record_kill(oom_stats *st, task_struct *victim) {
    if (st->event_count < 0)
        return;
    if (st->event_count == 0) {
        oom_snapshot_take(st);
        oom_snapshot_rank(st);
    }
    if (st->event_count < OOM_EVENTS_MAX) {
        oom_event_entry *e = &st->events[st->event_count];
        task_lock(victim);
        e->pid = victim->pid;
        e->rss_kb = victim->addr_space ? mm_rss(victim->addr_space) * (PAGE_SIZE / 1024) : 0;
        comm_copy(e->comm, victim);
        task_unlock(victim);
        st->event_count++;
    }
}

// Appends one line of at most 80 bytes.
__printf(3, 4) static void stats_line(char *buf, size_t *len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char line[80];
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n > (int)sizeof(line) - 1)
        n = sizeof(line) - 1;
    memcpy(buf + *len, line, (size_t)n);
    *len += (size_t)n;
}

#define OOM_STATS_RULE "=========================================\n"

extern "C" int oom_stats_text(oom_stats *st, char *buf, size_t size) {
    // Three header lines, 15 events, four more and 16 ranked lines.
    BUG_ON(size < 38 * 80);
    size_t len = 0;
    stats_line(buf, &len, "OOM events: %d\n", st->event_count);
    stats_line(buf, &len, "  pid          name             memory\n");
    stats_line(buf, &len, OOM_STATS_RULE);
    if (st->event_count > 0) {
        spin_guard g(&oom_stats_lock);
        for (int i = 0; i < st->event_count; i++) {
            oom_event_entry *e = &st->events[i];
            stats_line(buf, &len, " %5d   %16s      %8lu\n", e->pid, e->comm, e->rss_kb);
        }
        stats_line(buf, &len, OOM_STATS_RULE);
        stats_line(buf, &len, "Top task sizes at 1st OOM event:\n");
        stats_line(buf, &len, "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n");
        for (int i = 0; i < OOM_TOP_MAX; i++) {
            if ((unsigned)st->top[i] >= st->snapshot_count)
                break;
            oom_task_snapshot *s = &st->snapshot[st->top[i]];
            if (s->rank != i + 1)
                break; // the end of the ranking
            stats_line(buf, &len, "[%5d] %5d %5d %8lu %8lu %3d     %3d %s\n", s->pid, s->uid,
                       s->tgid, s->total_vm, s->rss, (int)s->cpu, s->oom_adj, s->comm);
        }
    }
    buf[len] = '\0';
    return (int)len;
}

extern "C" int oom_stats_read(char *page, char **start, loff_t off, int count, int *eof,
                              void *data) {
    int len = oom_stats_text(&oom_statistics, page, PAGE_SIZE);
    *eof = 1;
    if (off >= len)
        return 0;
    *start = page + off;
    len -= (int)off;
    return len < count ? len : count;
}

static int __init oom_stats_proc_init(void) {
    proc_dir_entry *e = create_proc_entry("oom_stats", S_IFREG | 0444, nullptr);
    spin_guard g(&oom_stats_lock);
    if (!e) {
        printk(KERN_ERR "proc_oom_init: unable to create proc fs node\n");
        oom_statistics.event_count = -1;
        return 0;
    }
    e->read_proc = oom_stats_read;
    oom_statistics.event_count = 0;
    oom_statistics.snapshot_count = 0;
    return 0;
}
fs_initcall(oom_stats_proc_init);

// Killing.

static void oom_kill_task_record(task_struct *p, bool verbose) {
    if (p->pid == 1) {
        WARN_ON(1);
        printk(KERN_WARNING "tried to kill init!\n");
        return;
    }
    task_lock(p);
    bool has_mm = p->addr_space;
    task_unlock(p);
    if (!has_mm) {
        WARN_ON(1);
        printk(KERN_WARNING "tried to kill an mm-less task!\n");
        return;
    }
    if (verbose)
        printk(KERN_ERR "Killed process %d (%s)\n", p->pid, p->comm);
    {
        spin_guard g(&oom_stats_lock);
        oom_stats_record_kill(&oom_statistics, p);
    }
    // A full slice to die in, with the reserves open to it.
    p->rt_ent.slice_left = HZ;
    ti_flags_set(task_stack_info(p), _TIF_MEMDIE);
    force_sig(SIGKILL, p);
}

static void oom_tasks_dump(void) {
    printk(KERN_INFO "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n");
    task_struct *p;
    for_each_process(p) {
        task_lock(p);
        mm_struct *mm = p->addr_space;
        if (mm)
            printk(KERN_INFO "[%5d] %5d %5d %8lu %8lu %3d     %3d %s\n", p->pid, task_uid(p),
                   p->tgid, mm->total_pages, mm_rss(mm), 0, task_oom_adj(p), p->comm);
        task_unlock(p);
    }
}

// 0 when something was killed, 1 when nothing could be.
static int oom_kill_with_report(task_struct *p, gfp_t gfp, int order, unsigned long score,
                                const char *message) {
    if (p->task_flags & PF_KTHREAD)
        return 1; // the allocating task may be one
    if (printk_ratelimit()) {
        printk(KERN_WARNING "%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_adj=%d\n",
               current->comm, gfp, order, task_oom_adj(current));
        dump_stack();
        show_memory_summary();
        if (sysctl_oom_dump_tasks)
            oom_tasks_dump();
    }
    // Already on its way out: let it go quietly.
    if (p->task_flags & PF_EXITING) {
        oom_kill_task_record(p, false);
        return 0;
    }
    printk(KERN_ERR "%s: kill process %d (%s) score %li or a child\n", message, p->pid, p->comm,
           (long)score);
    // A child with memory of its own loses less work.
    task_struct *c;
    list_for_each_entry(c, &p->child_list, child_link) {
        mm_struct *cm = task_own_mm(c);
        if (cm && cm != p->addr_space && task_oom_adj(c) != OOM_DISABLE) {
            oom_kill_task_record(c, true);
            return 0;
        }
    }
    if (!p->addr_space || task_oom_adj(p) == OOM_DISABLE)
        return 1;
    oom_kill_task_record(p, true);
    return 0;
}

// Task-list lock held. The process to kill with its score; none when a
// kill is already under way (it retries later), or an error pointer when
// nothing can be killed.
static task_struct *oom_select(unsigned long *score) {
    timespec now;
    ktime_get_ts(&now);
    unsigned long uptime = (unsigned long)now.tv_sec;
    task_struct *chosen = nullptr, *p;
    *score = 0;
    for_each_process(p) {
        if (!task_own_mm(p) || p->pid == 1)
            continue;
        if (task_chosen(p))
            return nullptr;
        if (p->task_flags & PF_EXITING) {
            // It frees its memory soon; only the current task waits on it.
            if (p != current)
                return nullptr;
            chosen = p;
            *score = ~0UL;
            continue;
        }
        if (task_oom_adj(p) == OOM_DISABLE)
            continue;
        unsigned long points = oom_task_score(p, uptime);
        if (!chosen || points > *score) {
            chosen = p;
            *score = points;
        }
    }
    return chosen ? chosen : (task_struct *)ERR_PTR(-ESRCH);
}

// Task-list lock held for reading.
static void oom_select_and_kill(gfp_t gfp, int order) NO_THREAD_SAFETY_ANALYSIS {
    if (sysctl_oom_kill_allocating_task &&
        !oom_kill_with_report(current, gfp, order, 0, "Out of memory (oom_kill_allocating_task)"))
        return;
    for (;;) {
        unsigned long score;
        task_struct *p = oom_select(&score);
        if (!p)
            return;
        if (IS_ERR(p)) {
            read_unlock(&tasklist_lock);
            panic("Out of memory and no killable processes...\n");
        }
        if (!oom_kill_with_report(p, gfp, order, score, "Out of memory"))
            return;
    }
}

static bool oom_notified_freed(void) {
    unsigned long freed = 0;
    blocking_notifier_call_chain(&oom_notifier_chain, 0, &freed);
    return freed > 0;
}

// The chosen task dies by itself; others give it time to.
static void oom_wait_for_victim(void) {
    if (!task_chosen(current))
        schedule_timeout_uninterruptible(1);
}

extern "C" void oom_invoke_killer(zonelist *zl, gfp_t gfp_mask, int order) {
    if (oom_notified_freed())
        return;
    if (sysctl_panic_on_oom == 2)
        panic("out of memory. Compulsory panic_on_oom is selected.\n");
    read_guard g(&tasklist_lock);
    if (sysctl_panic_on_oom) {
        g.unlock();
        panic("out of memory. panic_on_oom is selected\n");
    }
    oom_select_and_kill(gfp_mask, order);
    g.unlock();
    oom_wait_for_victim();
}
EXPORT_KSYM(oom_invoke_killer);

extern "C" void oom_from_page_fault(void) {
    if (oom_notified_freed())
        return;
    if (sysctl_panic_on_oom)
        panic("out of memory from page fault. panic_on_oom is selected.\n");
    read_lock(&tasklist_lock);
    oom_select_and_kill(0, 0);
    read_unlock(&tasklist_lock);
    oom_wait_for_victim();
}

// The zone-list lock.

extern "C" int zonelist_oom_trylock(zonelist *zl, gfp_t gfp_mask) {
    int high = gfp_zone(gfp_mask);
    spin_guard g(&zone_oom_flags_lock);
    for (zoneref *zr = zl->_zonerefs; zr->zone; zr++)
        if (zr->zone_idx <= high && test_bit(zone_oom_locked, &zr->zone->flags))
            return 0;
    for (zoneref *zr = zl->_zonerefs; zr->zone; zr++)
        if (zr->zone_idx <= high)
            set_bit(zone_oom_locked, &zr->zone->flags);
    return 1;
}

extern "C" void zonelist_oom_unlock(zonelist *zl, gfp_t gfp_mask) {
    int high = gfp_zone(gfp_mask);
    spin_guard g(&zone_oom_flags_lock);
    for (zoneref *zr = zl->_zonerefs; zr->zone; zr++)
        if (zr->zone_idx <= high)
            clear_bit(zone_oom_locked, &zr->zone->flags);
}
