// Terminal control: controlling terminals of sessions and the job-control
// check, the terminal-level ioctls, the console redirect, breaks, window
// size, output stop and start, hang-up with vhangup and the end of a
// session, and the secure-attention key.
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/pid.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include "tty_internal.h"

// The console redirect: writes to /dev/console go to this file.
static DEFINE_SPINLOCK(redirect_lock);
// Holds its own reference, taken in tioccons. Whoever sets the pointer back to null under
// redirect_lock takes that reference over and drops it with fput.
static file *redirect;

// The address of this function also marks console files: do_tty_hangup and tioccons compare
// f_op->write with it.
extern "C" ssize_t redirected_tty_write(file *f, const char *buf, size_t count, loff_t *pos) {
    file *p = nullptr;
    {
        // The reference is taken before the lock is dropped, so a hang-up or TIOCCONS that clears
        // the redirect meanwhile cannot free the file under the write. The write itself may sleep
        // and must stay outside the spinlock.
        spin_guard g(&redirect_lock);
        if (redirect)
            p = get_file(redirect);
    }
    if (p) {
        // The write moves the target's own file position; the caller's pos is left alone.
        ssize_t res = vfs_write(p, buf, count, &p->f_pos);
        fput(p);
        return res;
    }
    return tty_write(f, buf, count, pos);
}

// Controlling terminals.

extern "C" tty *get_current_tty(void) {
    task_struct *me = current;
    // siglock guards the terminal pointer of the process record. The reference is taken under it,
    // so a detach cannot drop the last one in between; the caller must give it back with
    // tty_kref_put.
    irq_spin_guard g(&me->handlers->siglock);
    return tty_kref_get(me->group_sig->tty);
}
EXPORT_KSYM(get_current_tty);

// The group comes back with a reference of its own, which the caller puts. Without ctrl_lock,
// tiocspgrp could replace and release the group between the read and the get.
extern "C" pid *tty_get_pgrp(tty *t) {
    irq_spin_guard g(&t->ctrl_lock);
    return get_pid(t->pgrp);
}
EXPORT_KSYM(tty_get_pgrp);

// Makes t the terminal of tsk's process and makes tsk's session and group its owner and
// foreground. tiocsctty calls this with siglock held, so ctrl_lock nests inside siglock, the same
// order as in do_tty_hangup.
extern "C" void tty_ctty_acquire(task_struct *tsk, tty *t) {
    thread_group_signal *sig = tsk->group_sig;
    if (t) {
        {
            irq_spin_guard g(&t->ctrl_lock);
            put_pid(t->session);
            put_pid(t->pgrp);
            t->pgrp = get_pid(task_pgrp(tsk));
            t->session = get_pid(task_session(tsk));
        }
        if (sig->tty) {
            printk(KERN_DEBUG "tty not NULL!!\n");
            tty_kref_put(sig->tty);
        }
    }
    // A group saved by an earlier hang-up is forgotten here, or the end of the session could still
    // signal it.
    put_pid(sig->tty_old_pgrp);
    sig->tty = tty_kref_get(t);
    sig->tty_old_pgrp = nullptr;
}

// The reference held by the process record moves to the local t and is dropped only after siglock
// is released.
extern "C" void task_detach_tty(task_struct *tsk) {
    tty *t;
    {
        irq_spin_guard g(&tsk->handlers->siglock);
        t = tsk->group_sig->tty;
        tsk->group_sig->tty = nullptr;
    }
    tty_kref_put(t);
}
EXPORT_KSYM(task_detach_tty);

// Both callers here hold tasklist_lock for reading, which keeps the list of session members stable
// during the walk.
extern "C" void tty_session_clear(pid *session) {
    if (!session)
        return;
    task_struct *p;
    for_each_pid_task(p, session, PIDTYPE_SID)
        task_detach_tty(p);
}

