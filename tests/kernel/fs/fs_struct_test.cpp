// The file-system context: its copy, from the processor's slot or with the
// slot empty; the first task's record shared by the kernel threads, counted
// for each of them, whatever they do with it before they end.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/dcache.h>
#include <xumel/kthread.h>
#include <xumel/mount.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <tests/kernel/framework/xtest.h>

#include "fs_fixture.h"

static int path_refs(const path &p) {
    return atomic_read(&p.dentry->d_count) + atomic_read(&p.mnt->mnt_count);
}

// A copy has one user, the mask and both paths with a reference each, taken
// from the slot or, the slot emptied first, from the cache's general road;
// its free drops the references again.
static void fs_struct_copy_ways(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    static const struct {
        const char *name;
        bool slot_empty;
    } cases[] = { { "from the slot", false }, { "the slot empty", true } };
    fs_struct *old = current->fs;
    XT_ASSERT(t, old && old->root.dentry && old->pwd.dentry);
    bool same = old->root.dentry == old->pwd.dentry && old->root.mnt == old->pwd.mnt;
    for (const auto &c : cases) {
        static void *held[512];
        int n = 0;
        if (c.slot_empty)
            while (fs_cachep->cpu.freelist && n < 512)
                held[n++] = kmem_cache_alloc(fs_cachep, GFP_KERNEL);
        XT_CASE_EQ(t, c.name, !fs_cachep->cpu.freelist, c.slot_empty);
        int root_refs = path_refs(old->root), pwd_refs = path_refs(old->pwd);
        fs_struct *fs = fs_struct_copy(old);
        XT_ASSERT(t, fs);
        XT_CASE_EQ(t, c.name, fs->users, 1);
        XT_CASE_EQ(t, c.name, fs->in_exec, 0);
        XT_CASE_EQ(t, c.name, fs->umask, old->umask);
        XT_CASE_EQ(t, c.name, fs->root.dentry == old->root.dentry && fs->root.mnt == old->root.mnt,
                   true);
        XT_CASE_EQ(t, c.name, fs->pwd.dentry == old->pwd.dentry && fs->pwd.mnt == old->pwd.mnt,
                   true);
        XT_CASE_EQ(t, c.name, path_refs(old->root), root_refs + (same ? 4 : 2));
        XT_CASE_EQ(t, c.name, path_refs(old->pwd), pwd_refs + (same ? 4 : 2));
        fs_struct_free(fs);
        XT_CASE_EQ(t, c.name, path_refs(old->root), root_refs);
        XT_CASE_EQ(t, c.name, path_refs(old->pwd), pwd_refs);
        while (n)
            kmem_cache_free(fs_cachep, held[--n]);
    }
}

// A free drops one reference of each path, each once, the last of a dentry
// among them (an unhashed entry the record alone holds, as root, as
// working directory or as both, which then goes).
static void fs_struct_free_last_refs(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    static const struct {
        const char *name;
        bool last_is_root, last_is_pwd;
    } cases[] = {
        { "no last reference", false, false },
        { "the root's dentry the last", true, false },
        { "the working directory's dentry the last", false, true },
        { "the last two, root and working directory one path", true, true },
    };
    for (const auto &c : cases) {
        ramfs_fixture fix;
        XT_ASSERT(t, fix.mount() == 0);
        dentry *top = fix.root();
        fs_struct *fs = fs_struct_copy(current->fs);
        XT_ASSERT(t, fs);
        path_put(&fs->root);
        path_put(&fs->pwd);
        path held = { fix.mnt, top };
        fs->root = held;
        fs->pwd = held;
        if (c.last_is_root || c.last_is_pwd) {
            dentry *lone = d_alloc_name(top, "xt-lone");
            XT_ASSERT(t, lone);
            path p = { fix.mnt, lone };
            if (c.last_is_root)
                fs->root = p;
            if (c.last_is_pwd)
                fs->pwd = p;
        }
        path_get(&fs->root);
        path_get(&fs->pwd);
        if (c.last_is_root || c.last_is_pwd) // the lone entry's own reference passes to fs
            dput(c.last_is_root ? fs->root.dentry : fs->pwd.dentry);
        int top_refs = atomic_read(&top->d_count), mnt_refs = atomic_read(&fix.mnt->mnt_count);
        fs_struct_free(fs);
        // Of top's: the record's two, or its one and the lone entry's
        // reference to its parent, which the entry's end drops; or that
        // reference alone when the entry is both paths.
        int top_dropped = c.last_is_root && c.last_is_pwd ? 1 : 2;
        XT_CASE_EQ(t, c.name, atomic_read(&top->d_count), top_refs - top_dropped);
        XT_CASE_EQ(t, c.name, atomic_read(&fix.mnt->mnt_count), mnt_refs - 2);
    }
}

