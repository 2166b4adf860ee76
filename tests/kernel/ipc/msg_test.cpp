// Message queues: the size limit and messages of several blocks, receive
// by type, a too small buffer, the queue's capacity, the hand-over to
// waiting receivers, the wake-ups of removal and of IPC_SET, and the
// control records.
#include "ipc_fixture.h"

#include <xumel/errno.h>

static test_msg rbuf;

static void fill_pattern(char *p, int n, int seed) {
    for (int i = 0; i < n; i++)
        p[i] = (char)(i * 7 + seed);
}

// The limit is the size of the text; messages beyond a page are chained.
static void msg_sizes(xtest *t) {
    long q = msg_get_syscall(IPC_PRIVATE, 0600);
    XT_ASSERT(t, q >= 0);
    static char text[10000];
    fill_pattern(text, sizeof(text), 3);
    static const struct {
        long size, type;
        long want;
    } sends[] = {
        { 8192, 1, 0 }, { 8193, 1, -EINVAL }, { 0, 1, 0 }, { 1, 0, -EINVAL }, { 1, -1, -EINVAL },
        { -1, 1, -EINVAL },
    };
    for (const auto &c : sends)
        XT_EXPECT_EQ(t, msgsnd_text((int)q, c.type, text, (size_t)c.size, IPC_NOWAIT), c.want);
    XT_EXPECT_EQ(t, msgsnd_text(-1, 1, text, 1), (long)-EINVAL);
    XT_EXPECT_EQ(t, msgrcv_into((int)q, &rbuf, sizeof(rbuf.mtext), 0), 8192L);
    XT_EXPECT(t, !memcmp(rbuf.mtext, text, 8192));
    XT_EXPECT_EQ(t, msgrcv_into((int)q, &rbuf, sizeof(rbuf.mtext), 0), 0L);

    // 10000 bytes: the first block and two segments.
    ipc_setting_set("msgmax", 10000);
    ipc_setting_set("msgmnb", 20000);
    msqid64_ds ds;
    XT_ASSERT(t, msg_control_syscall((int)q, IPC_STAT | IPC_64, &ds) == 0);
    ds.msg_qbytes = 20000;
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_SET | IPC_64, &ds), 0L);
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 9, text, 10000), 0L);
    memset(rbuf.mtext, 0, sizeof(rbuf.mtext));
    XT_EXPECT_EQ(t, msgrcv_into((int)q, &rbuf, sizeof(rbuf.mtext), 9), 10000L);
    XT_EXPECT(t, rbuf.mtype == 9 && !memcmp(rbuf.mtext, text, 10000));
    ipc_setting_set("msgmax", 8192);
    ipc_setting_set("msgmnb", 16384);
    XT_EXPECT_EQ(t, atomic_read(&init_ipc_space.msg_bytes), 0);
    XT_EXPECT_EQ(t, atomic_read(&init_ipc_space.msg_hdrs), 0);
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_RMID, nullptr), 0L);
}

// Receive by type from a queue of types 5, 2, 3, 1, and with a buffer too
// small for the message.
static void msg_receive_by_type(xtest *t) {
    long q = msg_get_syscall(IPC_PRIVATE, 0600);
    XT_ASSERT(t, q >= 0);
    static const long types[] = { 5, 2, 3, 1 };
    for (long type : types)
        XT_EXPECT_EQ(t, msgsnd_text((int)q, type, "m", 1), 0L);
    static const struct {
        long type;
        int flags;
        long want; // the type received, or the error
    } steps[] = {
        { -3, 0, 1 },                          // the lowest type not above 3
        { -1, IPC_NOWAIT, -ENOMSG },           // no type 1 left
        { -2, 0, 2 },
        { 5, MSG_ANY_BUT, 3 },                 // the first other than 5
        { 4, IPC_NOWAIT, -ENOMSG },
        { 0, 0, 5 },                           // the oldest
        { 0, IPC_NOWAIT, -ENOMSG },
    };
    for (const auto &st : steps) {
        rbuf.mtype = 0;
        long got = msgrcv_into((int)q, &rbuf, 10, st.type, st.flags);
        long seen = got < 0 ? got : rbuf.mtype;
        if (seen != st.want)
            xtest_fail(t, __FILE__, __LINE__, "type %ld flags %#x: got %ld, want %ld", st.type,
                       st.flags, seen, st.want);
    }
    // Too small a buffer: refused and kept, or cut with MSG_NOERROR.
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 1, "0123456789abcdefghij", 20), 0L);
    XT_EXPECT_EQ(t, msgrcv_into((int)q, &rbuf, 10, 0, IPC_NOWAIT), (long)-E2BIG);
    XT_EXPECT_EQ(t, msgrcv_into((int)q, &rbuf, 10, 0, MSG_NOERROR), 10L);
    XT_EXPECT(t, !memcmp(rbuf.mtext, "0123456789", 10));
    XT_EXPECT_EQ(t, msgrcv_into((int)q, &rbuf, 10, 0, IPC_NOWAIT), (long)-ENOMSG);
    XT_EXPECT_EQ(t, msgrcv_into(-1, &rbuf, 10, 0), (long)-EINVAL);
    XT_EXPECT_EQ(t, msgrcv_into((int)q, &rbuf, (size_t)-1, 0), (long)-EINVAL);
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_RMID, nullptr), 0L);
}

