// The MPC85xx I2C controllers as I2C adapters: synchronous transfers,
// byte by byte, waiting for each byte's completion by interrupt or by
// polling; the bus clock from the device tree; and the product's
// transaction-time monitoring shown under /proc/i2c.
#include <asm/fsl_soc.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/pgtable.h>
#include <xumel/delay.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/interrupt.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/of_platform.h>
#include <xumel/slab.h>
#include <xumel/fs.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>

#include "../i2c_internal.h"
#include "i2c_mpc_internal.h"

extern "C" {
// Runs I2C transfers on memory-mapped controllers and measures how long they take. Probing maps
// the registers, attaches the interrupt, sets the clock and registers the adapter.
// mpc_i2c_transfer then waits for a free bus and passes each message to mpc_write_msg or
// mpc_read_msg, which move one byte at a time and wait for it in mpc_i2c_wait_event. With an
// interrupt, mpc_i2c_irq hands over the status in c->interrupt; without one, the wait polls the
// register. The monitoring switch and table declared here link the transfers, which record times,
// to the /proc files that show them.
int mpc_i2c_monitoring;
// Filled from the front without gaps: the first mpc_i2c_monitor_count places are in use.
mpc_i2c_ctrl *mpc_i2c_monitor_table[MPC_I2C_MONITORED];
int mpc_i2c_monitor_count;
}

static u8 mpc_read(mpc_i2c_ctrl *c, u32 reg) { return in_8(c->base + reg); }
static void mpc_write(mpc_i2c_ctrl *c, u32 reg, u8 v) { out_8(c->base + reg, v); }

extern "C" void mpc_i2c_stat_note(mpc_i2c_stat *longest, mpc_i2c_stat *shortest,
                                  mpc_i2c_stat *last, unsigned long start, unsigned long now,
                                  u16 dev) {
    if (!mpc_i2c_monitoring)
        return;
    // Unsigned difference: right across the counter's wrap.
    u32 ms = jiffies_to_msecs(now - start);
    // Only a strictly longer or shorter time replaces a record, so on a tie the device that came
    // first stays.
    if (ms > longest->ms)
        *longest = { ms, dev };
    if (ms < shortest->ms)
        *shortest = { ms, dev };
    *last = { ms, dev };
}

extern "C" int mpc_i2c_irq(int irq, void *dev_id) {
    mpc_i2c_ctrl *c = (mpc_i2c_ctrl *)dev_id;
    if (mpc_read(c, MPC_I2C_SR) & CSR_MIF) {
        // The status is saved before the register is cleared, because mpc_i2c_wait_event judges
        // the byte by this copy. The wake-up comes last, so the sleeper finds the copy in place.
        c->interrupt = mpc_read(c, MPC_I2C_SR);
        mpc_write(c, MPC_I2C_SR, 0);
        wake_up(&c->queue);
    }
    return IRQ_CLAIMED;
}

