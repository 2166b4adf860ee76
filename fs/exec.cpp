// Program execution: the loading record and its argument stack, the
// registry of executable formats, the point of no return, the exec-time
// resets, the final stack with the system page above it, the command name,
// the dumpable mode of address spaces and uselib.
//
// Stand-in until core dumps exist: a fatal signal of the core-dumping
// class leaves no core file.
#include <asm/bitops.h>
#include <asm/cache.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/reg.h>
#include <asm/uaccess.h>
#include <xumel/binfmts.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/cryptohash.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/fsnotify.h>
#include <xumel/highmem.h>
#include <xumel/jiffies.h>
#include <xumel/kmod.h>
#include <xumel/mm.h>
#include <xumel/mm_types.h>
#include <xumel/mman.h>
#include <xumel/module.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/personality.h>
#include <xumel/posix-timers.h>
#include <xumel/random.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/syspage.h>
#include "fs_internal.h"

extern "C" {
int suid_dumpable;
}

// The registry: built-in formats at the tail in registration order, new
// ones at the head when they ask for it.
static LIST_HEAD(binfmt_list);
static DEFINE_RWLOCK(binfmt_lock);

extern "C" int __register_binfmt(binfmt *fmt, int insert) {
    if (!fmt)
        return -EINVAL;
    write_lock(&binfmt_lock);
    if (insert)
        list_add(&fmt->link, &binfmt_list);
    else
        list_add_tail(&fmt->link, &binfmt_list);
    write_unlock(&binfmt_lock);
    return 0;
}
EXPORT_KSYM(__register_binfmt);

extern "C" void unregister_binfmt(binfmt *fmt) {
    write_lock(&binfmt_lock);
    list_del(&fmt->link);
    write_unlock(&binfmt_lock);
}
EXPORT_KSYM(unregister_binfmt);

// The program's file, opened by open_exec with the opens by name (namei.cpp).

extern "C" void close_exec(file *f) {
    inode_allow_write(f);
    fput(f);
}
EXPORT_KSYM(close_exec);

// Reads count bytes at offset into kernel memory: the count read or an error.
extern "C" int kernel_read(file *f, unsigned long offset, char *addr, unsigned long count) {
    return kernel_read_in_line(f, offset, addr, count);
}
EXPORT_KSYM(kernel_read);

// The argument stack: one grows-down mapping just below the system page in
// a new address space, filled from the top.

// The argument pages are charged to the caller's address space while they
// are copied, so that memory pressure sees them.
static __always_inline void arg_pages_charge(binprm *bprm, unsigned long pages) {
    mm_struct *mm = current->addr_space;
    long diff = (long)pages - (long)bprm->stack_pages_charged;
    bprm->stack_pages_charged = pages;
    if (!mm || !diff)
        return;
    spin_lock(&mm->page_table_lock);
    mm->anon_resident += diff;
    spin_unlock(&mm->page_table_lock);
}

// The new space's mmap_sem is held for writing from here until the space
// is installed or dropped (arg_stack_release): nobody else reaches the
// space meanwhile, and its argument pages are faulted in under that one
// hold.
static int arg_stack_init(binprm *bprm) NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *mm = mm_record_alloc();
    if (!mm)
        return -ENOMEM;
    bprm->new_mm = mm;
    vm_area_struct *vma = (vm_area_struct *)kmem_cache_alloc_fast(vm_area_cachep, GFP_KERNEL);
    if (!vma)
        goto fail;
    vma_record_clear(vma);
    anon_down_write(&mm->mmap_sem);
    vma->mm = mm;
    vma->end = EXEC_STACK_TOP;
    vma->start = EXEC_STACK_TOP - PAGE_SIZE;
    vma->vm_flags = MAPF_GROWSDOWN | MAPF_READ | MAPF_WRITE | MAPF_EXEC | MAPF_MAYREAD |
                    MAPF_MAYWRITE | MAPF_MAYEXEC | MAPF_ACCOUNT | mm->default_vma_flags;
    // vm_get_page_prot's row of the protections, in line.
    vma->page_prot = protection_map[vma->vm_flags & (MAPF_READ | MAPF_WRITE | MAPF_EXEC | MAPF_SHARED)];
    INIT_LIST_HEAD(&vma->anon_link);
    // The low-address check's own first test in line: the stack lies high.
    if ((vma->start < mmap_min_addr && mm_low_address_check(vma->start)) ||
        mm_insert_first_vma(mm, vma)) {
        anon_up_write(&mm->mmap_sem);
        kmem_cache_free(vm_area_cachep, vma);
        goto fail;
    }
    mm->stack_pages = mm->total_pages = 1;
    bprm->stack_map = vma;
    bprm->str_top = vma->end - sizeof(void *);
    return 0;
fail:
    bprm->new_mm = nullptr;
    mmput(mm);
    return -ENOMEM;
}

// Lets go of the new space's mmap_sem, held since arg_stack_init.
static void arg_stack_release(binprm *bprm) NO_THREAD_SAFETY_ANALYSIS {
    anon_up_write(&bprm->new_mm->mmap_sem);
}

static void arg_stack_hold_again(binprm *bprm) NO_THREAD_SAFETY_ANALYSIS {
    anon_down_write(&bprm->new_mm->mmap_sem);
}

