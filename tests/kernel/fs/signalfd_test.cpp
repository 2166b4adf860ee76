// Signal descriptors: queued signals of the set read as records filled by
// the class of their code, two records at most in 300 bytes, the set
// changed through the descriptor, readiness, a blocking read woken by a
// signal from another task, and the refusals.
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/pipe.h>
#include <xumel/poll.h>
#include <xumel/sched_signal.h>
#include <xumel/signalfd.h>
#include <xumel/string.h>

#include "fs_fixture.h"
#include <kernel/signal_internal.h>

// Passing a null table asks the file's own poll method for its current mask without registering a
// waiter. The descriptor must be open in the current task, as the looked-up file is used
// unchecked.
static unsigned sfd_poll(int fd) {
    file *f = fcheck_files(current->files, (unsigned)fd);
    return f->f_op->poll(f, nullptr);
}

// The served signals blocked, as a program using signalfd has them.
struct blocked_guard {
    // The mask from before the block. Restoring it with SIG_SETMASK, rather than unblocking the
    // set, keeps signals that were already blocked as they were.
    sigset_t old;
    explicit blocked_guard(const sigset_t &set) { sigprocmask(SIG_BLOCK, &set, &old); }
    ~blocked_guard() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

static void signalfd_records(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        signal_catch_guard sg;
        sigset_t set = {};
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        sigaddset(&set, SIGRTMIN);
        blocked_guard bg(set);
        // A descriptor of -1 asks for a new one, and 8 is the size of the set in bytes. With
        // SFD_NONBLOCK an empty queue gives -EAGAIN instead of a sleep.
        int fd = (int)sys_signalfd4(-1, &set, 8, SFD_NONBLOCK);
        XT_ASSERT(t, fd >= 0);
        static signalfd_siginfo rec[3];
        XT_EXPECT_EQ(t, sfd_poll(fd), 0u);
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, (char *)rec, sizeof(rec)), -EAGAIN);

        // sys_kill queues for the whole process, while the two send_sig_info calls below queue for
        // this thread. That is why the signal sent first is read last.
        XT_ASSERT(t, sys_kill(current->tgid, SIGUSR1) == 0);
        siginfo timer = {};
        timer.si_signo = SIGUSR2;
        timer.si_code = SI_TIMER;
        timer.timer.tid = 7;
        timer.timer.overrun = 3;
        // A negative value shows the sign extension: -2 must come back as -2 in ssi_int and as the
        // 64-bit pattern of -2 in ssi_ptr.
        timer.timer.value = -2;
        XT_ASSERT(t, send_sig_info(SIGUSR2, &timer, current) == 0);
        siginfo rt = {};
        rt.si_signo = SIGRTMIN;
        rt.si_code = SI_QUEUE;
        rt.kill.pid = 55;
        rt.kill.uid = 66;
        rt.kill.value = 77;
        XT_ASSERT(t, send_sig_info(SIGRTMIN, &rt, current) == 0);
        XT_EXPECT_EQ(t, sfd_poll(fd), (unsigned)POLLIN);

        // One byte short of a record is refused, and no signal is consumed: all three are still
        // read below.
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, (char *)rec, 127), -EINVAL);
        // The thread's own signals first, then the process's.
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, (char *)rec, 300), 256L);
        // Only whole records are returned: 300 / 128 gives 2, so 256 bytes, and SIGUSR1 stays
        // queued for the next read.
        XT_EXPECT_EQ(t, rec[0].ssi_signo, (u32)SIGUSR2);
        XT_EXPECT_EQ(t, rec[0].ssi_code, (s32)(s16)SI_TIMER); // the low half, sign-extended
        XT_EXPECT_EQ(t, rec[0].ssi_tid, 7u);
        XT_EXPECT_EQ(t, rec[0].ssi_overrun, 3u);
        XT_EXPECT_EQ(t, rec[0].ssi_int, -2);
        XT_EXPECT_EQ(t, rec[0].ssi_ptr, (u64)-2LL);
        // A timer code fills the timer fields only, so the sender's pid stays 0.
        XT_EXPECT_EQ(t, rec[0].ssi_pid, 0u);
        XT_EXPECT_EQ(t, rec[1].ssi_signo, (u32)SIGRTMIN);
        XT_EXPECT_EQ(t, rec[1].ssi_code, -1);
        // These are the values put into the siginfo above, not the ids of the task that sent it.
        XT_EXPECT(t, rec[1].ssi_pid == 55 && rec[1].ssi_uid == 66 && rec[1].ssi_int == 77);
        XT_EXPECT_EQ(t, rec[1].ssi_ptr, 77ULL);
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, (char *)rec, 128), 128L);
        XT_EXPECT_EQ(t, rec[0].ssi_signo, (u32)SIGUSR1);
        XT_EXPECT_EQ(t, rec[0].ssi_code, (s32)SI_USER);
        XT_EXPECT_EQ(t, rec[0].ssi_pid, (u32)current->tgid);
        XT_EXPECT_EQ(t, rec[0].ssi_uid, (u32)current_uid());

        // A new set through the descriptor: SIGUSR1 is no longer served.
        sigset_t only2 = {};
        sigaddset(&only2, SIGUSR2);
        sigaddset(&only2, SIGKILL); // left out of any set
        // Given an existing signal descriptor, the call replaces its set and returns the same
        // number.
        XT_EXPECT_EQ(t, sys_signalfd(fd, &only2, 8), (long)fd);
        XT_ASSERT(t, sys_kill(current->tgid, SIGUSR1) == 0);
        XT_EXPECT_EQ(t, sfd_poll(fd), 0u);
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, (char *)rec, 128), -EAGAIN);
        siginfo info;
        // The signal was still pending, merely not served. Taking it here also removes it before
        // the guard restores the old mask.
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGUSR1);

        int p[2];
        XT_ASSERT(t, sys_pipe2(p, 0) == 0);
        XT_EXPECT_EQ(t, sys_signalfd4(-1, &set, 4, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_signalfd4(-1, &set, 8, O_APPEND), -EINVAL);
        XT_EXPECT_EQ(t, sys_signalfd4(-1, (sigset_t *)0x100, 8, 0), -EINVAL);
        // An open descriptor of another kind gives -EINVAL, whereas a number that is not open
        // gives -EBADF.
        XT_EXPECT_EQ(t, sys_signalfd4(p[0], &set, 8, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_signalfd4(99, &set, 8, 0), -EBADF);
    });
}