// The capacity counts bytes and messages: at 2, a third one-byte message
// does not fit. Raising it above msgmnb needs PRIV_RESOURCES.
static void msg_capacity(xtest *t) {
    long q = msg_get_syscall(IPC_PRIVATE, 0666);
    XT_ASSERT(t, q >= 0);
    msqid64_ds ds;
    XT_ASSERT(t, msg_control_syscall((int)q, IPC_STAT | IPC_64, &ds) == 0);
    XT_EXPECT_EQ(t, ds.msg_qbytes, 16384u);
    ds.msg_qbytes = 2;
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_SET | IPC_64, &ds), 0L);
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 1, "a", 1, IPC_NOWAIT), 0L);
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 1, "b", 1, IPC_NOWAIT), 0L);
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 1, "c", 1, IPC_NOWAIT), (long)-EAGAIN);

    utask u;
    u.arg = q;
    XT_ASSERT(t, utask_start(&u, nullptr, [](utask *x) -> long {
        msqid64_ds d;
        if (msg_control_syscall((int)x->arg, IPC_STAT | IPC_64, &d))
            return -1;
        if (become(ident_user(1000)))
            return -ENOMEM;
        d.msg_qbytes = 20000;
        // Not the owner: refused before the capacity is looked at.
        return msg_control_syscall((int)x->arg, IPC_SET | IPC_64, &d);
    }, 0, "msg-raise") == 0);
    utask_reap(&u);
    XT_EXPECT_EQ(t, u.result, (long)-EPERM);
    XT_ASSERT(t, msg_control_syscall((int)q, IPC_STAT | IPC_64, &ds) == 0);
    ds.msg_perm.uid = 1000;
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_SET | IPC_64, &ds), 0L);
    XT_ASSERT(t, utask_start(&u, nullptr, [](utask *x) -> long {
        msqid64_ds d;
        if (msg_control_syscall((int)x->arg, IPC_STAT | IPC_64, &d))
            return -1;
        if (become(ident_user(1000)))
            return -ENOMEM;
        d.msg_qbytes = 16384;
        long within = msg_control_syscall((int)x->arg, IPC_SET | IPC_64, &d);
        d.msg_qbytes = 16385;
        return within ? within : msg_control_syscall((int)x->arg, IPC_SET | IPC_64, &d);
    }, 0, "msg-raise") == 0);
    utask_reap(&u);
    XT_EXPECT_EQ(t, u.result, (long)-EPERM); // the owner may go up to msgmnb only
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_RMID, nullptr), 0L);
}

// Waiting receivers: a message goes straight to the first that matches;
// one whose buffer is too small is woken with -E2BIG and the message goes
// on to the next. A sender waits for room.

static long receiver(utask *u) {
    static test_msg bufs[4];
    test_msg *b = &bufs[u->arg2 & 3];
    long n = msgrcv_into((int)u->arg, b, (size_t)(u->arg2 >> 2), 0);
    return n;
}

