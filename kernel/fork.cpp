// Task creation: the task-list lock and the counts it guards, the caches of
// the signal and address-space records, the records a new task gets, new
// empty address spaces and their release.
//
// Stand-in until fork exists: kernel threads are the only tasks created,
// each a process of its own under the initial task, with the initial
// task's credentials, handlers of its own that ignore every signal and a
// signal record of its own; address spaces are made empty, not copied.
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <xumel/bug.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fdtable.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/nsproxy.h>
#include <xumel/rwsem.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/user.h>

extern "C" {
rwlock_t tasklist_lock = __RW_LOCK_UNLOCKED(tasklist_lock);
int task_count = 1;
int max_task_count;
kmem_cache *mm_cachep;
kmem_cache *vm_area_cachep;
kmem_cache *files_cachep;
kmem_cache *fs_cachep;
// Core-dump filter bits of an address space whose creator has none.
unsigned long dump_filter_default = 0x8c;
}
EXPORT_KSYM(tasklist_lock);

static kmem_cache *sighand_cachep;
static kmem_cache *signal_cachep;

static void sighand_ctor(void *data) {
    sighand *sh = (sighand *)data;
    spin_lock_init(&sh->siglock);
    init_waitqueue_head(&sh->signalfd_wqh);
}

// One kernel stack (two pages) for every eighth of memory, at least 20
// tasks; the initial task may have half of them as processes and as many
// queued signals.
extern "C" __init void fork_init_caches(unsigned long mempages) {
    max_task_count = mempages / 16;
    if (max_task_count < 20)
        max_task_count = 20;
    rlimit *r = init_task.group_sig->rlim;
    r[RLIMIT_NPROC].rlim_cur = r[RLIMIT_NPROC].rlim_max = max_task_count / 2;
    r[RLIMIT_SIGPENDING] = r[RLIMIT_NPROC];
}

extern "C" __init void process_caches_init(void) {
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand), 0,
                                       CACHE_HWCACHE_ALIGN | CACHE_PANIC | CACHE_DESTROY_BY_RCU,
                                       sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(thread_group_signal), 0,
                                      CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0,
                                  CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 4, CACHE_PANIC,
                                       nullptr);
    files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0,
                                     CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0,
                                  CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
}

