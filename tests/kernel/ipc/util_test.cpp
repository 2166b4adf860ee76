// The common IPC layer: keys, ids and sequence numbers, the table limits,
// the permission test and who may change an object, the multiplexer's
// decoding, the /proc/sysvipc texts and the limits as settings.
#include "ipc_fixture.h"

#include <xumel/errno.h>
#include <xumel/vmstat.h>
#include <arch/powerpc/kernel/syscalls_internal.h>

// Keys name objects; a removed object's id goes stale when its index is
// used again, and IPC_PRIVATE always makes a new one.
static void ipc_keys_and_ids(xtest *t) {
    // While the object exists, its key gives the same id with or without IPC_CREAT. Only adding
    // IPC_EXCL turns finding it into a refusal.
    long a = msg_get_syscall(0x1234, IPC_CREAT | 0600);
    XT_ASSERT(t, a >= 0);
    XT_EXPECT_EQ(t, msg_get_syscall(0x1234, 0), a);
    XT_EXPECT_EQ(t, msg_get_syscall(0x1234, IPC_CREAT), a);
    XT_EXPECT_EQ(t, msg_get_syscall(0x1234, IPC_CREAT | IPC_EXCL), (long)-EEXIST);
    XT_EXPECT_EQ(t, msg_get_syscall(0x4321, 0600), (long)-ENOENT);
    long p1 = msg_get_syscall(IPC_PRIVATE, 0600), p2 = msg_get_syscall(IPC_PRIVATE, 0600);
    XT_EXPECT(t, p1 >= 0 && p2 >= 0 && p1 != p2 && p1 != a);

    XT_EXPECT_EQ(t, msg_control_syscall((int)a, IPC_RMID, nullptr), 0L);
    // The two private queues still hold their slots, so the index freed by the removal is the one
    // taken again. The remainder by IPCMNI is that index; the rest of the id is a sequence number,
    // and it has moved on.
    long b = msg_get_syscall(0x1234, IPC_CREAT | 0600);
    XT_EXPECT_EQ(t, b % IPCMNI, a % IPCMNI); // the index is used again
    XT_EXPECT(t, b != a);
    msqid64_ds ds;
    XT_EXPECT_EQ(t, msg_control_syscall((int)a, IPC_STAT | IPC_64, &ds), (long)-EIDRM);
    XT_EXPECT_EQ(t, msg_control_syscall((int)b, IPC_STAT | IPC_64, &ds), 0L);
    // An index with nothing in it gives -EINVAL, while the old id above gives -EIDRM because its
    // slot is held by an object of another sequence. This needs the last slot of the table to be
    // empty.
    XT_EXPECT_EQ(t, msg_control_syscall(IPCMNI - 1, IPC_STAT, &ds), (long)-EINVAL);
    // A stale id must not reach the object that took over the slot. The loop below proves it by
    // still removing b without an error.
    XT_EXPECT_EQ(t, msg_control_syscall((int)a, IPC_RMID, nullptr), (long)-EIDRM);
    const long left[] = { b, p1, p2 };
    for (long id : left)
        XT_EXPECT_EQ(t, msg_control_syscall((int)id, IPC_RMID, nullptr), 0L);
}