// Returns 0 when the caller may change the terminal: it is in the foreground group, ignores
// SIGTTOU, or has another controlling terminal or none. A background caller gets -EIO or is
// signalled.
extern "C" int tty_check_change(tty *t) {
    if (current->group_sig->tty != t)
        return 0;
    {
        irq_spin_guard g(&t->ctrl_lock);
        if (!t->pgrp) {
            printk(KERN_WARNING "tty_check_change: tty->pgrp == NULL!\n");
            return 0;
        }
        if (task_pgrp(current) == t->pgrp)
            return 0;
    }
    // From here on ctrl_lock is no longer held; sending the signal takes other locks.
    if (tty_signal_ignored(SIGTTOU))
        return 0;
    // Nobody in the session is left to continue an orphaned group, so stopping it could last
    // forever; it gets an error instead.
    if (current_pgrp_is_orphaned())
        return -EIO;
    // The whole group is signalled, not just the caller. With the pending flag set, -ERESTARTSYS
    // has the signal handled on the way out and the call repeated once the group is continued.
    kill_pgrp(task_pgrp(current), SIGTTOU, 1);
    ti_flags_set(task_stack_info(current), _TIF_SIGPENDING);
    return -ERESTARTSYS;
}
EXPORT_KSYM(tty_check_change);

// Output stop and start, with the notices of a packet-mode peer.

extern "C" void stop_tty(tty *t) {
    {
        irq_spin_guard g(&t->ctrl_lock);
        // Only the change from running to stopped goes on, so a repeated stop neither notifies the
        // peer nor calls the driver again.
        if (t->stopped)
            return;
        t->stopped = 1;
        if (t->peer && t->peer->packet) {
            // The opposite bit is cleared first: a packet reader that was slow to look sees the
            // latest state, never start and stop together.
            t->ctrl_status &= (u8)~TIOCPKT_START;
            t->ctrl_status |= TIOCPKT_STOP;
            __wake_up(&t->peer->read_waitq, TASK_INTERRUPTIBLE, 1, poll_key(POLLIN));
        }
    }
    if (t->ops->stop)
        t->ops->stop(t);
}
EXPORT_KSYM(stop_tty);

extern "C" void start_tty(tty *t) {
    {
        irq_spin_guard g(&t->ctrl_lock);
        // Output held by flow_stopped is not restarted here, even when stopped is set.
        if (!t->stopped || t->flow_stopped)
            return;
        t->stopped = 0;
        if (t->peer && t->peer->packet) {
            t->ctrl_status &= (u8)~TIOCPKT_STOP;
            t->ctrl_status |= TIOCPKT_START;
            __wake_up(&t->peer->read_waitq, TASK_INTERRUPTIBLE, 1, poll_key(POLLIN));
        }
    }
    if (t->ops->start)
        t->ops->start(t);
    // Comes after the driver's start, so that woken writers find output running again.
    tty_wakeup(t);
}
EXPORT_KSYM(start_tty);

// Hang-up.

extern "C" int tty_hung_up_p(file *f) { return f && f->f_op == &hung_up_tty_fops; }
EXPORT_KSYM(tty_hung_up_p);

