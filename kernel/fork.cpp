// Task creation: fork, vfork, clone and the kernel's own threads all end in
// fork_task, which builds the child with task_duplicate; the copy of an
// address space for fork, its release, unshare, the boot-time caches and
// thread limit, and the deferred-free thread that frees the address-space
// records whose last reference went away during a task switch.
#include <asm/copy_thread.h>
#include <asm/copy_words.h>
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <xumel/aio.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cmdline.h>
#include <xumel/completion.h>
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <asm/leaf_branch.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/futex.h>
#include <xumel/ipc.h>
#include <xumel/irqflags.h>
#include <xumel/init.h>
#include <xumel/iocontext.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/mmzone.h>
#include <xumel/notifier.h>
#include <xumel/nsproxy.h>
#include <xumel/perf_event.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/profile.h>
#include <xumel/rwsem.h>
#include <xumel/sched_signal.h>
#include <xumel/signalfd.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/tty.h>
#include <xumel/user.h>
#include "futex_internal.h"
#include "time/tick_internal.h"
#include "time/timers_init_internal.h"
#include "fork_internal.h"
#include "cred_internal.h"
#include "kernel_internal.h"
#include "pid_internal.h"
#include "sched/fair_internal.h"
#include "sched/wake_internal.h"
#include "signal_internal.h"

extern "C" {
rwlock_t tasklist_lock = __RW_LOCK_UNLOCKED(tasklist_lock);
int task_count;
int max_task_count;
unsigned long total_forks;
int process_count;
kmem_cache *mm_cachep;
kmem_cache *vm_area_cachep;
kmem_cache *files_cachep;
kmem_cache *fs_cachep;
// Core-dump filter bits of an address space whose creator has none.
unsigned long dump_filter_default = 0x8c;
}
EXPORT_KSYM(tasklist_lock);

#define STACK_END_MAGIC 0x57ac6e9d
#define THREAD_ORDER 1 // the 8 KB stack, naturally aligned by the page allocator

static_assert((PAGE_SIZE << THREAD_ORDER) == THREAD_SIZE);

static kmem_cache *task_struct_cachep;
extern "C" {
kmem_cache *sighand_cachep;
kmem_cache *signal_cachep;
}

static void sighand_ctor(void *data) {
    sighand *sh = (sighand *)data;
    spin_lock_init(&sh->siglock);
    init_waitqueue_head(&sh->signalfd_wqh);
}

static int __init coredump_filter_setup(char *s) {
    dump_filter_default = (simple_strtoul(s, nullptr, 0) << 2) & 0x1fc;
    return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

// One kernel stack (two pages) for every eighth of memory, at least 20
// tasks; the initial task may have half of them as processes and as many
// queued signals.
extern "C" __init void fork_init_caches(unsigned long mempages) {
    // Each record on a cache line (its size a whole number of them, as
    // checked below), so that the fork clears its zeroed runs of whole
    // lines by dcbz.
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), L1_CACHE_BYTES,
                                           CACHE_PANIC, nullptr);
    BUG_ON(task_struct_cachep->slab_size % L1_CACHE_BYTES);
    max_task_count = mempages / 16;
    if (max_task_count < 20)
        max_task_count = 20;
    rlimit *r = init_task.group_sig->rlim;
    r[RLIMIT_NPROC].rlim_cur = r[RLIMIT_NPROC].rlim_max = max_task_count / 2;
    r[RLIMIT_SIGPENDING] = r[RLIMIT_NPROC];
}

// Nothing to set up: a record is cleared when it is taken. The constructor
// keeps the records' cache apart, since merged into kmalloc-96 they would
// share its per-CPU slab, whose other users send fork's frees of the
// records to the slab's slow path.
static void vma_record_ctor(void *) {}

extern "C" __init void process_caches_init(void) {
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand), 0,
                                       CACHE_HWCACHE_ALIGN | CACHE_PANIC | CACHE_DESTROY_BY_RCU,
                                       sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(thread_group_signal), 0,
                                      CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0,
                                  CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 4, CACHE_PANIC,
                                       vma_record_ctor);
    BUG_ON(vm_area_cachep->slab_size != VMA_RECORD_BYTES);
    // Their records are cleared by whole cache lines (record_clear_lines):
    // each slot, a whole number of lines from its slab's page, starts one.
    BUG_ON(signal_cachep->slab_size % L1_CACHE_BYTES || mm_cachep->slab_size % L1_CACHE_BYTES);
    files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0,
                                     CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0,
                                  CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
}