// The table's limit, and the count of semaphores in all sets.
static void ipc_table_limits(xtest *t) {
    // One entry more than the 128 sets allowed. The loop stops with made at 128 and the refusal
    // itself kept in ids[128], provided that no set exists beforehand.
    static long ids[129];
    int made = 0;
    for (; made < 129; made++) {
        ids[made] = sem_get_syscall(IPC_PRIVATE, 1, 0600);
        if (ids[made] < 0)
            break;
    }
    XT_EXPECT_EQ(t, made, 128);
    XT_EXPECT_EQ(t, ids[128], (long)-ENOSPC);
    for (int i = 0; i < made; i++)
        sem_control_syscall((int)ids[i], 0, IPC_RMID, 0);

    long sems[4];
    ipc_setting("sem", 0, sems, 4);
    // The second value limits the semaphores of all sets together, here to 10. Six fit, five more
    // would make 11 and are refused, and four make exactly 10.
    long fewer[4] = { sems[0], 10, sems[2], sems[3] };
    ipc_setting("sem", 1, fewer, 4);
    long six = sem_get_syscall(IPC_PRIVATE, 6, 0600);
    XT_EXPECT(t, six >= 0);
    XT_EXPECT_EQ(t, sem_get_syscall(IPC_PRIVATE, 5, 0600), (long)-ENOSPC);
    long four = sem_get_syscall(IPC_PRIVATE, 4, 0600);
    XT_EXPECT(t, four >= 0);
    // The total is used up at this point, yet the answer is -EINVAL and not -ENOSPC: a set larger
    // than one set may be is refused for its size first.
    XT_EXPECT_EQ(t, sem_get_syscall(IPC_PRIVATE, sems[0] + 1, 0600), (long)-EINVAL);
    XT_EXPECT_EQ(t, sem_get_syscall(IPC_PRIVATE, 0, 0600), (long)-EINVAL);
    XT_EXPECT_EQ(t, sem_get_syscall(IPC_PRIVATE, -1, 0600), (long)-EINVAL);
    sem_control_syscall((int)six, 0, IPC_RMID, 0);
    sem_control_syscall((int)four, 0, IPC_RMID, 0);
    ipc_setting("sem", 1, sems, 4);
    // Back at 0 only if each removal returned its semaphores and the refused requests were never
    // counted.
    XT_EXPECT_EQ(t, init_ipc_space.used_sems, 0);
}

// Access by the owner's, the group's and the others' bits; changes by the
// creator, the owner or PRIV_ADMIN only.

static int access_key;
// The flags are the access bits asked for when the key is looked up; granted and may_change are
// the answers wanted from the lookup and from IPC_SET. The two are independent: the owner of a
// 0400 queue is refused the 0200 bit but may still change the queue.
static const struct {
    const char *name;
    u32 mode;
    test_ident who;
    int flags;
    bool granted;
    bool may_change;
} access_cases[] = {
    { "owner reads 0600", 0600, ident_user(1000), 0400, true, true },
    { "owner writes 0400", 0400, ident_user(1000), 0200, false, true },
    { "group reads 0640", 0640, { 1001, 1001, 1001, 2000, caps_none, caps_none }, 0040, true, false },
    { "group writes 0640", 0640, { 1001, 1001, 1001, 2000, caps_none, caps_none }, 0020, false, false },
    { "other reads 0604", 0604, ident_user(1002), 0004, true, false },
    { "other reads 0600", 0600, ident_user(1002), 0004, false, false },
    { "root, both capabilities", 0600, ident_root, 0666, true, true },
};
static unsigned access_case;

// Packs both answers into one number: 1 for access granted, 2 for the change allowed. An
// unexpected error brings in -100 or -200, which keeps the result negative, so it can match none
// of the wanted values 0 to 3.
static long access_body(utask *u) {
    const auto &c = access_cases[access_case];
    if (become(c.who))
        return -ENOMEM;
    long got = msg_get_syscall(access_key, c.flags);
    // The record is filled by hand because some callers may not read the queue first. Owner, group
    // and mode repeat what the maker gave it, so the call tests the right to change without
    // altering who has access.
    msqid64_ds ds = {};
    ds.msg_qbytes = 16384;
    ds.msg_perm.uid = 1000;
    ds.msg_perm.gid = 2000;
    ds.msg_perm.mode = c.mode;
    long set = msg_control_syscall((int)u->arg, IPC_SET | IPC_64, &ds);
    return (got == u->arg ? 1 : got == -EACCES ? 0 : -100) | (set == 0 ? 2 : set == -EPERM ? 0 : -200);
}