// The order matters: files are switched to the hung-up operations first, then the session is
// signalled and detached, then the terminal forgets its owner, and the driver is told last. It
// sleeps, so interrupt code goes through tty_hangup.
static void do_tty_hangup(tty *t) {
    file *taken = nullptr;
    {
        spin_guard g(&redirect_lock);
        // The redirect target is an open file of this very terminal. Its reference is kept in
        // taken and dropped as the last step, when t is no longer needed here.
        if (redirect && redirect->private_data == t) {
            taken = redirect;
            redirect = nullptr;
        }
    }
    tty_count_check(t, "do_tty_hangup");

    file *cons = nullptr;
    int closecount = 0;
    file_list_lock();
    file *f;
    list_for_each_entry(f, &t->open_files, fu_list) {
        if (f->f_op->write == redirected_tty_write)
            cons = f;
        // Console files fail this test and keep their operations; they are neither counted nor
        // switched.
        if (f->f_op->write != tty_write)
            continue;
        closecount++;
        // Dropping the registration cannot sleep.
        fasync_helper(-1, f, 0, &t->async_list);
        // This swap is what tty_hung_up_p tests for.
        f->f_op = &hung_up_tty_fops;
    }
    file_list_unlock();

    ldisc_on_hangup(t);

    int refs = 0;
    read_lock(&tasklist_lock);
    if (t->session) {
        task_struct *p;
        for_each_pid_task(p, t->session, PIDTYPE_SID) {
            spin_lock_irq(&p->handlers->siglock);
            thread_group_signal *sig = p->group_sig;
            // A member may have no terminal or another one. Only pointers to t are cleared and
            // counted, so the puts further down match the references given up.
            if (sig->tty == t) {
                sig->tty = nullptr;
                refs++;
            }
            if (sig->leader) {
                // SIGCONT follows SIGHUP so that a stopped leader runs and can act on the hang-up.
                signal_send_group_locked(SIGHUP, SEND_SIG_PRIV, p);
                signal_send_group_locked(SIGCONT, SEND_SIG_PRIV, p);
                // Saves the foreground group before t->pgrp is cleared below. When the leader
                // exits later without a terminal, tty_disassociate_session signals this group.
                put_pid(sig->tty_old_pgrp);
                irq_spin_guard g(&t->ctrl_lock);
                sig->tty_old_pgrp = get_pid(t->pgrp);
            }
            spin_unlock_irq(&p->handlers->siglock);
        }
    }
    read_unlock(&tasklist_lock);

    {
        irq_spin_guard g(&t->ctrl_lock);
        clear_bit(TTYF_THROTTLED, &t->flags);
        clear_bit(TTYF_PUSH, &t->flags);
        clear_bit(TTYF_WRITE_WAKEUP, &t->flags);
        // With session null, tiocsctty no longer treats the terminal as owned by another session.
        put_pid(t->session);
        put_pid(t->pgrp);
        t->session = nullptr;
        t->pgrp = nullptr;
        t->ctrl_status = 0;
        set_bit(TTYF_HUNG_UP, &t->flags);
    }
    // The process records' references, dropped outside the task-list lock.
    while (refs--)
        tty_kref_put(t);

    // A console file counts opens the driver's hangup would not undo.
    if (cons) {
        // With three ordinary opens and one console file, closecount is 3 and the driver's close
        // runs three times, leaving the console's open standing.
        if (t->ops->close)
            for (int n = 0; n < closecount; n++)
                t->ops->close(t, cons);
    } else if (t->ops->hangup) {
        t->ops->hangup(t);
    }
    set_bit(TTYF_HUNG_UP, &t->flags);
    ldisc_hangup_end(t);
    if (taken)
        fput(taken);
}

// The queued hang-up holds a reference until it has run.
extern "C" void tty_hangup_run(work_item *w) {
    tty *t = container_of(w, tty, hangup_item);
    do_tty_hangup(t);
    tty_kref_put(t);
}

// The reference is taken before queueing because the work may run and drop it at once. If the item
// was already queued, that one has its own reference and this one is given back.
extern "C" void tty_hangup(tty *t) {
    tty_kref_get(t);
    if (!schedule_work(&t->hangup_item))
        tty_kref_put(t);
}
EXPORT_KSYM(tty_hangup);

extern "C" void tty_vhangup(tty *t) { do_tty_hangup(t); }
EXPORT_KSYM(tty_vhangup);

extern "C" void tty_hangup_current(void) {
    tty *t = get_current_tty();
    if (t) {
        tty_vhangup(t);
        tty_kref_put(t);
    }
}

