// Shared memory: segment sizes and limits, the backing file's name,
// attaching at chosen, rounded and refused addresses with the data shared
// between attachments, detaching whole and split attachments, removal
// while attached, pinning, and the control records.
#include "ipc_fixture.h"
#include <tests/kernel/mm/mm_fixture.h>

#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/uaccess.h>

static const unsigned long P = PAGE_SIZE;

// The rows run in order and depend on each other: the 32 MB row creates key 0x1234, and the two
// rows after it that use the key look up that same segment. A negative want must be met exactly,
// while 0 accepts whatever id comes back.
static void shm_sizes(xtest *t) {
    static const struct {
        const char *name;
        key_t key;
        size_t size;
        int flags;
        long want; // >= 0: an id
    } cases[] = {
        { "0 bytes", IPC_PRIVATE, 0, 0600, -EINVAL },
        { "32 MB", 0x1234, 0x2000000, IPC_CREAT | 0600, 0 },
        { "32 MB and a byte", IPC_PRIVATE, 0x2000001, 0600, -EINVAL },
        { "the key, larger", 0x1234, 0x2000001, 0, -EINVAL },
        { "the key, smaller", 0x1234, 100, 0, 0 },
        { "huge pages", IPC_PRIVATE, P, SHM_HUGE_PAGES | 0600, -ENOSYS },
    };
    // Keeps the first id handed out, so the later lookup of 0x1234 with a smaller size does not
    // replace it. Removing this one id must bring shm_tot back to 0 at the end, which also shows
    // that the lookup made no second segment.
    long big = -1;
    for (const auto &c : cases) {
        long got = shm_get_syscall(c.key, c.size, c.flags);
        bool ok = c.want < 0 ? got == c.want : got >= 0;
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "%s: got %ld", c.name, got);
        if (got >= 0 && big < 0)
            big = got;
    }
    XT_ASSERT(t, big >= 0);
    // The total is counted in pages: 0x2000000 bytes over 4096 is 0x2000. It is compared as an
    // absolute number, so no other segment may exist when this case starts, and the refused sizes
    // must have charged nothing.
    XT_EXPECT_EQ(t, init_ipc_space.shm_tot, 0x2000);
    // The backing file is named after the key.
    {
        ipc_object_perm *p;
        // Success is 0 and leaves the object locked, so the block has to reach ipc_unlock below.
        // Only expectations, not assertions, stand between the two.
        XT_ASSERT(t, !ipc_lock_id(&init_ipc_space.ids[IPC_SHM_IDS], (int)big, &p));
        // Stepping one whole ipc_object_perm past p lands on the member that follows it in the
        // segment's record. A new member placed between them would make this read something other
        // than the file pointer.
        file *f = *(file **)(p + 1); // the backing file follows the permission record
        const hashed_name &n = f->f_path.dentry->d_name;
        // "SYSV" and the key as eight hex digits make 4 + 8 = 12 characters. The length is checked
        // first, so the comparison does not depend on a terminator.
        XT_EXPECT(t, n.len == 12 && !memcmp(n.name, "SYSV00001234", 12));
        XT_EXPECT_EQ(t, (long)file_inode(f)->i_ino, big);
        ipc_unlock(p);
    }
    // All segments together: shmall pages.
    unsigned long all = init_ipc_space.shm_ctlall;
    // The big segment already holds 0x2000 pages, which leaves room for two. Three more would make
    // 0x2003 and are refused; two make exactly 0x2002 and fit, so the limit itself is still
    // allowed. The old value is put back below because init_ipc_space is shared with the other
    // cases.
    init_ipc_space.shm_ctlall = 0x2000 + 2;
    XT_EXPECT_EQ(t, shm_get_syscall(IPC_PRIVATE, 3 * P, 0600), (long)-ENOSPC);
    long two = shm_get_syscall(IPC_PRIVATE, 2 * P, 0600);
    XT_EXPECT(t, two >= 0);
    init_ipc_space.shm_ctlall = all;
    XT_EXPECT_EQ(t, shm_control_syscall((int)two, IPC_RMID, nullptr), 0L);
    XT_EXPECT_EQ(t, shm_control_syscall((int)big, IPC_RMID, nullptr), 0L);
    XT_EXPECT_EQ(t, init_ipc_space.shm_tot, 0);
}

