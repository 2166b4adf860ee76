// Process identifiers: the number bitmap of the pid namespace with its
// wrapping cursor, pid records and their task lists, and the global hash
// that finds a pid by number and namespace.
#include <asm/leaf_branch.h>
#include <asm/bitops.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/pid.h>
#include <xumel/rcupdate.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include "kernel_internal.h"
#include "pid_internal.h"

#define BITS_PER_PAGE_MASK (BITS_PER_PAGE - 1)

extern "C" {
int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

pid_namespace init_pid_ns = {
    .ref_count = ATOMIC_INIT(2),
    .pidmap = { { ATOMIC_INIT(BITS_PER_PAGE), nullptr } },
    .last_pid = 0,
    .child_reaper = &init_task,
    .level = 0,
};

// The idle task's: number 0, never hashed.
pid init_struct_pid = {
    .ref_count = ATOMIC_INIT(1),
    .level = 0,
    .task_lists = { { &init_task.id_links[PIDTYPE_PID].node },
                    { &init_task.id_links[PIDTYPE_PGID].node },
                    { &init_task.id_links[PIDTYPE_SID].node } },
    .numbers = { { .nr = 0, .ns = &init_pid_ns, .pid_chain = { nullptr, nullptr } } },
};
}
EXPORT_KSYM(init_pid_ns);
EXPORT_KSYM_GPL(init_struct_pid);

extern "C" {
hlist_head *pid_hash;
unsigned int pidhash_shift = 4;
}
// Hash insertions and removals and bitmap-page installation.
extern "C" {
DEFINE_SPINLOCK(pidmap_lock);
}

static inline int mk_pid(pid_namespace *ns, pidmap *map, int off) {
    return (int)(map - ns->pidmap) * BITS_PER_PAGE + off;
}

static inline int find_next_offset(pidmap *map, int off) {
    return (int)find_next_zero_bit((unsigned long *)map->page, BITS_PER_PAGE, off);
}


extern "C" __noinline int alloc_pidmap_scan(pid_namespace *ns) {
    int last = READ_ONCE(ns->last_pid);
    int pid = last + 1;
    if (pid >= pid_max)
        pid = RESERVED_PIDS;
    int offset = pid & BITS_PER_PAGE_MASK;
    pidmap *map = &ns->pidmap[pid / BITS_PER_PAGE];
    int max_scan = (pid_max + BITS_PER_PAGE - 1) / BITS_PER_PAGE - !offset;

    for (int i = 0; i <= max_scan; i++) {
        if (unlikely(!map->page)) {
            void *page = (void *)get_zeroed_page(GFP_KERNEL);
            irq_spin_guard g(&pidmap_lock);
            if (!map->page) {
                map->page = page;
                page = nullptr;
            }
            if (page)
                free_page((unsigned long)page);
            if (unlikely(!map->page))
                break;
        }
        if (likely(atomic_read(&map->nr_free))) {
            do {
                if (!test_and_set_bit(offset, (unsigned long *)map->page)) {
                    atomic_dec(&map->nr_free);
                    set_last_pid(ns, last, pid);
                    return pid;
                }
                offset = find_next_offset(map, offset);
                pid = mk_pid(ns, map, offset);
            } while (offset < BITS_PER_PAGE && pid < pid_max);
        }
        if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
            ++map;
            offset = 0;
        } else {
            map = &ns->pidmap[0];
            offset = RESERVED_PIDS;
            if (unlikely(last == offset))
                break;
        }
        pid = mk_pid(ns, map, offset);
    }
    return -1;
}

// The first allocated number above last, or -1.
static int next_pidmap(pid_namespace *ns, unsigned int last) {
    unsigned int offset = last + 1;
    if (offset >= (unsigned)pid_max)
        return -1;
    pidmap *map = &ns->pidmap[offset / BITS_PER_PAGE];
    pidmap *end = &ns->pidmap[PIDMAP_ENTRIES];
    for (offset &= BITS_PER_PAGE_MASK; map < end; map++, offset = 0) {
        if (unlikely(!map->page))
            continue;
        offset = find_next_bit((unsigned long *)map->page, BITS_PER_PAGE, offset);
        if (offset < BITS_PER_PAGE)
            return mk_pid(ns, map, offset);
    }
    return -1;
}

// The last reference's free apart, so that dropping one of several takes
// no look at the namespace; the three are leaves with no frame, each going
// on to the next step by a branch.
extern "C" __noinline void pid_free_last(pid *pid) {
    LEAF_BRANCH2(kmem_cache_free, pid->numbers[pid->level].ns->pid_cachep, pid);
}

// Drops a reference; true when it was the last.
static __always_inline bool pid_ref_drop_last(pid *p) {
    return atomic_read(&p->ref_count) == 1 || atomic_dec_and_test(&p->ref_count);
}

extern "C" __noinline void put_pid(pid *pid) {
    if (unlikely(pid && pid_ref_drop_last(pid)))
        LEAF_BRANCH1(pid_free_last, pid);
}
EXPORT_KSYM_GPL(put_pid);