// Acts only for a session leader. TIOCNOTTY passes 0 for on_exit; a nonzero value selects the
// behaviour for an ending session.
extern "C" void tty_disassociate_session(int on_exit) {
    task_struct *me = current;
    if (!me->group_sig->leader)
        return;
    pid *fg = nullptr;
    tty *t = get_current_tty();
    if (t) {
        // Read before the hang-up, which clears t->pgrp.
        fg = tty_get_pgrp(t);
        if (on_exit && t->driver->type != TTY_DRIVER_TYPE_PTY)
            tty_vhangup(t);
        tty_kref_put(t);
    } else if (on_exit) {
        pid *old;
        {
            // The terminal was hung up earlier and left its foreground group here. Taking the
            // pointer under siglock ensures the group is signalled once and its reference put
            // once.
            irq_spin_guard g(&me->handlers->siglock);
            old = me->group_sig->tty_old_pgrp;
            me->group_sig->tty_old_pgrp = nullptr;
        }
        if (old) {
            kill_pgrp(old, SIGHUP, on_exit);
            kill_pgrp(old, SIGCONT, on_exit);
            put_pid(old);
        }
        return;
    }
    if (fg) {
        kill_pgrp(fg, SIGHUP, on_exit);
        if (!on_exit)
            kill_pgrp(fg, SIGCONT, on_exit);
        put_pid(fg);
    }
    {
        irq_spin_guard g(&me->handlers->siglock);
        // The hang-up above may just have saved the foreground group again; it was already
        // signalled through fg.
        put_pid(me->group_sig->tty_old_pgrp);
        me->group_sig->tty_old_pgrp = nullptr;
    }
    // Looked up again because the hang-up clears the pointer. It is still set after TIOCNOTTY or
    // for a pseudo-terminal, and then the terminal must lose its owner here.
    t = get_current_tty();
    if (t) {
        {
            irq_spin_guard g(&t->ctrl_lock);
            put_pid(t->session);
            put_pid(t->pgrp);
            t->session = nullptr;
            t->pgrp = nullptr;
        }
        tty_kref_put(t);
    }
    read_lock(&tasklist_lock);
    // Takes the terminal from every process of the session, not only from the leader.
    tty_session_clear(task_session(me));
    read_unlock(&tasklist_lock);
}

// The secure-attention key.

extern "C" void tty_sak_run(tty *t) {
    if (!t)
        return;
    pid *session = t->session;
    tty_ldisc_flush(t);
    tty_driver_flush_buffer(t);
    read_lock(&tasklist_lock);
    task_struct *p;
    if (session) {
        for_each_pid_task(p, session, PIDTYPE_SID) {
            printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n",
                   p->task_id, p->cmd_name);
            send_sig(SIGKILL, p, 1);
        }
    }
    task_struct *g;
    // The second pass catches processes outside the session: those whose record names t, and those
    // that merely hold it open.
    for_each_process(g) {
        p = g;
        do {
            if (p->group_sig->tty == t) {
                printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n",
                       p->task_id, p->cmd_name);
                send_sig(SIGKILL, p, 1);
                // In a do loop, continue jumps to the condition, so this moves on to the next
                // thread.
                continue;
            }
            // alloc_lock keeps p->files in place while it is used; file_lock, taken inside it,
            // keeps the descriptor table from changing during the scan.
            spin_lock(&p->alloc_lock);
            files_struct *files = p->files;
            if (files) {
                spin_lock(&files->file_lock);
                fd_table *fdt = files_fdtable(files);
                for (unsigned i = 0; i < fdt->max_fds; i++) {
                    file *f = fcheck_files(files, i);
                    if (f && f->f_op->read == tty_read && f->private_data == t) {
                        printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n",
                               p->task_id, p->cmd_name, i);
                        force_sig(SIGKILL, p);
                        break;
                    }
                }
                spin_unlock(&files->file_lock);
            }
            spin_unlock(&p->alloc_lock);
        } while_each_thread(g, p);
    }
    read_unlock(&tasklist_lock);
}

extern "C" void tty_sak_item_run(work_item *w) {
    tty *t = container_of(w, tty, sak_item);
    tty_sak_run(t);
    tty_kref_put(t);
}

// Only queues the kill. A repeated key before the item has run adds nothing, and its extra
// reference is dropped.
extern "C" void do_SAK(tty *t) {
    if (!t)
        return;
    tty_kref_get(t);
    if (!schedule_work(&t->sak_item))
        tty_kref_put(t);
}
EXPORT_KSYM(do_SAK);

// Window size.

