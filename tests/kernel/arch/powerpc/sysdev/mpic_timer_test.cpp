// The MPIC as a system device, and global timer 0 as the "timeout" file of
// the device the board's tree gives it: loading and stopping the count,
// bad values, and the one-shot expiry.
#include <tests/kernel/drivers/base/dm_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <xumel/irqflags.h>
#include <xumel/of.h>
#include <xumel/timer.h>

#define TIMER "/devices/soc.0/fe0041100.timer"

static u32 base_count(void) {
    of_node *np = of_find_node_by_path("/soc@fe0000000/timer@41100");
    u32 *regs = (u32 *)of_iomap(np, 0);
    of_node_put(np);
    u32 v = in_be32(regs + 4);
    iounmap(regs);
    return v;
}

static void mpic_timer_files(xtest *t) {
    XT_EXPECT(t, sysfs_exists("/devices/system/mpic/mpic0"));
    char buf[96];
    XT_EXPECT_STREQ(t, sysfs_link_target(TIMER "/driver", buf, sizeof(buf)),
                    "/bus/platform/drivers/of:mpic-global-timer");
    sysfs_dir_node *sd = sysfs_node_at(TIMER "/timeout");
    XT_ASSERT(t, sd);
    XT_EXPECT_EQ(t, sd->mode & 07777, 0660);

    // 400 MHz at ratio 64: 6250000 ticks a second.
    XT_EXPECT_EQ(t, sysfs_write(TIMER "/timeout", "5"), 1);
    XT_EXPECT_EQ(t, base_count(), 31250000u);
    XT_EXPECT(t, sysfs_read(TIMER "/timeout", buf, sizeof(buf)) > 0);
    XT_EXPECT_STREQ(t, buf, "5\n");
    XT_EXPECT_EQ(t, sysfs_write(TIMER "/timeout", "0\n"), 2);
    XT_EXPECT(t, base_count() & 0x80000000u);
    XT_EXPECT(t, sysfs_read(TIMER "/timeout", buf, sizeof(buf)) > 0);
    XT_EXPECT_STREQ(t, buf, "0\n");
    // Negative, or more ticks than the count holds.
    XT_EXPECT_EQ(t, sysfs_write(TIMER "/timeout", "-2"), -EINVAL);
    XT_EXPECT_EQ(t, sysfs_write(TIMER "/timeout", "400"), -EINVAL);
    XT_EXPECT_EQ(t, sysfs_write(TIMER "/timeout", "0x10"), 4);
    XT_EXPECT_EQ(t, base_count(), 100000000u);
    sysfs_write(TIMER "/timeout", "0");
}

// Timer 0 runs at 25 MHz on this board: a second of the driver's is a
// quarter of one here. Its interrupt stops it.
static void mpic_timer_fires_once(xtest *t) {
    run_in_thread([t] {
        XT_EXPECT_EQ(t, sysfs_write(TIMER "/timeout", "1"), 1);
        XT_EXPECT(t, !(base_count() & 0x80000000u));
        msleep(600);
        XT_EXPECT(t, base_count() & 0x80000000u);
        char buf[32];
        XT_EXPECT(t, sysfs_read(TIMER "/timeout", buf, sizeof(buf)) > 0);
        XT_EXPECT_STREQ(t, buf, "0\n");
    });
}

XTEST_SUITE(mpic_timer, XTEST_CASE(mpic_timer_files), XTEST_CASE(mpic_timer_fires_once));
