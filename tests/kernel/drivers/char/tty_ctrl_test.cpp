// Controlling terminals and job control on a pseudo-terminal slave, from
// kernel threads that lead sessions of their own and child processes of
// them: acquiring and dropping the terminal, /dev/tty, stealing with
// TIOCSCTTY, the foreground group, signals from typed characters and
// window changes, background reads and writes, and hang-ups.
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <asm/processor.h>
#include <xumel/completion.h>
#include <xumel/errno.h>
#include <xumel/namei.h>
#include <xumel/pid.h>
#include <xumel/poll.h>
#include <xumel/string.h>
#include <xumel/syscalls.h>
#include <xumel/timer.h>

#include "tty_fixture.h"
#include <kernel/signal_internal.h>

// The slave of a pair as the controlling terminal of the running thread,
// which leads a new session.
static int setup_ctty(pty_pair &p) {
    long sid = session_create_new();
    if (sid < 0)
        return (int)sid;
    return p.setup(O_RDWR | O_NONBLOCK, O_RDWR | O_NONBLOCK);
}

static void settle(pty_pair &p) {
    flip_wait_fed(p.stty());
    flip_wait_fed(p.mtty());
}

static int ioctl_int(int fd, unsigned cmd, int v) {
    return (int)sys_ioctl((unsigned)fd, cmd, (unsigned long)&v);
}

static int get_int(int fd, unsigned cmd) {
    int v = -1;
    long err = sys_ioctl((unsigned)fd, cmd, (unsigned long)&v);
    return err ? (int)err : v;
}

// Runs f in a child process of the running thread (its session and
// group, copies of its descriptors and actions, the same memory) and
// waits until it has ended.
template <typename F> static void run_child(F &f) {
    int pid = kernel_thread(
        [](void *a) -> int {
            (*(F *)a)();
            return 0;
        },
        (void *)&f, SIGCHLD);
    if (pid > 0) {
        int status;
        sys_waitpid(pid, &status, 0);
    }
}

static void wait_for(volatile int &v, int want) {
    for (int i = 0; v < want && i < 400; i++)
        msleep(5);
}

static void block_signal(int sig) {
    task_struct *me = current;
    irq_spin_guard g(&me->handlers->siglock);
    sigaddset(&me->blocked_mask, sig);
}

// The first open by a session leader makes the terminal its controlling
// terminal; /dev/tty then reaches it; TIOCNOTTY lets it go.
static void tty_ctty_acquire_and_drop(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard sg;
        pty_pair p;
        XT_ASSERT(t, p.tree.setup() == 0);
        const char *devtty = p.tree.s.at("tty");
        XT_ASSERT(t, sys_mknod(devtty, S_IFCHR | 0666, user_dev(TTYAUX_MAJOR, TTY_MINOR)) == 0);
        XT_EXPECT_EQ(t, sys_open(devtty, O_RDWR, 0), -ENXIO);

        XT_ASSERT(t, session_create_new() > 0);
        pid_t me = task_pid_vnr(current);
        p.master = (int)sys_open(p.tree.ptmx(), O_RDWR | O_NONBLOCK, 0);
        XT_ASSERT(t, p.master >= 0);
        p.index = get_int(p.master, TIOCGPTN);
        XT_ASSERT(t, ioctl_int(p.master, TIOCSPTLCK, 0) == 0);
        XT_EXPECT(t, current->group_sig->tty == nullptr); // a master never becomes one
        XT_EXPECT_EQ(t, get_int(p.master, TIOCGSID), -ENOTTY);
        p.slave = (int)sys_open(p.tree.pts(p.index), O_RDWR | O_NONBLOCK, 0);
        XT_ASSERT(t, p.slave >= 0);
        XT_EXPECT(t, current->group_sig->tty == p.stty());
        XT_EXPECT_EQ(t, get_int(p.slave, TIOCGSID), me);
        XT_EXPECT_EQ(t, get_int(p.slave, TIOCGPGRP), me);
        XT_EXPECT_EQ(t, get_int(p.master, TIOCGPGRP), me); // of its slave

        int via = (int)sys_open(devtty, O_RDWR, 0);
        XT_ASSERT(t, via >= 0);
        file *f = fcheck_files(current->files, (unsigned)via);
        XT_EXPECT(t, f->private_data == p.stty());
        XT_EXPECT(t, !(f->f_flags & O_NONBLOCK));
        sys_close((unsigned)via);

        XT_EXPECT_EQ(t, (int)sys_ioctl((unsigned)p.slave, TIOCSCTTY, 0), 0); // already ours
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)p.slave, TIOCNOTTY, 0), 0L);
        XT_EXPECT(t, current->group_sig->tty == nullptr);
        XT_EXPECT(t, p.stty()->session == nullptr);
        XT_EXPECT_EQ(t, get_int(p.slave, TIOCGSID), -ENOTTY);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)p.slave, TIOCNOTTY, 0), -ENOTTY);
        XT_EXPECT_EQ(t, sys_open(devtty, O_RDWR, 0), -ENXIO);
        XT_EXPECT_EQ(t, (int)sys_ioctl((unsigned)p.slave, TIOCSCTTY, 0), 0);
        XT_EXPECT(t, current->group_sig->tty == p.stty());

        // A fork that restarts for a signal come in meanwhile takes no
        // reference on the terminal.
        int refs = atomic_read(&p.stty()->kref.refcount);
        XT_ASSERT(t, send_sig(SIGUSR2, current, 1) == 0);
        XT_EXPECT_EQ(t, kernel_thread([](void *) -> int { return 0; }, nullptr, SIGCHLD),
                     -ERESTARTNOINTR);
        siginfo info;
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGUSR2);
        XT_EXPECT_EQ(t, atomic_read(&p.stty()->kref.refcount), refs);
    });
}