// The tasks whose context is the first task's, found by walking them all.
static int boot_context_sharers(void) {
    int n = 0;
    irq_read_guard g(&tasklist_lock);
    n += init_task.fs == &boot_fs_context;
    task_struct *leader, *t;
    for_each_process(leader) {
        t = leader;
        do {
            n += t->fs == &boot_fs_context;
        } while_each_thread(leader, t);
    }
    return n;
}

enum fs_step { STEP_NONE, STEP_UNSHARE, STEP_UNSHARE_SWITCH, STEP_SWITCH };

struct fs_thread {
    fs_step step;
    volatile int ran;
    int unshare_result;
    bool private_after_unshare, shared_at_end;
};

static int fs_thread_main(void *data) {
    fs_thread *f = (fs_thread *)data;
    if (f->step == STEP_UNSHARE || f->step == STEP_UNSHARE_SWITCH) {
        f->unshare_result = unshare_fs_struct();
        f->private_after_unshare = current->fs != &boot_fs_context;
    }
    if (f->step == STEP_UNSHARE_SWITCH || f->step == STEP_SWITCH)
        fs_struct_switch_to_init();
    f->shared_at_end = current->fs == &boot_fs_context;
    f->ran = 1;
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

static void fs_struct_boot_context_users(xtest *t) {
    static const struct {
        const char *name;
        fs_step step;
        bool shared_at_end;
    } cases[] = {
        { "ends sharing", STEP_NONE, true },
        { "unshares, ends with its own", STEP_UNSHARE, false },
        { "unshares, switches back", STEP_UNSHARE_SWITCH, true },
        { "switches while sharing", STEP_SWITCH, true },
    };
    unsigned long flags;
    local_irq_save(flags);
    local_irq_enable();
    for (const auto &c : cases) {
        int users = boot_fs_context.users;
        XT_EXPECT_EQ(t, users, boot_context_sharers());
        fs_thread f = { c.step, 0, -1, false, false };
        task_struct *p = kthread_create(fs_thread_main, &f, "xt-fs");
        XT_ASSERT(t, !IS_ERR(p));
        XT_EXPECT(t, p->fs == &boot_fs_context);
        XT_EXPECT_EQ(t, boot_fs_context.users, users + 1);
        get_task_struct(p);
        wake_up_process(p);
        for (int i = 0; i < 1000 && !f.ran; i++)
            yield();
        XT_EXPECT(t, f.ran);
        if (c.step == STEP_UNSHARE || c.step == STEP_UNSHARE_SWITCH)
            XT_EXPECT(t, f.unshare_result == 0 && f.private_after_unshare);
        XT_EXPECT_EQ(t, f.shared_at_end, c.shared_at_end);
        XT_EXPECT_EQ(t, boot_fs_context.users, users + c.shared_at_end);
        kthread_stop(p);
        XT_EXPECT(t, p->fs == nullptr);
        put_task_struct(p);
        if (boot_fs_context.users != users || boot_context_sharers() != users)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d users, %d sharers, %d before", c.name,
                       boot_fs_context.users, boot_context_sharers(), users);
    }
    local_irq_restore(flags);
}

XTEST_SUITE(fs_struct, XTEST_CASE(fs_struct_copy_ways), XTEST_CASE(fs_struct_free_last_refs), XTEST_CASE(fs_struct_boot_context_users));
