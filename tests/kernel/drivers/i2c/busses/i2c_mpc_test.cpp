// The MPC I2C controller: the divider table as a table of clocks, the
// legacy and kept clocks, transfers to the board's clock chip at 0x68 by
// polling and by interrupt (reads of every length, writes, an absent chip),
// and the monitoring files' texts.
#include <asm/fsl_soc.h>
#include <asm/irq.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <drivers/i2c/busses/i2c_mpc_internal.h>
#include <drivers/i2c/i2c_internal.h>
#include <xumel/errno.h>
#include <xumel/interrupt.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/fdt_blob.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/proc_tree.h>
#include <tests/kernel/kernel/task_fixture.h>

// Clock set-up writes only FDR and DFSRR: a register file in RAM shows them.
static void mpc_clock_dividers(xtest *t) {
    static u8 regs[0x20];
    static mpc_i2c_ctrl c;
    mpc_i2c_ctrl_init(&c);
    c.base = regs;
    c.adap.dev.bus = &i2c_bus_type;
    dev_set_name(&c.adap.dev, "i2c-5");
    c.ofdev = &c.adap.dev;
    // The platform clock is the board's 400 MHz.
    static const struct {
        u32 clock, prescaler;
        u8 fdr, dfsrr;
    } cases[] = {
        { 100000, 2, 0x2f, 0x01 },   // 2000 -> 2048
        { 100000, 0, 0x33, 0x01 },   // prescaler 1: 4000 -> 4096
        { 400000, 1, 0x2b, 0x01 },   // 1000 -> 1024, exactly
        { 100000, 3, 0x09, 0x16 },   // 1333 -> 1408
        { 10000000, 1, 0x20, 0x01 }, // 40: the first row
        { 2500000, 1, 0x20, 0x01 },  // 160: still the first
        { 1000, 1, 0x1f, 0x01 },     // 400000: the last row
        { 0, 2, 0x31, 0x10 },        // no clock: the legacy pair
    };
    for (const auto &k : cases) {
        memset(regs, 0, sizeof(regs));
        u32 mark = log_mark();
        mpc_i2c_clock_set_85xx(nullptr, &c, k.clock, k.prescaler);
        if (regs[MPC_I2C_FDR] != k.fdr || regs[MPC_I2C_DFSRR] != k.dfsrr)
            xtest_fail(t, __FILE__, __LINE__, "%u Hz / %u: fdr 0x%x dfsrr 0x%x, want 0x%x 0x%x",
                       k.clock, k.prescaler, regs[MPC_I2C_FDR], regs[MPC_I2C_DFSRR], k.fdr,
                       k.dfsrr);
        static char line[80];
        snprintf(line, sizeof(line), "i2c i2c-5: clock %u Hz (dfsrr=%u fdr=%u)\n", k.clock,
                 k.dfsrr, k.fdr);
        XT_EXPECT_EQ(t, log_contains(mark, line), k.clock != 0);
    }
    XT_EXPECT_EQ(t, mpc_i2c_divider_lookup(61441), 0x011f);
    XT_EXPECT_EQ(t, mpc_i2c_divider_lookup(61440), 0x011f);
    XT_EXPECT_EQ(t, mpc_i2c_divider_lookup(61439), 0x011f);
    XT_EXPECT_EQ(t, mpc_i2c_divider_lookup(49153), 0x011f);
    XT_EXPECT_EQ(t, mpc_i2c_divider_lookup(49152), 0x011e);

    // The 8544's prescaler comes from the SoC's configuration: 2 without it.
    static fdt_blob b;
    b.start(17);
    b.begin("");
    b.begin("i2c@3000");
    b.prop_str("compatible", "fsl,mpc8544-i2c");
    b.end();
    b.end();
    {
        live_tree_swap swap(b.finish());
        of_node *np = of_find_compatible_node(nullptr, nullptr, "fsl,mpc8544-i2c");
        memset(regs, 0, sizeof(regs));
        mpc_i2c_clock_set_85xx(np, &c, 100000, 0);
        XT_EXPECT(t, regs[MPC_I2C_FDR] == 0x2f && regs[MPC_I2C_DFSRR] == 0x01);
        of_node_put(np);
    }
    memset(regs, 0, sizeof(regs));
    mpc_i2c_clock_keep(nullptr, &c, 100000, 2);
    XT_EXPECT(t, regs[MPC_I2C_FDR] == 0 && regs[MPC_I2C_DFSRR] == 0);
}

// The board's controller as its driver registered it (bus 0), on its
// interrupt or, with the line disabled, polled.
static mpc_i2c_ctrl *board_ctrl(xtest *t) {
    i2c_bus_adapter *adap = i2c_get_adapter(0);
    if (!adap) {
        xtest_fail(t, __FILE__, __LINE__, "no bus 0");
        return nullptr;
    }
    i2c_put_adapter(adap);
    return container_of(adap, mpc_i2c_ctrl, adap);
}

static bool bcd_ok(u8 v, u8 max) { return (v & 0xf) <= 9 && (v >> 4) <= 9 && v <= max; }