// The page of the new stack at pos, faulted in (for writing, growing the
// mapping down to it) under the hold of the new space's mmap_sem. The
// argument area may reach 128 KB, beyond that a quarter of the stack
// limit.
__attribute__((always_inline)) static inline page *
arg_page_get(binprm *bprm, unsigned long pos, int write) NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *mm = bprm->new_mm;
    vm_area_struct *vma = bprm->stack_map;
    if (write && pos < vma->start && vma_grow_stack(vma, pos))
        return nullptr;
    page *p = user_page_fault_in(mm, vma, pos, write);
    if (!p)
        return nullptr;
    if (write) {
        unsigned long size = vma->end - vma->start;
        arg_pages_charge(bprm, size / PAGE_SIZE);
        if (size > ARG_AREA_MIN && size > task_rlimit(current, RLIMIT_STACK) / 4) {
            put_page(p);
            return nullptr;
        }
    }
    return p;
}

// Between two steps of the copy: a fatal signal ends it, and it yields
// where a reschedule is due; the two flags are read at once.
static inline int strings_step_check(task_struct *t, const stack_thread_info *ti) {
    if (ti_flags_test(ti, _TIF_SIGPENDING | _TIF_NEED_RESCHED)) [[unlikely]] {
        if (fatal_signal_pending(t))
            return -ERESTART_NO_HANDLER;
        cond_resched();
    }
    return 0;
}

// Entries of a vector up to its null pointer, at most max. The entries
// below index max that lie at or below the address limit's last place
// have one bound, made once; the entry at index max, when the limit
// allows it, ends the count: none at its null pointer, -E2BIG at any other.
// The vector lies in the caller's memory, which the count does not change.
// The limit and the thread's flags' place are the caller's, loaded once
// for both vectors.
__attribute__((always_inline)) static inline int strings_count(const char *const *argv, int max,
                                                               unsigned long limit,
                                                               const stack_thread_info *ti) {
    if (!argv)
        return 0;
    task_struct *t = current;
    const unsigned long last = limit - (sizeof(*argv) - 1);
    const u64 at_max = (u64)(unsigned long)argv + (u64)(unsigned int)max * sizeof(*argv);
    const unsigned long end = at_max <= (u64)last ? (unsigned long)at_max : last + 1;
    const char *const *q = argv;
    const char *p;
    for (; (unsigned long)q < end; q++) {
        __get_user_word_or_goto(p, q, fault);
        if (!p)
            return (int)(q - argv);
        if (int err = strings_step_check(t, ti))
            return err;
    }
    if ((unsigned long)q > last)
        return -EFAULT;
    __get_user_word_or_goto(p, q, fault);
    return p ? -E2BIG : max;
fault:
    return -EFAULT;
}

// The argument page's address, a low page's in line.
static __always_inline char *arg_page_kmap(page *p) {
    return (char *)(likely(!PageHighMem(p)) ? lowmem_page_address(p) : kmap_high(p));
}

// The held argument page let go: in line on exec's own way, called on the
// others.
static __always_inline void strings_page_put_in_line(binprm *bprm) {
    if (page *p = bprm->str_page) {
        flush_dcache_page(p);
        kunmap(p);
        // The new stack's entry keeps the page: the drop is not the last
        // unless the mapping has gone.
        put_page_unless_last(p);
        bprm->str_page = nullptr;
    }
}

static void strings_page_put(binprm *bprm) { strings_page_put_in_line(bprm); }

