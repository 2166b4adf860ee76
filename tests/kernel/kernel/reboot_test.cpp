// Reboot: the guards and the commands that return, and (one suite a boot)
// restart, halt and power-off, each after the notifier chain; the
// power-off waits for asynchronous calls.
#include <xumel/async.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/notifier.h>
#include <xumel/printk.h>
#include <xumel/reboot.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include "task_fixture.h"
#include <kernel/kernel_internal.h>

static void reboot_guards(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        const int m1 = (int)REBOOT_MAGIC1;
        const struct {
            int magic1, magic2;
            unsigned cmd;
            long want;
        } rows[] = {
            { m1, 0x12345678, REBOOT_CMD_CAD_ON, -EINVAL },
            { 0x12345678, (int)REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, -EINVAL },
            { m1, (int)REBOOT_MAGIC2, 0x1111, -EINVAL },
            { m1, (int)REBOOT_MAGIC2, REBOOT_CMD_KEXEC, -EINVAL }, // nothing loaded
            { m1, (int)REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, 0 },
            { m1, (int)REBOOT_MAGIC2A, REBOOT_CMD_CAD_ON, 0 },
            { m1, (int)REBOOT_MAGIC2B, REBOOT_CMD_CAD_OFF, 0 },
            { m1, (int)REBOOT_MAGIC2C, REBOOT_CMD_CAD_ON, 0 },
        };
        for (const auto &r : rows)
            XT_EXPECT_EQ(t, sys_reboot(r.magic1, r.magic2, r.cmd, nullptr), r.want);
        XT_EXPECT_EQ(t, C_A_D, 1);
        XT_EXPECT_EQ(t, sys_reboot(m1, (int)REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, nullptr), 0);
        XT_EXPECT_EQ(t, C_A_D, 0);
        // A bad command text is refused before anything shuts down.
        XT_EXPECT_EQ(t, sys_reboot(m1, (int)REBOOT_MAGIC2, REBOOT_CMD_RESTART2, (void *)0x00003000),
                     -EFAULT);
        XT_EXPECT(t, system_state < SYSTEM_HALT);
        // Without the privilege nothing else is looked at.
        XT_ASSERT(t, become(ident_user(990)) == 0);
        XT_EXPECT_EQ(t, sys_reboot(m1, (int)REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, nullptr), -EPERM);
        XT_EXPECT_EQ(t, sys_reboot(m1, (int)REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, nullptr), -EPERM);
        XT_EXPECT_EQ(t, sys_reboot(0, 0, 0x1111, nullptr), -EPERM);
        XT_EXPECT_EQ(t, C_A_D, 0);
        C_A_D = 1;
    }), 0);
}

// Without the restart switch the key signals the designated process.
static void reboot_ctrl_alt_del_signal(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        k_sigaction act = {};
        act.sa_handler = 0x10000000; // caught, so not discarded on sending
        XT_ASSERT(t, signal_set_action(SIGINT, &act, nullptr) == 0);
        sigset_t block = {};
        sigaddset(&block, SIGINT);
        sigprocmask(SIG_BLOCK, &block, nullptr);
        pid *saved = cad_pid;
        cad_pid = task_pid(current);
        C_A_D = 0;
        ctrl_alt_del_request();
        XT_EXPECT(t, sigismember(&current->group_sig->shared_pending.signal, SIGINT));
        cad_pid = saved;
        C_A_D = 1;
        flush_signals(current);
    }), 0);
}

// An empty command starts nothing: the error without force.
static void reboot_orderly_refused(xtest *t) {
    char saved[POWEROFF_CMD_LEN];
    strcpy(saved, poweroff_cmd);
    poweroff_cmd[0] = 0;
    XT_EXPECT_EQ(t, orderly_poweroff(false), -EINVAL);
    strcpy(poweroff_cmd, "   ");
    XT_EXPECT_EQ(t, orderly_poweroff(false), -EINVAL);
    strcpy(poweroff_cmd, saved);
    XT_EXPECT_EQ(t, system_state < SYSTEM_HALT, true);
}

XTEST_SUITE(reboot, XTEST_CASE(reboot_guards), XTEST_CASE(reboot_ctrl_alt_del_signal),
            XTEST_CASE(reboot_orderly_refused));

// The boots that end the machine: the chain's event, command and the state
// it was called in.
static int reboot_event(notifier_entry *nb, unsigned long event, void *cmd) {
    printk("xtest: reboot event %lu command %s state %d\n", event, cmd ? (char *)cmd : "-",
           system_state);
    return NOTIFY_DONE;
}

static notifier_entry reboot_nb = { .notifier_call = reboot_event };

static void reboot_call(unsigned cmd, void *arg) {
    register_reboot_notifier(&reboot_nb);
    run_in_thread([&]() { sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, cmd, arg); });
}

// An asynchronous call still running when the power-off starts has ended
// by the time the devices are shut down.
static volatile int async_call_done;

static void slow_async_call(void *, async_cookie_t) {
    msleep(50);
    async_call_done = 1;
}

static void power_off_prepared(void) {
    printk("xtest: power-off hook state %d async call done %d\n", system_state,
           async_call_done);
}

static void reboot_power_off(xtest *t) {
    power_off_prepare_hook = power_off_prepared;
    async_schedule(slow_async_call, nullptr);
    reboot_call(REBOOT_CMD_POWER_OFF, nullptr);
}
static void reboot_restart(xtest *t) { reboot_call(REBOOT_CMD_RESTART2, (void *)"standby"); }
static void reboot_halt(xtest *t) { reboot_call(REBOOT_CMD_HALT, nullptr); }
// Without a platform power-off the command halts.
static void reboot_no_power_off(xtest *t) {
    pm_power_off = nullptr;
    reboot_call(REBOOT_CMD_POWER_OFF, nullptr);
}

// With it, the shared queue restarts the machine.
static void reboot_ctrl_alt_del(xtest *t) {
    register_reboot_notifier(&reboot_nb);
    ctrl_alt_del_request();
    run_in_thread([] {
        for (;;)
            msleep(1000);
    });
}

// Forced, a program that cannot start powers the machine off.
static void reboot_orderly_forced(xtest *t) {
    register_reboot_notifier(&reboot_nb);
    poweroff_cmd[0] = 0;
    run_in_thread([] { orderly_poweroff(true); });
}

XTEST_SUITE(reboot_power_off, XTEST_CASE(reboot_power_off));
XTEST_SUITE(reboot_orderly_forced, XTEST_CASE(reboot_orderly_forced));
XTEST_SUITE(reboot_ctrl_alt_del, XTEST_CASE(reboot_ctrl_alt_del));
XTEST_SUITE(reboot_restart, XTEST_CASE(reboot_restart));
XTEST_SUITE(reboot_halt, XTEST_CASE(reboot_halt));
XTEST_SUITE(reboot_no_power_off, XTEST_CASE(reboot_no_power_off));