static void mpc_transfers(xtest *t, bool irq) {
    mpc_i2c_ctrl *c = board_ctrl(t);
    if (!c)
        return;
    mpc_i2c_ctrl &ctrl = *c;
    unsigned int line = ctrl.irq;
    XT_ASSERT(t, line != 0);
    if (!irq) {
        disable_irq(line);
        ctrl.irq = 0;
    }
    // The time registers: pointer 0, then seven bytes.
    u8 ptr = 0, tm[7] = {};
    i2c_transfer_msg read_time[] = { { 0x68, 0, 1, &ptr }, { 0x68, I2C_M_RD, 7, tm } };
    XT_EXPECT_EQ(t, i2c_transfer(&ctrl.adap, read_time, 2), 2);
    XT_EXPECT(t, bcd_ok(tm[0] & 0x7f, 0x59) && bcd_ok(tm[1], 0x59) && bcd_ok(tm[2] & 0x3f, 0x23));
    XT_EXPECT(t, bcd_ok(tm[4], 0x31) && tm[4] && bcd_ok(tm[5] & 0x1f, 0x12) && bcd_ok(tm[6], 0x99));

    // Battery-backed memory from register 8: written, then read back with
    // every length from 0 to 4.
    u8 w[] = { 0x08, 0xde, 0xad, 0xbe, 0xef };
    i2c_transfer_msg write = { 0x68, 0, 5, w };
    XT_EXPECT_EQ(t, i2c_transfer(&ctrl.adap, &write, 1), 1);
    for (u16 len = 0; len <= 4; len++) {
        u8 p = 0x08, r[4] = { 0x55, 0x55, 0x55, 0x55 };
        i2c_transfer_msg msgs[] = { { 0x68, 0, 1, &p }, { 0x68, I2C_M_RD, len, r } };
        int got = i2c_transfer(&ctrl.adap, msgs, 2);
        bool ok = got == 2;
        for (u16 i = 0; i < 4; i++)
            ok &= r[i] == (i < len ? w[1 + i] : 0x55);
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "read of %u: %d, %02x %02x %02x %02x", len, got,
                       r[0], r[1], r[2], r[3]);
    }
    // The SMBus emulation over this controller.
    i2c_bus_client client = {};
    client.adapter = &ctrl.adap;
    client.addr = 0x68;
    XT_EXPECT_EQ(t, i2c_smbus_write_byte_data(&client, 0x10, 0x42), 0);
    XT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&client, 0x10), 0x42);

    // No chip at 0x50. The emulated controller reports the missing
    // acknowledge without flagging the byte complete, so the byte wait runs
    // out (shortened here): -EIO when polling, -ETIMEDOUT on the interrupt;
    // the controller is disabled, then stopped.
    u8 b = 0;
    i2c_transfer_msg absent = { 0x50, 0, 1, &b };
    ctrl.adap.timeout = 20;
    XT_EXPECT_EQ(t, i2c_transfer(&ctrl.adap, &absent, 1), irq ? -ETIMEDOUT : -EIO);
    XT_EXPECT_EQ(t, in_8(ctrl.base + MPC_I2C_CR), CCR_MEN);
    XT_EXPECT(t, in_8(ctrl.base + MPC_I2C_SR) & CSR_RXAK);
    ctrl.adap.timeout = 1000;
    // The bus is usable again at once.
    XT_EXPECT_EQ(t, i2c_transfer(&ctrl.adap, read_time, 2), 2);
    if (!irq) {
        ctrl.irq = line;
        enable_irq(line);
    }
}

static void mpc_transfers_polled(xtest *t) { run_in_thread([t] { mpc_transfers(t, false); }); }
static void mpc_transfers_irq(xtest *t) { run_in_thread([t] { mpc_transfers(t, true); }); }

static char text[1024];
static const char *show(int (*fn)(seq_file *m, void *v)) {
    seq_file m;
    seq_buffer_init(&m, text, sizeof(text) - 1);
    fn(&m, nullptr);
    text[m.count] = 0;
    return text;
}