// Copies the strings of argv from the last to the first below str_top, so
// that the first ends lowest.
__attribute__((always_inline)) static inline int
strings_copy(int argc, const char *const *argv, binprm *bprm) {
    task_struct *tsk = current;
    const stack_thread_info *ti = task_stack_info(tsk);
    const unsigned long limit = tsk->thread.addr_limit;
    // The record's place, kept here across the calls: the usual string
    // stores only its top back, and the slow road, which works on the
    // record, is read back after.
    page *pg = bprm->str_page;
    char *kaddr = bprm->str_kaddr;
    unsigned long top = bprm->str_top, page_pos = bprm->str_page_pos;
    // The usual strings, each whole in the held page below the last, go by
    // one routine; the loop takes the first it leaves, and those before it.
    if (pg && argc > 0) {
        const unsigned long room = top - page_pos;
        unsigned long used;
        argc = (int)__strings_copy_user_below(kaddr + room, argv, (unsigned long)argc, room,
                                              limit, &ti->thread_flags,
                                              _TIF_SIGPENDING | _TIF_NEED_RESCHED, &used);
        if (used) {
            top -= used;
            bprm->str_top = top;
        }
    }
    while (argc-- > 0) {
        const char *str;
        if ((unsigned long)(argv + argc) > limit - (sizeof(*argv) - 1) ||
            __get_user(str, argv + argc))
            return -EFAULT;
        unsigned long pos = top;
        // The first string's page, the one below pos, is taken before the
        // string is measured, as the later ones find theirs held.
        if (!pg) [[unlikely]] {
            pg = arg_page_get(bprm, pos - 1, 1);
            if (!pg)
                return -E2BIG;
            kaddr = arg_page_kmap(pg);
            page_pos = (pos - 1) & PAGE_MASK;
            bprm->str_page = pg;
            bprm->str_kaddr = kaddr;
            bprm->str_page_pos = page_pos;
        }
        if (int err = strings_step_check(tsk, ti))
            return err;
        // The usual string lies whole in the page the last one went to,
        // below pos: it is copied as it is measured.
        unsigned long room = pos - page_pos;
        long len = (long)__strcopy_user_below(kaddr + room, str, room, limit);
        if (len && (unsigned long)len <= room) {
            top = pos - len;
            bprm->str_top = top;
            continue;
        }
        if (!len)
            return -EFAULT;
        if (len > MAX_ARG_STRLEN)
            return -E2BIG;
        bprm->str_top = pos - len;
        str += len;
        while (len > 0) {
            if (int err = strings_step_check(tsk, ti))
                return err;
            unsigned long offset = pos % PAGE_SIZE;
            if (offset == 0)
                offset = PAGE_SIZE;
            long chunk = min<long>((long)offset, len);
            offset -= chunk;
            pos -= chunk;
            str -= chunk;
            len -= chunk;
            page *kpage = bprm->str_page;
            if (!kpage || bprm->str_page_pos != (pos & PAGE_MASK)) {
                page *p = arg_page_get(bprm, pos, 1);
                if (!p)
                    return -E2BIG;
                strings_page_put(bprm);
                bprm->str_page = p;
                bprm->str_kaddr = arg_page_kmap(p);
                bprm->str_page_pos = pos & PAGE_MASK;
            }
            // The scan that found the length stayed within the address
            // limit: the range is checked.
            if (__copy_tofrom_user(bprm->str_kaddr + offset, str, chunk))
                return -EFAULT;
        }
        pg = bprm->str_page;
        kaddr = bprm->str_kaddr;
        top = bprm->str_top;
        page_pos = bprm->str_page_pos;
    }
    return 0;
}

static int strings_copy_kernel(int argc, const char *const *argv, binprm *bprm) {
    unsigned long limit = current->thread.addr_limit;
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    int ret = strings_copy(argc, argv, bprm);
    current->thread.addr_limit = limit;
    return ret;
}

// The program's name, the first string below the top: the stack's first
// page is taken for it here, and the name, a kernel string, is copied
// with the kernel's limit given to the copy, the task's left as it is. A
// name longer than the room left in that page takes the general road.
__attribute__((always_inline)) static inline int strings_copy_name(binprm *bprm) {
    task_struct *tsk = current;
    const unsigned long pos = bprm->str_top;
    page *pg = arg_page_get(bprm, pos - 1, 1);
    if (!pg)
        return -E2BIG;
    char *kaddr = arg_page_kmap(pg);
    const unsigned long page_pos = (pos - 1) & PAGE_MASK;
    bprm->str_page = pg;
    bprm->str_kaddr = kaddr;
    bprm->str_page_pos = page_pos;
    if (int err = strings_step_check(tsk, task_stack_info(tsk)))
        return err;
    const unsigned long room = pos - page_pos;
    unsigned long len = __strcopy_user_below(kaddr + room, bprm->given_name, room, KERNEL_ADDR_LIMIT);
    if (len && len <= room) [[likely]] {
        bprm->str_top = pos - len;
        return 0;
    }
    return strings_copy_kernel(1, &bprm->given_name, bprm);
}

extern "C" int copy_strings_kernel(int argc, const char *const *argv, binprm *bprm) {
    int ret = strings_copy_kernel(argc, argv, bprm);
    strings_page_put(bprm);
    return ret;
}
EXPORT_KSYM(copy_strings_kernel);

// Drops the first argument string: str_top moves past its NUL.
extern "C" int remove_arg_zero(binprm *bprm) {
    if (!bprm->arg_count)
        return 0;
    // The string may run on over several pages.
    for (;;) {
        page *p = arg_page_get(bprm, bprm->str_top, 0);
        if (!p)
            return -EFAULT;
        const char *kaddr = (const char *)kmap(p);
        unsigned long offset = bprm->str_top & ~PAGE_MASK;
        while (offset < PAGE_SIZE && kaddr[offset]) {
            offset++;
            bprm->str_top++;
        }
        kunmap(p);
        put_page(p);
        if (offset < PAGE_SIZE)
            break;
    }
    bprm->str_top++;
    bprm->arg_count--;
    return 0;
}
EXPORT_KSYM(remove_arg_zero);

// Credentials and the program's header.

// prepare_binprm's body, in line in exec's own call.
__attribute__((always_inline)) static inline int prepare_binprm_in_line(binprm *bprm) {
    file *f = bprm->program_file;
    if (!f->f_op)
        return -EACCES;
    inode *ino = file_inode(f);
    unsigned mode = ino->i_mode;
    cred *n = bprm->new_cred;
    n->euid = current_euid();
    n->egid = current_egid();
    if (!(f->f_path.mnt->mnt_flags & MNT_NOSUID)) {
        if (mode & S_ISUID) {
            bprm->persona_clear |= PER_CLEAR_ON_SETID;
            n->euid = ino->i_uid;
        }
        // Set-group-ID without group execute marks mandatory locking.
        if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            bprm->persona_clear |= PER_CLEAR_ON_SETID;
            n->egid = ino->i_gid;
        }
    }
    int ret = cap_bprm_set_creds(bprm);
    if (ret)
        return ret;
    bprm->creds_ready |= BINPRM_CREDS_READY;
    // What the file does not fill reads as zeros.
    int got = kernel_read(f, 0, bprm->header, BINPRM_BUF_SIZE);
    if (got < BINPRM_BUF_SIZE) {
        int from = got > 0 ? got : 0;
        memset(bprm->header + from, 0, BINPRM_BUF_SIZE - from);
    }
    return got;
}