// Waits for the byte in progress and returns 0 or a negative error. check_ack is true for bytes
// sent, where the device must acknowledge, and false for bytes received, where the controller
// itself does the acknowledging. A time-out gives -EIO when polling and -ETIMEDOUT with an
// interrupt, and both switch the controller off by writing 0 to its control register.
static int mpc_i2c_wait_event(mpc_i2c_ctrl *c, bool check_ack) {
    unsigned long start = jiffies;
    unsigned long limit = (unsigned long)c->adap.timeout;
    u8 x = 0;
    int result = 0;
    if (!c->irq) {
        while (!(mpc_read(c, MPC_I2C_SR) & CSR_MIF)) {
            yield();
            if (time_after(jiffies, start + limit)) {
                mpc_write(c, MPC_I2C_CR, 0);
                result = -EIO;
                break;
            }
        }
        if (!result) {
            x = mpc_read(c, MPC_I2C_SR);
            mpc_write(c, MPC_I2C_SR, 0);
        }
    } else {
        // The interrupt may have come before this point, in which case there is no need to sleep.
        if (!(c->interrupt & CSR_MIF)) {
            DEFINE_WAIT(w);
            long left = (long)limit;
            for (;;) {
                // Queueing before the test means that an interrupt between the test and the sleep
                // still wakes the task. The sleep is uninterruptible, so a signal does not cut a
                // byte short.
                prepare_to_wait(&c->queue, &w, TASK_UNINTERRUPTIBLE);
                if ((c->interrupt & CSR_MIF) || left <= 0)
                    break;
                left = schedule_timeout(left);
            }
            finish_wait(&c->queue, &w);
        }
        // The flag decides, not the time left: a byte that completes just as the time runs out
        // still counts.
        if (!(c->interrupt & CSR_MIF)) {
            mpc_write(c, MPC_I2C_CR, 0);
            result = -ETIMEDOUT;
        }
        x = c->interrupt;
        // Cleared for the next byte, which would otherwise take this old completion for its own.
        c->interrupt = 0;
    }
    if (!result) {
        // The byte fails if the transfer is not marked complete or if arbitration was lost to
        // another master.
        if (!(x & CSR_MCF) || (x & CSR_MAL)) {
            result = -EIO;
        } else if (check_ack && (x & CSR_RXAK)) {
            mpc_write(c, MPC_I2C_CR, CCR_MEN); // stop at once
            result = -EIO;
        }
    }
    // Failed waits are recorded too, so a time-out can show up as the longest wait.
    mpc_i2c_stat_note(&c->wait_longest, &c->wait_shortest, &c->wait_last, start, jiffies,
                      c->cur_addr);
    return result;
}

// Sends the address byte and then the data, stopping at the first byte that fails. The 7-bit
// address sits above the direction bit, which is 0 for writing: address 0x50 goes out as 0xa0. A
// message of length 0 sends the address alone, which still tells whether a device answers.
static int mpc_write_msg(mpc_i2c_ctrl *c, const i2c_transfer_msg *m, bool restart) {
    mpc_write(c, MPC_I2C_CR, restart ? 0xf4 : 0xf0);
    mpc_write(c, MPC_I2C_DR, (u8)(m->addr << 1));
    int r = mpc_i2c_wait_event(c, true);
    for (u16 k = 0; !r && k < m->len; k++) {
        mpc_write(c, MPC_I2C_DR, m->buf[k]);
        r = mpc_i2c_wait_event(c, true);
    }
    return r;
}

// Reading the data register returns the byte received and starts the next one, so the control
// register must be set for the coming byte before each read. With len 3, the first read just
// starts byte 0. Byte 0 is then read with no change, 0xe8 is written before byte 1 is read so that
// byte 2 goes unacknowledged, and 0xf0 is written before byte 2 is read so that nothing follows.
static int mpc_read_msg(mpc_i2c_ctrl *c, const i2c_transfer_msg *m, bool restart) {
    mpc_write(c, MPC_I2C_CR, restart ? 0xf4 : 0xf0);
    mpc_write(c, MPC_I2C_DR, (u8)(m->addr << 1 | 1));
    int r = mpc_i2c_wait_event(c, true);
    if (r)
        return r;
    u16 len = m->len;
    if (!len)
        return 0;
    // A single byte is also the last one, so it needs the no-acknowledge setting from the start:
    // the loop would reach it too late.
    mpc_write(c, MPC_I2C_CR, len == 1 ? 0xe8 : 0xe0);
    (void)mpc_read(c, MPC_I2C_DR); // starts reception
    for (u16 j = 0; j < len; j++) {
        r = mpc_i2c_wait_event(c, false);
        if (r)
            return r;
        if (j + 2 == len)
            mpc_write(c, MPC_I2C_CR, 0xe8); // no acknowledge for the last byte
        if (j + 1 == len)
            mpc_write(c, MPC_I2C_CR, 0xf0); // so that no further byte is clocked in
        m->buf[j] = mpc_read(c, MPC_I2C_DR);
    }
    return 0;
}