static void ipc_access_and_change(xtest *t) {
    for (unsigned i = 0; i < ARRAY_SIZE(access_cases); i++) {
        const auto &c = access_cases[i];
        // Each case gets a key of its own, from 0x5000 upwards. The bodies capture nothing and run
        // as plain functions, so the key and the case index reach them through statics, set before
        // the task that reads them starts.
        access_key = 0x5000 + i;
        long id;
        {
            // Created by uid 1000 in group 2000.
            utask maker;
            maker.arg = c.mode;
            XT_ASSERT(t, utask_start(&maker, nullptr, [](utask *u) -> long {
                if (become({ 1000, 1000, 1000, 2000, caps_none, caps_none }))
                    return -ENOMEM;
                // Runs in a task of its own so that the queue's creator and owner are uid 1000 and
                // not the runner. The queue stays when the task ends, and the runner removes it at
                // the end of the case.
                return msg_get_syscall(access_key, IPC_CREAT | (int)u->arg);
            }, 0, "ipc-maker") == 0);
            utask_reap(&maker);
            id = maker.result;
        }
        XT_ASSERT(t, id >= 0);
        access_case = i;
        utask u;
        u.arg = id;
        XT_ASSERT(t, utask_start(&u, nullptr, access_body, 0, "ipc-access") == 0);
        utask_reap(&u);
        // For "group reads 0640" this is 1, for "owner writes 0400" it is 2, and for root it is 3.
        long want = (c.granted ? 1 : 0) | (c.may_change ? 2 : 0);
        if (u.result != want)
            xtest_fail(t, __FILE__, __LINE__, "%s: got %ld, want %ld", c.name, u.result, want);
        XT_EXPECT_EQ(t, msg_control_syscall((int)id, IPC_RMID, nullptr), 0L);
    }
}

// The status calls of every kind look their object up, check that the
// caller may read it and let it go again when refused: by id or by slot,
// refused to another user of a 0600 object, and for a stale id.
static const struct stat_kind {
    const char *name;
    long (*make)(void);
    long (*stat)(int id, int cmd);
    // The status command that takes an index instead of an id and answers with the object's full
    // id.
    int by_slot;
    void (*remove)(int id);
} stat_kinds[] = {
    { "msg", [] { return msg_get_syscall(IPC_PRIVATE, 0600); },
      [](int id, int cmd) {
          msqid64_ds ds;
          return msg_control_syscall(id, cmd | IPC_64, &ds);
      },
      MSG_STAT_BY_SLOT, [](int id) { msg_control_syscall(id, IPC_RMID, nullptr); } },
    { "sem", [] { return sem_get_syscall(IPC_PRIVATE, 2, 0600); },
      [](int id, int cmd) {
          semid64_ds ds;
          return sem_control_syscall(id, 0, cmd | IPC_64, (unsigned long)&ds);
      },
      SEM_STAT_BY_SLOT, [](int id) { sem_control_syscall(id, 0, IPC_RMID, 0); } },
    { "shm", [] { return shm_get_syscall(IPC_PRIVATE, PAGE_SIZE, 0600); },
      [](int id, int cmd) {
          shmid64_ds ds;
          return shm_control_syscall(id, cmd | IPC_64, &ds);
      },
      SHM_STAT_BY_SLOT, [](int id) { shm_control_syscall(id, IPC_RMID, nullptr); } },
};
// Tells the task body, which captures nothing, which kind is being tested. It is set before the
// task starts and stays put until the task is reaped.
static const stat_kind *stat_kind_now;

static void ipc_stat_checked(xtest *t) {
    for (const stat_kind &k : stat_kinds) {
        stat_kind_now = &k;
        long id = k.make();
        XT_ASSERT(t, id >= 0);
        int slot = (int)(id % IPCMNI);
        XT_EXPECT_EQ(t, k.stat((int)id, IPC_STAT), 0L);
        XT_EXPECT_EQ(t, k.stat(slot, k.by_slot), id);
        // Adding IPCMNI keeps the index and raises the sequence number by one, so the lookup finds
        // the slot occupied but by an object with another id.
        XT_EXPECT_EQ(t, k.stat((int)id + IPCMNI, IPC_STAT), (long)-EIDRM);
        utask u;
        u.arg = id;
        XT_ASSERT(t, utask_start(&u, nullptr, [](utask *x) -> long {
            if (become(ident_user(1002)))
                return -ENOMEM;
            // Both ways of naming the object are tried, since each has to make the permission
            // check and release the object on its own way out.
            long by_id = stat_kind_now->stat((int)x->arg, IPC_STAT);
            long by_slot = stat_kind_now->stat((int)(x->arg % IPCMNI), stat_kind_now->by_slot);
            return by_id == -EACCES && by_slot == -EACCES ? 0 : -1;
        }, 0, "ipc-stat") == 0);
        utask_reap(&u);
        if (u.result != 0)
            xtest_fail(t, __FILE__, __LINE__, "%s: another user read a 0600 object", k.name);
        // The refusals let the lock go: the owner reads it again.
        XT_EXPECT_EQ(t, k.stat((int)id, IPC_STAT), 0L);
        k.remove((int)id);
        XT_EXPECT_EQ(t, k.stat((int)id, IPC_STAT), (long)-EINVAL);
    }
}

