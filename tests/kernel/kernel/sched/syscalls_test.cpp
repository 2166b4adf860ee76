// The scheduler's system calls: policy changes with the checks of an
// unprivileged caller, the user-memory forms and their errors, nice, the
// priority ranges and round-robin interval, affinity on one processor, and
// the emergency reset of real-time user tasks.
#include <kernel/sched/sched_internal.h>
#include <tests/kernel/mm/mm_fixture.h>

#include <xumel/errno.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include <tests/kernel/kernel/task_fixture.h>

// An address the copy to or from the caller must fail on, so a call that gets as far as using it
// answers -EFAULT. A null pointer is different: setparam and getparam refuse it earlier with
// -EINVAL.
#define BAD_USER ((int *)0x00003000)

// Writes the current value straight into the signal group of the running task and leaves the
// maximum alone, so no limit-setting call or its checks are involved.
static void set_rlimit(int res, unsigned long cur) { current->group_sig->rlim[res].rlim_cur = cur; }

// One unprivileged task walking through requests: each row's real-time
// limit is in force for its request, which starts from the state the rows
// before left.
static void sched_unprivileged_policy(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_ASSERT(t, become(ident_user(900)) == 0);
        static const struct {
            unsigned long limit;
            int policy, prio, want;
            // What the task must hold after the call. A refused row repeats the state of the row
            // before it, which proves that a failed request changes nothing: after FIFO 12 is
            // refused the task is still FIFO at 10.
            unsigned want_policy, want_level;
        } rows[] = {
            { 0, SCHED_FIFO, 1, -EPERM, SCHED_NORMAL, 0 },  // no real-time allowance
            { 20, SCHED_FIFO, 21, -EPERM, SCHED_NORMAL, 0 }, // above the limit
            { 20, SCHED_FIFO, 20, 0, SCHED_FIFO, 20 },
            { 5, SCHED_FIFO, 10, 0, SCHED_FIFO, 10 },   // lowering is always allowed
            { 5, SCHED_FIFO, 12, -EPERM, SCHED_FIFO, 10 }, // above both limit and level
            { 0, SCHED_RR, 5, -EPERM, SCHED_FIFO, 10 },    // a policy change needs a limit
            { 0, SCHED_FIFO, 0, -EINVAL, SCHED_FIFO, 10 },
            { 0, SCHED_NORMAL | SCHED_RESET_ON_FORK, 0, 0, SCHED_NORMAL, 0 },
            { 0, SCHED_BATCH, 0, -EPERM, SCHED_NORMAL, 0 }, // clearing reset-on-fork
            { 0, SCHED_IDLE | SCHED_RESET_ON_FORK, 0, 0, SCHED_IDLE, 0 },
            { 0, SCHED_NORMAL | SCHED_RESET_ON_FORK, 0, -EPERM, SCHED_IDLE, 0 }, // idle stays
        };
        // The order of the rows matters: FIFO 10 under a limit of 5 passes only because the row
        // before left the task at 20, so the request lowers it.
        for (const auto &r : rows) {
            set_rlimit(RLIMIT_RTPRIO, r.limit);
            XT_EXPECT_EQ(t, sched_setscheduler(current, r.policy, r.prio), r.want);
            // The policy field holds the bare policy. The reset-on-fork bit is kept apart from it,
            // and only sys_sched_getscheduler joins the two again.
            XT_EXPECT_EQ(t, current->policy, r.want_policy);
            XT_EXPECT_EQ(t, current->rt_level, r.want_level);
        }
        XT_EXPECT_EQ(t, sys_sched_getscheduler(0), (long)(SCHED_IDLE | SCHED_RESET_ON_FORK));
        // The privilege lifts every check.
        XT_ASSERT(t, become(ident_root) == 0);
        XT_EXPECT_EQ(t, sched_setscheduler(current, SCHED_FIFO | SCHED_RESET_ON_FORK, 10), 0);
        // SCHED_FIFO is 1 and the reset-on-fork bit is 0x40000000.
        XT_EXPECT_EQ(t, sys_sched_getscheduler(0), 0x40000001L);
        int p = 30;
        XT_EXPECT_EQ(t, sys_sched_setparam(0, &p), 0); // keeps the policy and the bit
        XT_EXPECT_EQ(t, sys_sched_getscheduler(0), 0x40000001L);
        // Cleared so that the 30 expected below can only have come from the call.
        p = 0;
        XT_EXPECT_EQ(t, sys_sched_getparam(0, &p), 0);
        XT_EXPECT_EQ(t, p, 30);
        // A real-time level maps to prio 99 - level, so 30 gives 69.
        XT_EXPECT_EQ(t, current->prio, 69);
        // Without the flag this also clears reset-on-fork, which the unprivileged SCHED_BATCH row
        // above was refused; here the root identity allows it.
        XT_EXPECT_EQ(t, sched_setscheduler(current, SCHED_NORMAL, 0), 0);
    }), 0);
}