extern "C" int prepare_binprm(binprm *bprm) { return prepare_binprm_in_line(bprm); }
EXPORT_KSYM(prepare_binprm);

static bool header_printable(const char *h) {
    for (int i = 0; i < 4; i++) {
        unsigned char c = (unsigned char)h[i];
        if (!(c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e)))
            return false;
    }
    return true;
}

// search_binary_handler's body, in line in exec's own call.
// No guard: the reader's hold on binfmt_lock is let go around each loader and taken again.
__attribute__((always_inline)) static inline int
search_binary_handler_in_line(binprm *bprm, exception_frame *regs) {
    u32 depth = bprm->loader_depth;
    int ret = -ENOENT;
    for (int round = 0; round < 2; round++) {
        read_lock(&binfmt_lock);
        binfmt *fmt;
        list_for_each_entry(fmt, &binfmt_list, link) {
            int (*fn)(binprm *, exception_frame *) = fmt->load_program;
            if (!fn || !try_module_get(fmt->owner))
                continue;
            read_unlock(&binfmt_lock);
            ret = fn(bprm, regs);
            bprm->loader_depth = depth;
            if (ret >= 0) {
                module_put(fmt->owner);
                if (bprm->program_file)
                    close_exec(bprm->program_file);
                bprm->program_file = nullptr;
                current->exec_bits |= EXEC_DID_EXEC;
                return ret;
            }
            read_lock(&binfmt_lock);
            module_put(fmt->owner);
            if (ret != -ENOEXEC || !bprm->new_mm)
                break;
            if (!bprm->program_file) {
                read_unlock(&binfmt_lock);
                return ret;
            }
        }
        read_unlock(&binfmt_lock);
        if (ret != -ENOEXEC || !bprm->new_mm)
            break;
        if (round == 0) {
            if (header_printable(bprm->header))
                break;
            request_module("binfmt-%04x", *(u16 *)(bprm->header + 2));
        }
    }
    return ret;
}
extern "C" int search_binary_handler(binprm *bprm, exception_frame *regs) {
    return search_binary_handler_in_line(bprm, regs);
}
EXPORT_KSYM(search_binary_handler);

// The point of no return.

// The caller becomes the only thread of its group; a caller that is not
// the leader takes over the leader's identity.
static __noinline int thread_group_takeover_others(task_struct *tsk) {
    thread_group_signal *sig = tsk->group_sig;
    sighand *sh = tsk->handlers;
    {
        spin_irq_guard g(&sh->siglock);
        if (signal_group_exit(sig))
            return -EAGAIN;
        sig->group_exit_task = tsk;
        thread_group_kill_others(tsk);
        sig->notify_count = thread_group_leader(tsk) ? 1 : 2;
        while (atomic_read(&sig->count) > sig->notify_count) {
            __set_current_state(TASK_UNINTERRUPTIBLE);
            g.unlock();
            schedule();
            g.relock();
        }
    }

    if (!thread_group_leader(tsk)) {
        task_struct *leader = tsk->group_head;
        sig->notify_count = -1;
        write_irq_guard tg(&tasklist_lock);
        while (leader->exit_phase != EXIT_ZOMBIE) {
            __set_current_state(TASK_UNINTERRUPTIBLE);
            tg.unlock();
            schedule();
            tg.relock();
        }
        tsk->start_mono = leader->start_mono;
        tsk->start_boot = leader->start_boot;

        // The leader's thread id, process group and session become ours,
        // and so does its place among the processes and its parent's
        // children.
        pid_change_task(tsk, PIDTYPE_PID, leader->id_links[PIDTYPE_PID].pid);
        tsk->task_id = leader->task_id;
        transfer_pid(leader, tsk, PIDTYPE_PGID);
        transfer_pid(leader, tsk, PIDTYPE_SID);
        list_replace_rcu(&leader->task_link, &tsk->task_link);
        list_del_init(&tsk->child_link);
        list_replace_init(&leader->child_link, &tsk->child_link);
        tsk->birth_parent = leader->birth_parent;
        tsk->report_parent = leader->report_parent;
        tsk->group_head = tsk;
        leader->group_head = tsk;
        tsk->death_signal = SIGCHLD;
        leader->death_signal = -1;
        leader->exit_phase = EXIT_DEAD;
        tg.unlock();
        task_reap_release(leader);
    }
    sig->group_exit_task = nullptr;
    sig->notify_count = 0;
    return 0;
}

// The single thread's test in line: no call when there are no others.
static inline int thread_group_takeover(task_struct *tsk) {
    if (thread_group_empty(tsk))
        return 0;
    return thread_group_takeover_others(tsk);
}