// The multiplexer: the call in the low half, the version in the high half.
static void ipc_multiplexer(xtest *t) {
    long id = sys_ipc(IPCCALL_MSGGET, IPC_PRIVATE, 0600, 0, nullptr, 0);
    XT_ASSERT(t, id >= 0);
    static test_msg m;
    m.mtype = 7;
    memcpy(m.mtext, "hello", 5);
    XT_EXPECT_EQ(t, sys_ipc(IPCCALL_MSGSND, (int)id, 5, 0, &m, 0), 0L);
    static test_msg r;
    // In version 0 the receive call has no argument left for the type, so the pointer leads to
    // this pair of buffer and type. Version 1 passes the buffer directly and the type as the last
    // argument. Type 0 takes the first message, whatever its type.
    struct {
        void *msgp;
        long msgtyp;
    } kludge = { &r, 0 };
    XT_EXPECT_EQ(t, sys_ipc(IPCCALL_MSGRCV, (int)id, sizeof(r.mtext), 0, &kludge, 0), 5L);
    XT_EXPECT(t, r.mtype == 7 && !memcmp(r.mtext, "hello", 5));
    XT_EXPECT_EQ(t, sys_ipc(IPCCALL_MSGSND, (int)id, 2, 0, &m, 0), 0L);
    // The version sits above bit 16, so 1 << 16 selects version 1. Type 7 matches the message just
    // sent, and the result is its two bytes of text without the type.
    XT_EXPECT_EQ(t, sys_ipc(IPCCALL_MSGRCV | (1 << 16), (int)id, 100, 0, &r, 7), 2L);
    XT_EXPECT_EQ(t, sys_ipc(IPCCALL_MSGRCV, (int)id, 100, 0, nullptr, 0), (long)-EINVAL);

    long sid = sys_ipc(IPCCALL_SEMGET, IPC_PRIVATE, 2, 0600, nullptr, 0);
    XT_ASSERT(t, sid >= 0);
    // The semaphore call reads its value through the pointer. The pointer is therefore needed even
    // for GETVAL, which has no use for the value, and a null one gives -EINVAL.
    unsigned long val = 9;
    XT_EXPECT_EQ(t, sys_ipc(IPCCALL_SEMCTL, (int)sid, 1, SETVAL, &val, 0), 0L);
    XT_EXPECT_EQ(t, sys_ipc(IPCCALL_SEMCTL, (int)sid, 1, GETVAL, &val, 0), 9L);
    XT_EXPECT_EQ(t, sys_ipc(IPCCALL_SEMCTL, (int)sid, 1, GETVAL, nullptr, 0), (long)-EINVAL);
    sembuf op = { 1, -4, 0 };
    // Takes 4 from the 9 set above. The 5 that remain are too few for the -6 of the timed call
    // below, so that call has to wait.
    XT_EXPECT_EQ(t, sys_ipc(IPCCALL_SEMOP, (int)sid, 1, 0, &op, 0), 0L);
    XT_EXPECT_EQ(t, semval((int)sid, 1), 5L);
    // A time-out that has run out at once (the wait sleeps: in a thread).
    utask u;
    u.arg = sid;
    XT_ASSERT(t, utask_start(&u, nullptr, [](utask *x) -> long {
        // With a time-out of zero, the -6 on a value of 5 ends in -EAGAIN and leaves the 5
        // untouched. The time-out travels as the last argument, a pointer cast to long.
        static const timespec none = { 0, 0 };
        static sembuf op6 = { 1, -6, 0 };
        return sys_ipc(IPCCALL_SEMTIMEDOP, (int)x->arg, 1, 0, &op6, (long)&none);
    }, 0, "ipc-timedop") == 0);
    utask_reap(&u);
    XT_EXPECT_EQ(t, u.result, (long)-EAGAIN);
    XT_EXPECT_EQ(t, semval((int)sid, 1), 5L);

    static const unsigned unknown[] = { 0, 5, 15, 20, 25, 99 };
    for (unsigned call : unknown)
        XT_EXPECT_EQ(t, sys_ipc(call, 0, 0, 0, nullptr, 0), (long)-ENOSYS);
    XT_EXPECT_EQ(t, sys_ipc(IPCCALL_MSGCTL, (int)id, IPC_RMID, 0, nullptr, 0), 0L);
    XT_EXPECT_EQ(t, sys_ipc(IPCCALL_SEMCTL, (int)sid, 0, IPC_RMID, &val, 0), 0L);
}