// Attaching in a test process; results in order in att[].

static long att[16];
// shm_attach_detach sets this to 0 before it starts the task and reads the results only after
// reaping it, so the two never touch the array together. A seventeenth note is dropped instead of
// being written past the end.
static int att_n;
static void note(long v) {
    if (att_n < 16)
        att[att_n++] = v;
}

// Folds the status and the address into one number, so that a step can be compared with a single
// wanted value. A refusal stays negative, and the addresses A and B are positive as a long, so the
// two cannot be mixed up.
static long attach(int id, unsigned long addr, int flags) {
    unsigned long raddr = 0;
    long ret = shm_attach(id, (void *)addr, flags, &raddr);
    return ret ? ret : (long)raddr;
}

static long nattch(int id) {
    shmid64_ds ds;
    long r = shm_control_syscall(id, IPC_STAT | IPC_64, &ds);
    return r ? r : (long)ds.shm_nattch;
}

// The bases lie 1 MB apart, so a two-page segment at A ends long before B and the only overlap is
// the one the test asks for.
static const unsigned long A = 0x40000000, B = 0x40100000;

// Each step works on the attachments the earlier ones left behind, and its position is its index
// in the want table of shm_attach_detach. Adding or moving a note means changing that table and
// the size of att too.
static long attach_body(utask *u) {
    int id = (int)u->arg;
    note(attach(id, A, 0));                 // 0: at A
    note(attach(id, B + 0x10, 0));          // 1: unaligned: refused
    note(attach(id, B + 0x10, SHM_RND));    // 2: rounded down to B
    // The segment covers two pages from A, so its second page is already taken. The address is
    // page-aligned, which leaves the overlap as the reason for the refusal.
    note(attach(id, A + P, 0));             // 3: overlaps the first
    note(attach(id, 0, SHM_REPLACE));       // 4: replace without an address
    note(nattch(id));                       // 5: two attachments
    // The data is the same at both.
    (void)put_user(0x5aa5u, (u32 *)(A + 8));
    // Starting from 0 lets a failed read, or two attachments with pages of their own, show up as
    // something other than 0x5aa5.
    u32 v = 0;
    (void)get_user(v, (u32 *)(B + 8));
    note(v);                                // 6
    note(shm_detach_syscall((void *)(A + P)));  // 7: not a segment start
    note(shm_detach_syscall((void *)(A + 4)));  // 8: unaligned
    // A protection change splits the attachment: both pieces count, and
    // one detach takes them both.
    note(sys_mprotect(B + P, P, PROT_READ)); // 9
    // The attachment at A counts once and the two pieces at B once each. The count also proves
    // that the refused detaches in steps 7 and 8 took nothing away.
    note(nattch(id));                       // 10: three
    note(shm_detach_syscall((void *)B));    // 11
    note(shm_detach_syscall((void *)A));    // 12
    // The segment outlives its last detach because nobody has removed it yet, so the status call
    // still works and reports 0 instead of an error.
    note(nattch(id));                       // 13: none
    note(shm_detach_syscall((void *)A));    // 14: nothing left there
    long ro = attach(id, 0, SHM_RDONLY);
    vm_area_struct *vma = mm_find_vma_now(current->addr_space, (unsigned long)ro);
    note(ro > 0 && vma && !(vma->vm_flags & MAPF_WRITE)); // 15: read-only
    shm_detach_syscall((void *)ro);
    return 0;
}