// A handler table shared with another process is copied.
static __noinline int handlers_copy(task_struct *tsk) {
    sighand *old = tsk->handlers;
    sighand *n = sighand_alloc_copy(old);
    if (!n)
        return -ENOMEM;
    write_lock_irq(&tasklist_lock);
    spin_lock(&old->siglock);
    memcpy(n->action, old->action, sizeof(n->action));
    rcu_assign_pointer(tsk->handlers, n);
    spin_unlock(&old->siglock);
    write_unlock_irq(&tasklist_lock);
    sighand_put(old);
    return 0;
}

// The table's own test in line: no call when it is not shared.
static inline int handlers_unshare(task_struct *tsk) {
    if (atomic_read(&tsk->handlers->count) == 1)
        return 0;
    return handlers_copy(tsk);
}

// Unchecked: the old space's mmap_sem is taken, for reading, only when
// there is an old space that another holds too.
__attribute__((always_inline)) static inline int mm_switch_to(task_struct *tsk, mm_struct *mm)
    NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *old_mm = tsk->addr_space;
    mm_release_notify(tsk, old_mm);
    // The list lived in the old image: the new program registers its own.
    tsk->robust_head = nullptr;
    // Only a task that shares the old space can be dumping it: with this
    // task its one user, the test needs no lock.
    bool shared = false;
    if (old_mm) {
        shared = atomic_read(&old_mm->users) != 1;
        // A core dump of the old image in progress: it wins.
        if (shared)
            anon_down_read(&old_mm->mmap_sem);
        if (old_mm->dump_state) {
            if (shared)
                anon_up_read(&old_mm->mmap_sem);
            return -EINTR;
        }
    }
    spin_lock(&tsk->alloc_lock);
    mm_struct *active = tsk->active_addr_space;
    unsigned long flags;
    local_irq_save(flags);
    tsk->addr_space = mm;
    tsk->active_addr_space = mm;
    switch_mm(active, mm, tsk);
    local_irq_restore(flags);
    spin_unlock(&tsk->alloc_lock);
    // The layout is picked by setup_new_exec, which every loader calls
    // after this switch and before its first mapping.
    if (old_mm) {
        if (shared)
            anon_up_read(&old_mm->mmap_sem);
        BUG_ON(active != old_mm);
        mmput(old_mm);
    } else {
        mmdrop(active);
    }
    return 0;
}

// flush_old_exec's body. Keep: the new space's mmap_sem, held for writing
// since arg_stack_init, stays held through the switch for the caller.
template <bool Keep> static inline int flush_old_exec_body(binprm *bprm) {
    task_struct *tsk = current;
    int ret = thread_group_takeover(tsk);
    if (ret)
        return ret;

    thread_group_signal *sig = tsk->group_sig;
    if (tsk->addr_space) {
        mm_rss_peak_update(tsk->addr_space);
        if (sig->maxrss < tsk->addr_space->rss_peak)
            sig->maxrss = tsk->addr_space->rss_peak;
    }
    // The release's own first test, in line: no call without timers.
    if (!list_empty(&sig->posix_timers))
        posix_timers_release_all(sig);

    ret = handlers_unshare(tsk);
    if (ret)
        return ret;

    mm_struct *mm = bprm->new_mm;
    mm->image_file = get_file(bprm->program_file);
    arg_pages_charge(bprm, 0);
    if (!Keep)
        arg_stack_release(bprm);
    ret = mm_switch_to(tsk, mm);
    if (ret) {
        if (!Keep)
            arg_stack_hold_again(bprm); // the caller's failure path lets it go
        return ret;
    }
    bprm->new_mm = nullptr;

    tsk->task_flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC);
    thread_flush_on_exec();
    tsk->personality &= ~bprm->persona_clear;
    return 0;
}

extern "C" int flush_old_exec(binprm *bprm) { return flush_old_exec_body<false>(bprm); }
EXPORT_KSYM(flush_old_exec);

// The new space stays locked: between the switch and the loader's
// mappings nothing here touches user memory, whose faults would take the
// semaphore.
extern "C" int flush_old_exec_locked(binprm *bprm) { return flush_old_exec_body<true>(bprm); }

// Closes the descriptors marked close-on-exec in word i of the flags and
// after, with file_lock held, which it lets go.
static __noinline void close_on_exec_files_from(files_struct *files, unsigned int i)
    NO_THREAD_SAFETY_ANALYSIS {
    for (;; i++) {
        fd_table *fdt = files_fdtable(files);
        unsigned int fd = i * BITS_PER_LONG;
        if (fd >= fdt->max_fds)
            break;
        unsigned long set = fdt->close_on_exec[i];
        if (!set)
            continue;
        fdt->close_on_exec[i] = 0;
        for (; set; fd++, set >>= 1) {
            if (!(set & 1))
                continue;
            file *f = fdt->fd[fd];
            if (!f)
                continue;
            rcu_assign_pointer(fdt->fd[fd], nullptr);
            __clear_bit(fd, fdt->open_fds);
            if (fd < files->next_fd)
                files->next_fd = fd;
            spin_unlock(&files->file_lock);
            filp_close(f, files);
            cond_resched();
            spin_lock(&files->file_lock);
        }
    }
    spin_unlock(&files->file_lock);
}

