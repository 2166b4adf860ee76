// The out-of-memory killer.
//
// Least form until the killer exists: the badness score that /proc also
// shows.
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/int_sqrt.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/oom.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>

#define OOM_DISABLE (-17)
#define PF_OOM_ORIGIN 0x80000 // switching a swap area off

static bool task_has_cap_noaudit(task_struct *t, int cap) {
    rcu_read_lock();
    bool has = cap_check_effective(t, __task_cred(t), cap, 0) == 0;
    rcu_read_unlock();
    return has;
}

extern "C" unsigned long oom_task_score(task_struct *p, unsigned long uptime) {
    int oom_adj = p->group_sig ? p->group_sig->oom_adj : 0;
    if (oom_adj == OOM_DISABLE)
        return 0;
    mm_struct *mm;
    unsigned long points;
    {
        spin_guard g(&p->alloc_lock);
        mm = p->addr_space;
        if (!mm)
            return 0;
        points = mm->total_pages;
    }
    if (p->task_flags & PF_OOM_ORIGIN)
        return ~0ul;
    task_struct *child;
    list_for_each_entry(child, &p->child_list, child_link) {
        spin_guard g(&child->alloc_lock);
        if (child->addr_space && child->addr_space != mm)
            points += child->addr_space->total_pages / 2 + 1;
    }
    u64 cpu_ticks = 0;
    task_struct *t = p;
    do {
        cpu_ticks += t->user_time + t->sys_time;
    } while_each_thread(p, t);
    unsigned long cpu_time = (unsigned long)(cpu_ticks >> 13);
    if (cpu_time)
        points /= int_sqrt(cpu_time);
    unsigned long start = (unsigned long)p->start_mono.tv_sec;
    unsigned long run_time = uptime >= start ? (uptime - start) >> 10 : 0;
    if (run_time)
        points /= int_sqrt(int_sqrt(run_time));
    if (task_nice(p) > 0)
        points *= 2;
    if (task_has_cap_noaudit(p, PRIV_ADMIN) || task_has_cap_noaudit(p, PRIV_RESOURCES))
        points /= 4;
    if (task_has_cap_noaudit(p, PRIV_RAW_IO))
        points /= 4;
    if (oom_adj > 0) {
        if (!points)
            points = 1;
        points <<= oom_adj;
    } else if (oom_adj < 0) {
        points >>= -oom_adj;
    }
    return points;
}
