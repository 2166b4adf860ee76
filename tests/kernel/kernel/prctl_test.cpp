// Process control: every option and its refusals as one table walked by a
// task in order, the name options, the system-page time slot and the
// privileged fault-notify flag.
#include <tests/kernel/mm/mm_fixture.h>

#include <xumel/binfmts.h>
#include <xumel/errno.h>
#include <xumel/string.h>
#include <xumel/syscalls.h>
#include <xumel/syspage.h>

#include "task_fixture.h"

#define BAD_USER 0x00003000ul

static int word; // what the get options store

struct prctl_row {
    int option;
    unsigned long a, b, c, d;
    long want;
};

#define W ((unsigned long)&word)

// Each row starts from the state the rows before it left.
static const prctl_row prctl_rows[] = {
    { 1, 65, 0, 0, 0, -EINVAL },  // above the last signal
    { 1, 64, 0, 0, 0, 0 },
    { 2, W, 0, 0, 0, 0 },         // word = 64
    { 2, BAD_USER, 0, 0, 0, -EFAULT },
    { 1, 0, 0, 0, 0, 0 },
    { 4, 2, 0, 0, 0, -EINVAL },
    { 4, 0, 0, 0, 0, 0 },
    { 3, 0, 0, 0, 0, 0 },
    { 4, 1, 0, 0, 0, 0 },
    { 3, 0, 0, 0, 0, 1 },
    { 6, 2, 0, 0, 0, 0 },
    { 5, W, 0, 0, 0, 0 },         // word = 2
    { 5, BAD_USER, 0, 0, 0, -EFAULT },
    { 13, 0, 0, 0, 0, 0 },        // statistical timing
    { 14, 1, 0, 0, 0, -EINVAL },
    { 14, 0, 0, 0, 0, 0 },
    { 19, W, 0, 0, 0, -EINVAL },  // big-endian only
    { 21, 0, 0, 0, 0, 0 },
    { 22, 2, 0, 0, 0, -EINVAL },
    { 29, 1000, 0, 0, 0, 0 },
    { 30, 0, 0, 0, 0, 1000 },
    { 29, 0, 0, 0, 0, 0 },        // back to the task's default
    { 30, 0, 0, 0, 0, 50000 },
    { 31, 0, 0, 0, 0, 0 },
    { 32, 0, 0, 0, 0, 0 },
    { 34, 0, 0, 0, 0, 2 },        // the system's policy
    { 33, 1, 1, 0, 0, 0 },
    { 34, 0, 0, 0, 0, 1 },        // early
    { 33, 1, 0, 0, 0, 0 },
    { 34, 0, 0, 0, 0, 0 },        // late
    { 33, 1, 2, 0, 0, 0 },
    { 34, 0, 0, 0, 0, 2 },
    { 33, 1, 3, 0, 0, -EINVAL },  // the policy flag stays set...
    { 34, 0, 0, 0, 0, 0 },        // ...with early kill clear
    { 33, 0, 1, 0, 0, -EINVAL },
    { 33, 0, 0, 0, 0, 0 },
    { 34, 0, 0, 0, 0, 2 },
    { 33, 2, 0, 0, 0, -EINVAL },
    { 33, 1, 1, 1, 0, -EINVAL },
    { 33, 1, 1, 0, 1, -EINVAL },
    { 34, 0, 0, 0, 1, -EINVAL },
    { 7, 0, 0, 0, 0, 0 },         // the capability policy's options
    { 8, 1, 0, 0, 0, 0 },
    { 7, 0, 0, 0, 0, 1 },
    { 8, 2, 0, 0, 0, -EINVAL },
    { 23, 0, 0, 0, 0, 1 },
    { 23, 34, 0, 0, 0, -EINVAL },
    { 9, 0, 0, 0, 0, -EINVAL },   // unlisted
    { 10, 0, 0, 0, 0, -EINVAL },
    { 24, 0, 0, 0, 0, -EINVAL },
    { 28, 0, 0, 0, 0, -EINVAL },
    { 35, 0, 0, 0, 0, -EINVAL },
    { -1, 0, 0, 0, 0, -EINVAL },
};