static void mpc_monitoring(xtest *t) {
    int saved = mpc_i2c_monitoring;
    mpc_i2c_monitoring = 0;
    // Each read of the debug file switches it.
    XT_EXPECT_STREQ(t, show(mpc_i2c_debug_show), "Adapter monitoring is now on.\n");
    XT_EXPECT_STREQ(t, show(mpc_i2c_debug_show), "Adapter monitoring is now off.\n");
    XT_EXPECT_EQ(t, mpc_i2c_monitoring, 0);

    static mpc_i2c_ctrl a, b;
    mpc_i2c_ctrl_init(&a);
    mpc_i2c_ctrl_init(&b);
    int count = mpc_i2c_monitor_count;
    mpc_i2c_monitor_add(&a);
    mpc_i2c_monitor_add(&b);
    // Off: nothing is noted.
    mpc_i2c_stat_note(&a.xfer_longest, &a.xfer_shortest, &a.xfer_last, 100, 105, 0x68);
    XT_EXPECT_EQ(t, a.xfer_shortest.ms, 0xffffffffu);
    mpc_i2c_monitoring = 1;
    // Across the counter's wrap: 0x20 jiffies.
    mpc_i2c_stat_note(&a.xfer_longest, &a.xfer_shortest, &a.xfer_last, 0xfffffff0ul, 0x10, 0x68);
    mpc_i2c_stat_note(&a.xfer_longest, &a.xfer_shortest, &a.xfer_last, 0, 3, 0x50);
    mpc_i2c_stat_note(&a.wait_longest, &a.wait_shortest, &a.wait_last, 0, 1, 0x68);
    XT_EXPECT(t, a.xfer_longest.ms == 32 && a.xfer_longest.dev == 0x68);
    XT_EXPECT(t, a.xfer_shortest.ms == 3 && a.xfer_shortest.dev == 0x50);
    XT_EXPECT(t, a.xfer_last.ms == 3 && a.xfer_last.dev == 0x50);
    static char want[600];
    snprintf(want, sizeof(want),
             "Adapter %d\n"
             "  Longest transaction: 32     ms device: 0x68\n"
             "  Shortest transation: 3      ms device: 0x50\n"
             "      Last transation: 3      ms device: 0x50\n"
             "         Longest wait: 1      ms device: 0x68\n"
             "        Shortest wait: 1      ms device: 0x68\n"
             "            Last wait: 1      ms device: 0x68\n"
             "\nAdapter %d\n  No transactions\n",
             count, count + 1);
    const char *s = show(mpc_i2c_stats_show);
    XT_EXPECT(t, !strncmp(s, "Adapter monitoring is on.\n", 26));
    XT_EXPECT(t, strstr(s, want) != nullptr);
    // A removed controller is no longer listed; the table closes up.
    mpc_i2c_monitor_remove(&a);
    XT_EXPECT_EQ(t, mpc_i2c_monitor_count, count + 1);
    XT_EXPECT(t, mpc_i2c_monitor_table[count] == &b);
    mpc_i2c_monitor_remove(&b);

    // Twenty controllers at most.
    static mpc_i2c_ctrl many[MPC_I2C_MONITORED + 1];
    u32 mark = log_mark();
    for (auto &c : many) {
        mpc_i2c_ctrl_init(&c);
        c.adap.nr = (int)(&c - many) + 40;
        mpc_i2c_monitor_add(&c);
    }
    // The first one past the table's end is refused by its bus number.
    static char notice[80];
    snprintf(notice, sizeof(notice), "i2c-mpc: monitoring not enabled on adapter %d\n",
             40 + MPC_I2C_MONITORED - count);
    XT_EXPECT(t, log_contains(mark, notice));
    for (auto &c : many)
        mpc_i2c_monitor_remove(&c);
    XT_EXPECT_EQ(t, mpc_i2c_monitor_count, count);
    mpc_i2c_monitoring = saved;
}

// The files under /proc/i2c, as the board's controller shows them.
static void mpc_proc_files(xtest *t) {
    proc_dir_entry *dbg = entry_at(&proc_root_entry, "i2c/i2c-debug");
    proc_dir_entry *st = entry_at(&proc_root_entry, "i2c/i2c-mpc");
    XT_ASSERT(t, dbg && st);
    XT_EXPECT(t, (dbg->mode & 0777) == 0444 && (st->mode & 0777) == 0444);
    int saved = mpc_i2c_monitoring;
    mpc_i2c_monitoring = 0;
    static char buf[1024];
    XT_EXPECT_STREQ(t, proc_text("i2c/i2c-debug", buf, sizeof(buf)),
                    "Adapter monitoring is now on.\n");
    // A transfer while monitoring is on shows in the statistics.
    i2c_bus_adapter *adap = i2c_get_adapter(0);
    XT_ASSERT(t, adap);
    u8 ptr = 0;
    i2c_transfer_msg m = { 0x68, 0, 1, &ptr };
    run_in_thread([&] { i2c_transfer(adap, &m, 1); });
    i2c_put_adapter(adap);
    const char *s = proc_text("i2c/i2c-mpc", buf, sizeof(buf));
    static const char head[] = "Adapter monitoring is on.\nAdapter 0\n  Longest transaction: ";
    XT_EXPECT(t, !strncmp(s, head, sizeof(head) - 1));
    XT_EXPECT(t, strstr(s, "      Last transation: ") && strstr(s, " ms device: 0x68\n"));
    XT_EXPECT_STREQ(t, proc_text("i2c/i2c-debug", buf, sizeof(buf)),
                    "Adapter monitoring is now off.\n");
    mpc_i2c_monitoring = saved;
}

XTEST_SUITE(i2c_mpc, XTEST_CASE(mpc_proc_files), XTEST_CASE(mpc_clock_dividers), XTEST_CASE(mpc_transfers_polled),
            XTEST_CASE(mpc_transfers_irq), XTEST_CASE(mpc_monitoring));