// Closes every descriptor marked close-on-exec: the flags' words scanned
// here, the closing, with its own registers, only from a marked one.
static void close_on_exec_files(files_struct *files) NO_THREAD_SAFETY_ANALYSIS {
    spin_lock(&files->file_lock);
    const fd_table *fdt = files_fdtable(files);
    for (unsigned int i = 0; i * BITS_PER_LONG < fdt->max_fds; i++) {
        if (fdt->close_on_exec[i]) [[unlikely]] {
            close_on_exec_files_from(files, i);
            return;
        }
    }
    spin_unlock(&files->file_lock);
}

// The last path component of [name, end): a scan back by aligned words
// for '/'. The words may hold bytes before name and after end; those after
// are set to 0xff so that no borrow from them marks a byte within. The
// lowest-order byte marked is a true '/' and, big-endian, the last one.
static const char *name_last_component(const char *name, const char *end) {
    if (end == name)
        return end;
    typedef u32 __attribute__((may_alias)) word;
    uintptr_t last = (uintptr_t)end - 1, at = last & ~(uintptr_t)3;
    u32 x = (*(const word *)at ^ 0x2f2f2f2fu) | ((1u << ((3 - (last & 3)) * 8)) - 1);
    for (;;) {
        u32 slash = (x - 0x01010101u) & ~x & 0x80808080u;
        if (slash) {
            const char *p = (const char *)at + 3 - (__builtin_ctz(slash) >> 3);
            return p < name ? name : p + 1;
        }
        if (at <= (uintptr_t)name)
            return name;
        at -= 4;
        x = *(const word *)at ^ 0x2f2f2f2fu;
    }
}

__attribute__((always_inline)) static inline void setup_new_exec_body(binprm *bprm) {
    task_struct *tsk = current;
    mm_struct *mm = tsk->addr_space;
    mm_pick_mmap_layout(mm);
    tsk->altstack_base = 0;
    tsk->altstack_size = 0;

    const cred *c = current_cred();
    if (c->euid == c->uid && c->egid == c->gid)
        mm_set_dumpable(mm, 1);
    else
        mm_set_dumpable(mm, suid_dumpable);

    const char *end = bprm->given_name + bprm->given_name_len;
    const char *base = name_last_component(bprm->given_name, end);
    size_t len = min<size_t>((size_t)(end - base), sizeof(tsk->cmd_name) - 1);
    spin_lock(&tsk->alloc_lock);
    // At most 15 bytes, in line: by words, the last one ending with the
    // last byte, or by bytes when there are fewer than four.
    char *to = tsk->cmd_name;
    if (len >= 4) {
        for (size_t i = 0; i + 4 < len; i += 4)
            __builtin_memcpy(to + i, base + i, 4);
        __builtin_memcpy(to + len - 4, base + len - 4, 4);
    } else {
        for (size_t i = 0; i < len; i++)
            to[i] = base[i];
    }
    to[len] = '\0';
    spin_unlock(&tsk->alloc_lock);

    mm->task_limit = TASK_SIZE;
    cred *n = bprm->new_cred;
    if (n->euid != c->euid || n->egid != c->egid) {
        tsk->parent_death_signal = 0;
    } else if ((bprm->loader_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) ||
               file_permission(bprm->program_file, PERM_READ)) {
        mm_set_dumpable(mm, suid_dumpable);
    }
    tsk->self_exec_gen++;
    signal_handlers_reset(tsk, 0);
    close_on_exec_files(tsk->files);
}

extern "C" void setup_new_exec(binprm *bprm) { setup_new_exec_body(bprm); }
EXPORT_KSYM(setup_new_exec);

__attribute__((always_inline)) static inline int
setup_arg_pages_body(binprm *bprm, unsigned long stack_top, int executable_stack) {
    task_struct *tsk = current;
    mm_struct *mm = tsk->addr_space;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    vm_area_struct *vma = bprm->stack_map;

    stack_top = stack_top_randomize_align_in_line(stack_top);
    stack_top = PAGE_ALIGN(stack_top);
    if (stack_top < mmap_min_addr || vma->end - vma->start >= stack_top - mmap_min_addr)
        return -ENOMEM;

    unsigned long shift = vma->end - stack_top;
    bprm->str_top -= shift;
    mm->argv_start = bprm->str_top;
    bprm->loader_data_addr -= shift;
    bprm->name_addr -= shift;

    unsigned long flags = MAPF_GROWSDOWN | MAPF_READ | MAPF_WRITE | MAPF_EXEC | MAPF_MAYREAD |
                          MAPF_MAYWRITE | MAPF_MAYEXEC | MAPF_ACCOUNT;
    if (executable_stack == EXSTACK_DISABLE_X)
        flags &= ~MAPF_EXEC;
    flags |= mm->default_vma_flags;
    int ret = vma_stack_relocate(vma, flags, shift);
    if (ret)
        return ret;
    {
        // Room for 20 more pages, or up to the limit when that is less.
        unsigned long limit = task_rlimit(tsk, RLIMIT_STACK) & PAGE_MASK;
        unsigned long stack_base = vma->start - 20 * PAGE_SIZE;
        if (vma->end - vma->start + 20 * PAGE_SIZE > limit)
            stack_base = vma->end - limit;
        if (stack_base < vma->start && vma_grow_stack(vma, stack_base))
            return -EFAULT;
    }
    // The system page, under the hold taken above: when it cannot be
    // mapped, the program runs without it.
    if (thread_group_leader(tsk))
        mm_map_special_pages(mm, SYSPAGE_UADDR, PAGE_SIZE, SYSPAGE_MAP_FLAGS, syspage_pages);
    return 0;
}