static void msg_waiting_receivers(xtest *t) {
    long q = msg_get_syscall(IPC_PRIVATE, 0600);
    XT_ASSERT(t, q >= 0);
    utask small, big;
    small.arg = big.arg = q;
    small.arg2 = (10 << 2) | 0;
    big.arg2 = (100 << 2) | 1;
    XT_ASSERT(t, utask_start(&small, nullptr, receiver, 0, "msg-small") == 0);
    XT_ASSERT(t, utask_start(&big, nullptr, receiver, 0, "msg-big") == 0);
    XT_EXPECT(t, utask_asleep(&small) && utask_asleep(&big));
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 4, "twenty bytes of text", 20), 0L);
    utask_settle();
    XT_EXPECT(t, small.done && small.result == -E2BIG);
    XT_EXPECT(t, big.done && big.result == 20);
    msqid64_ds ds;
    XT_ASSERT(t, msg_control_syscall((int)q, IPC_STAT | IPC_64, &ds) == 0);
    XT_EXPECT_EQ(t, ds.msg_qnum, 0u); // never queued
    XT_EXPECT_EQ(t, ds.msg_lrpid, big.task->task_id);
    utask_reap(&small);
    utask_reap(&big);

    // A full queue: the sender sleeps until a receive makes room.
    ds.msg_qbytes = 1;
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_SET | IPC_64, &ds), 0L);
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 1, "a", 1), 0L);
    utask snd;
    snd.arg = q;
    XT_ASSERT(t, utask_start(&snd, nullptr, [](utask *x) -> long {
        return msgsnd_text((int)x->arg, 2, "b", 1);
    }, 0, "msg-sender") == 0);
    XT_EXPECT(t, utask_asleep(&snd));
    XT_EXPECT_EQ(t, msgrcv_into((int)q, &rbuf, 10, 0), 1L);
    utask_settle();
    XT_EXPECT(t, snd.done && snd.result == 0);
    XT_EXPECT_EQ(t, msgrcv_into((int)q, &rbuf, 10, 0, IPC_NOWAIT), 1L);
    XT_EXPECT_EQ(t, rbuf.mtype, 2L);
    utask_reap(&snd);
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_RMID, nullptr), 0L);
}

// What ends a wait: the removal of the queue (-EIDRM for receivers and
// senders), a signal (a restart when no handler ran).
static void msg_wait_endings(xtest *t) {
    long q = msg_get_syscall(IPC_PRIVATE, 0600);
    XT_ASSERT(t, q >= 0);
    msqid64_ds ds;
    XT_ASSERT(t, msg_control_syscall((int)q, IPC_STAT | IPC_64, &ds) == 0);
    ds.msg_qbytes = 1;
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_SET | IPC_64, &ds), 0L);
    utask r, s, sig;
    r.arg = s.arg = sig.arg = q;
    r.arg2 = sig.arg2 = (10 << 2) | 2;
    XT_ASSERT(t, utask_start(&sig, nullptr, receiver, 0, "msg-signalled") == 0);
    utask_signal(&sig, SIGUSR1);
    utask_settle();
    XT_EXPECT(t, sig.done && sig.result == -ERESTART_NO_HANDLER);
    utask_reap(&sig);

    XT_ASSERT(t, utask_start(&r, nullptr, receiver, 0, "msg-receiver") == 0);
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 3, "x", 1), 0L); // taken by r at once
    utask_settle();
    XT_EXPECT(t, r.done && r.result == 1);
    utask_reap(&r);
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 3, "y", 1), 0L); // now the queue is full
    XT_ASSERT(t, utask_start(&s, nullptr, [](utask *x) -> long {
        return msgsnd_text((int)x->arg, 4, "z", 1);
    }, 0, "msg-sender") == 0);
    XT_ASSERT(t, msgrcv_into((int)q, &rbuf, 10, 3, IPC_NOWAIT) == 1);
    utask_settle(); // s sends into the room
    XT_ASSERT(t, s.done && s.result == 0);
    utask_reap(&s);
    r.arg2 = (10 << 2) | 2;
    XT_ASSERT(t, utask_start(&r, nullptr, [](utask *x) -> long {
        static test_msg b;
        return msgrcv_into((int)x->arg, &b, 10, 9); // type 9 never comes
    }, 0, "msg-receiver") == 0);
    XT_ASSERT(t, utask_start(&s, nullptr, [](utask *x) -> long {
        return msgsnd_text((int)x->arg, 4, "w", 1);
    }, 0, "msg-sender") == 0);
    XT_EXPECT(t, utask_asleep(&r) && utask_asleep(&s));
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_RMID, nullptr), 0L);
    utask_settle();
    XT_EXPECT(t, r.done && r.result == -EIDRM);
    XT_EXPECT(t, s.done && s.result == -EIDRM);
    utask_reap(&r);
    utask_reap(&s);
    XT_EXPECT_EQ(t, atomic_read(&init_ipc_space.msg_hdrs), 0);
    XT_EXPECT_EQ(t, atomic_read(&init_ipc_space.msg_bytes), 0);
}

