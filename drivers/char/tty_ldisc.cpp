// Line disciplines: the table of registered disciplines, each terminal's
// counted instance with the short-term references of its readers and
// writers, the switch from one discipline to another with its fall-backs,
// the discipline's part of open, close and hang-up, and /proc/tty/ldiscs.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/panic.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>

#include "tty_internal.h"

DEFINE_SPINLOCK(tty_ldisc_lock);
static ldisc_ops *tty_ldiscs[NR_LDISCS];
// Woken when a terminal's discipline becomes usable again.
static DECLARE_WAIT_QUEUE_HEAD(tty_ldisc_available);
DECLARE_WAIT_QUEUE_HEAD(tty_ldisc_idle);

extern "C" int tty_register_ldisc(int disc, ldisc_ops *ops) {
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    irq_spin_guard g(&tty_ldisc_lock);
    tty_ldiscs[disc] = ops;
    ops->num = disc;
    ops->refcount = 0;
    return 0;
}
EXPORT_KSYM(tty_register_ldisc);

extern "C" int tty_unregister_ldisc(int disc) {
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    irq_spin_guard g(&tty_ldisc_lock);
    if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
        return -EBUSY;
    tty_ldiscs[disc] = nullptr;
    return 0;
}
EXPORT_KSYM(tty_unregister_ldisc);

static ldisc_ops *ldisc_ops_get(int disc) {
    irq_spin_guard g(&tty_ldisc_lock);
    ldisc_ops *ops = tty_ldiscs[disc];
    if (!ops)
        return (ldisc_ops *)ERR_PTR(-EINVAL);
    if (!try_module_get(ops->owner))
        return (ldisc_ops *)ERR_PTR(-EAGAIN);
    ops->refcount++;
    return ops;
}

static void ldisc_ops_put(ldisc_ops *ops) {
    irq_spin_guard g(&tty_ldisc_lock);
    ops->refcount--;
    module_put(ops->owner);
}

static ldisc_instance *ldisc_instance_get(int disc) {
    if (disc < N_TTY || disc >= NR_LDISCS)
        return (ldisc_instance *)ERR_PTR(-EINVAL);
    ldisc_ops *ops = ldisc_ops_get(disc);
    if (IS_ERR(ops)) {
        request_module("tty-ldisc-%d", disc);
        ops = ldisc_ops_get(disc);
        if (IS_ERR(ops))
            return (ldisc_instance *)ops;
    }
    ldisc_instance *ld = (ldisc_instance *)kmalloc(sizeof(*ld), GFP_KERNEL);
    if (!ld) {
        ldisc_ops_put(ops);
        return (ldisc_instance *)ERR_PTR(-ENOMEM);
    }
    ld->ops = ops;
    atomic_set(&ld->users, 1);
    return ld;
}

extern "C" void ldisc_instance_free(ldisc_instance *ld) {
    ldisc_ops_put(ld->ops);
    kfree(ld);
}

static void ldisc_instance_put(ldisc_instance *ld) {
    if (WARN_ON_ONCE(!ld))
        return;
    ldisc_put(ld);
}

extern "C" ldisc_instance *tty_ldisc_ref(tty *t) { return ldisc_ref(t); }
EXPORT_KSYM(tty_ldisc_ref);

extern "C" ldisc_instance *tty_ldisc_ref_wait(tty *t) {
    ldisc_instance *ld;
    wait_event(tty_ldisc_available, (ld = ldisc_ref(t)) != nullptr);
    return ld;
}
EXPORT_KSYM(tty_ldisc_ref_wait);

extern "C" void tty_ldisc_deref(ldisc_instance *ld) { ldisc_instance_put(ld); }
EXPORT_KSYM(tty_ldisc_deref);

extern "C" void tty_ldisc_flush(tty *t) {
    ldisc_instance *ld = tty_ldisc_ref(t);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(t);
        tty_ldisc_deref(ld);
    }
    flip_flush(t);
}
EXPORT_KSYM(tty_ldisc_flush);

// The number a terminal's discipline is recorded under, in its settings.
static void ldisc_record_number(tty *t, int num) {
    mutex_guard g(&t->termios_mutex);
    t->termios->c_line = (u8)num;
}

static int ldisc_open(tty *t, ldisc_instance *ld) {
    WARN_ON(test_and_set_bit(TTYF_LDISC_OPEN, &t->flags));
    if (ld->ops->open) {
        int err = ld->ops->open(t);
        if (err)
            clear_bit(TTYF_LDISC_OPEN, &t->flags);
        return err;
    }
    return 0;
}

static void ldisc_close(tty *t, ldisc_instance *ld) {
    WARN_ON(!test_bit(TTYF_LDISC_OPEN, &t->flags));
    clear_bit(TTYF_LDISC_OPEN, &t->flags);
    if (ld->ops->close)
        ld->ops->close(t);
}

extern "C" void ldisc_enable(tty *t) {
    set_bit(TTYF_LDISC, &t->flags);
    clear_bit(TTYF_LDISC_CHANGING, &t->flags);
    wake_up(&tty_ldisc_available);
}