extern "C" int setup_arg_pages_locked(binprm *bprm, unsigned long stack_top,
                                      int executable_stack) {
    return setup_arg_pages_body(bprm, stack_top, executable_stack);
}

// Both in one call, for a loader that holds the new space's mmap_sem.
extern "C" int setup_new_exec_arg_pages_locked(binprm *bprm, unsigned long stack_top,
                                               int executable_stack) {
    setup_new_exec_body(bprm);
    return setup_arg_pages_body(bprm, stack_top, executable_stack);
}

extern "C" int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack) {
    mm_struct *mm = current->addr_space;
    rwsem_write_guard g(&mm->mmap_sem);
    return setup_arg_pages_locked(bprm, stack_top, executable_stack);
}
EXPORT_KSYM(setup_arg_pages);

extern "C" void install_exec_creds(binprm *bprm) { install_exec_creds_in_line(bprm); }
EXPORT_KSYM(install_exec_creds);

extern "C" void set_binfmt(binfmt *fmt) {
    // A single format table: the loaders are built in, no module to pin.
    (void)fmt;
}
EXPORT_KSYM(set_binfmt);

// The whole exec.

// A change of privileges is unsafe when the file-system context is shared
// with another process, or when the task is traced.
static int exec_unsafe_check(binprm *bprm, bool *marked) {
    task_struct *tsk = current;
    if (tsk->trace_flags)
        bprm->unsafe_bits |= capable(PRIV_TRACE_ANY) ? LSM_UNSAFE_PTRACE_CAP : LSM_UNSAFE_PTRACE;
    fs_struct *fs = tsk->fs;
    int n_fs = 1;
    for (task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t))
        if (t->fs == fs)
            n_fs++;
    write_lock(&fs->lock);
    int ret = 0;
    if (fs->users > n_fs) {
        bprm->unsafe_bits |= LSM_UNSAFE_SHARE;
    } else if (fs->in_exec) {
        ret = -EAGAIN;
    } else {
        fs->in_exec = 1;
        *marked = true;
    }
    write_unlock(&fs->lock);
    return ret;
}

// The loading record, zeroed: where the allocator gives it on a cache
// line, its whole lines by dcbz and the rest by word stores, in place of
// memset's head and tail loops.
static binprm *binprm_alloc(void) {
    typedef u32 __attribute__((may_alias)) word;
    static_assert(sizeof(binprm) % sizeof(word) == 0);
    binprm *b = (binprm *)kmalloc_large_fast(sizeof(*b), GFP_KERNEL,
                                             (unsigned long)__builtin_return_address(0));
    if (!b)
        return nullptr;
    if ((unsigned long)b & (L1_CACHE_BYTES - 1)) {
        memset(b, 0, sizeof(*b));
        return b;
    }
    const unsigned long lines = sizeof(*b) / L1_CACHE_BYTES * L1_CACHE_BYTES;
#pragma clang loop unroll(full)
    for (unsigned long off = 0; off < lines; off += L1_CACHE_BYTES)
        asm volatile("dcbz %0,%1" : : "b"(off), "r"(b) : "memory");
    word *w = (word *)((char *)b + lines);
#pragma clang loop unroll(full)
    for (unsigned i = 0; i < (sizeof(*b) - lines) / sizeof(word); i++)
        w[i] = 0;
    return b;
}

// cred_guard_mutex is still held while the record keeps new credentials.
static __always_inline void binprm_free(binprm *bprm) NO_THREAD_SAFETY_ANALYSIS {
    if (bprm->new_cred) {
        mutex_unlock(&current->cred_guard_mutex);
        abort_creds(bprm->new_cred);
    }
    kfree_fast(bprm);
}