// Changing another task needs the same owner or the privilege.
static void sched_other_owner(xtest *t) {
    // One privilege alone, so the last row, whose uids both differ from the partner's 901, can
    // succeed for no other reason.
    kernel_cap_t prio_only = caps_none;
    cap_raise(prio_only, PRIV_PRIORITY);
    const struct {
        test_ident caller;
        long want;
    } rows[] = {
        { ident_user(902), -EPERM },
        { { 902, 901, 902, 902, caps_none, caps_none }, 0 }, // effective uid = its uid
        { { 901, 902, 902, 902, caps_none, caps_none }, -EPERM }, // real uid does not count
        { { 902, 902, 902, 902, prio_only, prio_only }, 0 },
    };
    // Each row gets a new thread and a new partner: become changes the caller's identity, and a
    // permitted request leaves the partner in SCHED_BATCH.
    for (const auto &r : rows) {
        XT_EXPECT_EQ(t, run_in_thread([&]() {
            partner pt;
            XT_ASSERT(t, partner_start(pt, ident_user(901)));
            pid_t pid = pt.task->task_id;
            XT_ASSERT(t, become(r.caller) == 0);
            int prio = 0;
            // Bit 0 stands for processor 0, a valid mask, so the result of the affinity call
            // depends on the owner check alone.
            unsigned long one = 1;
            XT_EXPECT_EQ(t, sched_setscheduler_by_pid(pid, SCHED_BATCH, &prio), r.want);
            XT_EXPECT_EQ(t, sys_sched_setaffinity(pid, 4, &one), r.want);
            unsigned policy = r.want ? SCHED_NORMAL : SCHED_BATCH;
            XT_EXPECT_EQ(t, pt.task->policy, policy);
            partner_stop(pt);
        }), 0);
    }
}

static void sched_call_errors(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        int p = 0;
        // The calls run while this array is being filled, from top to bottom, and the loop below
        // only compares results. An assignment such as p = 100 yields p itself, so its address can
        // be passed with the new value already in place.
        const struct {
            long got, want;
        } rows[] = {
            { sys_sched_setparam(0, nullptr), -EINVAL },
            { sys_sched_setparam(-1, &p), -EINVAL },
            { sys_sched_setparam(30000, &p), -ESRCH },
            { sys_sched_setparam(0, BAD_USER), -EFAULT },
            { sched_setscheduler_by_pid(0, -1, &p), -EINVAL },
            { sched_setscheduler_by_pid(0, SCHED_FIFO, &(p = 100)), -EINVAL },
            { sched_setscheduler_by_pid(0, SCHED_NORMAL, &(p = 1)), -EINVAL },
            { sys_sched_getparam(0, nullptr), -EINVAL },
            { sys_sched_getparam(0, BAD_USER), -EFAULT },
            { sys_sched_getparam(30000, &p), -ESRCH },
            { sys_sched_getscheduler(-1), -EINVAL },
            { sys_sched_getscheduler(30000), -ESRCH },
            { sys_sched_rr_get_interval(-1, nullptr), -EINVAL },
            { sys_sched_rr_get_interval(0, (timespec *)BAD_USER), -EFAULT },
        };
        for (const auto &r : rows)
            XT_EXPECT_EQ(t, r.got, r.want);
        // Every policy request above was refused, so the thread must still have the policy it
        // began with.
        XT_EXPECT_EQ(t, current->policy, (unsigned)SCHED_NORMAL);
    }), 0);
    // Policies 0..5 and beyond.
    static const long max[] = { -EINVAL, 0, 99, 99, 0, -EINVAL, 0, -EINVAL };
    // Both tables are indexed by policy + 1, so the first entry is for policy -1 and the last for
    // 6. Policy 4 is not a known one and gives -EINVAL between batch (3) and idle (5).
    static const long min[] = { -EINVAL, 0, 1, 1, 0, -EINVAL, 0, -EINVAL };
    for (int policy = -1; policy <= 6; policy++) {
        XT_EXPECT_EQ(t, sys_sched_get_priority_max(policy), max[policy + 1]);
        XT_EXPECT_EQ(t, sys_sched_get_priority_min(policy), min[policy + 1]);
    }
}