extern "C" int tty_set_winsize(tty *t, winsize *ws) {
    mutex_guard g(&t->termios_mutex);
    // Setting the size already in force succeeds without a SIGWINCH.
    if (!memcmp(ws, &t->winsize, sizeof(*ws)))
        return 0;
    pid *pg = tty_get_pgrp(t);
    if (pg) {
        // The signal goes out before the new size is stored, but the mutex is held throughout: a
        // handler asking with TIOCGWINSZ waits for it and reads the new size.
        kill_pgrp(pg, SIGWINCH, 1);
        put_pid(pg);
    }
    t->winsize = *ws;
    return 0;
}

// Breaks.

static int tty_timed_break(tty *t, unsigned ms) {
    if (!t->ops->break_ctl)
        return 0;
    // Such a driver times the break itself and gets the length in ms. Others are told -1 to begin
    // and 0 to end, with the sleep in between.
    if (t->driver->flags & TTYDRV_HARDWARE_BREAK)
        return t->ops->break_ctl(t, (int)ms);
    // Keeps other writers out until the break is over.
    if (tty_write_begin(t, 0))
        return -EINTR;
    int err = t->ops->break_ctl(t, -1);
    if (!err) {
        // A signal shortens or skips the sleep, but the break is still ended below before -EINTR
        // is returned.
        if (!signal_pending(current))
            msleep_interruptible(ms);
        err = t->ops->break_ctl(t, 0);
    }
    tty_write_end(t);
    if (signal_pending(current))
        err = -EINTR;
    return err;
}

// The ioctls the core answers itself.

static int tiocsti(tty *t, const char *p) {
    if (current->group_sig->tty != t && !capable(PRIV_ADMIN))
        return -EPERM;
    u8 ch, flag = TTY_NORMAL;
    if (get_user(ch, (const u8 *)p))
        return -EFAULT;
    // The byte goes in as if the line had received it. The reference keeps the discipline in place
    // during the call.
    ldisc_instance *ld = tty_ldisc_ref_wait(t);
    ld->ops->receive_buf(t, &ch, &flag, 1);
    tty_ldisc_deref(ld);
    return 0;
}

static int tioccons(file *f) {
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    // On a console file the command removes the redirect; on another terminal it makes that file
    // the target.
    if (f->f_op->write == redirected_tty_write) {
        file *old;
        {
            spin_guard g(&redirect_lock);
            old = redirect;
            redirect = nullptr;
        }
        // Dropped outside the spinlock, since a last fput may have to close the file.
        if (old)
            fput(old);
        return 0;
    }
    spin_guard g(&redirect_lock);
    // A redirect is not replaced: it must first be removed through the console.
    if (redirect)
        return -EBUSY;
    redirect = get_file(f);
    return 0;
}

static int tiocsctty(tty *t, int arg) {
    task_struct *me = current;
    thread_group_signal *sig = me->group_sig;
    // A leader that already owns the terminal succeeds again without any change.
    if (sig->leader && task_session(me) == t->session)
        return 0;
    // Serialises claims, so two leaders cannot both find the terminal free.
    mutex_guard g(&tty_mutex);
    if (!sig->leader || sig->tty)
        return -EPERM;
    if (t->session) {
        // The terminal of another session: taken only by force.
        if (arg != 1 || !capable(PRIV_ADMIN))
            return -EPERM;
        read_lock(&tasklist_lock);
        // The old session's processes lose the terminal before the new owner is recorded.
        tty_session_clear(t->session);
        read_unlock(&tasklist_lock);
    }
    irq_spin_guard sg(&me->handlers->siglock);
    tty_ctty_acquire(me, t);
    return 0;
}

static int tiocgpgrp(tty *t, tty *real, pid_t *p) {
    // When t is a pseudo-terminal master, real is its peer and this test is passed over: the
    // master's holder may ask for the foreground group without having the terminal as its own.
    if (t == real && current->group_sig->tty != real)
        return -ENOTTY;
    pid *pg = tty_get_pgrp(real);
    int err = put_user(pid_vnr(pg), p);
    put_pid(pg);
    return err;
}