extern "C" sighand *sighand_alloc_copy(const sighand *from) {
    sighand *sh = (sighand *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
    if (!sh)
        return nullptr;
    atomic_set(&sh->count, 1);
    memcpy(sh->action, from->action, sizeof(sh->action));
    return sh;
}

extern "C" void sighand_put(sighand *sh) {
    if (atomic_dec_and_test(&sh->count))
        kmem_cache_free(sighand_cachep, sh); // the cache frees its slabs after a grace period
}

// A new group's record for leader p, limits copied from the creator's.
extern "C" thread_group_signal *group_signal_alloc(task_struct *p) {
    thread_group_signal *sig = (thread_group_signal *)kmem_cache_alloc(signal_cachep,
                                                                       GFP_KERNEL | __GFP_ZERO);
    if (!sig)
        return nullptr;
    atomic_set(&sig->count, 1);
    atomic_set(&sig->live, 1);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->curr_target = p;
    init_sigpending(&sig->shared_pending);
    hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    memcpy(sig->rlim, current->group_sig->rlim, sizeof(sig->rlim));
    return sig;
}

extern "C" void group_signal_free(thread_group_signal *sig) {
    kmem_cache_free(signal_cachep, sig);
}

// Identifiers, credentials and signal records of a new kernel thread, and
// its place in the task list.
extern "C" int kernel_thread_task_init(task_struct *p) {
    pid *id = pid_allocate(&init_pid_ns);
    if (!id)
        return -EAGAIN;
    sighand *sh = sighand_alloc_copy(init_task.handlers);
    // Kernel threads ignore every signal they do not ask for.
    if (sh)
        for (k_sigaction &ka : sh->action)
            ka.sa_handler = SIG_IGN;
    thread_group_signal *sig = sh ? group_signal_alloc(p) : nullptr;
    if (!sig) {
        if (sh)
            sighand_put(sh);
        pid_release(id);
        return -ENOMEM;
    }

    p->handlers = sh;
    p->group_sig = sig;
    p->sigqueue_spare = nullptr;
    sigemptyset(&p->blocked_mask);
    sigemptyset(&p->prev_blocked_mask);
    sigemptyset(&p->saved_mask);
    init_sigpending(&p->private_pending);
    p->altstack_base = 0;
    p->altstack_size = 0;
    p->stop_notifier = nullptr;
    p->exit_status = 0;
    p->exit_phase = 0;
    p->death_signal = SIGCHLD;
    p->parent_death_signal = 0;
    p->seccomp_mode = 0;
    p->utrace_events = 0;
    p->livedump_ctx = nullptr;
    spin_lock_init(&p->alloc_lock);
    __spin_lock_init(&p->pi_lock, "&p->pi_lock");
    plist_head_init(&p->pi_waiter_list);
    p->pi_waiting_on = nullptr;
    p->robust_head = nullptr;
    INIT_LIST_HEAD(&p->futex_pi_list);
    p->futex_pi_spare = nullptr;
    p->sem_undo = nullptr;

    p->ns_set = init_task.ns_set;
    get_nsproxy(p->ns_set);
    p->own_cred = p->act_cred = &init_cred;
    cred_copy_for_fork(p, SPAWN_THREAD); // shares the initial task's record
    p->keyring_swap = nullptr;

    p->task_id = p->group_id = pid_nr(id);
    p->group_head = p;
    INIT_LIST_HEAD(&p->group_threads);
    INIT_LIST_HEAD(&p->child_list);
    p->birth_parent = p->report_parent = &init_task;
    sig->leader_pid = id;

    irq_write_guard g(&tasklist_lock);
    list_add_tail(&p->child_link, &init_task.child_list);
    pid_attach_task(p, PIDTYPE_PID, id);
    pid_attach_task(p, PIDTYPE_PGID, task_pgrp(&init_task));
    pid_attach_task(p, PIDTYPE_SID, task_session(&init_task));
    list_add_tail(&p->task_link, &init_task.task_link);
    task_count++;
    return 0;
}

// Kernel threads give their records back here; other records are freed by
// whoever created them.
extern "C" void __put_task_struct(task_struct *t) { kthread_record_free(t); }

// Address spaces.

static mm_struct *mm_setup_fresh(mm_struct *mm) {
    mm->users.counter = 1;
    mm->refs.counter = 1;
    __init_anon_rwsem(&mm->mmap_sem, "&mm->mmap_sem", nullptr);
    INIT_LIST_HEAD(&mm->swap_list_link);
    mm_struct *creator = current->addr_space;
    mm->dump_flags = creator ? creator->dump_flags & 0x1ff : dump_filter_default;
    mm->dump_state = nullptr;
    mm->pte_table_count = 0;
    mm->file_resident = mm->anon_resident = 0;
    __spin_lock_init(&mm->page_table_lock, "&(&mm->page_table_lock)->rlock");
    mm->search_start = TASK_UNMAPPED_BASE;
    mm->gap_size_cache = ~0UL;
    __spin_lock_init(&mm->ioctx_lock, "&(&mm->ioctx_lock)->rlock");
    INIT_LIST_HEAD(&mm->aio_contexts);
    mm->page_dir = pgd_table_alloc(mm);
    if (!mm->page_dir) {
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    return mm;
}

extern "C" mm_struct *mm_record_alloc(void) {
    mm_struct *mm = (mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL | __GFP_ZERO);
    if (!mm)
        return nullptr;
    if (!mm_setup_fresh(mm))
        return nullptr;
    mmu_context_init(mm);
    return mm;
}
EXPORT_KSYM(mm_record_alloc);

extern "C" void __mmdrop(mm_struct *mm) {
    BUG_ON(mm == &kernel_mm);
    pgd_table_free(mm, mm->page_dir);
    mmu_context_destroy(mm);
    kmem_cache_free(mm_cachep, mm);
}

extern "C" void mmput(mm_struct *mm) {
    if (__atomic_sub_fetch(&mm->users.counter, 1, __ATOMIC_ACQ_REL))
        return;
    mm_teardown_all(mm);
    if (!list_empty(&mm->swap_list_link)) {
        spin_guard g(&mm_list_lock);
        list_del(&mm->swap_list_link);
    }
    if (__atomic_sub_fetch(&mm->refs.counter, 1, __ATOMIC_ACQ_REL) == 0)
        __mmdrop(mm);
}
EXPORT_KSYM(mmput);
