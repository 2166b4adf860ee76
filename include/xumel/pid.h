// Process identifiers: pid records with one number per namespace level and
// the tasks that use them as thread, process group and session, the pid
// hash and the number bitmap (kernel/pid.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/rcupdate.h>
#include <xumel/types.h>

struct task_struct;
struct kmem_cache;
struct vfsmount;

// What a task uses a pid as.
enum pid_kind : int {
    PIDTYPE_PID = 0,  // thread
    PIDTYPE_PGID = 1, // process group (attached to group leaders)
    PIDTYPE_SID = 2,  // session (attached to group leaders)
    PIDTYPE_MAX = 3,
};

#define PID_MAX_DEFAULT 32768
#define PID_MAX_LIMIT 32768
#define RESERVED_PIDS 300
#define BITS_PER_PAGE (4096 * 8)
#define PIDMAP_ENTRIES ((PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE)

struct pidmap {
    atomic_t nr_free;
    void *page; // allocated on first use, zero-filled
};

struct pid_namespace {
    atomic_t ref_count;
    pidmap pidmap[PIDMAP_ENTRIES];
    int last_pid;
    task_struct *child_reaper;
    kmem_cache *pid_cachep;
    unsigned int level;
    pid_namespace *parent;
    vfsmount *proc_mnt; // the namespace's internal /proc mount
};

struct pid_number {
    int nr;
    pid_namespace *ns;
    hlist_node pid_chain;
};

struct pid {
    atomic_t ref_count;
    unsigned int level;
    hlist_head task_lists[PIDTYPE_MAX];
    rcu_head rcu_link;
    pid_number numbers[1]; // level + 1 of them
};

// A task's attachment to one of its pids.
struct pid_link {
    hlist_node node;
    pid *pid;
};

extern "C" {
extern pid_namespace init_pid_ns;
extern pid init_struct_pid;
extern int pid_max, pid_max_min, pid_max_max;

void put_pid(pid *pid);

void pid_change_task(task_struct *task, int kind, pid *pid);
void transfer_pid(task_struct *old_task, task_struct *new_task, int kind);

task_struct *pid_task(pid *pid, int kind);
task_struct *pid_task_get_ref(pid *pid, int kind);
pid *task_pid_get_ref(task_struct *task, int kind);

pid_t pid_number_in_namespace(pid *pid, pid_namespace *ns);
pid_t pid_vnr(pid *pid);
pid_t __task_pid_nr_ns(task_struct *task, int kind, pid_namespace *ns);
// __task_pid_nr_ns(task, PIDTYPE_PID, nullptr) with the kind and the
// namespace known.
pid_t task_pid_vnr_of(task_struct *task);
pid_t task_tgid_nr_ns(task_struct *task, pid_namespace *ns);
pid_namespace *task_active_pid_ns(task_struct *task);

// Lookups run under RCU (or the task-list lock).
pid *find_pid_ns(int nr, pid_namespace *ns);
pid *find_vpid(int nr);
pid *find_get_pid(int nr);
task_struct *find_task_by_vpid(int nr);
task_struct *task_find_by_pid_ns(int nr, pid_namespace *ns);
pid *pid_find_at_or_above(int nr, pid_namespace *ns);

bool is_container_init(task_struct *task);

// Start-up: the hash from the boot allocator, then the bitmap and cache.
void pid_hash_init(void);
void pid_map_init(void);
}

static inline pid *get_pid(pid *pid) {
    if (pid)
        atomic_inc(&pid->ref_count);
    return pid;
}

// put_pid in line, for the paths that drop a reference on every call; the
// last reference's free stays out of line.
extern "C" void pid_free_last(pid *pid);
static inline void put_pid_inline(pid *pid) {
    if (unlikely(pid &&
                 (atomic_read(&pid->ref_count) == 1 || atomic_dec_and_test(&pid->ref_count))))
        pid_free_last(pid);
}

// Every task using pid as kind (under RCU or the task-list lock).
#define for_each_pid_task(p, pid, kind) \
    hlist_for_each_entry(p, &(pid)->task_lists[kind], id_links[kind].node)

// The number in the initial namespace: 0 for none.
static inline pid_t pid_nr(pid *pid) { return pid ? pid->numbers[0].nr : 0; }