// Unchecked: cred_guard_mutex, taken here, is let go by the loader's
// install_exec_creds or by binprm_free, as the new credentials go.
extern "C" int exec_program(char *filename, const char *const *argv, const char *const *envp,
                            exception_frame *regs) NO_THREAD_SAFETY_ANALYSIS {
    task_struct *tsk = current;
    files_struct *displaced = nullptr;
    bool in_exec_marked = false;
    int ret;
    // files_unshare's own first test, in line: no call for a table the
    // task alone holds.
    if (tsk->files && atomic_read(&tsk->files->count) != 1) {
        ret = files_unshare(&displaced);
        if (ret)
            return ret;
    }

    binprm *bprm = binprm_alloc();
    if (!bprm) {
        ret = -ENOMEM;
        goto out_files;
    }
    if (mutex_lock_interruptible(&tsk->cred_guard_mutex)) {
        kfree(bprm);
        ret = -ERESTART_ALWAYS;
        goto out_files;
    }
    bprm->new_cred = cred_prepare_for_exec();
    if (!bprm->new_cred) {
        mutex_unlock(&tsk->cred_guard_mutex);
        kfree(bprm);
        ret = -ENOMEM;
        goto out_files;
    }
    ret = exec_unsafe_check(bprm, &in_exec_marked);
    if (ret)
        goto out_free;
    tsk->exec_bits |= EXEC_IN_EXECVE;

    {
        file *f = open_exec(filename);
        if (IS_ERR(f)) {
            ret = (int)PTR_ERR(f);
            goto out_unmark;
        }
        bprm->program_file = f;
    }
    bprm->given_name = bprm->run_name = filename;

    ret = arg_stack_init(bprm);
    if (ret)
        goto out;
    {
        const unsigned long limit = tsk->thread.addr_limit;
        const stack_thread_info *ti = task_stack_info(tsk);
        ret = bprm->arg_count = strings_count(argv, MAX_ARG_STRINGS, limit, ti);
        if (ret < 0)
            goto out;
        ret = bprm->env_count = strings_count(envp, MAX_ARG_STRINGS, limit, ti);
        if (ret < 0)
            goto out;
    }
    ret = prepare_binprm_in_line(bprm);
    if (ret < 0)
        goto out;
    {
        unsigned long top = bprm->str_top;
        ret = strings_copy_name(bprm);
        if (ret < 0)
            goto out;
        bprm->name_addr = bprm->str_top;
        bprm->given_name_len = (unsigned int)(top - bprm->str_top - 1);
    }
    // An empty environment is not copied: no call.
    if (bprm->env_count && (ret = strings_copy(bprm->env_count, envp, bprm)) < 0)
        goto out;
    ret = strings_copy(bprm->arg_count, argv, bprm);
    if (ret < 0)
        goto out;
    strings_page_put_in_line(bprm);

    tsk->task_flags &= ~PF_KTHREAD;
    ret = search_binary_handler_in_line(bprm, regs);
    if (ret < 0)
        goto out;

    if (in_exec_marked)
        tsk->fs->in_exec = 0;
    tsk->exec_bits &= ~EXEC_IN_EXECVE;
    binprm_free(bprm);
    if (displaced)
        put_files_struct(displaced);
    return ret;

out:
    strings_page_put(bprm);
    if (bprm->new_mm) {
        arg_pages_charge(bprm, 0);
        arg_stack_release(bprm);
        mmput(bprm->new_mm);
    }
    if (bprm->program_file)
        close_exec(bprm->program_file);
out_unmark:
    if (in_exec_marked)
        tsk->fs->in_exec = 0;
    tsk->exec_bits &= ~EXEC_IN_EXECVE;
out_free:
    binprm_free(bprm);
out_files:
    if (displaced)
        files_struct_replace(displaced);
    return ret;
}

// uselib: a library image mapped by the format that accepts it.
extern "C" long sys_uselib(const char *library) {
    char *name = getname(library);
    if (IS_ERR(name))
        return PTR_ERR(name);
    file *f = filp_open_at(AT_FDCWD, name, O_RDONLY | O_LARGEFILE, 0,
                           PERM_READ | PERM_EXEC | PERM_OPEN);
    putname(name);
    if (IS_ERR(f))
        return PTR_ERR(f);
    long ret = -EINVAL;
    if (!S_ISREG(file_inode(f)->i_mode))
        goto out;
    ret = -EACCES;
    if (file_on_noexec_mount(f))
        goto out;
    fsnotify_open(f->f_path.dentry);
    ret = -ENOEXEC;
    if (f->f_op) {
        read_lock(&binfmt_lock);
        binfmt *fmt;
        list_for_each_entry(fmt, &binfmt_list, link) {
            if (!fmt->load_library || !try_module_get(fmt->owner))
                continue;
            read_unlock(&binfmt_lock);
            ret = fmt->load_library(f);
            read_lock(&binfmt_lock);
            module_put(fmt->owner);
            if (ret != -ENOEXEC)
                break;
        }
        read_unlock(&binfmt_lock);
    }
out:
    fput(f);
    return ret;
}

// The command name.

extern "C" void task_comm_set(task_struct *tsk, const char *name) {
    spin_lock(&tsk->alloc_lock);
    strlcpy(tsk->cmd_name, name, sizeof(tsk->cmd_name));
    spin_unlock(&tsk->alloc_lock);
}
EXPORT_KSYM(task_comm_set);

extern "C" char *task_comm_copy(char *buf, task_struct *tsk) {
    spin_lock(&tsk->alloc_lock);
    memcpy(buf, tsk->cmd_name, sizeof(tsk->cmd_name));
    spin_unlock(&tsk->alloc_lock);
    return buf;
}
EXPORT_KSYM(task_comm_copy);

// The dumpable mode lives in the two low bits of the flag word, both
// changed by one update: no reader sees a mode on the way between two.
extern "C" void mm_set_dumpable(mm_struct *mm, int mode) {
    if ((unsigned)mode <= 2)
        __atomic_or_andc_bits((unsigned long)mode, 3UL & ~(unsigned long)mode, &mm->dump_flags);
}

extern "C" int mm_dumpable_mode(mm_struct *mm) {
    int mode = (int)(READ_ONCE(mm->dump_flags) & 3);
    return mode > 2 ? 2 : mode;
}

extern "C" void do_coredump(long signr, int exit_code, exception_frame *regs) {}
