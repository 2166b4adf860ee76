// Process identifiers: the numbers the bitmap hands out and where the
// cursor wraps, the hash and task lookups, the record outliving its number,
// and the group kinds reached through the group leader.
#include <xumel/kthread.h>
#include <xumel/err.h>
#include <xumel/pid.h>
#include <xumel/sched_signal.h>
#include <tests/kernel/framework/xtest.h>

#include "task_fixture.h"
#include <kernel/kernel_internal.h>
#include <kernel/pid_internal.h>

// Puts the cursor and the limit back after a case moved them.
struct pid_cursor_guard {
    int last = init_pid_ns.last_pid;
    int max = pid_max;
    ~pid_cursor_guard() {
        init_pid_ns.last_pid = last;
        pid_max = max;
    }
};

static pid *alloc_after(int last) {
    init_pid_ns.last_pid = last;
    return pid_allocate(&init_pid_ns);
}

static void pid_numbers_wrap(xtest *t) {
    pid_cursor_guard g;
    // 300 busy, so the wrap must look further; 1..299 stay out of reach.
    pid *low = alloc_after(299);
    XT_ASSERT(t, low);
    XT_EXPECT_EQ(t, pid_nr(low), 300);
    pid *top = alloc_after(32766);
    XT_ASSERT(t, top);
    XT_EXPECT_EQ(t, pid_nr(top), 32767);
    pid *wrapped = pid_allocate(&init_pid_ns);
    XT_ASSERT(t, wrapped);
    XT_EXPECT_EQ(t, pid_nr(wrapped), 301);
    XT_EXPECT_EQ(t, init_pid_ns.last_pid, 301);

    // A lowered limit moves the wrap point down.
    pid_max = 1000;
    pid *capped = alloc_after(999);
    XT_ASSERT(t, capped);
    XT_EXPECT_EQ(t, pid_nr(capped), 302);

    pid *all[] = { low, top, wrapped, capped };
    for (pid *p : all)
        pid_release(p);
    // Released numbers are free again.
    pid *again = alloc_after(299);
    XT_ASSERT(t, again);
    XT_EXPECT_EQ(t, pid_nr(again), 300);
    pid_release(again);
}

