// A task's file-system context: its root, working directory and creation
// mask, copied at fork and shared or detached by its tasks.
#include <asm/leaf_branch.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/namei.h>
#include <xumel/sched_signal.h>
#include <xumel/slab_fast.h>

#include "fs_internal.h"

fs_struct boot_fs_context = {
    .users = 1,
    .lock = __RW_LOCK_UNLOCKED(boot_fs_context.lock),
    .umask = 0022,
};

extern "C" int current_umask(void) { return current->fs->umask; }
EXPORT_KSYM(current_umask);

// The paths of a record no other task can reach yet: no lock taken.
static void fs_paths_set_unseen(fs_struct *fs, const path &root, const path &pwd)
    NO_THREAD_SAFETY_ANALYSIS {
    fs->root = root;
    fs->pwd = pwd;
}

// A context's root and working directory are set whole, from a path or to
// none: a mount with its dentry or neither, so one test covers both.
static __always_inline void fs_path_get(const path *p) {
    if (p->mnt) {
        dentry *d = p->dentry;
        __builtin_assume(d != nullptr);
        mntget(p->mnt);
        dentry_get_inline(d);
    }
}

// A new record's fields from old, whose paths it references.
static __always_inline void fs_struct_fill(fs_struct *fs, fs_struct *old) {
    fs->users = 1;
    fs->in_exec = 0;
    fs->lock = __RW_LOCK_UNLOCKED(fs->lock);
    fs->umask = old->umask;
    read_guard g(&old->lock);
    // Loaded once: the references' atomics would have them loaded again.
    const path root = old->root, pwd = old->pwd;
    fs_paths_set_unseen(fs, root, pwd);
    // A working directory at the root, the usual case, takes both
    // references by one increment of each count.
    if (root.dentry == pwd.dentry && root.mnt == pwd.mnt) {
        if (root.mnt) {
            __atomic_fetch_add(&root.mnt->mnt_count.counter, 2, __ATOMIC_RELAXED);
            BUG_ON(!atomic_read(&root.dentry->d_count));
            __atomic_fetch_add(&root.dentry->d_count.counter, 2, __ATOMIC_RELAXED);
        }
        return;
    }
    fs_path_get(&root);
    fs_path_get(&pwd);
}