// TIOCSCTTY from another session: only a leader without a terminal may
// ask, and a terminal owned elsewhere is taken only with argument 1 and
// the privilege, detaching its old session. A group of that other
// session cannot become the foreground group.
static void tty_tiocsctty_steal(xtest *t) {
    static volatile int results[6], phase, thief_pid;
    phase = 0;
    run_in_thread([&] {
        signal_catch_guard sg;
        pty_pair p;
        XT_ASSERT(t, setup_ctty(p) == 0);
        int slave = p.slave;
        tty *st = p.stty();
        auto thief = [&] {
            results[0] = (int)sys_ioctl((unsigned)slave, TIOCSCTTY, 1); // not a leader
            session_create_new();
            thief_pid = task_pid_vnr(current);
            phase = 1;
            wait_for(phase, 2);
            become(ident_user(1000));
            results[1] = (int)sys_ioctl((unsigned)slave, TIOCSCTTY, 1);
            become(ident_root);
            results[2] = (int)sys_ioctl((unsigned)slave, TIOCSCTTY, 0);
            results[3] = (int)sys_ioctl((unsigned)slave, TIOCSCTTY, 1);
            results[4] = st->session == task_session(current);
            results[5] = current->group_sig->tty == st;
        };
        int pid = kernel_thread(
            [](void *a) -> int {
                (*(decltype(thief) *)a)();
                return 0;
            },
            (void *)&thief, SIGCHLD);
        XT_ASSERT(t, pid > 0);
        wait_for(phase, 1);
        XT_EXPECT_EQ(t, ioctl_int(slave, TIOCSPGRP, thief_pid), -EPERM);
        phase = 2;
        int status;
        sys_waitpid(pid, &status, 0);
        XT_EXPECT_EQ(t, results[0], -EPERM);
        XT_EXPECT_EQ(t, results[1], -EPERM);
        XT_EXPECT_EQ(t, results[2], -EPERM);
        XT_EXPECT_EQ(t, results[3], 0);
        XT_EXPECT_EQ(t, results[4], 1);
        XT_EXPECT_EQ(t, results[5], 1);
        XT_EXPECT(t, current->group_sig->tty == nullptr);
    });
}