// /proc/sysvipc: the header alone with no object, then one line each.
static void ipc_proc_texts(xtest *t) {
    // Static, which keeps these 1.5 KB off the stack.
    static char text[1024], want[512];
    const char *msg_header = "       key      msqid perms      cbytes       qnum lspid lrpid   uid   "
                             "gid  cuid  cgid      stime      rtime      ctime\n";
    XT_EXPECT_STREQ(t, proc_text("sysvipc/msg", text, sizeof(text)), msg_header);
    proc_dir_entry *de = entry_at(&proc_root_entry, "sysvipc/sem");
    XT_EXPECT(t, de && (de->mode & 0777) == 0444);

    long q = msg_get_syscall(0x1234, IPC_CREAT | 0640);
    // A negative key, to check that the listing prints keys as signed numbers: the line must show
    // -5.
    long s = sem_get_syscall(-5, 3, IPC_CREAT | 0600);
    XT_ASSERT(t, q >= 0 && s >= 0);
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 1, "abcdef", 6), 0L);
    XT_EXPECT_EQ(t, msgsnd_text((int)q, 2, "xy", 2), 0L);
    msqid64_ds mds;
    // The times are taken from the queue's own record after the last send, so the wanted line does
    // not depend on the clock. Two messages of 6 and 2 bytes give 8 bytes and a count of 2;
    // nothing was received, so the last receiver and its time are 0.
    XT_ASSERT(t, msg_control_syscall((int)q, IPC_STAT | IPC_64, &mds) == 0);
    proc_text("sysvipc/msg", text, sizeof(text));
    int n = snprintf(want, sizeof(want), "%s%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n",
                     msg_header, 0x1234, (int)q, 0640, 8ul, 2ul, (unsigned)current->pid, 0u,
                     0u, 0u, 0u, 0u,
                     (unsigned long)mds.msg_stime, 0ul, (unsigned long)mds.msg_ctime);
    XT_EXPECT(t, n > 0);
    XT_EXPECT_STREQ(t, text, want);

    semid64_ds sds;
    XT_ASSERT(t, sem_control_syscall((int)s, 0, IPC_STAT | IPC_64, (unsigned long)&sds) == 0);
    proc_text("sysvipc/sem", text, sizeof(text));
    // No operation was done on the set, so its operation time is 0. The change time comes from the
    // record read above.
    snprintf(want, sizeof(want),
             "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n"
             "%10d %10d  %4o %10lu %5u %5u %5u %5u %10lu %10lu\n",
             -5, (int)s, 0600, 3ul, 0u, 0u, 0u, 0u, 0ul, (unsigned long)sds.sem_ctime);
    XT_EXPECT_STREQ(t, text, want);
    msg_control_syscall((int)q, IPC_RMID, nullptr);
    sem_control_syscall((int)s, 0, IPC_RMID, 0);
}