// put_pid's steps for a record that is never null, going on to the free
// by one branch.
extern "C" __noinline void delayed_put_pid(rcu_head *rhp) {
    pid *p = container_of(rhp, pid, rcu_link);
    if (pid_ref_drop_last(p))
        LEAF_BRANCH2(kmem_cache_free, p->numbers[p->level].ns->pid_cachep, p);
}

// Any level, and a lock whose checks would report: the hash removals under
// the lock taken the checked way, then the numbers and the record.
extern "C" __noinline void pid_release_general(pid *pid) {
    {
        irq_spin_guard g(&pidmap_lock);
        for (unsigned int i = 0; i <= pid->level; i++)
            hlist_del_rcu(&pid->numbers[i].pid_chain);
    }
    for (unsigned int i = 0; i <= pid->level; i++)
        free_pidmap(pid->numbers + i);
    call_rcu(&pid->rcu_link, delayed_put_pid);
}

// One level's removal done under a lock whose release check failed: the
// checked release reports it, then the number and the record.
extern "C" __noinline void pid_release_unlock_checked(pid *pid, unsigned long flags)
    NO_THREAD_SAFETY_ANALYSIS {
    spin_unlock_irqrestore(&pidmap_lock, flags);
    free_pidmap(pid->numbers);
    call_rcu(&pid->rcu_link, delayed_put_pid);
}

// A leaf with no frame for one level, the common case, and a lock record
// its checks pass at the take and at the release, tested as they test it;
// anything else goes on to the ways above by a branch, and the record's
// free after the grace period is queued by one.
extern "C" __noinline void pid_release(pid *pid) NO_THREAD_SAFETY_ANALYSIS {
    if (unlikely(pid->level != 0))
        LEAF_BRANCH1(pid_release_general, pid);
    raw_spinlock *lock = spin_lock_reg(&pidmap_lock);
    unsigned long flags = arch_local_irq_save();
    if (unlikely(!spin_acquire_if_free(lock))) {
        arch_local_irq_restore(flags);
        LEAF_BRANCH1(pid_release_general, pid);
    }
    hlist_del_rcu(&pid->numbers[0].pid_chain);
    if (unlikely(spin_release_record_bad(lock)))
        LEAF_BRANCH2(pid_release_unlock_checked, pid, flags);
    spin_free_checked(lock);
    arch_local_irq_restore(flags);
    free_pidmap(pid->numbers);
    // LEAF_BRANCH2's branch without its end of the way: the compiler takes
    // this way as returning (the return after it is never reached), so the
    // callers in this file keep their code after the call.
    LEAF_ARG(r3, &pid->rcu_link);
    LEAF_ARG(r4, delayed_put_pid);
    asm volatile("b call_rcu" ::"r"(leaf_r3), "r"(leaf_r4) : "memory");
}

extern "C" pid *pid_allocate(pid_namespace *ns) { return pid_allocate_inline(ns); }

extern "C" pid *find_pid_ns(int nr, pid_namespace *ns) { return pid_lookup(nr, ns); }
EXPORT_KSYM_GPL(find_pid_ns);

extern "C" pid_namespace *task_active_pid_ns(task_struct *task) { return pid_ns_of_task(task); }
EXPORT_KSYM_GPL(task_active_pid_ns);

extern "C" pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }
EXPORT_KSYM_GPL(find_vpid);

extern "C" void pid_attach_task(task_struct *task, int kind, pid *pid) {
    pid_attach_inline(task, kind, pid);
}

static void pid_unlink(task_struct *task, int kind, pid *newp) { pid_unlink_inline(task, kind, newp); }

extern "C" void pid_detach_task(task_struct *task, int kind) { pid_unlink(task, kind, nullptr); }

extern "C" void pid_change_task(task_struct *task, int kind, pid *pid) {
    pid_unlink(task, kind, pid);
    pid_attach_task(task, kind, pid);
}

// new_task takes old_task's place on the list (exec by a thread that is
// not the leader).
extern "C" void transfer_pid(task_struct *old_task, task_struct *new_task, int kind) {
    hlist_node *old_node = &old_task->id_links[kind].node;
    hlist_node *n = &new_task->id_links[kind].node;
    new_task->id_links[kind].pid = old_task->id_links[kind].pid;
    n->next = old_node->next;
    n->pprev = old_node->pprev;
    barrier();
    WRITE_ONCE(*n->pprev, n);
    if (n->next)
        n->next->pprev = &n->next;
    old_node->pprev = nullptr;
}

extern "C" task_struct *pid_task(pid *pid, int kind) {
    return pid ? pid_first_task(pid, kind) : nullptr;
}
EXPORT_KSYM(pid_task);

extern "C" task_struct *pid_task_get_ref(pid *pid, int kind) {
    rcu_read_lock();
    task_struct *t = pid_task(pid, kind);
    if (t)
        get_task_struct(t);
    rcu_read_unlock();
    return t;
}
EXPORT_KSYM(pid_task_get_ref);