// The copy when the processor's slot has no record: from the cache's
// general allocation.
extern "C" __attribute__((used)) fs_struct *fs_struct_copy_slow(fs_struct *old) {
    fs_struct *fs = (fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
    if (!fs)
        return nullptr;
    fs_struct_fill(fs, old);
    return fs;
}

// A frameless leaf: the record from the slot in line, an empty slot by a
// branch to the general copy.
extern "C" __noinline fs_struct *fs_struct_copy(fs_struct *old) {
    fs_struct *fs = (fs_struct *)cache_slot_take_irq(&fs_cachep->cpu);
    if (unlikely(!fs))
        LEAF_BRANCH1(fs_struct_copy_slow, old);
    fs_struct_fill(fs, old);
    return fs;
}

// The free's general road: what the leaf below has left, each path's
// dentry and mount tested apart.
extern "C" __attribute__((used)) void fs_struct_free_slow(fs_struct *fs) {
    path_put_in_line(&fs->root);
    path_put_in_line(&fs->pwd);
    kmem_cache_free_fast(fs_cachep, fs);
}

// A frameless leaf: references that are not the last dropped in line and
// the record given back to the slot's own slab; a last reference or another
// slab by a branch to fs_struct_free_slow, the references dropped so far
// cleared from the record first.
extern "C" __noinline void fs_struct_free(fs_struct *fs) NO_THREAD_SAFETY_ANALYSIS {
    vfsmount *mnt = fs->root.mnt;
    dentry *d = fs->root.dentry;
    if (d == fs->pwd.dentry && mnt == fs->pwd.mnt) {
        // Root and working directory one path: both references by one
        // decrement of each count, unless they may be the last.
        if (mnt) {
            if (!ref_sub_two_unless_last(&d->d_count))
                LEAF_BRANCH1(fs_struct_free_slow, fs);
            mnt->mnt_expiry_mark = 0;
            if (!ref_sub_two_unless_last(&mnt->mnt_count)) {
                fs->root.dentry = nullptr;
                fs->pwd.dentry = nullptr;
                LEAF_BRANCH1(fs_struct_free_slow, fs);
            }
        }
        goto record;
    }
    if (mnt) {
        if (!ref_dec_unless_one(&fs->root.dentry->d_count))
            LEAF_BRANCH1(fs_struct_free_slow, fs);
        mnt->mnt_expiry_mark = 0;
        if (!ref_dec_unless_one(&mnt->mnt_count)) {
            fs->root.dentry = nullptr;
            LEAF_BRANCH1(fs_struct_free_slow, fs);
        }
    }
    mnt = fs->pwd.mnt;
    if (mnt) {
        if (!ref_dec_unless_one(&fs->pwd.dentry->d_count)) {
            fs->root = {};
            LEAF_BRANCH1(fs_struct_free_slow, fs);
        }
        mnt->mnt_expiry_mark = 0;
        if (!ref_dec_unless_one(&mnt->mnt_count)) {
            fs->root = {};
            fs->pwd.dentry = nullptr;
            LEAF_BRANCH1(fs_struct_free_slow, fs);
        }
    }
record:
    page *p = compound_head(virt_to_page(fs));
    unsigned long irq = arch_local_irq_save();
    if (likely(slab_slot_free(&fs_cachep->cpu, p, fs, irq)))
        return;
    arch_local_irq_restore(irq);
    fs->root = {};
    fs->pwd = {};
    LEAF_BRANCH1(fs_struct_free_slow, fs);
}

// Takes the new path's reference; the old one is dropped outside the lock.
static void fs_struct_swap(fs_struct *fs, path *slot, const path *p) {
    path_get(p);
    write_lock(&fs->lock);
    path old = *slot;
    *slot = *p;
    write_unlock(&fs->lock);
    if (old.dentry)
        path_put(&old);
}

extern "C" void fs_struct_set_pwd(fs_struct *fs, const path *p) { fs_struct_swap(fs, &fs->pwd, p); }
extern "C" void fs_struct_set_root(fs_struct *fs, const path *p) { fs_struct_swap(fs, &fs->root, p); }

// Replaces a root or working directory equal to old_root in one task's
// context; the count of replacements made.
static int fs_struct_replace_in_task(task_struct *t, const path *old_root, const path *new_root) {
    int count = 0;
    spin_lock(&t->alloc_lock);
    fs_struct *fs = t->fs;
    if (fs) {
        write_lock(&fs->lock);
        if (fs->root.dentry == old_root->dentry && fs->root.mnt == old_root->mnt) {
            path_get(new_root);
            fs->root = *new_root;
            count++;
        }
        if (fs->pwd.dentry == old_root->dentry && fs->pwd.mnt == old_root->mnt) {
            path_get(new_root);
            fs->pwd = *new_root;
            count++;
        }
        write_unlock(&fs->lock);
    }
    spin_unlock(&t->alloc_lock);
    return count;
}

extern "C" void fs_struct_replace_root_refs(const path *old_root, const path *new_root) {
    int count = 0;
    {
        irq_read_guard g(&tasklist_lock);
        count += fs_struct_replace_in_task(&init_task, old_root, new_root);
        task_struct *leader, *t;
        for_each_process(leader) {
            t = leader;
            do {
                count += fs_struct_replace_in_task(t, old_root, new_root);
            } while_each_thread(leader, t);
        }
    }
    while (count--)
        path_put(old_root);
}

// Points task at fs (or at nothing) under the task lock and the old
// context's write lock, dropping that context's user; it is freed with its
// last one, by a branch: in line in two leaves with no frame.
static __always_inline void fs_struct_replace_in_line(task_struct *task, fs_struct *fs) {
    spin_lock(&task->alloc_lock);
    fs_struct *old = task->fs;
    bool kill = false;
    if (old) {
        write_lock(&old->lock);
        task->fs = fs;
        kill = !--old->users;
        write_unlock(&old->lock);
    } else {
        task->fs = fs;
    }
    spin_unlock(&task->alloc_lock);
    if (kill)
        LEAF_BRANCH1(fs_struct_free, old);
}

extern "C" __noinline void fs_struct_replace(task_struct *task, fs_struct *fs) {
    fs_struct_replace_in_line(task, fs);
}

// The exit's detach: the replacement with nothing, whose own test of the
// old context covers a task with none.
extern "C" __noinline void fs_struct_detach_on_exit(task_struct *task) {
    fs_struct_replace_in_line(task, nullptr);
}

extern "C" int unshare_fs_struct(void) {
    fs_struct *nfs = fs_struct_copy(current->fs);
    if (!nfs)
        return -ENOMEM;
    fs_struct_replace(current, nfs);
    return 0;
}
EXPORT_KSYM(unshare_fs_struct);

extern "C" void fs_struct_switch_to_init(void) {
    write_lock(&boot_fs_context.lock);
    boot_fs_context.users++;
    write_unlock(&boot_fs_context.lock);
    fs_struct_replace(current, &boot_fs_context);
}