static void shm_attach_detach(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    long id = shm_get_syscall(IPC_PRIVATE, 2 * P, 0600);
    XT_ASSERT(t, id >= 0);
    utask u;
    u.arg = id;
    att_n = 0;
    XT_ASSERT(t, utask_start(&u, &s, attach_body, 0, "shm-attach") == 0);
    // Read before utask_reap, while the task is still there to ask. It is compared with shm_lpid
    // below, since this task made the last attach and detach.
    pid_t attacher = u.task->task_id;
    utask_reap(&u);
    XT_ASSERT(t, att_n == 16);
    const long want[16] = { (long)A, -EINVAL, (long)B, -EINVAL, -EINVAL, 2, 0x5aa5, -EINVAL,
                            -EINVAL, 0, 3, 0, 0, 0, -EINVAL, 1 };
    for (int i = 0; i < 16; i++)
        if (att[i] != want[i])
            xtest_fail(t, __FILE__, __LINE__, "step %d: got %ld, want %ld", i, att[i], want[i]);
    shmid64_ds ds;
    XT_ASSERT(t, shm_control_syscall((int)id, IPC_STAT | IPC_64, &ds) == 0);
    XT_EXPECT_EQ(t, ds.shm_lpid, attacher);
    XT_EXPECT(t, ds.shm_atime != 0 && ds.shm_dtime != 0);
    XT_EXPECT_EQ(t, shm_control_syscall((int)id, IPC_RMID, nullptr), 0L);
    futex_space_destroy(&s);
}

// Removed while attached: the key goes at once, the segment with the
// last detach.

static long rmid_body(utask *u) {
    // A failed step ends the body with its own small negative number: -1 for the removal, -2 for
    // the key, -3 for the listing. The case wants 0, so the number in a failure tells where it
    // stopped.
    int id = (int)u->arg;
    long a = attach(id, 0, 0);
    if (a < 0)
        return a;
    if (shm_control_syscall(id, IPC_RMID, nullptr))
        return -1;
    // The key makes a new segment now.
    long again = shm_get_syscall(0x4242, P, IPC_CREAT | IPC_EXCL | 0600);
    // IPC_EXCL would refuse a key that still led to the old segment, and the comparison of ids
    // rules out getting that segment back under its old id.
    if (again < 0 || again == id)
        return -2;
    // Nothing is attached to the new segment, so it goes at once. That leaves the old one alone in
    // the listing and lets the caller expect an empty table after the detach.
    shm_control_syscall((int)again, IPC_RMID, nullptr);
    static char text[1024];
    proc_text("sysvipc/shm", text, sizeof(text));
    // The one left: key 0, the destroy bit in its mode, one attachment.
    char want[64];
    // Mode 01600 is the destroy bit 01000 on top of 0600. The wanted text stops after the size, so
    // the process ids and times in the rest of the line do not matter.
    snprintf(want, sizeof(want), "%10d %10d  %4o %10lu", 0, id, 01600, (unsigned long)P);
    if (!strstr(text, want))
        return -3;
    long d = shm_detach_syscall((void *)a);
    return d ? d : 0;
}

static void shm_removed_while_attached(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    long id = shm_get_syscall(0x4242, P, IPC_CREAT | 0600);
    XT_ASSERT(t, id >= 0);
    utask u;
    u.arg = id;
    XT_ASSERT(t, utask_start(&u, &s, rmid_body, 0, "shm-rmid") == 0);
    utask_reap(&u);
    XT_EXPECT_EQ(t, u.result, 0L);
    shmid64_ds ds;
    // -EINVAL rather than -EIDRM, because the slot is now empty and not held by a newer object.
    XT_EXPECT_EQ(t, shm_control_syscall((int)id, IPC_STAT | IPC_64, &ds), (long)-EINVAL);
    XT_EXPECT_EQ(t, init_ipc_space.ids[IPC_SHM_IDS].in_use, 0);
    XT_EXPECT_EQ(t, init_ipc_space.shm_tot, 0);
    static char text[512];
    const char *header = "       key      shmid perms       size  cpid  lpid nattch   uid   gid  "
                         "cuid  cgid      atime      dtime      ctime\n";
    XT_EXPECT_STREQ(t, proc_text("sysvipc/shm", text, sizeof(text)), header);
    futex_space_destroy(&s);
}