static int tiocspgrp(tty *t, tty *real, const pid_t *p) {
    // A background caller is stopped here like for other changes; the orphaned case is reported as
    // -ENOTTY.
    int err = tty_check_change(real);
    if (err == -EIO)
        return -ENOTTY;
    if (err)
        return err;
    task_struct *me = current;
    // Unlike the query, this has no exception for a master: the caller must belong to the session
    // that owns the terminal.
    if (!me->group_sig->tty || me->group_sig->tty != real || real->session != task_session(me))
        return -ENOTTY;
    pid_t nr;
    if (get_user(nr, p))
        return -EFAULT;
    if (nr < 0)
        return -EINVAL;
    // RCU keeps the group that was found from being freed until get_pid has its own reference.
    rcu_read_lock();
    pid *pg = find_vpid(nr);
    // An unknown number gives -ESRCH, a group of another session -EPERM.
    err = -ESRCH;
    if (pg) {
        err = -EPERM;
        if (session_of_process_group(pg) == task_session(me)) {
            irq_spin_guard g(&real->ctrl_lock);
            put_pid(real->pgrp);
            real->pgrp = get_pid(pg);
            err = 0;
        }
    }
    rcu_read_unlock();
    return err;
}

static int tiocgsid(tty *t, tty *real, pid_t *p) {
    if (t == real && current->group_sig->tty != real)
        return -ENOTTY;
    if (!real->session)
        return -ENOTTY;
    return put_user(pid_vnr(real->session), p);
}

static int tiocmset(tty *t, file *f, unsigned cmd, const unsigned *p) {
    if (!t->ops->tiocmset)
        return -EINVAL;
    unsigned val;
    if (get_user(val, p))
        return -EFAULT;
    // With TIOCMSET and only TIOCM_RTS in val, set holds RTS and clear holds all other bits, DTR
    // among them. Bits outside TIOCM_OUTPUTS are masked off before the driver sees them.
    unsigned set = 0, clear = 0;
    switch (cmd) {
    case TIOCMBIS:
        set = val;
        break;
    case TIOCMBIC:
        clear = val;
        break;
    case TIOCMSET:
        set = val;
        clear = ~val;
        break;
    }
    return t->ops->tiocmset(t, f, set & TIOCM_OUTPUTS, clear & TIOCM_OUTPUTS);
}