// A bus stuck busy with no acknowledge: clock it free.
static void mpc_i2c_fixup(mpc_i2c_ctrl *c) {
    static const u8 seq[] = { 0x00, 0x80, 0x30, 0xb0, 0x80 };
    for (u8 v : seq) {
        mpc_write(c, MPC_I2C_CR, v);
        udelay(30);
    }
}

// Returns num when all messages went through, or the first error. Messages after the first begin
// with a repeated start, so the bus is not given up between them. The adapter must be the one
// embedded in an mpc_i2c_ctrl, as the controller is found from its address.
extern "C" int mpc_i2c_transfer(i2c_bus_adapter *adap, i2c_transfer_msg *msgs, int num) {
    mpc_i2c_ctrl *c = container_of(adap, mpc_i2c_ctrl, adap);
    unsigned long start = jiffies;
    mpc_write(c, MPC_I2C_SR, 0);
    mpc_write(c, MPC_I2C_CR, CCR_MEN);
    while (mpc_read(c, MPC_I2C_SR) & CSR_MBB) {
        // A signal ends only the wait for the bus. Once messages are moving, it is not looked at
        // again.
        if (signal_pending(current)) {
            mpc_write(c, MPC_I2C_CR, 0);
            return -EINTR;
        }
        if (time_after(jiffies, start + 1000)) {
            // Only this exact status gets the recovery sequence. The transfer still fails with
            // -EIO, and it is a later one that can profit from the freed bus.
            if (mpc_read(c, MPC_I2C_SR) == (CSR_MCF | CSR_MBB | CSR_RXAK))
                mpc_i2c_fixup(c);
            return -EIO;
        }
        yield();
    }
    int ret = 0;
    for (int i = 0; !ret && i < num; i++) {
        c->cur_addr = msgs[i].addr;
        if (msgs[i].flags & I2C_M_RD)
            ret = mpc_read_msg(c, &msgs[i], i > 0);
        else
            ret = mpc_write_msg(c, &msgs[i], i > 0);
    }
    // Reached after success and failure alike, so the bus is released and the controller is
    // enabled again even if a time-out had switched it off.
    mpc_write(c, MPC_I2C_CR, CCR_MEN); // stop
    mpc_i2c_stat_note(&c->xfer_longest, &c->xfer_shortest, &c->xfer_last, start, jiffies,
                      c->cur_addr);
    return ret ? ret : num;
}
EXPORT_KSYM(mpc_i2c_transfer);

extern "C" u32 mpc_i2c_func(i2c_bus_adapter *adap) { return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL; }

static const i2c_bus_algo mpc_i2c_algo = {
    .master_xfer = mpc_i2c_transfer,
    .functionality = mpc_i2c_func,
};

// Copied into each controller by mpc_i2c_ctrl_init. The timeout is the limit, in jiffies, for each
// byte waited for in mpc_i2c_wait_event, not for a whole transfer.
extern "C" const i2c_bus_adapter mpc_i2c_adapter_template = {
    .owner = nullptr,
    .class_ = I2C_CLASS_HWMON | I2C_CLASS_SPD,
    .algo = &mpc_i2c_algo,
    .timeout = 1000,
    .retries = 0,
    .name = "MPC adapter",
};

// Must run before the interrupt is attached, as the handler wakes this queue. It sets only these
// fields, and the rest of the record relies on having been allocated zeroed.
extern "C" void mpc_i2c_ctrl_init(mpc_i2c_ctrl *c) {
    init_waitqueue_head(&c->queue);
    memcpy(&c->adap, &mpc_i2c_adapter_template, sizeof(c->adap));
    c->xfer_longest = c->xfer_last = c->wait_longest = c->wait_last = { 0, 0 };
    // The largest value makes the first measured time the shortest. It also serves
    // mpc_i2c_stats_show as the mark that no transfer has been recorded.
    c->xfer_shortest = c->wait_shortest = { 0xffffffffu, 0 };
}