// A blocking read sleeps until another task sends a served signal.
static void signalfd_blocking_read(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        signal_catch_guard sg;
        sigset_t set = {};
        sigaddset(&set, SIGUSR1);
        // Blocked, the signal stays queued for the read to collect instead of interrupting it.
        blocked_guard bg(set);
        int fd = (int)sys_signalfd4(-1, &set, 8, SFD_CLOEXEC);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, sys_fcntl((unsigned)fd, F_GETFD, 0), (long)FD_CLOEXEC);
        // Taken here because current inside the sender would be the sender's own task.
        task_struct *me = current;
        auto sender = [me] {
            // Waits a tick at a time until the reader sleeps, so that the signal has to wake it.
            // After 1000 rounds it is sent anyway, and the read can still finish.
            for (int i = 0; i < 1000 && me->state != TASK_INTERRUPTIBLE; i++)
                schedule_timeout_uninterruptible(1);
            send_sig(SIGUSR1, me, 0);
        };
        bg_thread s;
        XT_ASSERT(t, s.start(sender));
        signalfd_siginfo rec;
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, (char *)&rec, sizeof(rec)), 128L);
        XT_EXPECT_EQ(t, rec.ssi_signo, (u32)SIGUSR1);
        s.join();
    });
}

XTEST_SUITE(fs_signalfd, XTEST_CASE(signalfd_records), XTEST_CASE(signalfd_blocking_read));