static void sched_nice_calls(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_ASSERT(t, become(ident_user(903)) == 0);
        set_rlimit(RLIMIT_NICE, 20); // down to nice 0
        // A nice value needs a limit of at least 20 - nice. From 0, -1 would need 21 and is
        // refused; +100 is cut to 19; -5 gives 14; -15 would reach -1 and is refused; -14 lands on
        // 0, which needs exactly 20.
        static const struct {
            int increment;
            long want;
            int nice_after;
        } rows[] = {
            { -1, -EPERM, 0 }, { 100, 0, 19 }, { -5, 0, 14 }, { -15, -EPERM, 14 }, { -14, 0, 0 },
        };
        for (const auto &r : rows) {
            XT_EXPECT_EQ(t, sys_nice(r.increment), r.want);
            XT_EXPECT_EQ(t, task_nice(current), r.nice_after);
        }
        XT_EXPECT_EQ(t, current->se.load.weight, 1024ul);
        XT_ASSERT(t, become(ident_root) == 0);
        XT_EXPECT_EQ(t, sys_nice(-100), 0);
        // The increment is cut at the lowest nice value, -20, and prio is 120 + nice, hence 100.
        XT_EXPECT_EQ(t, task_nice(current), -20);
        XT_EXPECT_EQ(t, current->prio, 100);
        set_user_nice(current, 0);
    }), 0);
}

static void sched_rr_interval(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        const struct {
            int policy, prio;
            timespec want;
        } rows[] = { { SCHED_RR, 1, { 0, 100000000 } }, { SCHED_FIFO, 1, { 0, 0 } } };
        for (const auto &r : rows) {
            XT_ASSERT(t, sched_setscheduler_kernel(current, r.policy, r.prio) == 0);
            // Filled with -1 so that the zero interval expected for SCHED_FIFO has to be written
            // by the call.
            timespec ts = { -1, -1 };
            XT_EXPECT_EQ(t, sys_sched_rr_get_interval(0, &ts), 0);
            XT_EXPECT(t, ts.tv_sec == r.want.tv_sec && ts.tv_nsec == r.want.tv_nsec);
        }
        sched_setscheduler_kernel(current, SCHED_NORMAL, 0);
    }), 0);
}