// Dividers and their register pairs: DFSRR in the high byte, FDR in the low.
static const struct {
    u16 divider;
    u16 regs;
} mpc_i2c_divider_table[] = {
    { 160, 0x0120 }, { 192, 0x0121 }, { 224, 0x0122 }, { 256, 0x0123 }, { 288, 0x0100 },
    { 320, 0x0101 }, { 352, 0x0601 }, { 384, 0x0102 }, { 416, 0x0602 }, { 448, 0x0126 },
    { 480, 0x0103 }, { 512, 0x0127 }, { 544, 0x0b03 }, { 576, 0x0104 }, { 608, 0x1603 },
    { 640, 0x0105 }, { 672, 0x2003 }, { 704, 0x0b05 }, { 736, 0x2b03 }, { 768, 0x0106 },
    { 800, 0x3603 }, { 832, 0x0b06 }, { 896, 0x012a }, { 960, 0x0107 }, { 1024, 0x012b },
    { 1088, 0x1607 }, { 1152, 0x0108 }, { 1216, 0x2b07 }, { 1280, 0x0109 }, { 1408, 0x1609 },
    { 1536, 0x010a }, { 1664, 0x160a }, { 1792, 0x012e }, { 1920, 0x010b }, { 2048, 0x012f },
    { 2176, 0x2b0b }, { 2304, 0x010c }, { 2560, 0x010d }, { 2816, 0x2b0d }, { 3072, 0x010e },
    { 3328, 0x2b0e }, { 3584, 0x0132 }, { 3840, 0x010f }, { 4096, 0x0133 }, { 4608, 0x0110 },
    { 5120, 0x0111 }, { 6144, 0x0112 }, { 7168, 0x0136 }, { 7680, 0x0113 }, { 8192, 0x0137 },
    { 9216, 0x0114 }, { 10240, 0x0115 }, { 12288, 0x0116 }, { 14336, 0x013a },
    { 15360, 0x0117 }, { 16384, 0x013b }, { 18432, 0x0118 }, { 20480, 0x0119 },
    { 24576, 0x011a }, { 28672, 0x013e }, { 30720, 0x011b }, { 32768, 0x013f },
    { 36864, 0x011c }, { 40960, 0x011d }, { 49152, 0x011e }, { 61440, 0x011f },
};
static_assert(ARRAY_SIZE(mpc_i2c_divider_table) == 66);

// The rows rise by divider, so the first one large enough is also the closest from above, and
// rounding up keeps the bus from running faster than the divider asked for. A request beyond 61440
// gets the last row.
extern "C" u16 mpc_i2c_divider_lookup(u32 divider) {
    for (const auto &row : mpc_i2c_divider_table)
        if (row.divider >= divider)
            return row.regs;
    return mpc_i2c_divider_table[ARRAY_SIZE(mpc_i2c_divider_table) - 1].regs;
}

// Returns non-zero when bit 0x80 of the register is set. A missing node, a bad property or a
// failed mapping all give 0, which the caller cannot tell from a clear bit.
extern "C" u32 mpc_i2c_sec_cfg_read(void) {
    of_node *np = of_find_node_by_name(nullptr, "global-utilities");
    if (!np)
        return 0;
    u32 val = 0;
    int len;
    const u32 *reg = (const u32 *)of_get_property(np, "reg", &len);
    if (reg && len >= 4) {
        // POR device status register 2.
        u32 *pordevsr2 = (u32 *)ioremap(get_immrbase() + of_read_cell(reg) + 0x14, 4);
        if (!pordevsr2) {
            printk(KERN_ERR "Error: couldn't map PORDEVSR2\n");
        } else {
            val = in_be32(pordevsr2) & 0x80;
            iounmap(pordevsr2);
        }
    }
    of_node_put(np);
    return val;
}

