// The releases of what fork makes, in line for exit and the reap: the
// handlers' and the group's records and the address space's last user.
#pragma once

#include <xumel/aio.h>
#include <xumel/mm.h>
#include <xumel/proc_fs.h>
#include <xumel/sched_signal.h>
#include <xumel/signalfd.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/swap.h>
#include <xumel/tty.h>
#include <xumel/wait.h>

// The caches kernel/fork.cpp makes at boot.
extern "C" {
extern kmem_cache *sighand_cachep;
extern kmem_cache *signal_cachep;
}

// Whether the release of a task's address space has futex words, a vfork
// waiter or a thread-id word to settle: most tasks have none of the four.
static inline bool mm_release_notify_due(const task_struct *tsk) {
    return tsk->robust_head || !list_empty(&tsk->futex_pi_list) || tsk->vfork_wait ||
           tsk->tid_clear_addr;
}
extern "C" void mm_release_notify_work(task_struct *tsk, mm_struct *mm);

static inline void sighand_put_inline(sighand *sh) {
    if (atomic_dec_and_test(&sh->count)) {
        if (waitqueue_active(&sh->signalfd_wqh))
            signalfd_cleanup(sh);
        kmem_cache_free_fast(sighand_cachep, sh); // the cache frees its slabs after a grace period
    }
}

static inline void group_signal_free_inline(thread_group_signal *sig) {
    if (sig->tty)
        tty_kref_put(sig->tty);
    kmem_cache_free_fast(signal_cachep, sig);
}

static inline void mmput_inline(mm_struct *mm) {
    // One processor: the count's drop needs no barrier instruction.
    if (!atomic_dec_and_test(&mm->users))
        return;
    // The hooks with nothing to release are not called.
    if (!list_empty(&mm->aio_contexts))
        exit_aio(mm);
    mm_teardown_all(mm);
    if (mm->image_file)
        mm_exe_file_set(mm, nullptr);
    if (!list_empty(&mm->swap_list_link)) {
        spin_guard g(&mm_list_lock);
        list_del(&mm->swap_list_link);
    }
    if (swap_token_holder == mm)
        swap_token_holder = nullptr;
    mmdrop(mm);
}