static int prctl_table_body(void *arg) {
    xtest *t = (xtest *)arg;
    current->slack_ns = current->slack_reset_ns = 50000;
    for (const auto &r : prctl_rows) {
        long got = sys_prctl(r.option, r.a, r.b, r.c, r.d);
        if (got != r.want)
            xtest_fail(t, __FILE__, __LINE__, "option %d (%lu, %lu, %lu, %lu): got %ld, want %ld",
                       r.option, r.a, r.b, r.c, r.d, got, r.want);
        if (r.option == 2 && r.a == W)
            XT_EXPECT_EQ(t, word, 64);
        if (r.option == 5 && r.a == W)
            XT_EXPECT_EQ(t, word, 2);
    }
    XT_EXPECT_EQ(t, current->parent_death_signal, 0);
    XT_EXPECT_EQ(t, mm_dumpable_mode(current->addr_space), 1);
    XT_EXPECT_EQ(t, current->slack_ns, 50000ul);
    return 0;
}

static void prctl_options(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        XT_EXPECT_EQ(t, mm_fixture_run(mm, prctl_table_body, t), 0);
        mm_fixture_destroy(mm);
    }), 0);
}

// The set form keeps 15 bytes and a NUL; the get form copies all 16.
static void prctl_command_name(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_EXPECT_EQ(t, sys_prctl(15, (unsigned long)"abcdefghijklmnopqrst", 0, 0, 0), 0);
        XT_EXPECT_STREQ(t, current->cmd_name, "abcdefghijklmno");
        char out[20];
        memset(out, 'x', sizeof(out));
        XT_EXPECT_EQ(t, sys_prctl(16, (unsigned long)out, 0, 0, 0), 0);
        XT_EXPECT(t, !memcmp(out, "abcdefghijklmno\0xxxx", 20));
        XT_EXPECT_EQ(t, sys_prctl(15, (unsigned long)"r1", 0, 0, 0), 0);
        XT_EXPECT(t, !memcmp(current->cmd_name, "r1\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
        XT_EXPECT_EQ(t, sys_prctl(15, BAD_USER, 0, 0, 0), -EFAULT);
        XT_EXPECT_STREQ(t, current->cmd_name, "r1");
        XT_EXPECT_EQ(t, sys_prctl(16, BAD_USER, 0, 0, 0), -EFAULT);
    }), 0);
}

// The same slot on a second request; freed with the task.
static void prctl_time_slot(xtest *t) {
    int slot = 0;
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        slot = (int)sys_prctl(17, 0, 0, 0, 0);
        XT_EXPECT(t, slot >= 1 && slot <= 127);
        XT_EXPECT_EQ(t, sys_prctl(17, 0, 0, 0, 0), (long)slot);
        XT_EXPECT_EQ(t, current->syspage_slot, slot);
    }), 0);
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_EXPECT_EQ(t, sys_prctl(17, 0, 0, 0, 0), (long)slot); // the exit gave it back
    }), 0);
}

static void prctl_fault_notify(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_ASSERT(t, become(ident_user(980)) == 0);
        XT_EXPECT_EQ(t, sys_prctl(18, 0, 0, 0, 0), -EPERM);
        XT_EXPECT_EQ(t, current->fault_notify, 0);
        XT_ASSERT(t, become(ident_root) == 0);
        XT_EXPECT_EQ(t, sys_prctl(18, 0, 0, 0, 0), 0);
        XT_EXPECT_EQ(t, current->fault_notify, 1);
    }), 0);
}

XTEST_SUITE(prctl, XTEST_CASE(prctl_options), XTEST_CASE(prctl_command_name),
            XTEST_CASE(prctl_time_slot), XTEST_CASE(prctl_fault_notify));