extern "C" void mpc_i2c_clock_set_85xx(of_node *node, mpc_i2c_ctrl *c, u32 clock, u32 prescaler) {
    if (!clock) {
        // No clock asked for: the legacy pair, silently.
        mpc_write(c, MPC_I2C_FDR, 0x31);
        mpc_write(c, MPC_I2C_DFSRR, 0x10);
        return;
    }
    if (node && of_device_is_compatible(node, "fsl,mpc8544-i2c"))
        prescaler = mpc_i2c_sec_cfg_read() ? 3 : 2;
    else if (!prescaler)
        prescaler = 1;
    // With a system clock of 400 MHz, a bus clock of 100 kHz and prescaler 2, this gives 2000. The
    // lookup takes the row for 2048, 0x012f, so FDR becomes 0x2f and DFSRR 0x01, and the bus runs
    // at about 97.7 kHz.
    u32 divider = fsl_get_sys_freq() / clock / prescaler;
    u16 regs = mpc_i2c_divider_lookup(divider);
    u8 fdr = regs & 0xff, dfsrr = regs >> 8;
    mpc_write(c, MPC_I2C_FDR, fdr);
    mpc_write(c, MPC_I2C_DFSRR, dfsrr);
    dev_info(c->ofdev, "clock %d Hz (dfsrr=%d fdr=%d)\n", (int)clock, dfsrr, fdr);
}

// Writes no register, so the clock setting already in the controller stays and a clock-frequency
// property has no effect.
extern "C" void mpc_i2c_clock_keep(of_node *node, mpc_i2c_ctrl *c, u32 clock, u32 prescaler) {}

// Monitoring.

extern "C" void mpc_i2c_monitor_add(mpc_i2c_ctrl *c) {
    // A controller that finds the table full works as usual and is only left out of the
    // statistics.
    if (mpc_i2c_monitor_count < MPC_I2C_MONITORED) {
        mpc_i2c_monitor_table[mpc_i2c_monitor_count++] = c;
        return;
    }
    printk(KERN_INFO "i2c-mpc: monitoring not enabled on adapter %d\n", c->adap.nr);
}

// The table closes up: later controllers move down one place.
extern "C" void mpc_i2c_monitor_remove(mpc_i2c_ctrl *c) {
    for (int i = 0; i < mpc_i2c_monitor_count; i++) {
        if (mpc_i2c_monitor_table[i] != c)
            continue;
        // With three entries and the first one leaving, two pointers move down, and the freed last
        // place is set to null. A controller that was never listed changes nothing.
        memmove(&mpc_i2c_monitor_table[i], &mpc_i2c_monitor_table[i + 1],
                (mpc_i2c_monitor_count - i - 1) * sizeof(mpc_i2c_monitor_table[0]));
        mpc_i2c_monitor_table[--mpc_i2c_monitor_count] = nullptr;
        return;
    }
}

// Reading the file switches monitoring.
extern "C" int mpc_i2c_debug_show(seq_file *m, void *v) {
    // The switch is flipped before the line is printed, so the text gives the new state.
    mpc_i2c_monitoring = !mpc_i2c_monitoring;
    seq_printf(m, "Adapter monitoring is now %s.\n", mpc_i2c_monitoring ? "on" : "off");
    return 0;
}

// The adapter number printed is the place in the monitor table, so it can change when another
// controller is removed.
extern "C" int mpc_i2c_stats_show(seq_file *m, void *v) {
    seq_printf(m, "Adapter monitoring is %s.\n", mpc_i2c_monitoring ? "on" : "off");
    for (int i = 0; i < mpc_i2c_monitor_count; i++) {
        const mpc_i2c_ctrl *c = mpc_i2c_monitor_table[i];
        if (c->xfer_shortest.ms == 0xffffffffu) {
            seq_printf(m, "\nAdapter %d\n  No transactions\n", i);
            continue;
        }
        seq_printf(m,
                   "Adapter %d\n"
                   "  Longest transaction: %-6u ms device: 0x%X\n"
                   "  Shortest transation: %-6u ms device: 0x%X\n"
                   "      Last transation: %-6u ms device: 0x%X\n"
                   "         Longest wait: %-6u ms device: 0x%X\n"
                   "        Shortest wait: %-6u ms device: 0x%X\n"
                   "            Last wait: %-6u ms device: 0x%X\n",
                   i, c->xfer_longest.ms, c->xfer_longest.dev, c->xfer_shortest.ms,
                   c->xfer_shortest.dev, c->xfer_last.ms, c->xfer_last.dev, c->wait_longest.ms,
                   c->wait_longest.dev, c->wait_shortest.ms, c->wait_shortest.dev,
                   c->wait_last.ms, c->wait_last.dev);
    }
    return 0;
}