// msgmni follows the memory until it is set by hand; auto_msgmni brings
// the recomputation back.
static void ipc_msgmni_settings(xtest *t) {
    sysinfo i;
    si_meminfo(&i);
    // One thirty-second of low memory, divided by the 16384 bytes of a full queue, then kept
    // within 16 and IPCMNI. With 65536 low pages of 4096 bytes: 65536 / 32 = 2048, times 4096 =
    // 8388608, over 16384 = 512 queues. Dividing by 32 before multiplying by the unit keeps the
    // product small.
    long expect = (long)(((i.totalram - i.totalhigh) / 32 * i.mem_unit) / 16384);
    if (expect < 16)
        expect = 16;
    if (expect > IPCMNI)
        expect = IPCMNI;
    XT_EXPECT_EQ(t, ipc_setting_get("msgmni"), expect);
    XT_EXPECT_EQ(t, ipc_setting_get("auto_msgmni"), 1L);
    // Writing a number by hand also switches auto_msgmni off. The refused 2 below must leave it
    // off, and writing 1 recomputes msgmni at once.
    ipc_setting_set("msgmni", 100);
    XT_EXPECT_EQ(t, ipc_setting_get("msgmni"), 100L);
    XT_EXPECT_EQ(t, ipc_setting_get("auto_msgmni"), 0L);
    long bad = 2;
    XT_EXPECT_EQ(t, ipc_setting("auto_msgmni", 1, &bad, 1), (long)-EINVAL);
    ipc_setting_set("auto_msgmni", 1);
    XT_EXPECT_EQ(t, ipc_setting_get("msgmni"), expect);
    XT_EXPECT_EQ(t, ipc_setting_get("auto_msgmni"), 1L);
    XT_EXPECT_EQ(t, ipc_setting_get("msgmax"), 8192L);
    XT_EXPECT_EQ(t, ipc_setting_get("msgmnb"), 16384L);
    long sem[4];
    XT_EXPECT_EQ(t, ipc_setting("sem", 0, sem, 4), 0L);
    // In order: semaphores in one set, semaphores in all sets, operations in one call, and sets.
    XT_EXPECT(t, sem[0] == 250 && sem[1] == 32000 && sem[2] == 32 && sem[3] == 128);
    // The table sits under kernel/ with the ids and modes of the keys.
    static const struct {
        const char *name;
        int id;
    } keys[] = { { "shmmax", 34 }, { "shmall", 41 }, { "shmmni", 45 }, { "msgmax", 35 },
                 { "msgmni", 42 }, { "msgmnb", 36 },  { "sem", 43 },    { "auto_msgmni", 0 } };
    for (const auto &k : keys) {
        sysctl_table *e = ipc_key(k.name);
        XT_EXPECT(t, e && e->binary_id == k.id && e->mode == 0644);
    }
    XT_EXPECT_EQ(t, ipc_setting_get("shmmax"), 0x2000000L);
    XT_EXPECT_EQ(t, ipc_setting_get("shmmni"), 4096L);
    // The binary form reads the field as it lies in memory.
    sysctl_table *e = ipc_key("msgmax");
    int msgmax = 0;
    // On the way in this is the room in the buffer; on the way out it is the number of bytes
    // written.
    size_t len = sizeof(msgmax);
    XT_EXPECT_EQ(t, e->binary_strategy(e, &msgmax, &len, nullptr, 0), 1);
    XT_EXPECT(t, msgmax == 8192 && len == sizeof(int));
    e = ipc_key("msgmni");
    int mni = 200;
    // A write through the binary form must have the same side effect as one through the text form:
    // msgmni becomes 200 and auto_msgmni goes off.
    XT_EXPECT_EQ(t, e->binary_strategy(e, nullptr, nullptr, &mni, sizeof(mni)), 1);
    XT_EXPECT_EQ(t, ipc_setting_get("msgmni"), 200L);
    XT_EXPECT_EQ(t, ipc_setting_get("auto_msgmni"), 0L);
    // Puts the computed value back, so that the 200 does not stay behind for whatever runs next.
    ipc_setting_set("auto_msgmni", 1);
    XT_EXPECT_EQ(t, ipc_setting_get("msgmni"), expect);
}

XTEST_SUITE_BOOT(ipc, XTEST_CASE(ipc_keys_and_ids), XTEST_CASE(ipc_table_limits),
            XTEST_CASE(ipc_access_and_change), XTEST_CASE(ipc_stat_checked),
            XTEST_CASE(ipc_multiplexer),
            XTEST_CASE(ipc_proc_texts), XTEST_CASE(ipc_msgmni_settings));
