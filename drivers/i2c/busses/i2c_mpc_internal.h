// What the MPC I2C driver's code and its tests share: the controller
// record, its registers, the clock set-up and the transaction-time
// monitoring (drivers/i2c/busses/i2c-mpc.cpp).
#pragma once

#include <xumel/i2c.h>
#include <xumel/wait.h>

struct of_node;
struct seq_file;

enum : u32 {
    MPC_I2C_FDR = 0x04,
    MPC_I2C_CR = 0x08,
    MPC_I2C_SR = 0x0c,
    MPC_I2C_DR = 0x10,
    MPC_I2C_DFSRR = 0x14,
};
enum : u8 {
    CCR_MEN = 0x80,
    CCR_MIEN = 0x40,
    CCR_MSTA = 0x20,
    CCR_MTX = 0x10,
    CCR_TXAK = 0x08,
    CCR_RSTA = 0x04,
    CSR_MCF = 0x80,
    CSR_MBB = 0x20,
    CSR_MAL = 0x10,
    CSR_MIF = 0x02,
    CSR_RXAK = 0x01,
};

// One statistic: milliseconds and the device address that produced them.
struct mpc_i2c_stat {
    u32 ms;
    u16 dev;
};

struct mpc_i2c_ctrl {
    device *ofdev;
    volatile u8 *base;
    u8 interrupt; // status copied by the interrupt handler, 0 once taken
    wait_queue_head_t queue;
    i2c_bus_adapter adap;
    unsigned int irq; // 0: polling
    u16 cur_addr;
    mpc_i2c_stat xfer_longest, xfer_shortest, xfer_last;
    mpc_i2c_stat wait_longest, wait_shortest, wait_last;
};

#define MPC_I2C_MONITORED 20

extern "C" {
extern const i2c_bus_adapter mpc_i2c_adapter_template;
extern int mpc_i2c_monitoring;
extern mpc_i2c_ctrl *mpc_i2c_monitor_table[MPC_I2C_MONITORED];
extern int mpc_i2c_monitor_count;

u32 mpc_i2c_func(i2c_bus_adapter *adap);
int mpc_i2c_irq(int irq, void *dev_id);
// The controller record before registration: template, wait queue, statistics.
void mpc_i2c_ctrl_init(mpc_i2c_ctrl *ctrl);
void mpc_i2c_clock_set_85xx(of_node *node, mpc_i2c_ctrl *ctrl, u32 clock, u32 prescaler);
void mpc_i2c_clock_keep(of_node *node, mpc_i2c_ctrl *ctrl, u32 clock, u32 prescaler);
// The table row for a divider: DFSRR in the high byte, FDR in the low.
u16 mpc_i2c_divider_lookup(u32 divider);
u32 mpc_i2c_sec_cfg_read(void);
// Notes the time from start to now (jiffies) if monitoring is on.
void mpc_i2c_stat_note(mpc_i2c_stat *longest, mpc_i2c_stat *shortest, mpc_i2c_stat *last,
                       unsigned long start, unsigned long now, u16 dev);
// Enters a controller in the monitoring table, or says why not.
void mpc_i2c_monitor_add(mpc_i2c_ctrl *ctrl);
void mpc_i2c_monitor_remove(mpc_i2c_ctrl *ctrl);
int mpc_i2c_stats_show(seq_file *m, void *v);
int mpc_i2c_debug_show(seq_file *m, void *v);
}