// The control records: both layouts of IPC_STAT, the limits and usage,
// the statistics by slot.
static void msg_control_records(xtest *t) {
    long q = msg_get_syscall(0x77, IPC_CREAT | 0640);
    XT_ASSERT(t, q >= 0);
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 1, "abc", 3), 0L);
    msqid64_ds ds;
    XT_ASSERT(t, msg_control_syscall((int)q, IPC_STAT | IPC_64, &ds) == 0);
    XT_EXPECT(t, ds.msg_perm.key == 0x77 && ds.msg_perm.mode == 0640);
    XT_EXPECT(t, ds.msg_cbytes == 3 && ds.msg_qnum == 1 && ds.msg_qbytes == 16384);
    // Above msgmnb with PRIV_RESOURCES, and above 16 bits.
    ds.msg_qbytes = 70000;
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_SET | IPC_64, &ds), 0L);
    msqid_old_ds old;
    XT_ASSERT(t, msg_control_syscall((int)q, IPC_STAT, &old) == 0);
    XT_EXPECT(t, old.msg_perm.key == 0x77 && old.msg_perm.mode == 0640);
    XT_EXPECT(t, old.msg_cbytes == 3 && old.msg_lcbytes == 3 && old.msg_qnum == 1);
    XT_EXPECT(t, old.msg_qbytes == 0xffff && old.msg_lqbytes == 70000);
    // An old-layout IPC_SET takes the 32-bit capacity when the 16-bit one is 0.
    old.msg_qbytes = 0;
    old.msg_lqbytes = 5000;
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_SET, &old), 0L);
    XT_ASSERT(t, msg_control_syscall((int)q, IPC_STAT | IPC_64, &ds) == 0);
    XT_EXPECT_EQ(t, ds.msg_qbytes, 5000u);

    msginfo info;
    long highest = msg_control_syscall(0, IPC_LIMITS, &info);
    XT_EXPECT_EQ(t, highest, (long)(q % IPCMNI));
    XT_EXPECT(t, info.msgpool == 256 && info.msgmap == 16384 && info.msgtql == 16384);
    XT_EXPECT(t, info.msgmax == 8192 && info.msgmnb == 16384 && info.msgssz == 16 &&
                     info.msgseg == 16384);
    XT_EXPECT_EQ(t, msg_control_syscall(0, MSG_USAGE, &info), highest);
    XT_EXPECT(t, info.msgpool == 1 && info.msgmap == 1 && info.msgtql == 3);
    XT_EXPECT_EQ(t, msg_control_syscall((int)(q % IPCMNI), MSG_STAT_BY_SLOT | IPC_64, &ds), q);
    static const struct {
        int id, cmd;
        long want;
    } bad[] = { { -1, IPC_STAT, -EINVAL }, { 0, -1, -EINVAL }, { 0, 13, -EINVAL },
                { 0, 7, -EINVAL } };
    for (const auto &b : bad)
        XT_EXPECT_EQ(t, msg_control_syscall(b.id, b.cmd, &ds), b.want);
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_STAT, (void *)0x20000000), (long)-EFAULT);
    XT_EXPECT_EQ(t, msg_control_syscall((int)q, IPC_RMID, nullptr), 0L);
    XT_EXPECT_EQ(t, msg_control_syscall(0, IPC_LIMITS, &info), 0L);
}

XTEST_SUITE_BOOT(ipc_msg, XTEST_CASE(msg_sizes), XTEST_CASE(msg_receive_by_type),
            XTEST_CASE(msg_capacity), XTEST_CASE(msg_waiting_receivers),
            XTEST_CASE(msg_wait_endings), XTEST_CASE(msg_control_records));
