// The JFFS2 collector thread of a writable mount, "jffs2_gcd_mtd%d": it
// sleeps until poked and runs collection passes while nodes await their
// CRC check, free space is short and collecting can gain some, or too many
// blocks are very dirty.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/kthread.h>
#include <xumel/sched_signal.h>
#include <xumel/timer.h>

#include "jffs2_internal.h"

bool jffs2_gc_very_dirty(jffs2_mount_info *c) { return jffs2_gc_very_dirty_in_line(c); }

extern "C" bool jffs2_gc_wanted(jffs2_mount_info *c) { return jffs2_gc_wanted_in_line(c); }

static void sighup_block(bool block) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Takes the pending signals; false when told to end.
static bool take_signals(void) {
    task_struct *me = current;
    for (;;) {
        siginfo info;
        spin_lock_irq(&me->handlers->siglock);
        int sig = dequeue_signal(me, &me->blocked_mask, &info);
        spin_unlock_irq(&me->handlers->siglock);
        if (!sig)
            return true;
        if (sig == SIGKILL)
            return false;
        if (sig == SIGSTOP) {
            set_current_state(RS_STOPPED);
            schedule();
        }
    }
}

static int jffs2_gcd_main(void *data) {
    jffs2_mount_info *c = (jffs2_mount_info *)data;
    allow_signal(SIGKILL);
    allow_signal(SIGSTOP);
    allow_signal(SIGCONT);
    spin_lock(&c->erase_completion_lock);
    c->gc_thread = current;
    spin_unlock(&c->erase_completion_lock);
    complete(&c->gc_started);
    set_user_nice(current, 10);
    for (;;) {
        allow_signal(SIGHUP);
        {
            spin_guard g(&c->erase_completion_lock);
            if (!jffs2_gc_wanted(c) && !signal_pending(current)) {
                set_current_state(TASK_INTERRUPTIBLE);
                g.unlock();
                schedule();
            }
        }
        // The wake-up is taken before the pause, so that the pause is not
        // cut short by it: a reader that is building an inode gets there
        // first.
        if (!take_signals())
            break;
        schedule_timeout_interruptible(msecs_to_jiffies(50));
        if (kthread_should_stop() || !take_signals())
            break;
        sighup_block(true);
        if (jffs2_garbage_collect_pass(c) == -ENOSPC) {
            printk("<5>No space for garbage collection. Aborting GC thread\n");
            break;
        }
    }
    spin_lock(&c->erase_completion_lock);
    c->gc_thread = nullptr;
    spin_unlock(&c->erase_completion_lock);
    complete(&c->gc_exited);
    return 0;
}

extern "C" int jffs2_gcd_start(jffs2_mount_info *c) {
    BUG_ON(c->gc_thread);
    init_completion(&c->gc_started);
    init_completion(&c->gc_exited);
    task_struct *t = kthread_create(jffs2_gcd_main, c, "jffs2_gcd_mtd%d", c->mtd->slot_no);
    if (IS_ERR(t)) {
        printk("<4>fork failed for JFFS2 garbage collect thread: %ld\n", -PTR_ERR(t));
        complete(&c->gc_exited);
        return (int)PTR_ERR(t);
    }
    wake_up_process(t);
    wait_for_completion(&c->gc_started);
    return t->pid;
}

extern "C" void jffs2_gcd_stop(jffs2_mount_info *c) {
    bool running;
    {
        spin_guard g(&c->erase_completion_lock);
        running = c->gc_thread != nullptr;
        if (running)
            send_sig(SIGKILL, c->gc_thread, 1);
    }
    if (running)
        wait_for_completion(&c->gc_exited);
}

void jffs2_gcd_wake(jffs2_mount_info *c) { send_sig(SIGHUP, c->gc_thread, 1); }

// The wake-up is rare and a keeping call, and the count in line: the poke
// needs no frame.
extern "C" void jffs2_gcd_poke(jffs2_mount_info *c) {
    spin_guard g(&c->erase_completion_lock);
    if (c->gc_thread && jffs2_gc_wanted_in_line(c, true))
        keeping_call(jffs2_gcd_wake, c);
}