// No new references; the pending feed is cancelled. Whether it was pending.
static bool ldisc_halt(tty *t) {
    clear_bit(TTYF_LDISC, &t->flags);
    return cancel_delayed_work_sync(&t->buf.work);
}

// Waits until the terminal's own reference is the only one left: 0,
// -ERESTARTSYS on a signal or -EBUSY after 5 s.
static int ldisc_wait_idle(tty *t, ldisc_instance *ld, bool interruptible) {
    long left = 5000;
    DEFINE_WAIT(w);
    int ret = 0;
    for (;;) {
        prepare_to_wait(&tty_ldisc_idle, &w, interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
        if (atomic_read(&ld->users) == 1)
            break;
        if (interruptible && signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!left) {
            ret = -EBUSY;
            break;
        }
        left = schedule_timeout(left);
    }
    finish_wait(&tty_ldisc_idle, &w);
    return ret;
}

extern "C" void ldisc_attach_default(tty *t) {
    ldisc_instance *ld = ldisc_instance_get(N_TTY);
    if (IS_ERR(ld))
        panic("n_tty: init_tty");
    t->ldisc = ld;
}

extern "C" int ldisc_first_open(tty *t, tty *peer) {
    int err = ldisc_open(t, t->ldisc);
    if (err)
        return err;
    if (peer) {
        err = ldisc_open(peer, peer->ldisc);
        if (err) {
            ldisc_close(t, t->ldisc);
            return err;
        }
        ldisc_enable(peer);
    }
    ldisc_enable(t);
    return 0;
}

static void ldisc_release_one(tty *t) {
    ldisc_halt(t);
    // The last close may come from an item of the shared queue (a hang-up
    // dropping the console redirect's file): the items behind it run once
    // it returns, and a hang-up finds the terminal released.
    if (!current_is_keventd())
        flush_scheduled_work();
    mutex_guard g(&t->ldisc_mutex);
    ldisc_close(t, t->ldisc);
    ldisc_instance_put(t->ldisc);
    t->ldisc = nullptr;
    ldisc_record_number(t, N_TTY);
}

extern "C" void ldisc_last_close(tty *t, tty *peer) {
    ldisc_release_one(t);
    if (peer)
        ldisc_release_one(peer);
}

// Attaches a fresh instance of disc and opens it; 0, or the error with no
// instance attached. ldisc_mutex held.
static int ldisc_attach_open(tty *t, int disc) {
    ldisc_instance *ld = ldisc_instance_get(disc);
    if (IS_ERR(ld))
        return (int)PTR_ERR(ld);
    t->ldisc = ld;
    ldisc_record_number(t, disc);
    int err = ldisc_open(t, ld);
    if (err) {
        t->ldisc = nullptr;
        ldisc_instance_put(ld);
    }
    return err;
}

// The hang-up's change of discipline: the attached instance, once its
// users have left, gives way to a fresh one of the recorded number, or to
// N_TTY when resetting or when that fails; then it is enabled. A released
// terminal has none and stays halted. ldisc_mutex held.
static void ldisc_hangup_replace(tty *t, bool reset) {
    ldisc_halt(t);
    if (!t->ldisc)
        return;
    // The readers and writers woken before find their files hung up and
    // leave; the old instance is not closed under them.
    ldisc_wait_idle(t, t->ldisc, false);
    int disc = t->termios->c_line;
    ldisc_close(t, t->ldisc);
    ldisc_instance_put(t->ldisc);
    t->ldisc = nullptr;
    if (reset || ldisc_attach_open(t, disc)) {
        ldisc_instance *ld = ldisc_instance_get(N_TTY);
        BUG_ON(IS_ERR(ld));
        t->ldisc = ld;
        ldisc_record_number(t, N_TTY);
        WARN_ON(ldisc_open(t, ld));
    }
    ldisc_enable(t);
}

extern "C" void ldisc_on_hangup(tty *t) {
    bool reset = t->driver->flags & TTYDRV_RESET_TERMIOS;
    ldisc_instance *ld = tty_ldisc_ref(t);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(t);
        tty_driver_flush_buffer(t);
        if (test_bit(TTYF_WRITE_WAKEUP, &t->flags) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(t);
        if (ld->ops->hangup)
            ld->ops->hangup(t);
        tty_ldisc_deref(ld);
    }
    __wake_up(&t->write_waitq, TASK_INTERRUPTIBLE, 1, poll_key(POLLOUT));
    __wake_up(&t->read_waitq, TASK_INTERRUPTIBLE, 1, poll_key(POLLIN));

    {
        mutex_guard g(&t->ldisc_mutex);
        // A switch in progress holds the old instance across its unlocked
        // waits: it replaces the discipline for the hang-up when it ends.
        if (t->ldisc_switching)
            t->ldisc_hangup_pending = 1;
        else
            ldisc_hangup_replace(t, reset);
    }
    if (reset)
        tty_reset_termios(t);
}

extern "C" void ldisc_hangup_end(tty *t) {
    mutex_guard g(&t->ldisc_mutex);
    if (!t->ldisc_switching && t->ldisc)
        ldisc_enable(t);
}

extern "C" int tty_ldisc_number(tty *t) {
    mutex_guard g(&t->ldisc_mutex);
    return t->ldisc ? t->ldisc->ops->num : t->termios->c_line;
}

// Puts a fresh instance of the old discipline in place after a failed
// open; fatal when not even N_TTY opens.
// A waiter's test of the switch mark, without the mutex: the waiter
// takes the mutex again before it trusts the mark.
static bool ldisc_switch_seen(tty *t) NO_THREAD_SAFETY_ANALYSIS {
    return READ_ONCE(t->ldisc_switching);
}

static void ldisc_restore(tty *t, int old) {
    int err = ldisc_attach_open(t, old);
    WARN_ON(err == -EINVAL);
    if (!err)
        return;
    ldisc_instance *ld = ldisc_instance_get(N_TTY);
    if (IS_ERR(ld))
        panic("n_tty: get");
    t->ldisc = ld;
    ldisc_record_number(t, N_TTY);
    err = ldisc_open(t, ld);
    if (err < 0) {
        char name[64];
        panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(t, name), err);
    }
}