// A fresh record's clear where its cache places every record on a cache
// line (CACHE_HWCACHE_ALIGN; the slots' size checked where the caches are
// made): its whole lines by one dcbz each, two a step, and the tail's
// words by stores, in line, where the slab's zero fill goes through
// memset's tests and loops.
template <unsigned bytes> static __always_inline void record_clear_lines(void *record) {
    static_assert(L1_CACHE_BYTES == 32 && bytes % 4 == 0 && bytes >= 2 * L1_CACHE_BYTES);
    struct whole {
        u32 w[bytes / 4];
    };
    constexpr unsigned lines = bytes / L1_CACHE_BYTES, tail = bytes % L1_CACHE_BYTES / 4;
    char *p = (char *)record;
    asm volatile(".rept %3\n\t"
                 "dcbz 0,%1\n\t"
                 "dcbz %2,%1\n\t"
                 "addi %1,%1,64\n\t"
                 ".endr\n\t"
                 ".if %4\n\t"
                 "dcbz 0,%1\n\t"
                 "addi %1,%1,32\n\t"
                 ".endif"
                 : "=m"(*(whole *)record), "+b"(p)
                 : "b"(L1_CACHE_BYTES), "n"(lines / 2), "n"(lines % 2));
    for (unsigned i = 0; i < tail; i++)
        ((u32 *)p)[i] = 0;
}

// Signal records.

// The record copies below are in line at fork's one call, their frames
// saved; the exported names call the same bodies.
static __always_inline sighand *sighand_alloc_copy_inline(const sighand *from) {
    sighand *sh = (sighand *)kmem_cache_alloc_fast(sighand_cachep, GFP_KERNEL);
    if (!sh)
        return nullptr;
    atomic_set(&sh->count, 1);
    copy_record<sizeof(sh->action)>(sh->action, from->action);
    return sh;
}

extern "C" sighand *sighand_alloc_copy(const sighand *from) {
    return sighand_alloc_copy_inline(from);
}

extern "C" void sighand_put(sighand *sh) { sighand_put_inline(sh); }

// A new group's record for leader p, limits copied from the creator's.
static __always_inline thread_group_signal *group_signal_alloc_inline(task_struct *p) {
    thread_group_signal *sig =
        (thread_group_signal *)kmem_cache_alloc_fast(signal_cachep, GFP_KERNEL);
    if (!sig)
        return nullptr;
    record_clear_lines<sizeof(*sig)>(sig);
    atomic_set(&sig->count, 1);
    atomic_set(&sig->live, 1);
    // The child-exit queue's lock and list made in line, where the queue's
    // set-up took a call.
    __spin_lock_init(&sig->wait_chldexit.lock, nullptr);
    INIT_LIST_HEAD(&sig->wait_chldexit.waiters);
    sig->curr_target = p;
    init_sigpending(&sig->shared_pending);
    task_struct *leader = current->group_head;
    spin_lock(&leader->alloc_lock);
    copy_record<sizeof(sig->rlim)>(sig->rlim, current->group_sig->rlim);
    spin_unlock(&leader->alloc_lock);
    sig->oom_adj = current->group_sig->oom_adj;
    // The controlling terminal is taken when the child is linked, under
    // the creator's signal lock.
    group_timers_init(sig);
    return sig;
}

extern "C" thread_group_signal *group_signal_alloc(task_struct *p) {
    return group_signal_alloc_inline(p);
}

extern "C" void group_signal_free(thread_group_signal *sig) { group_signal_free_inline(sig); }

// Task records.

// The stack's page found once, for its count and its free. In line at the
// last put, its common call.
static __always_inline void free_task_inline(task_struct *p) {
    page *stack = virt_to_page(p->kernel_stack);
    zone_page_state_add(page_zone(stack), vm_nr_kernel_stack, -1);
    __free_pages(stack, THREAD_ORDER);
    kmem_cache_free_fast(task_struct_cachep, p);
}

extern "C" void free_task(task_struct *p) { free_task_inline(p); }
EXPORT_KSYM(free_task);

extern "C" void __put_task_struct(task_struct *t) {
    WARN_ON(!t->exit_phase);
    WARN_ON(atomic_read(&t->ref_count));
    WARN_ON(t == current);
    cred_release_on_exit(t);
    if (!profile_notify_task_free(t))
        free_task_inline(t);
}
EXPORT_KSYM_GPL(__put_task_struct);

// The record and stack, copies of the creator's.
static task_struct *task_record_copy(task_struct *orig) {
    task_struct *p = (task_struct *)kmem_cache_alloc_fast(task_struct_cachep, GFP_KERNEL);
    if (!p)
        return nullptr;
    p = (task_struct *)__builtin_assume_aligned(p, L1_CACHE_BYTES); // its cache's slots
    // Its page kept for the count below: a kernel allocation is never a
    // high page, and has its address.
    page *stack_page = alloc_pages(GFP_KERNEL, THREAD_ORDER);
    if (!stack_page) {
        kmem_cache_free(task_struct_cachep, p);
        return nullptr;
    }
    unsigned long stack = (unsigned long)lowmem_page_address(stack_page);
    copy_record<sizeof(*p)>(p, orig);
    p->kernel_stack = (void *)stack;
    stack_thread_info *ti = (stack_thread_info *)stack;
    copy_record<sizeof(*ti)>(ti, task_stack_info(orig));
    ti->task = p;
    ti->thread_flags = ti->thread_flags & ~(_TIF_SYSCALL_TRACE | _TIF_SIGPENDING | _TIF_RESTOREALL | _TIF_NOERROR);
    *(u32 *)(ti + 1) = STACK_END_MAGIC;
    proportion_local_init_fields(&p->dirties); // proportion_local_single_init's steps
    atomic_set(&p->ref_count, 2);
    p->fs_excl = 0;
    p->splice_pipe = nullptr;
    p->utrace_events = 0;
    __spin_lock_init(&p->pi_lock, "&p->pi_lock");
    plist_head_init(&p->pi_waiter_list);
    p->pi_waiting_on = nullptr;
    zone_page_state_add(page_zone(stack_page), vm_nr_kernel_stack, 1);
    return p;
}