// Only processor 0 exists: set checks it and stores nothing; get writes one
// word whatever larger buffer it is given.
static void sched_affinity(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        u8 buf[8];
        const struct {
            unsigned len;
            long want;
        } gets[] = { { 2, -EINVAL }, { 6, -EINVAL }, { 0, -EINVAL }, { 4, 4 }, { 8, 4 } };
        // The length must be a whole number of 4-byte words and at least one: 2 and 0 are too
        // short, 6 is no multiple. The return value is the number of bytes written, so 8 still
        // gives 4.
        for (const auto &g : gets) {
            memset(buf, 0xaa, sizeof(buf));
            XT_EXPECT_EQ(t, sys_sched_getaffinity(0, g.len, (unsigned long *)buf), g.want);
            if (g.want == 4) {
                // The word is big-endian, so processor 0, bit 0, shows up in the fourth byte. The
                // 0xaa bytes after it prove that the rest of the buffer was not touched.
                static const u8 want[8] = { 0, 0, 0, 1, 0xaa, 0xaa, 0xaa, 0xaa };
                XT_EXPECT(t, !memcmp(buf, want, 8));
            }
        }
        const struct {
            u8 bytes[4];
            unsigned len;
            long want;
        } sets[] = {
            { { 0, 0, 0, 1 }, 4, 0 },      { { 0, 0, 0, 0 }, 4, -EINVAL },
            { { 0, 0, 0, 0xfe }, 4, -EINVAL }, { { 0, 0, 0, 3 }, 8, 0 },
            { { 0, 1, 0, 1 }, 2, -EINVAL }, // the first two bytes: bit 16 only
        };
        // A mask passes if it contains processor 0, whatever else is set: 3 is accepted, 0xfe is
        // not. With a length of 2 the final 1 is not read, which leaves no bit for processor 0.
        for (const auto &s : sets)
            XT_EXPECT_EQ(t, sys_sched_setaffinity(0, s.len, (const unsigned long *)s.bytes),
                         s.want);
        // Still 1 although the mask 3 was accepted above.
        XT_EXPECT_EQ(t, current->cpu_mask, 1ul);
        XT_EXPECT_EQ(t, sys_sched_setaffinity(0, 4, (const unsigned long *)BAD_USER), -EFAULT);
        XT_EXPECT_EQ(t, sys_sched_getaffinity(0, 4, (unsigned long *)BAD_USER), -EFAULT);
        XT_EXPECT_EQ(t, sys_sched_getaffinity(30000, 4, (unsigned long *)buf), -ESRCH);
    }), 0);
}

// Tasks with an address space go back to the normal policy, or to nice 0;
// kernel threads keep theirs.
static int normalize_body(void *arg) {
    xtest *t = (xtest *)arg;
    partner pt;
    // A failure here reaches the caller as the return value of the body, where it is compared with
    // 0.
    if (!partner_start(pt, ident_root))
        return -ENOMEM;
    sched_setscheduler_kernel(pt.task, SCHED_FIFO, 5);
    sched_setscheduler_kernel(current, SCHED_RR, 40);
    // A marker value: the reset has to clear the sleep time, which is checked below.
    current->se.sleep_start = 77;
    sched_normalize_rt_tasks();
    XT_EXPECT_EQ(t, current->policy, (unsigned)SCHED_NORMAL);
    XT_EXPECT_EQ(t, current->prio, 120);
    XT_EXPECT(t, current->sched_ops == &fair_policy_class);
    // The reset changes the class of the task that is running, so the fair queue must take it over
    // as its current entity at once, without waiting for a switch.
    XT_EXPECT(t, runqueue.fair_q.cur_entity == &current->se); // switched while running
    XT_EXPECT_EQ(t, current->se.sleep_start, 0ull);
    XT_EXPECT_EQ(t, pt.task->policy, (unsigned)SCHED_FIFO);
    XT_EXPECT_EQ(t, runqueue.rt_q.rt_throttled, 0u); // the running task's time was not lost
    // The second pass covers a task that already has a fair policy: there only the negative nice
    // value is put back to 0.
    set_user_nice(current, -5);
    sched_normalize_rt_tasks();
    XT_EXPECT_EQ(t, task_nice(current), 0);
    partner_stop(pt);
    return 0;
}

static void sched_normalize(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        // Running the body on an address space is what makes its task count as a user task for the
        // reset; the partner it starts is a kernel thread and keeps SCHED_FIFO.
        XT_EXPECT_EQ(t, mm_fixture_run(mm, normalize_body, t), 0);
        mm_fixture_destroy(mm);
    }), 0);
}

XTEST_SUITE(sched_syscalls, XTEST_CASE(sched_unprivileged_policy), XTEST_CASE(sched_other_owner),
            XTEST_CASE(sched_call_errors), XTEST_CASE(sched_nice_calls),
            XTEST_CASE(sched_rr_interval), XTEST_CASE(sched_affinity),
            XTEST_CASE(sched_normalize));