// The foreground group: who gets the signals of typed characters, whose
// reads and writes pass, and what background ones get.
static void tty_job_control(xtest *t) {
    static volatile int phase, child_pid;
    static volatile int got[8];
    phase = 0;
    child_pid = 0;
    run_in_thread([&] {
        signal_catch_guard sg;
        pty_pair p;
        XT_ASSERT(t, setup_ctty(p) == 0);
        int slave = p.slave;
        auto child = [&] {
            sys_setpgid(0, 0);
            child_pid = task_pid_vnr(current);
            phase = 1;
            wait_for(phase, 2);
            siginfo info;
            got[0] = take_signal(current, &info); // the ^C went to the parent's group
            char b[4];
            got[1] = (int)sys_read((unsigned)slave, b, 4);
            got[2] = take_signal(current, &info);
            got[3] = (int)sys_write((unsigned)slave, "bg", 2);
            got[4] = take_signal(current, &info);
            phase = 3;
            wait_for(phase, 4);
            got[5] = take_signal(current, &info);
        };
        // The child runs beside the parent, which waits for it at the end.
        int pid = kernel_thread(
            [](void *a) -> int {
                (*(decltype(child) *)a)();
                return 0;
            },
            (void *)&child, SIGCHLD);
        XT_ASSERT(t, pid > 0);
        block_signal(SIGTTOU); // the parent's own: the child keeps the default
        wait_for(phase, 1);
        XT_ASSERT(t, phase == 1);

        siginfo info;
        XT_ASSERT(t, p.mode(p.slave, [](ktermios &s) { s.c_lflag |= TOSTOP; }) == 0);
        p.put(p.master, "\x03");
        settle(p);
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGINT);
        phase = 2;
        wait_for(phase, 3);
        XT_EXPECT_EQ(t, got[0], 0);
        XT_EXPECT_EQ(t, got[1], -ERESTARTSYS);
        XT_EXPECT_EQ(t, got[2], SIGTTIN);
        XT_EXPECT_EQ(t, got[3], -ERESTARTSYS);
        XT_EXPECT_EQ(t, got[4], SIGTTOU);

        XT_EXPECT_EQ(t, ioctl_int(slave, TIOCSPGRP, -1), -EINVAL);
        XT_EXPECT_EQ(t, ioctl_int(slave, TIOCSPGRP, 99999), -ESRCH);
        XT_EXPECT_EQ(t, ioctl_int(slave, TIOCSPGRP, child_pid), 0);
        XT_EXPECT_EQ(t, get_int(slave, TIOCGPGRP), child_pid);
        // In the background now: the group is orphaned (its parent is in
        // another session), so a read fails instead of stopping it; with
        // SIGTTOU blocked a write passes.
        char b[4];
        XT_EXPECT_EQ(t, sys_read((unsigned)slave, b, 4), -EIO);
        XT_EXPECT_EQ(t, sys_write((unsigned)slave, "fg", 2), 2L);
        p.put(p.master, "\x03");
        settle(p);
        XT_EXPECT_EQ(t, take_signal(current, &info), 0);
        phase = 4;
        int status;
        sys_waitpid(pid, &status, 0);
        XT_EXPECT_EQ(t, got[5], SIGINT);
    });
}

// A new window size signals the foreground group of both sides and is
// seen from both; the same size again signals nobody.
static void tty_window_size(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard sg;
        pty_pair p;
        XT_ASSERT(t, setup_ctty(p) == 0);
        winsize ws = { 24, 80, 0, 0 }, got = {};
        siginfo info;
        XT_ASSERT(t, sys_ioctl((unsigned)p.master, TIOCSWINSZ, (unsigned long)&ws) == 0);
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGWINCH);
        XT_ASSERT(t, sys_ioctl((unsigned)p.slave, TIOCGWINSZ, (unsigned long)&got) == 0);
        XT_EXPECT(t, got.ws_row == 24 && got.ws_col == 80);
        XT_ASSERT(t, sys_ioctl((unsigned)p.master, TIOCSWINSZ, (unsigned long)&ws) == 0);
        XT_EXPECT_EQ(t, take_signal(current, &info), 0);
        ws.ws_col = 132;
        XT_ASSERT(t, sys_ioctl((unsigned)p.slave, TIOCSWINSZ, (unsigned long)&ws) == 0);
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGWINCH);
        XT_ASSERT(t, sys_ioctl((unsigned)p.master, TIOCGWINSZ, (unsigned long)&got) == 0);
        XT_EXPECT_EQ(t, got.ws_col, 132);
    });
}