// The platform driver.

struct mpc_i2c_clock_cfg {
    void (*setclock)(of_node *node, mpc_i2c_ctrl *c, u32 clock, u32 prescaler);
    // 0 means that none is given, which mpc_i2c_clock_set_85xx takes as 1.
    u32 prescaler;
};

static const mpc_i2c_clock_cfg mpc_5200_clock = { mpc_i2c_clock_keep, 0 };
static const mpc_i2c_clock_cfg mpc_8313_clock = { mpc_i2c_clock_set_85xx, 0 };
static const mpc_i2c_clock_cfg mpc_8543_clock = { mpc_i2c_clock_set_85xx, 2 };
// The 3 does not reach the divider: for a node compatible with fsl,mpc8544-i2c, the prescaler is
// replaced by 3 or 2 according to mpc_i2c_sec_cfg_read.
static const mpc_i2c_clock_cfg mpc_8544_clock = { mpc_i2c_clock_set_85xx, 3 };

// The data pointer chooses how the clock is set. The plain fsl-i2c entry has none and leaves the
// choice to the node's properties, and the empty entry ends the table.
static const of_match_entry mpc_i2c_of_match[] = {
    { .compatible = "mpc5200-i2c", .data = &mpc_5200_clock },
    { .compatible = "fsl,mpc5200b-i2c", .data = &mpc_5200_clock },
    { .compatible = "fsl,mpc5200-i2c", .data = &mpc_5200_clock },
    { .compatible = "fsl,mpc8313-i2c", .data = &mpc_8313_clock },
    { .compatible = "fsl,mpc8543-i2c", .data = &mpc_8543_clock },
    { .compatible = "fsl,mpc8544-i2c", .data = &mpc_8544_clock },
    { .compatible = "fsl-i2c" },
    {},
};