// 1 when the command was answered (with *ret); 0 to go on to the driver.
static int tty_core_ioctl(tty *t, tty *real, file *f, unsigned cmd, unsigned long arg, long *ret) {
    void *p = (void *)arg;
    switch (cmd) {
    case TIOCSTI:
        *ret = tiocsti(t, (const char *)p);
        return 1;
    case TIOCGWINSZ: {
        winsize ws;
        {
            // A snapshot under the mutex, so the user never gets half of a size being changed.
            mutex_guard g(&real->termios_mutex);
            ws = real->winsize;
        }
        *ret = copy_to_user(p, &ws, sizeof(ws)) ? -EFAULT : 0;
        return 1;
    }
    case TIOCSWINSZ: {
        winsize ws;
        if (copy_from_user(&ws, p, sizeof(ws)))
            *ret = -EFAULT;
        else if (real->ops->resize)
            *ret = real->ops->resize(real, &ws);
        else
            *ret = tty_set_winsize(real, &ws);
        return 1;
    }
    case TIOCCONS:
        *ret = real != t ? -EINVAL : tioccons(f);
        return 1;
    case FIONBIO: {
        int on;
        if (get_user(on, (int *)p)) {
            *ret = -EFAULT;
            return 1;
        }
        // f_flags is changed by read and write back; the lock keeps a concurrent change of another
        // flag from being lost.
        spin_guard g(&f->f_lock);
        if (on)
            f->f_flags |= O_NONBLOCK;
        else
            f->f_flags &= ~O_NONBLOCK;
        *ret = 0;
        return 1;
    }
    case TIOCEXCL:
        set_bit(TTYF_EXCLUSIVE, &t->flags);
        *ret = 0;
        return 1;
    case TIOCNXCL:
        clear_bit(TTYF_EXCLUSIVE, &t->flags);
        *ret = 0;
        return 1;
    case TIOCNOTTY:
        if (current->group_sig->tty != t) {
            *ret = -ENOTTY;
            return 1;
        }
        // Returns at once for a process that is not the leader; then only the next call has an
        // effect, and the rest of the session keeps its terminal.
        tty_disassociate_session(0);
        task_detach_tty(current);
        *ret = 0;
        return 1;
    case TIOCSCTTY:
        *ret = tiocsctty(t, (int)arg);
        return 1;
    case TIOCGPGRP:
        *ret = tiocgpgrp(t, real, (pid_t *)p);
        return 1;
    case TIOCSPGRP:
        *ret = tiocspgrp(t, real, (const pid_t *)p);
        return 1;
    case TIOCGSID:
        *ret = tiocgsid(t, real, (pid_t *)p);
        return 1;
    case TIOCGETD:
        *ret = put_user(tty_ldisc_number(t), (int *)p);
        return 1;
    case TIOCSETD: {
        int disc;
        *ret = get_user(disc, (int *)p) ? -EFAULT : ldisc_switch(t, disc);
        return 1;
    }
    case TIOCSBRK:
        *ret = t->ops->break_ctl ? t->ops->break_ctl(t, -1) : 0;
        return 1;
    case TIOCCBRK:
        *ret = t->ops->break_ctl ? t->ops->break_ctl(t, 0) : 0;
        return 1;
    // A nonzero arg asks only for the wait until output is sent, which tty_ioctl has done by now.
    case TCSBRK:
        *ret = arg ? 0 : tty_timed_break(t, 250);
        return 1;
    // arg counts tenths of a second: 3 gives 300 ms, and 0 gives the default 250.
    case TCSBRKP:
        *ret = tty_timed_break(t, arg ? (unsigned)arg * 100 : 250);
        return 1;
    case TIOCMGET: {
        if (!t->ops->tiocmget) {
            *ret = -EINVAL;
            return 1;
        }
        int v = t->ops->tiocmget(t, f);
        *ret = v >= 0 ? put_user(v, (int *)p) : v;
        return 1;
    }
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
        *ret = tiocmset(t, f, cmd, (const unsigned *)p);
        return 1;
    case TIOCGICOUNT: {
        if (!t->ops->get_icount)
            return 0;
        // Zeroed, so counters the driver does not fill reach the user as 0 and not as old stack
        // contents.
        u32 counters[20] = {};
        int err = t->ops->get_icount(t, counters);
        if (err == -EINVAL)
            return 0;
        if (!err)
            err = copy_to_user(p, counters, sizeof(counters)) ? -EFAULT : 0;
        *ret = err;
        return 1;
    }
    // Drops the received bytes still queued, then returns 0 so the driver and discipline can act
    // on the same command. TCOFLUSH leaves the queue alone.
    case TCFLSH:
        if (arg == TCIFLUSH || arg == TCIOFLUSH)
            flip_flush(t);
        return 0;
    default:
        return 0;
    }
}

// A command is offered to the core, then the driver, then the line discipline, until one answers
// it.
extern "C" long tty_ioctl(file *f, unsigned cmd, unsigned long arg) {
    tty *t = file_tty(f);
    if (tty_paranoia_check(t, f->f_path.dentry->d_inode, "tty_ioctl"))
        return -EINVAL;
    tty *real = tty_is_pty_master(t) ? t->peer : t;

    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP: {
        int err = tty_check_change(t);
        if (err)
            return err;
        // Ending a break must not wait for output; the other four let what was written go out
        // first.
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(t, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        break;
    }
    }

    long ret;
    if (tty_core_ioctl(t, real, f, cmd, arg, &ret))
        return ret;
    if (t->ops->ioctl) {
        ret = t->ops->ioctl(t, f, cmd, arg);
        if (ret != -ENOIOCTLCMD)
            return ret;
    }
    ldisc_instance *ld = tty_ldisc_ref_wait(t);
    ret = -EINVAL;
    if (ld->ops->ioctl) {
        ret = ld->ops->ioctl(t, f, cmd, arg);
        // -ENOIOCTLCMD is internal to the kernel and must not reach the user.
        if (ret == -ENOIOCTLCMD)
            ret = -EINVAL;
    }
    tty_ldisc_deref(ld);
    return ret;
}
EXPORT_KSYM(tty_ioctl);