// Pinning needs PRIV_LOCK_MEMORY, or the owner with a locked-memory limit.
static void shm_pin(xtest *t) {
    // Others may read this segment. The second user below can therefore fill its record with
    // IPC_STAT, and the -EPERM answers come from the right to change, not from the right to read.
    long id = shm_get_syscall(IPC_PRIVATE, 2 * P, 0644);
    XT_ASSERT(t, id >= 0);
    XT_EXPECT_EQ(t, shm_control_syscall((int)id, SHM_PIN, nullptr), 0L);
    shmid64_ds ds;
    XT_ASSERT(t, shm_control_syscall((int)id, IPC_STAT | IPC_64, &ds) == 0);
    XT_EXPECT(t, ds.shm_perm.mode & SHM_PINNED);
    XT_EXPECT_EQ(t, shm_control_syscall((int)id, SHM_UNPIN, nullptr), 0L);
    XT_ASSERT(t, shm_control_syscall((int)id, IPC_STAT | IPC_64, &ds) == 0);
    XT_EXPECT(t, !(ds.shm_perm.mode & SHM_PINNED));

    utask u;
    u.arg = id;
    XT_ASSERT(t, utask_start(&u, nullptr, [](utask *x) -> long {
        if (become(ident_user(1000)))
            return -ENOMEM;
        current->group_sig->rlim[RLIMIT_MEMLOCK].rlim_cur = 0;
        long not_owner = shm_control_syscall((int)x->arg, SHM_PIN, nullptr);
        shmid64_ds d;
        long stat = shm_control_syscall((int)x->arg, IPC_STAT | IPC_64, &d);
        long set = shm_control_syscall((int)x->arg, IPC_SET | IPC_64, &d);
        // The comparison yields 1 when all three answers are right. The case wants exactly 1, so
        // neither 0 nor the -ENOMEM of a failed identity change passes.
        return not_owner == -EPERM && stat == 0 && set == -EPERM;
    }, 0, "shm-pin") == 0);
    utask_reap(&u);
    XT_EXPECT_EQ(t, u.result, 1L);
    // Now it is theirs, and without a locked-memory limit still refused.
    XT_ASSERT(t, shm_control_syscall((int)id, IPC_STAT | IPC_64, &ds) == 0);
    // The record was read afresh just above, so setting it hands the segment to uid 1000 and
    // writes the other fields back as they were.
    ds.shm_perm.uid = 1000;
    XT_EXPECT_EQ(t, shm_control_syscall((int)id, IPC_SET | IPC_64, &ds), 0L);
    XT_ASSERT(t, utask_start(&u, nullptr, [](utask *x) -> long {
        if (become(ident_user(1000)))
            return -ENOMEM;
        rlimit *r = &current->group_sig->rlim[RLIMIT_MEMLOCK];
        r->rlim_cur = 0;
        long without = shm_control_syscall((int)x->arg, SHM_PIN, nullptr);
        // Sixteen pages are more than the segment's two, so the same owner who was refused at a
        // limit of 0 can now pin it. The limit belongs to the task's own group, so the runner's
        // stays as it was.
        r->rlim_cur = 16 * PAGE_SIZE;
        long with = shm_control_syscall((int)x->arg, SHM_PIN, nullptr);
        long unpin = shm_control_syscall((int)x->arg, SHM_UNPIN, nullptr);
        return without == -EPERM && with == 0 && unpin == 0;
    }, 0, "shm-pin") == 0);
    utask_reap(&u);
    XT_EXPECT_EQ(t, u.result, 1L);
    XT_EXPECT_EQ(t, shm_control_syscall((int)id, IPC_RMID, nullptr), 0L);
}

