// The file-system context: the first task's record shared by the kernel
// threads, counted for each of them, whatever they do with it before they
// end.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/kthread.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <tests/kernel/framework/xtest.h>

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

XTEST_SUITE(fs_struct, XTEST_CASE(fs_struct_boot_context_users));