// Address spaces.

// A record nobody sees yet: set up without its locks, which start here.
static __always_inline mm_struct *mm_setup_fresh(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS {
    atomic_set(&mm->users, 1);
    atomic_set(&mm->refs, 1);
    __init_anon_rwsem(&mm->mmap_sem, "&mm->mmap_sem", nullptr);
    INIT_LIST_HEAD(&mm->swap_list_link);
    INIT_LIST_HEAD(&mm->drop_link);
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
    mm_struct *mm = (mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
    if (!mm)
        return nullptr;
    record_clear_lines<sizeof(*mm)>(mm);
    if (!mm_setup_fresh(mm))
        return nullptr;
    mmu_context_init(mm);
    return mm;
}
EXPORT_KSYM(mm_record_alloc);

// In line in the thread that frees the spaces a switch dropped.
static __always_inline void mmdrop_free_inline(mm_struct *mm) {
    BUG_ON(mm == &kernel_mm);
    pgd_table_free(mm, mm->page_dir);
    mmu_context_destroy(mm);
    kmem_cache_free_fast(mm_cachep, mm);
}

extern "C" void __mmdrop(mm_struct *mm) { mmdrop_free_inline(mm); }
EXPORT_KSYM_GPL(__mmdrop);

extern "C" void mmput(mm_struct *mm) { mmput_inline(mm); }
EXPORT_KSYM(mmput);

extern "C" mm_struct *get_task_mm(task_struct *task) {
    spin_guard g(&task->alloc_lock);
    mm_struct *mm = task->addr_space;
    if (!mm || (task->task_flags & PF_KTHREAD))
        return nullptr;
    atomic_inc(&mm->users);
    return mm;
}
EXPORT_KSYM_GPL(get_task_mm);

// The mappings of oldmm copied into mm; both are held for writing.
static int mm_copy_mappings(mm_struct *mm, mm_struct *oldmm)
    REQUIRES(mm->mmap_sem, oldmm->mmap_sem) {
    mm->locked_pages = 0;
    mm->vma_list = nullptr;
    mm->last_vma = nullptr;
    mm->last_vma_before = nullptr;
    mm->search_start = mm->map_base;
    mm->gap_size_cache = ~0UL;
    mm->vma_count = 0;
    mm->vma_tree.rb_node = nullptr;
    if (int err = vma_list_copy_for_fork(mm, oldmm))
        return err;
    // The tables once every copy is linked, under one hold of both
    // page-table locks where no table has to be allocated on the way.
    return mm_copy_fork_page_tables(mm, oldmm);
}

static __always_inline mm_struct *mm_duplicate_inline(task_struct *tsk) {
    mm_struct *oldmm = current->addr_space;
    mm_struct *mm = (mm_struct *)kmem_cache_alloc_fast(mm_cachep, GFP_KERNEL);
    if (!mm)
        return nullptr;
    copy_record<sizeof(*mm)>(mm, oldmm);
    mm->token_stamp = mm->token_priority = mm->token_interval = 0;
    if (!mm_setup_fresh(mm))
        return nullptr;
    mmu_context_init(mm);
    mm->image_file = nullptr;
    mm_exe_file_copy(oldmm, mm);

    anon_down_write(&oldmm->mmap_sem);
    __down_write_nested(&mm->mmap_sem, 1);
    int err = mm_copy_mappings(mm, oldmm);
    local_flush_tlb_mm(oldmm);
    anon_up_write(&mm->mmap_sem);
    anon_up_write(&oldmm->mmap_sem);
    if (err) {
        mmput(mm);
        return nullptr;
    }
    mm_rss_peak_update(mm);
    mm->rss_peak = (unsigned long)(mm->file_resident + mm->anon_resident);
    mm->vm_peak = mm->total_pages;
    return mm;
}

extern "C" mm_struct *mm_duplicate(task_struct *tsk) { return mm_duplicate_inline(tsk); }

extern "C" __noinline void mm_release_notify_work(task_struct *tsk, mm_struct *mm) {
    // The address space's futex words are settled while it is still ours.
    if (tsk->robust_head)
        futex_exit_robust_list(tsk);
    if (!list_empty(&tsk->futex_pi_list))
        futex_exit_pi_list(tsk);
    completion *vfork_done = tsk->vfork_wait;
    if (vfork_done) {
        tsk->vfork_wait = nullptr;
        complete(vfork_done);
    }
    // A thread that dies by a signal leaves the word alone: the whole
    // group goes with it.
    if (tsk->tid_clear_addr) {
        if (!(tsk->task_flags & PF_SIGNALED) && atomic_read(&mm->users) > 1) {
            (void)put_user(0u, (u32 *)tsk->tid_clear_addr);
            futex_wake((u32 *)tsk->tid_clear_addr, 1, 1, FUTEX_BITSET_MATCH_ANY);
        }
        tsk->tid_clear_addr = 0;
    }
}

// Most tasks have none of the four: the test alone, without a frame; the
// work is branched to.
extern "C" __noinline void mm_release_notify(task_struct *tsk, mm_struct *mm) {
    if (mm_release_notify_due(tsk))
        LEAF_BRANCH2(mm_release_notify_work, tsk, mm);
}

// Deferred freeing: address spaces whose last structural reference a
// switch dropped, and the thread that frees them. One processor: the
// queue is changed only with interrupts off (the switch's end runs so),
// which is all the serialisation it needs.

static LIST_HEAD(drop_queue);
static task_struct *desched_thread;

// A leaf with no frame: the wake-up is branched to.
extern "C" __noinline void mm_drop_deferred(mm_struct *mm) {
    unsigned long flags;
    local_irq_save(flags);
    list_add_tail(&mm->drop_link, &drop_queue);
    local_irq_restore(flags);
    if (desched_thread)
        LEAF_BRANCH1(wake_up_process, desched_thread);
}

static int desched_thread_main(void *unused) {
    current->task_flags |= PF_NOFREEZE;
    current->aux_flags |= AUX_SOFTIRQ_THREAD;
    set_user_nice(current, -10);
    // The state is set before each look at the queue, so that a record
    // queued after the look wakes the thread, and an empty queue is met
    // asleep: the thread's schedule() then switches away at once. Only
    // this thread takes records off, so one found queued stays there. The
    // queue is emptied before the stop request is looked at again. One
    // processor: the compiler barrier alone keeps each state's store before
    // the look (a fence would cost a sync).
    for (;;) {
        __set_current_state(TASK_INTERRUPTIBLE);
        barrier();
        if (kthread_should_stop_inline()) {
            __set_current_state(TASK_RUNNING);
            return 0;
        }
        while (!list_empty(&drop_queue)) {
            local_irq_disable();
            mm_struct *mm = list_first_entry(&drop_queue, mm_struct, drop_link);
            list_del_init(&mm->drop_link);
            local_irq_enable();
            __set_current_state(TASK_RUNNING);
            mmdrop_free_inline(mm);
            __set_current_state(TASK_INTERRUPTIBLE);
            barrier();
        }
        schedule();
    }
}

#define CPU_UP_PREPARE 0x0003
#define CPU_ONLINE_EVENT 0x0002

static int desched_cpu_callback(notifier_entry *nb, unsigned long action, void *hcpu) {
    int cpu = (int)(unsigned long)hcpu;
    switch (action) {
    case CPU_UP_PREPARE: {
        BUG_ON(desched_thread);
        task_struct *p = kthread_create(desched_thread_main, nullptr, "desched/%d", cpu);
        if (IS_ERR(p)) {
            printk("desched_thread for %i failed\n", cpu);
            return NOTIFY_BAD;
        }
        kthread_bind(p, cpu);
        desched_thread = p;
        break;
    }
    case CPU_ONLINE_EVENT:
        wake_up_process(desched_thread);
        break;
    }
    return NOTIFY_OK;
}

static notifier_entry desched_cpu_nb = { .notifier_call = desched_cpu_callback };

// The processor-preparing and processor-online events of the boot
// processor.
extern "C" void desched_threads_start(void) {
    void *cpu = (void *)0;
    if (desched_cpu_callback(&desched_cpu_nb, CPU_UP_PREPARE, cpu) == NOTIFY_OK)
        desched_cpu_callback(&desched_cpu_nb, CPU_ONLINE_EVENT, cpu);
}

// Creation.

// What a failed task_duplicate gives back, innermost first; each step
// undoes one resource.
enum dup_undo : int {
    undo_all,
    undo_io,
    undo_namespaces,
    undo_addr_space,
    undo_group_signal,
    undo_handlers,
    undo_fs,
    undo_files,
    undo_sem,
    undo_perf,
    undo_user_count,
    undo_record,
};

static void task_duplicate_unwind(task_struct *p, unsigned long clone_flags, dup_undo from) {
    switch (from) {
    case undo_all:
        task_io_context_exit(p);
        [[fallthrough]];
    case undo_io:
        if (p->ns_set)
            put_nsproxy(p->ns_set);
        [[fallthrough]];
    case undo_namespaces:
        if (p->addr_space)
            mmput(p->addr_space);
        [[fallthrough]];
    case undo_addr_space:
        if (!(clone_flags & SPAWN_THREAD))
            group_signal_free(p->group_sig);
        [[fallthrough]];
    case undo_group_signal:
        sighand_put(p->handlers);
        [[fallthrough]];
    case undo_handlers:
        fs_struct_detach_on_exit(p);
        [[fallthrough]];
    case undo_fs:
        if (p->files)
            put_files_struct(p->files);
        [[fallthrough]];
    case undo_files:
        sem_exit_undo(p);
        [[fallthrough]];
    case undo_sem:
        perf_task_context_free(p);
        [[fallthrough]];
    case undo_perf:
    case undo_user_count:
        atomic_dec(&p->own_cred->user->processes);
        cred_release_on_exit(p);
        [[fallthrough]];
    case undo_record:
        free_task(p);
    }
}

static bool pid_is_init(const pid *id) { return id == &init_struct_pid; }

// In line in fork_task; the idle task's fork calls the exported name.
// The parent is the running task, read from r2 at each use: a copy of it
// would live in a saved register, which the record copies' r16-r31 push to
// the stack, and be reloaded from there at each later use.
static __always_inline task_struct *forking_task() {
    register task_struct *t asm("r2");
    asm volatile("" : "=r"(t));
    return t;
}

// The L whole lines of a new record from offset at, by one dcbz each.
template <unsigned long at, unsigned long L>
static __always_inline void task_lines_clear(task_struct *p) {
    static_assert(at % L1_CACHE_BYTES == 0 && at + L * L1_CACHE_BYTES <= sizeof(task_struct));
    struct line {
        char b[L1_CACHE_BYTES];
    };
#pragma clang loop unroll(full)
    for (unsigned long i = 0; i < L; i++)
        asm("dcbz %1,%2"
            : "=m"(*(line *)((char *)p + at + i * L1_CACHE_BYTES))
            : "b"(at + i * L1_CACHE_BYTES), "r"(p));
}

// The fields a new task starts with zero where they fill whole lines: the
// times and switch counts; the futex, undo, fault and page-fault fields
// after the priority-inheritance list; the block-I/O, reclaim, I/O-context
// and journal fields at the record's end.
static __always_inline void task_zero_lines_clear(task_struct *p) {
    constexpr unsigned long times = offsetof(task_struct, user_time);
    static_assert(offsetof(task_struct, involuntary_switches) + sizeof(long) ==
                  times + 2 * L1_CACHE_BYTES);
    task_lines_clear<times, 2>(p);
    constexpr unsigned long fx = offsetof(task_struct, futex_pi_list);
    static_assert(offsetof(task_struct, futex_pi_spare) == fx + sizeof(list_head) &&
                  offsetof(task_struct, maj_flt) + sizeof(long) == fx + L1_CACHE_BYTES);
    task_lines_clear<fx, 1>(p);
    INIT_LIST_HEAD(&p->futex_pi_list);
    constexpr unsigned long io = offsetof(task_struct, reclaim_state);
    static_assert(offsetof(task_struct, journal_info) + sizeof(void *) <= sizeof(task_struct) &&
                  sizeof(task_struct) == io + L1_CACHE_BYTES);
    task_lines_clear<io, 1>(p);
}

static __always_inline task_struct *task_duplicate_inline(unsigned long clone_flags,
                                                          unsigned long stack_start,
                                                          exception_frame *regs,
                                                          unsigned long stack_size,
                                                          int *child_tidptr, pid *id) {
    if ((clone_flags & (SPAWN_NEW_MNTNS | SPAWN_SHARE_FS)) == (SPAWN_NEW_MNTNS | SPAWN_SHARE_FS))
        return (task_struct *)ERR_PTR(-EINVAL);
    if ((clone_flags & SPAWN_THREAD) && !(clone_flags & SPAWN_SHARE_SIGHAND))
        return (task_struct *)ERR_PTR(-EINVAL);
    if ((clone_flags & SPAWN_SHARE_SIGHAND) && !(clone_flags & SPAWN_SHARE_VM) &&
        !(clone_flags & SPAWN_SNAPSHOT))
        return (task_struct *)ERR_PTR(-EINVAL);
    if ((clone_flags & SPAWN_PARENT) && (forking_task()->group_sig->flags & GSF_UNKILLABLE))
        return (task_struct *)ERR_PTR(-EINVAL);
    // A snapshot takes its records from the task a live dump names: there
    // is no such request to clone from.
    if (clone_flags & SPAWN_SNAPSHOT)
        return (task_struct *)ERR_PTR(-EINVAL);

    thread_flush_state_before_copy();
    task_struct *p = task_record_copy(forking_task());
    if (!p)
        return (task_struct *)ERR_PTR(-ENOMEM);

    int err = -EAGAIN;
    uid_account *user = forking_task()->own_cred->user;
    if ((unsigned long)atomic_read(&user->processes) >= task_rlimit(forking_task(), RLIMIT_NPROC) &&
        !capable(PRIV_ADMIN) && !capable(PRIV_RESOURCES) && user != &root_user) {
        task_duplicate_unwind(p, clone_flags, undo_record);
        return (task_struct *)ERR_PTR(-EAGAIN);
    }
    err = cred_copy_for_fork_inline(p, clone_flags);
    if (err) {
        task_duplicate_unwind(p, clone_flags, undo_record);
        return (task_struct *)ERR_PTR(err);
    }
    if (task_count >= max_task_count) {
        task_duplicate_unwind(p, clone_flags, undo_user_count);
        return (task_struct *)ERR_PTR(-EAGAIN);
    }

    p->exec_bits &= ~EXEC_DID_EXEC;
    p->task_flags = (p->task_flags & ~PF_SUPERPRIV) | PF_FORKNOEXEC | PF_STARTING;
    p->aux_flags &= ~AUX_LIVEDUMP_FROZEN;
    INIT_LIST_HEAD(&p->child_list);
    INIT_LIST_HEAD(&p->child_link);
    p->rcu_link = rcu_head{};
    p->vfork_wait = nullptr;
    __spin_lock_init(&p->alloc_lock, "&(&p->alloc_lock)->rlock");
    init_sigpending(&p->private_pending);
    task_zero_lines_clear(p); // the zero fields by whole lines
    task_cpu_timers_init(p);
    p->slack_reset_ns = forking_task()->slack_ns;
    p->big_lock_depth = -1;
    task_start_times_read(&p->start_mono, &p->start_boot);
    p->sigqueue_spare = nullptr;
    p->mutex_blocked_on = nullptr;
    p->syspage_slot = 0;
    p->irq_thread_action = nullptr;

    sched_fork_setup_inline(p, clone_flags);
    err = perf_task_context_inherit(p);
    if (err) {
        task_duplicate_unwind(p, clone_flags, undo_perf);
        return (task_struct *)ERR_PTR(err);
    }

    // The undo list and the I/O context start as none (the zero lines): the
    // calls set them only to share or pass one on.
    err = (clone_flags & SPAWN_SYSVSEM) ? sem_undo_share(clone_flags, p) : 0;
    if (err) {
        task_duplicate_unwind(p, clone_flags, undo_sem);
        return (task_struct *)ERR_PTR(err);
    }

    dup_undo undo = undo_files;
    if (files_struct *oldf = forking_task()->files) {
        if (clone_flags & SPAWN_SHARE_FILES) {
            atomic_inc(&oldf->count);
        } else {
            p->files = files_table_copy(oldf, &err);
            if (!p->files)
                goto fail;
        }
    }
    undo = undo_fs;
    if (fs_struct *fs = forking_task()->fs) {
        if (clone_flags & SPAWN_SHARE_FS) {
            write_lock(&fs->lock);
            bool in_exec = fs->in_exec;
            if (!in_exec)
                fs->users++;
            write_unlock(&fs->lock);
            if (in_exec) {
                err = -EAGAIN;
                goto fail;
            }
        } else {
            p->fs = fs_struct_copy(fs);
            if (!p->fs)
                goto fail_nomem;
        }
    }

    undo = undo_handlers;
    if (clone_flags & SPAWN_SHARE_SIGHAND) {
        atomic_inc(&forking_task()->handlers->count);
        p->handlers = forking_task()->handlers;
    } else {
        p->handlers = sighand_alloc_copy_inline(forking_task()->handlers);
        if (!p->handlers)
            goto fail_nomem;
    }
    undo = undo_group_signal;
    if (!(clone_flags & SPAWN_THREAD)) {
        p->group_sig = group_signal_alloc_inline(p);
        if (!p->group_sig)
            goto fail_nomem;
        if (clone_flags & SPAWN_NEW_PIDNS)
            p->group_sig->flags = GSF_UNKILLABLE;
    }

    undo = undo_addr_space;
    p->addr_space = p->active_addr_space = nullptr;
    if (forking_task()->addr_space) {
        mm_struct *mm;
        if (clone_flags & SPAWN_SHARE_VM) {
            mm = forking_task()->addr_space;
            atomic_inc(&mm->users);
        } else {
            mm = mm_duplicate_inline(p);
            if (!mm)
                goto fail_nomem;
        }
        mm->token_priority = 0;
        mm->token_interval = 0;
        p->addr_space = p->active_addr_space = mm;
    }

    undo = undo_namespaces;

    err = nsproxy_copy_for_fork_inline(clone_flags, p);
    if (err)
        goto fail;
    undo = undo_io;
    err = forking_task()->io_context ? task_io_context_fork(clone_flags, p) : 0;
    if (err)
        goto fail;
    undo = undo_all;
    err = copy_thread_inline(clone_flags, stack_start, p, regs);
    if (err)
        goto fail;

    // The parent's namespace, found once for the pid and the leader's links.
    pid_namespace *ns;
    ns = pid_ns_of_task(forking_task());
    if (!id) {
        id = pid_allocate_inline(ns);
        if (!id)
            goto fail_nomem;
    }
    p->task_id = p->group_id = pid_nr(id);
    if (clone_flags & SPAWN_THREAD)
        p->group_id = forking_task()->group_id;

    p->tid_store_addr = (clone_flags & SPAWN_CHILD_SETTID) ? (unsigned long)child_tidptr : 0;
    p->tid_clear_addr = (clone_flags & SPAWN_CHILD_CLEARTID) ? (unsigned long)child_tidptr : 0;
    if ((clone_flags & (SPAWN_SHARE_VM | SPAWN_VFORK)) == SPAWN_SHARE_VM) {
        p->altstack_base = 0;
        p->altstack_size = 0;
    }
    p->livedump_ctx = nullptr;
    p->scm_work = nullptr;
    p->robust_head = nullptr;
    p->backing_dev_info = nullptr;
    p->death_signal = (clone_flags & SPAWN_THREAD) ? -1 : (int)(clone_flags & SPAWN_SIGNAL_MASK);
    p->exit_phase = 0;
    p->exit_status = 0;
    p->parent_death_signal = 0;
    p->group_head = p;
    INIT_LIST_HEAD(&p->group_threads);

    bool restart;
    write_lock_irq(&tasklist_lock);
    {
        p->cpu_mask = forking_task()->cpu_mask;
        p->rt_ent.allowed_cpu_count = forking_task()->rt_ent.allowed_cpu_count;
        if (clone_flags & (SPAWN_PARENT | SPAWN_THREAD)) {
            p->birth_parent = forking_task()->birth_parent;
            p->parent_exec_gen = forking_task()->parent_exec_gen;
        } else {
            p->birth_parent = forking_task();
            p->parent_exec_gen = forking_task()->self_exec_gen;
        }

        // A signal that came in meanwhile would have missed the child:
        // the call restarts instead.
        sighand *csh = forking_task()->handlers;
        spin_lock(&csh->siglock);
        restart = recalc_sigpending_self_irqs_off();
        if (restart)
            goto unlock;

        if (clone_flags & SPAWN_THREAD) {
            atomic_inc(&forking_task()->group_sig->count);
            atomic_inc(&forking_task()->group_sig->live);
            p->group_sig = forking_task()->group_sig;
            p->group_head = forking_task()->group_head;
            list_add_tail_rcu(&p->group_threads, &p->group_head->group_threads);
        }

        if (p->task_id) {
            list_add_tail(&p->child_link, &p->birth_parent->child_list);
            p->trace_flags = 0;
            p->report_parent = p->birth_parent;
            if (thread_group_leader(p)) {
                if (pid_number_in(id, ns) == 1)
                    ns->child_reaper = p;
                p->group_sig->leader_pid = id;
                p->group_sig->tty = tty_kref_get(forking_task()->group_sig->tty);
                pid_attach_inline(p, PIDTYPE_PGID, task_pgrp(forking_task()));
                pid_attach_inline(p, PIDTYPE_SID, task_session(forking_task()));
                list_add_tail_rcu(&p->task_link, &init_task.task_link);
                process_count++;
            }
            pid_attach_inline(p, PIDTYPE_PID, id);
            task_count++;
        }
        total_forks++;
    unlock:
        spin_unlock(&csh->siglock);
    }
    write_unlock_irq(&tasklist_lock);
    if (restart) {
        if (!pid_is_init(id))
            pid_release(id);
        err = -ERESTARTNOINTR;
        goto fail;
    }
    perf_report_fork(p);
    return p;

fail_nomem:
    err = -ENOMEM;
fail:
    task_duplicate_unwind(p, clone_flags, undo);
    return (task_struct *)ERR_PTR(err);
}

extern "C" task_struct *task_duplicate(unsigned long clone_flags, unsigned long stack_start,
                                       exception_frame *regs, unsigned long stack_size,
                                       int *child_tidptr, pid *id) {
    return task_duplicate_inline(clone_flags, stack_start, regs, stack_size, child_tidptr, id);
}

static int stopped_warnings = 100;

static __always_inline long fork_task_inline(unsigned long clone_flags, unsigned long stack_start,
                                             exception_frame *regs, unsigned long stack_size,
                                             int *parent_tidptr, int *child_tidptr) {
    // Only a live dump clones a snapshot, and never through here.
    if (clone_flags & SPAWN_SNAPSHOT)
        return -EINVAL;
    if (clone_flags & SPAWN_NEW_USERNS) {
        if (clone_flags & SPAWN_THREAD)
            return -EINVAL;
        if (!capable(PRIV_ADMIN) || !capable(PRIV_SET_UID) || !capable(PRIV_SET_GID))
            return -EPERM;
    }
    if ((clone_flags & SPAWN_STOPPED) && stopped_warnings > 0 && printk_ratelimit()) {
        stopped_warnings--;
        printk(KERN_INFO "fork(): process `%s' used deprecated clone flags 0x%lx\n",
               current->cmd_name, (unsigned long)SPAWN_STOPPED);
    }
    task_struct *p = task_duplicate_inline(clone_flags, stack_start, regs, stack_size,
                                           child_tidptr, nullptr);
    if (IS_ERR(p))
        return PTR_ERR(p);
    long nr = task_pid_nr_seen_by(p, current);
    if (clone_flags & SPAWN_PARENT_SETTID)
        (void)put_user((int)nr, parent_tidptr);
    completion vfork;
    if (clone_flags & SPAWN_VFORK) {
        init_completion(&vfork);
        p->vfork_wait = &vfork;
    }
    p->task_flags &= ~PF_STARTING;
    if (clone_flags & SPAWN_STOPPED) {
        sigaddset(&p->private_pending.signal, SIGSTOP);
        ti_flags_set(task_stack_info(p), _TIF_SIGPENDING);
        p->run_state = RS_STOPPED | RS_WAKEKILL;
    } else {
        sched_wake_new_task_inline(p, clone_flags);
    }
    if (clone_flags & SPAWN_VFORK)
        wait_for_completion(&vfork);
    return nr;
}

// A plain fork, the usual call, has its flags' tests made with them known.
extern "C" long fork_task(unsigned long clone_flags, unsigned long stack_start,
                          exception_frame *regs, unsigned long stack_size, int *parent_tidptr,
                          int *child_tidptr) {
    if (clone_flags == SIGCHLD)
        return fork_task_inline(SIGCHLD, stack_start, regs, stack_size, parent_tidptr,
                                child_tidptr);
    return fork_task_inline(clone_flags, stack_start, regs, stack_size, parent_tidptr,
                            child_tidptr);
}

extern "C" task_struct *idle_task_fork(int cpu) {
    exception_frame regs = {};
    task_struct *p = task_duplicate(SPAWN_SHARE_VM, 0, &regs, 0, nullptr, &init_struct_pid);
    if (!IS_ERR(p))
        sched_idle_setup(p, cpu);
    return p;
}

extern "C" long sys_set_tid_address(int *tidptr) {
    current->tid_clear_addr = (unsigned long)tidptr;
    return task_pid_vnr(current);
}

extern "C" long sys_unshare(unsigned long flags) {
    task_struct *t = current;
    if (flags & SPAWN_THREAD)
        flags |= SPAWN_SHARE_VM;
    if (flags & SPAWN_SHARE_VM)
        flags |= SPAWN_SHARE_SIGHAND;
    if ((flags & SPAWN_SHARE_SIGHAND) && !thread_group_empty(t))
        flags |= SPAWN_THREAD;
    if (flags & SPAWN_NEW_MNTNS)
        flags |= SPAWN_SHARE_FS;
    const unsigned long allowed = SPAWN_SHARE_VM | SPAWN_SHARE_FS | SPAWN_SHARE_FILES |
                                  SPAWN_SHARE_SIGHAND | SPAWN_THREAD | SPAWN_NEW_MNTNS |
                                  SPAWN_SYSVSEM | SPAWN_NEW_UTSNS | SPAWN_NEW_IPCNS |
                                  SPAWN_NEW_PIDNS | SPAWN_NEW_NETNS;
    if (flags & ~allowed)
        return -EINVAL;
    // A thread group is not split, nor shared handlers or a shared address
    // space made private.
    if (flags & SPAWN_THREAD)
        return -EINVAL;
    if ((flags & SPAWN_SHARE_SIGHAND) && atomic_read(&t->handlers->count) > 1)
        return -EINVAL;
    if ((flags & SPAWN_SHARE_VM) && t->addr_space && atomic_read(&t->addr_space->users) > 1)
        return -EINVAL;

    fs_struct *new_fs = nullptr;
    files_struct *new_fd = nullptr;
    nsproxy *new_ns = nullptr;
    int err = 0;
    if ((flags & SPAWN_SHARE_FS) && t->fs && t->fs->users > 1) {
        new_fs = fs_struct_copy(t->fs);
        if (!new_fs)
            return -ENOMEM;
    }
    if ((flags & SPAWN_SHARE_FILES) && t->files && atomic_read(&t->files->count) > 1) {
        new_fd = files_table_copy(t->files, &err);
        if (!new_fd)
            goto out_fs;
    }
    err = unshare_nsproxy_namespaces(flags, &new_ns, new_fs);
    if (err)
        goto out_fd;

    if (new_fs || new_fd || new_ns || (flags & (SPAWN_NEW_IPCNS | SPAWN_SYSVSEM))) {
        // The shared undo list is left (applied when this was its last
        // user) while the old IPC space is still ours.
        if (flags & (SPAWN_NEW_IPCNS | SPAWN_SYSVSEM))
            sem_exit_undo(t);
        if (new_ns)
            task_switch_namespaces(t, new_ns);
        spin_lock(&t->alloc_lock);
        if (new_fs) {
            fs_struct *fs = t->fs;
            write_lock(&fs->lock);
            t->fs = new_fs;
            new_fs = --fs->users ? nullptr : fs; // the old one goes with its last user
            write_unlock(&fs->lock);
        }
        if (new_fd) {
            files_struct *fd = t->files;
            t->files = new_fd;
            new_fd = fd;
        }
        spin_unlock(&t->alloc_lock);
    }
out_fd:
    if (new_fd)
        put_files_struct(new_fd);
out_fs:
    if (new_fs)
        fs_struct_free(new_fs);
    return err;
}

extern "C" int files_unshare(files_struct **displaced) {
    task_struct *t = current;
    *displaced = nullptr;
    if (!t->files || atomic_read(&t->files->count) == 1)
        return 0;
    int err;
    files_struct *copy = files_table_copy(t->files, &err);
    if (!copy)
        return err;
    *displaced = t->files;
    spin_lock(&t->alloc_lock);
    t->files = copy;
    spin_unlock(&t->alloc_lock);
    return 0;
}