// The records: limits in both layouts, usage with the resident pages,
// both layouts of IPC_STAT, the statistics by slot, and the refusals.
static void shm_control_records(xtest *t) {
    futex_space s;
    XT_ASSERT(t, futex_space_create(&s, 1));
    long id = shm_get_syscall(0x77, 3 * P, IPC_CREAT | 0640);
    XT_ASSERT(t, id >= 0);
    utask u;
    u.arg = id;
    XT_ASSERT(t, utask_start(&u, &s, [](utask *x) -> long {
        long a = attach((int)x->arg, 0, 0);
        if (a < 0)
            return a;
        // Two of the three pages come in.
        (void)put_user(1u, (u32 *)a);
        (void)put_user(1u, (u32 *)(a + 2 * PAGE_SIZE));
        // The touched pages belong to the segment and not to the attachment. They still count as
        // resident after the detach, which is why the usage below shows shm_rss 2 of shm_tot 3
        // while shm_nattch is 0.
        return shm_detach_syscall((void *)a);
    }, 0, "shm-touch") == 0);
    pid_t toucher = u.task->task_id;
    utask_reap(&u);
    XT_EXPECT_EQ(t, u.result, 0L);

    shminfo old_info;
    long highest = shm_control_syscall(0, IPC_LIMITS, &old_info);
    // The limits call returns the highest index in use. With one segment in the table, that is the
    // index part of its id.
    XT_EXPECT_EQ(t, highest, (long)(id % IPCMNI));
    XT_EXPECT(t, old_info.shmmax == 0x2000000 && old_info.shmmin == 1 &&
                     old_info.shmmni == 4096 && old_info.shmseg == 4096 &&
                     old_info.shmall == 0x200000);
    shminfo64 info;
    XT_EXPECT_EQ(t, shm_control_syscall(0, IPC_LIMITS | IPC_64, &info), highest);
    XT_EXPECT(t, info.shmmax == 0x2000000 && info.shmall == 0x200000);
    shm_usage_info usage;
    XT_EXPECT_EQ(t, shm_control_syscall(0, SHM_USAGE, &usage), highest);
    XT_EXPECT(t, usage.used_ids == 1 && usage.shm_tot == 3 && usage.shm_rss == 2 &&
                     usage.shm_swp == 0);

    shmid64_ds ds;
    XT_ASSERT(t, shm_control_syscall((int)id, IPC_STAT | IPC_64, &ds) == 0);
    XT_EXPECT(t, ds.shm_perm.key == 0x77 && ds.shm_perm.mode == 0640 &&
                     ds.shm_segsz == 3 * P && ds.shm_nattch == 0);
    XT_EXPECT_EQ(t, ds.shm_lpid, toucher);
    XT_EXPECT_EQ(t, ds.shm_cpid, current->pid); // made by the runner
    shmid_old_ds old;
    XT_ASSERT(t, shm_control_syscall((int)id, IPC_STAT, &old) == 0);
    XT_EXPECT(t, old.shm_perm.key == 0x77 && old.shm_segsz == (int)(3 * P) &&
                     old.shm_ctime == ds.shm_ctime);
    // Takes the bare index and returns the full id, sequence part included.
    XT_EXPECT_EQ(t, shm_control_syscall((int)(id % IPCMNI), SHM_STAT_BY_SLOT | IPC_64, &ds), id);
    static const int bad_cmds[] = { 15, 4, -1 };
    for (int cmd : bad_cmds)
        XT_EXPECT_EQ(t, shm_control_syscall((int)id, cmd, &ds), (long)-EINVAL);
    XT_EXPECT_EQ(t, shm_control_syscall(-1, IPC_STAT, &ds), (long)-EINVAL);
    XT_EXPECT_EQ(t, shm_control_syscall((int)id, IPC_RMID, nullptr), 0L);
    futex_space_destroy(&s);
}

XTEST_SUITE_BOOT(ipc_shm, XTEST_CASE(shm_sizes), XTEST_CASE(shm_attach_detach),
            XTEST_CASE(shm_removed_while_attached), XTEST_CASE(shm_pin),
            XTEST_CASE(shm_control_records));