extern "C" pid *task_pid_get_ref(task_struct *task, int kind) {
    rcu_read_lock();
    if (kind != PIDTYPE_PID)
        task = task->group_head;
    pid *p = get_pid(task->id_links[kind].pid);
    rcu_read_unlock();
    return p;
}
EXPORT_KSYM_GPL(task_pid_get_ref);

extern "C" task_struct *task_find_by_pid_ns(int nr, pid_namespace *ns) {
    return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}
EXPORT_KSYM_GPL(task_find_by_pid_ns);

extern "C" task_struct *find_task_by_vpid(int nr) {
    return task_find_by_pid_ns(nr, task_active_pid_ns(current));
}
EXPORT_KSYM_GPL(find_task_by_vpid);

extern "C" pid *find_get_pid(int nr) { return pid_find_get_inline(nr); }
EXPORT_KSYM_GPL(find_get_pid);

extern "C" pid_t pid_number_in_namespace(pid *pid, pid_namespace *ns) {
    return pid_number_in(pid, ns);
}
EXPORT_KSYM_GPL(pid_number_in_namespace);

extern "C" pid_t pid_vnr(pid *pid) {
    return pid_number_in_namespace(pid, task_active_pid_ns(current));
}
EXPORT_KSYM_GPL(pid_vnr);

// __task_pid_nr_ns under RCU. Every pid has a number at level 0, in the
// one namespace there, the root of all: at that level the number needs no
// namespace compare.
static inline pid_t task_pid_nr_in(task_struct *task, int kind, pid_namespace *ns) {
    pid *p = task->id_links[PIDTYPE_PID].pid;
    if (unlikely(!p))
        return 0; // released
    if (kind != PIDTYPE_PID) {
        p = task->group_head->id_links[kind].pid;
        if (!p)
            return 0;
    }
    unsigned int level;
    if (ns) {
        level = ns->level;
    } else {
        pid *cp = task_pid(current);
        level = cp ? cp->level : 0;
    }
    if (likely(level == 0))
        return p->numbers[0].nr;
    return pid_number_in(p, ns ? ns : pid_ns_of_task(current));
}

extern "C" pid_t __task_pid_nr_ns(task_struct *task, int kind, pid_namespace *ns) {
    rcu_read_lock();
    pid_t nr = task_pid_nr_in(task, kind, ns);
    rcu_read_unlock();
    return nr;
}
EXPORT_KSYM(__task_pid_nr_ns);

extern "C" pid_t task_pid_nr_seen_by_nested(task_struct *task, const task_struct *viewer) {
    return __task_pid_nr_ns(task, PIDTYPE_PID, pid_ns_of_task(viewer));
}

extern "C" pid_t task_pid_vnr_of(task_struct *task) {
    rcu_read_lock();
    pid_t nr = task_pid_nr_in(task, PIDTYPE_PID, nullptr);
    rcu_read_unlock();
    return nr;
}
EXPORT_KSYM(task_pid_vnr_of);

extern "C" pid_t task_tgid_nr_ns(task_struct *task, pid_namespace *ns) {
    return pid_number_in_namespace(task_tgid(task), ns);
}
EXPORT_KSYM(task_tgid_nr_ns);

extern "C" pid *pid_find_at_or_above(int nr, pid_namespace *ns) {
    pid *p;
    do {
        p = find_pid_ns(nr, ns);
        if (p)
            break;
        nr = next_pidmap(ns, (unsigned)nr);
    } while (nr > 0);
    return p;
}

extern "C" bool is_container_init(task_struct *task) {
    rcu_read_lock();
    pid *p = task_pid(task);
    bool ret = p && p->numbers[p->level].nr == 1;
    rcu_read_unlock();
    return ret;
}
EXPORT_KSYM(is_container_init);

// One bucket per 256 KB of memory, 16 to 4096 of them.
extern "C" __init void pid_hash_init(void) {
    pid_hash = (hlist_head *)boot_hash_table_alloc("PID", sizeof(*pid_hash), 0, 18,
                                                   HASH_BOOT_MEMORY | HASH_MIN_SHIFT,
                                                   &pidhash_shift, nullptr, 4096);
    for (unsigned int i = 0; i < 1u << pidhash_shift; i++)
        INIT_HLIST_HEAD(&pid_hash[i]);
}

// Number 0 is the idle task's.
extern "C" __init void pid_map_init(void) {
    init_pid_ns.pidmap[0].page = (void *)get_zeroed_page(GFP_KERNEL);
    if (!init_pid_ns.pidmap[0].page)
        panic("Cannot allocate the pid map");
    set_bit(0, (unsigned long *)init_pid_ns.pidmap[0].page);
    atomic_dec(&init_pid_ns.pidmap[0].nr_free);
    init_pid_ns.pid_cachep =
        kmem_cache_create("pid", sizeof(pid), 4, CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
}