extern "C" int ldisc_switch(tty *t, int disc) {
    ldisc_instance *ld = ldisc_instance_get(disc);
    if (IS_ERR(ld))
        return (int)PTR_ERR(ld);
    if (tty_ldisc_number(t) == disc) {
        ldisc_instance_put(ld);
        return 0;
    }
    tty_wait_until_sent(t, 0);

    // One switch at a time; a hang-up meanwhile leaves the discipline to
    // this switch, so that the old instance stays attached until its end.
    mutex_guard g(&t->ldisc_mutex);
    while (t->ldisc_switching) {
        g.unlock();
        wait_event(tty_ldisc_available, !ldisc_switch_seen(t));
        g.relock();
    }
    t->ldisc_switching = 1;
    set_bit(TTYF_LDISC_CHANGING, &t->flags);
    t->ldisc_room = 0;
    ldisc_instance *old = t->ldisc;
    tty *peer = t->peer;

    bool work = ldisc_halt(t);
    bool peer_work = peer && ldisc_halt(peer);
    g.unlock();
    flush_scheduled_work();

    int err = 0;
    if (atomic_read(&old->users) != 1)
        err = ldisc_wait_idle(t, old, true);
    g.relock();
    if (t->ldisc_hangup_pending) {
        t->ldisc_hangup_pending = 0;
        ldisc_instance_put(ld);
        ldisc_hangup_replace(t, t->driver->flags & TTYDRV_RESET_TERMIOS);
        err = -EIO;
    } else if (!err && test_bit(TTYF_HUNG_UP, &t->flags)) {
        ldisc_instance_put(ld);
        err = -EIO;
    } else if (err) {
        ldisc_instance_put(ld);
    } else {
        ldisc_close(t, old);
        t->ldisc = ld;
        ldisc_record_number(t, disc);
        err = ldisc_open(t, ld);
        if (err < 0) {
            t->ldisc = nullptr;
            ldisc_instance_put(ld);
            ldisc_restore(t, old->ops->num);
        }
        if (t->ldisc->ops->num != old->ops->num && t->ops->set_ldisc)
            t->ops->set_ldisc(t);
        ldisc_instance_put(old);
    }
    t->ldisc_switching = 0;
    ldisc_enable(t);
    if (peer)
        ldisc_enable(peer);
    if (work)
        schedule_delayed_work(&t->buf.work, 1);
    if (peer_work)
        schedule_delayed_work(&peer->buf.work, 1);
    return err;
}

extern "C" void ldisc_register_default(void) { BUG_ON(tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY)); }

// /proc/tty/ldiscs.

static void *tty_ldiscs_start(seq_file *m, loff_t *pos) { return *pos < NR_LDISCS ? pos : nullptr; }

static void *tty_ldiscs_next(seq_file *m, void *v, loff_t *pos) {
    (*pos)++;
    return *pos < NR_LDISCS ? pos : nullptr;
}

static void tty_ldiscs_stop(seq_file *m, void *v) {}

static int tty_ldiscs_show(seq_file *m, void *v) {
    int i = (int)*(loff_t *)v;
    ldisc_ops *ops = ldisc_ops_get(i);
    if (IS_ERR(ops))
        return 0;
    seq_printf(m, "%-10s %2d\n", ops->name ? ops->name : "???", i);
    ldisc_ops_put(ops);
    return 0;
}

static const seq_iter_ops tty_ldiscs_seq_ops = {
    .start = tty_ldiscs_start,
    .stop = tty_ldiscs_stop,
    .next = tty_ldiscs_next,
    .show = tty_ldiscs_show,
};

static int tty_ldiscs_open(inode *ino, file *f) { return seq_open(f, &tty_ldiscs_seq_ops); }

const file_operations tty_ldiscs_proc_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = tty_ldiscs_open,
    .release = seq_release,
};