// A hang-up, by the master's close or by vhangup: the session leader gets
// SIGHUP and SIGCONT, loses the terminal, and the old files read the end,
// fail writes and refuse ioctls.
static void tty_hangups(xtest *t) {
    for (int by_vhangup = 0; by_vhangup < 2; by_vhangup++)
        run_in_thread([&] {
            signal_catch_guard sg;
            pty_pair p;
            XT_ASSERT(t, setup_ctty(p) == 0);
            if (by_vhangup) {
                XT_EXPECT_EQ(t, sys_vhangup(), 0L);
            } else {
                sys_close((unsigned)p.master);
                p.master = -1;
            }
            siginfo info;
            XT_EXPECT_EQ(t, take_signal(current, &info), SIGHUP);
            XT_EXPECT_EQ(t, take_signal(current, &info), SIGCONT);
            XT_EXPECT(t, current->group_sig->tty == nullptr);
            char b[4];
            XT_EXPECT_EQ(t, sys_read((unsigned)p.slave, b, 4), 0L);
            XT_EXPECT_EQ(t, sys_write((unsigned)p.slave, "x", 1), -EIO);
            XT_EXPECT_EQ(t, ioctl_int(p.slave, TIOCSPGRP, 1), -ENOTTY);
            XT_EXPECT_EQ(t, get_int(p.slave, TCGETS), -EIO);
            file *f = fcheck_files(current->files, (unsigned)p.slave);
            XT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x15du);
            if (by_vhangup) {
                // A new open of the hung-up terminal works.
                int s = (int)sys_open(p.tree.pts(p.index), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
                XT_EXPECT(t, s >= 0);
                XT_EXPECT_EQ(t, sys_write((unsigned)s, "y", 1), 1L);
                sys_close((unsigned)s);
            }
        });
}

// The secure-attention key kills the terminal's session and discards the
// input typed so far.
static void tty_sak_kills_session(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard sg;
        pty_pair p;
        XT_ASSERT(t, setup_ctty(p) == 0);
        p.put(p.master, "typed");
        settle(p);
        tty_sak_run(p.stty());
        siginfo info;
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGKILL);
        XT_EXPECT_EQ(t, sys_read((unsigned)p.slave, p.buf, 8), -EAGAIN);
        p.put(p.master, "\n");
        settle(p);
        XT_EXPECT_STREQ(t, p.take(p.slave), "\n");
    });
}

// A session leader's exit hangs up its controlling terminal when that is
// no pseudo-terminal: other openers' files read the end and fail writes.
static void tty_session_end_hangs_up(xtest *t) {
    run_in_thread([&] {
        loop_driver l;
        XT_ASSERT(t, l.setup() == 0);
        int fd = l.open(0);
        XT_ASSERT(t, fd >= 0);
        static volatile int opened;
        opened = 0;
        auto leader = [&] {
            session_create_new();
            int own = l.open(0, O_RDWR | O_NONBLOCK);
            opened = own >= 0 && current->group_sig->tty == l.line(0);
        };
        run_child(leader);
        XT_EXPECT_EQ(t, opened, 1);
        char b[4];
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, b, 4), 0L);
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, "x", 1), -EIO);
        sys_close((unsigned)fd);
    });
}

// A queued hang-up that drops the console redirect's file, the last
// reference to the line: the release runs on the shared queue, which runs
// on behind it, and the line is freed.
static completion probe_done;
static void probe_run(work_item *) { complete(&probe_done); }

static void tty_hangup_drops_redirect(xtest *t) {
    run_in_thread([&] {
        loop_driver l;
        XT_ASSERT(t, l.setup() == 0);
        int fd = l.open(0);
        XT_ASSERT(t, fd >= 0);
        tty *tt = l.line(0);
        XT_ASSERT(t, sys_ioctl((unsigned)fd, TIOCCONS, 0) == 0);
        sys_close((unsigned)fd);
        tty_hangup(tt);
        static work_item probe;
        init_completion(&probe_done);
        INIT_WORK(&probe, probe_run);
        schedule_work(&probe);
        XT_EXPECT(t, wait_for_completion_timeout(&probe_done, 2000) > 0);
        flush_scheduled_work();
        XT_EXPECT(t, l.line(0) == nullptr);
    });
}

XTEST_SUITE(tty_ctrl,
    XTEST_CASE(tty_ctty_acquire_and_drop),
    XTEST_CASE(tty_tiocsctty_steal),
    XTEST_CASE(tty_job_control),
    XTEST_CASE(tty_window_size),
    XTEST_CASE(tty_hangups),
    XTEST_CASE(tty_sak_kills_session),
    XTEST_CASE(tty_session_end_hangs_up),
    XTEST_CASE(tty_hangup_drops_redirect));