static int park(void *unused) {
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

static void pid_lookups(xtest *t) {
    run_in_thread([&] {
        task_struct *p = kthread_create(park, nullptr, "pid-test");
        XT_ASSERT(t, !IS_ERR(p));
        pid_t nr = p->task_id;
        XT_EXPECT(t, nr >= 1);
        XT_EXPECT_EQ(t, p->group_id, nr);

        rcu_read_lock();
        pid *id = find_vpid(nr);
        XT_EXPECT(t, id == task_pid(p));
        XT_EXPECT(t, find_task_by_vpid(nr) == p);
        XT_EXPECT(t, pid_task(id, PIDTYPE_PID) == p);
        XT_EXPECT_EQ(t, pid_vnr(id), nr);
        XT_EXPECT_EQ(t, task_pid_vnr(p), nr);
        XT_EXPECT_EQ(t, task_tgid_nr_ns(p, &init_pid_ns), nr);
        XT_EXPECT(t, task_active_pid_ns(p) == &init_pid_ns);
        XT_EXPECT(t, !is_container_init(p));
        // Kernel threads are in the initial task's group and session.
        XT_EXPECT(t, task_pgrp(p) == &init_struct_pid && task_session(p) == &init_struct_pid);
        XT_EXPECT(t, pid_find_at_or_above(nr, &init_pid_ns) == id);
        rcu_read_unlock();

        pid *ref = find_get_pid(nr);
        XT_EXPECT(t, ref == id);
        XT_EXPECT_EQ(t, atomic_read(&ref->ref_count), 2);

        kthread_stop(p);
        // The number is gone at once; the referenced record lives on.
        rcu_read_lock();
        XT_EXPECT(t, find_vpid(nr) == nullptr);
        XT_EXPECT(t, find_task_by_vpid(nr) == nullptr);
        XT_EXPECT(t, pid_find_at_or_above(nr, &init_pid_ns) != ref);
        rcu_read_unlock();
        XT_EXPECT(t, pid_task(ref, PIDTYPE_PID) == nullptr);
        // The creation reference goes after a grace period.
        XT_EXPECT_EQ(t, atomic_read(&ref->ref_count), 2);
        rcu_barrier();
        XT_EXPECT_EQ(t, atomic_read(&ref->ref_count), 1);
        put_pid(ref);
    });
}

// A released task numbers 0; a thread's group kinds are its leader's.
static void pid_task_kinds(xtest *t) {
    static task_struct leader, thread;
    pid *lp = pid_allocate(&init_pid_ns), *tp = pid_allocate(&init_pid_ns);
    pid *grp = pid_allocate(&init_pid_ns);
    XT_ASSERT(t, lp && tp && grp);
    leader.group_head = thread.group_head = &leader;
    {
        irq_write_guard g(&tasklist_lock);
        pid_attach_task(&leader, PIDTYPE_PID, lp);
        pid_attach_task(&leader, PIDTYPE_PGID, grp);
        pid_attach_task(&leader, PIDTYPE_SID, grp);
        pid_attach_task(&thread, PIDTYPE_PID, tp);
    }
    XT_EXPECT_EQ(t, __task_pid_nr_ns(&thread, PIDTYPE_PID, nullptr), pid_nr(tp));
    XT_EXPECT_EQ(t, __task_pid_nr_ns(&thread, PIDTYPE_PGID, nullptr), pid_nr(grp));
    XT_EXPECT_EQ(t, task_tgid_nr_ns(&thread, &init_pid_ns), pid_nr(lp));
    pid *g = task_pid_get_ref(&thread, PIDTYPE_SID);
    XT_EXPECT(t, g == grp);
    put_pid(g);
    XT_EXPECT(t, pid_task(grp, PIDTYPE_PGID) == &leader);

    // The leader's group moves to another pid: the old one had only it.
    pid *grp2 = pid_allocate(&init_pid_ns);
    XT_ASSERT(t, grp2);
    int old_nr = pid_nr(grp);
    {
        irq_write_guard g(&tasklist_lock);
        pid_change_task(&leader, PIDTYPE_PGID, grp2);
    }
    XT_EXPECT(t, find_vpid(old_nr) == grp); // still the session's
    XT_EXPECT(t, pid_task(grp2, PIDTYPE_PGID) == &leader);
    {
        irq_write_guard g(&tasklist_lock);
        pid_detach_task(&thread, PIDTYPE_PID);
        pid_detach_task(&leader, PIDTYPE_SID);
        pid_detach_task(&leader, PIDTYPE_PGID);
        pid_detach_task(&leader, PIDTYPE_PID);
    }
    XT_EXPECT_EQ(t, __task_pid_nr_ns(&thread, PIDTYPE_PID, nullptr), 0);
    XT_EXPECT(t, find_vpid(old_nr) == nullptr);
}

// A number in a nested namespace: each level's own where the namespace is
// the pid's at that level, none where it is another or lies below the
// pid's level; the root's needs no compare.
static void pid_nested_levels(xtest *t) {
    static pid_namespace child = { .level = 1, .parent = &init_pid_ns };
    static pid_namespace other = { .level = 1, .parent = &init_pid_ns };
    static struct {
        pid p;
        pid_number second; // numbers[1]
    } nested;
    static_assert(offsetof(decltype(nested), second) == offsetof(pid, numbers) + sizeof(pid_number));
    static pid flat;
    static task_struct in_child, in_root;
    nested.p.level = 1;
    nested.p.numbers[0] = { .nr = 300, .ns = &init_pid_ns };
    nested.second = { .nr = 2, .ns = &child };
    flat.level = 0;
    flat.numbers[0] = { .nr = 301, .ns = &init_pid_ns };
    in_child.id_links[PIDTYPE_PID].pid = &nested.p;
    in_root.id_links[PIDTYPE_PID].pid = &flat;
    struct level_case {
        const char *what;
        task_struct *task;
        pid_namespace *ns;
        pid_t nr;
    };
    const level_case cases[] = {
        { "nested, root", &in_child, &init_pid_ns, 300 },
        { "nested, current's", &in_child, nullptr, 300 },
        { "nested, its own", &in_child, &child, 2 },
        { "nested, another", &in_child, &other, 0 },
        { "root pid, nested namespace", &in_root, &child, 0 },
        { "root pid, root", &in_root, &init_pid_ns, 301 },
    };
    for (const level_case &c : cases)
        XT_CASE_EQ(t, c.what, __task_pid_nr_ns(c.task, PIDTYPE_PID, c.ns), c.nr);
    XT_CASE_EQ(t, "seen by a nested viewer", task_pid_nr_seen_by(&in_child, &in_child), 2);
    XT_CASE_EQ(t, "seen by a root viewer", task_pid_nr_seen_by(&in_child, &in_root), 300);
    XT_CASE_EQ(t, "root pid seen by a nested viewer", task_pid_nr_seen_by(&in_root, &in_child), 0);
    // task_pid_vnr, in line for a caller at level 0, from either level: the
    // caller's pid stands in for a moment, with interrupts off.
    run_in_thread([&] {
        XT_CASE_EQ(t, "vnr, root caller", task_pid_vnr(&in_child), 300);
        unsigned long flags;
        local_irq_save(flags);
        pid *mine = current->id_links[PIDTYPE_PID].pid;
        current->id_links[PIDTYPE_PID].pid = &nested.p;
        pid_t own = task_pid_vnr(&in_child), root = task_pid_vnr(&in_root);
        current->id_links[PIDTYPE_PID].pid = mine;
        local_irq_restore(flags);
        XT_CASE_EQ(t, "vnr, nested caller", own, 2);
        XT_CASE_EQ(t, "vnr, nested caller, root pid", root, 0);
    });
}

XTEST_SUITE(pid, XTEST_CASE(pid_numbers_wrap), XTEST_CASE(pid_lookups), XTEST_CASE(pid_task_kinds),
            XTEST_CASE(pid_nested_levels));