// The steps build on each other, and a failure undoes the ones before it. Registers and wait queue
// must be ready before the interrupt is requested, because on a shared line the handler can run at
// once.
static int mpc_i2c_probe_node(of_device *op, const of_match_entry *match) {
    of_node *node = op->dev.of_node;
    mpc_i2c_ctrl *c = (mpc_i2c_ctrl *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    mpc_i2c_ctrl_init(c);
    c->ofdev = &op->dev;
    c->base = (volatile u8 *)of_iomap(node, 0);
    if (!c->base) {
        dev_err(&op->dev, "failed to map controller\n");
        kfree(c);
        return -ENOMEM;
    }
    // A result of 0 means no interrupt. The probe goes on, and mpc_i2c_wait_event polls instead.
    c->irq = irq_of_parse_and_map(node, 0);
    int result;
    if (c->irq) {
        result = request_irq(c->irq, mpc_i2c_irq, IRQF_SHARABLE, "i2c-mpc", c);
        if (result < 0) {
            dev_err(&op->dev, "failed to attach interrupt\n");
            irq_dispose_mapping(c->irq);
            iounmap(c->base);
            kfree(c);
            return result;
        }
    }
    // With this property the clock registers are left alone, whatever else the node says.
    if (!of_get_property(node, "fsl,preserve-clocking", nullptr)) {
        int len;
        const u32 *prop = (const u32 *)of_get_property(node, "clock-frequency", &len);
        // Only a property of exactly one cell counts. Otherwise clock is 0, for which
        // mpc_i2c_clock_set_85xx writes its legacy pair.
        u32 clock = prop && len == 4 ? of_read_cell(prop) : 0;
        const mpc_i2c_clock_cfg *cfg = match ? (const mpc_i2c_clock_cfg *)match->data : nullptr;
        if (cfg)
            cfg->setclock(node, c, clock, cfg->prescaler);
        else if (of_get_property(node, "dfsrr", nullptr))
            mpc_i2c_clock_set_85xx(node, c, clock, 0);
    }
    dev_set_drvdata(&op->dev, c);
    i2c_set_adapdata(&c->adap, c);
    c->adap.dev.parent = &op->dev;
    c->adap.dev.of_node = of_node_get(node);
    // The clock is set and the driver data stored before this call, because devices on the bus may
    // be probed, and transfers started, before it returns.
    result = i2c_add_adapter(&c->adap);
    if (result < 0) {
        dev_err(&op->dev, "failed to add adapter\n");
        dev_set_drvdata(&op->dev, nullptr);
        if (c->irq)
            free_irq(c->irq, c);
        irq_dispose_mapping(c->irq);
        iounmap(c->base);
        kfree(c);
        return result;
    }
    // Comes after registration, which gives the adapter the number used in the message about a
    // full table.
    mpc_i2c_monitor_add(c);
    return 0;
}

// The adapter goes first, so that no new transfer starts while the interrupt and the registers are
// taken away.
static int mpc_i2c_remove_node(of_device *op) {
    mpc_i2c_ctrl *c = (mpc_i2c_ctrl *)dev_get_drvdata(&op->dev);
    i2c_del_adapter(&c->adap);
    dev_set_drvdata(&op->dev, nullptr);
    if (c->irq)
        free_irq(c->irq, c);
    irq_dispose_mapping(c->irq);
    iounmap(c->base);
    // Must come before kfree, or the statistics file would follow a pointer to freed memory.
    mpc_i2c_monitor_remove(c);
    kfree(c);
    return 0;
}

static of_platform_drv mpc_i2c_driver = {
    .probe = mpc_i2c_probe_node,
    .remove = mpc_i2c_remove_node,
    .driver = { .name = "mpc-i2c", .of_match_table = mpc_i2c_of_match },
};

// /proc/i2c: the statistics, and the switch that each read of
// "i2c-debug" flips.
static int mpc_i2c_stats_open(inode *ino, file *f) {
    return single_open(f, mpc_i2c_stats_show, nullptr);
}
static int mpc_i2c_debug_open(inode *ino, file *f) {
    return single_open(f, mpc_i2c_debug_show, nullptr);
}
static const file_operations mpc_i2c_stats_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = mpc_i2c_stats_open,
    .release = single_release,
};
static const file_operations mpc_i2c_debug_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = mpc_i2c_debug_open,
    .release = single_release,
};

static proc_dir_entry *mpc_i2c_proc_stats, *mpc_i2c_proc_debug;

static int mpc_i2c_module_init(void) {
    int rv = of_register_platform_driver(&mpc_i2c_driver);
    if (rv)
        printk(KERN_ERR "mpc-i2c of_register_platform_driver failed (%i)\n", rv);
    proc_dir_entry *dir = proc_mkdir("i2c", nullptr);
    // Without the directory there are no statistics files, but the driver stays registered and its
    // own result is returned.
    if (!dir) {
        printk("Could not make i2c-mpc proc directory\n");
        return rv;
    }
    mpc_i2c_proc_stats = proc_create("i2c-mpc", 0444, dir, &mpc_i2c_stats_fops);
    mpc_i2c_proc_debug = proc_create("i2c-debug", 0444, dir, &mpc_i2c_debug_fops);
    return rv;
}
device_initcall(mpc_i2c_module_init);

// The directory "i2c" stays.
extern "C" void mpc_i2c_module_exit(void) {
    // The files go before the driver, so they can no longer be opened while unregistering removes
    // the controllers they list. Each is removed only if it was created.
    if (mpc_i2c_proc_stats)
        remove_proc_entry("i2c/i2c-mpc", nullptr);
    if (mpc_i2c_proc_debug)
        remove_proc_entry("i2c/i2c-debug", nullptr);
    mpc_i2c_proc_stats = mpc_i2c_proc_debug = nullptr;
    of_unregister_platform_driver(&mpc_i2c_driver);
}
