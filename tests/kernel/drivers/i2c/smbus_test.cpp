// Transfers and the SMBus emulation over a software adapter: every
// transaction type as the messages it becomes and what it returns, block
// sizes, counts from the device, the packet-error code, retries, a busy bus
// in atomic context, and adapters that cannot transfer.
#include <xumel/errno.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/i2c/i2c_soft.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>

static i2c_soft_bus bus;
static i2c_bus_client client;

static i2c_soft_chip *bus_start(bool recv_len = true) {
    i2c_soft_init(&bus, "i2c-7");
    bus.recv_len = recv_len;
    i2c_soft_chip *c = i2c_soft_add_chip(&bus, 0x50);
    for (int i = 0; i < 256; i++)
        c->regs[i] = (u8)(i ^ 0x5a);
    i2c_soft_client(&bus, &client, 0x50, 0);
    return c;
}

// Each transaction: its result, the messages on the bus (write or read,
// length) and where the chip's pointer is left or what it stored.
static void smbus_transactions(xtest *t) {
    i2c_soft_chip *c = bus_start();
    static const u8 block5[] = { 1, 2, 3, 4, 5 };
    u8 out[40];

    XT_EXPECT_EQ(t, i2c_smbus_xfer(&bus.adap, 0x50, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), 0);
    XT_EXPECT(t, bus.nmsgs == 1 && bus.msgs[0].len == 0 && !(bus.msgs[0].flags & I2C_M_RD));
    XT_EXPECT_EQ(t, i2c_smbus_xfer(&bus.adap, 0x50, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, nullptr), 0);
    XT_EXPECT(t, bus.nmsgs == 1 && bus.msgs[0].len == 0 && (bus.msgs[0].flags & I2C_M_RD));
    XT_EXPECT_EQ(t, i2c_smbus_xfer(&bus.adap, 0x51, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), -EIO);

    XT_EXPECT_EQ(t, i2c_smbus_write_byte(&client, 0x22), 0); // the value is the pointer
    XT_EXPECT(t, bus.nmsgs == 1 && bus.msgs[0].len == 1 && bus.msgs[0].bytes[0] == 0x22);
    XT_EXPECT_EQ(t, i2c_smbus_read_byte(&client), 0x22 ^ 0x5a);
    XT_EXPECT(t, bus.nmsgs == 1 && bus.msgs[0].len == 1 && (bus.msgs[0].flags & I2C_M_RD));

    XT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&client, 0x10), 0x10 ^ 0x5a);
    XT_EXPECT(t, bus.nmsgs == 2 && bus.msgs[0].len == 1 && bus.msgs[1].len == 1);
    XT_EXPECT_EQ(t, i2c_smbus_write_byte_data(&client, 0x10, 0xab), 0);
    XT_EXPECT(t, bus.nmsgs == 1 && bus.msgs[0].len == 2 && c->regs[0x10] == 0xab);

    XT_EXPECT_EQ(t, i2c_smbus_read_word_data(&client, 0x20), (0x20 ^ 0x5a) | (0x21 ^ 0x5a) << 8);
    XT_EXPECT_EQ(t, bus.msgs[1].len, 2);
    XT_EXPECT_EQ(t, i2c_smbus_write_word_data(&client, 0x20, 0x1234), 0);
    XT_EXPECT(t, bus.msgs[0].len == 3 && c->regs[0x20] == 0x34 && c->regs[0x21] == 0x12);

    // A process call writes the word and reads one back in one transfer.
    XT_EXPECT_EQ(t, i2c_smbus_process_call(&client, 0x30, 0xbeef), (0x32 ^ 0x5a) | (0x33 ^ 0x5a) << 8);
    XT_EXPECT(t, bus.nmsgs == 2 && bus.msgs[0].len == 3 && bus.msgs[1].len == 2);
    XT_EXPECT(t, c->regs[0x30] == 0xef && c->regs[0x31] == 0xbe);

    c->regs[0x40] = 4;
    XT_EXPECT_EQ(t, i2c_smbus_read_block_data(&client, 0x40, out), 4);
    XT_EXPECT(t, out[0] == (0x41 ^ 0x5a) && out[3] == (0x44 ^ 0x5a));
    XT_EXPECT(t, bus.nmsgs == 2 && bus.msgs[1].len == 5 && (bus.msgs[1].flags & I2C_M_RECV_LEN));
    XT_EXPECT_EQ(t, i2c_smbus_write_block_data(&client, 0x48, 5, block5), 0);
    XT_EXPECT(t, bus.msgs[0].len == 7 && c->regs[0x48] == 5 && c->regs[0x49] == 1 && c->regs[0x4d] == 5);

    // A block process call: count and data out, count and data back.
    i2c_smbus_payload d;
    d.block[0] = 2;
    d.block[1] = 0x77;
    d.block[2] = 0x66;
    c->regs[0x53] = 3;
    XT_EXPECT_EQ(t, i2c_smbus_xfer(&bus.adap, 0x50, 0, I2C_SMBUS_WRITE, 0x50, I2C_SMBUS_BLOCK_PROC_CALL, &d), 0);
    XT_EXPECT(t, c->regs[0x50] == 2 && c->regs[0x51] == 0x77 && c->regs[0x52] == 0x66);
    XT_EXPECT(t, d.block[0] == 3 && d.block[1] == (0x54 ^ 0x5a) && d.block[3] == (0x56 ^ 0x5a));

    XT_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data(&client, 0x60, 8, out), 8);
    XT_EXPECT(t, out[0] == (0x60 ^ 0x5a) && out[7] == (0x67 ^ 0x5a));
    XT_EXPECT(t, bus.nmsgs == 2 && bus.msgs[1].len == 8 && !(bus.msgs[1].flags & I2C_M_RECV_LEN));
    XT_EXPECT_EQ(t, i2c_smbus_write_i2c_block_data(&client, 0x68, 3, block5), 0);
    XT_EXPECT(t, bus.msgs[0].len == 4 && c->regs[0x68] == 1 && c->regs[0x6a] == 3);

    u32 mark = log_mark();
    XT_EXPECT_EQ(t, i2c_smbus_xfer(&bus.adap, 0x50, 0, I2C_SMBUS_READ, 0, 6, &d), -EINVAL);
    XT_EXPECT_EQ(t, i2c_smbus_xfer(&bus.adap, 0x50, 0, I2C_SMBUS_READ, 0, 9, &d), -EINVAL);
    XT_EXPECT(t, log_contains(mark, "i2c i2c-7: Unsupported transaction 6\n"));
    i2c_soft_stop(&bus);
}

// Block sizes the caller gives, and counts the device gives.
static void smbus_block_sizes(xtest *t) {
    i2c_soft_chip *c = bus_start();
    u8 buf[64];
    for (int i = 0; i < 64; i++)
        buf[i] = (u8)i;
    i2c_smbus_payload d;
    u32 mark = log_mark();
    d.block[0] = 33;
    XT_EXPECT_EQ(t, i2c_smbus_xfer(&bus.adap, 0x50, 0, I2C_SMBUS_WRITE, 0x10, I2C_SMBUS_BLOCK_DATA, &d), -EINVAL);
    XT_EXPECT(t, log_contains(mark, "i2c i2c-7: Invalid block write size 33\n"));
    XT_EXPECT_EQ(t, i2c_smbus_write_block_data(&client, 0x10, 33, buf), 0); // cut to 32
    XT_EXPECT_EQ(t, c->regs[0x10], 32);
    XT_EXPECT_EQ(t, bus.msgs[0].len, 34);
    XT_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data(&client, 0x10, 40, buf), 32);
    d.block[0] = 33;
    XT_EXPECT_EQ(t, i2c_smbus_xfer(&bus.adap, 0x50, 0, I2C_SMBUS_READ, 0x10, I2C_SMBUS_I2C_BLOCK_DATA, &d), -EINVAL);

    // Counts from the device: 0 and above 32 copy nothing, whether the
    // controller reads the count itself or leaves it to the core.
    static const struct {
        bool recv_len;
        u8 count;
        int result;
    } cases[] = {
        { true, 0, -EPROTO }, { true, 33, -EPROTO }, { true, 32, 32 }, { false, 0, -EPROTO },
        { false, 33, -EPROTO }, { false, 200, -EPROTO }, { false, 255, -EPROTO },
    };
    for (const auto &k : cases) {
        bus.recv_len = k.recv_len;
        c->regs[0x80] = k.count;
        memset(buf, 0xcc, sizeof(buf));
        int r = i2c_smbus_read_block_data(&client, 0x80, buf);
        bool untouched = buf[0] == 0xcc && buf[63] == 0xcc;
        if (r != k.result || (r < 0 && !untouched))
            xtest_fail(t, __FILE__, __LINE__, "recv_len %d count %u: %d, want %d (buffer %s)",
                       k.recv_len, k.count, r, k.result, untouched ? "untouched" : "written");
        // The emulation's own payload stays within its 34 bytes.
        i2c_smbus_payload p;
        memset(&p, 0xcc, sizeof(p));
        r = i2c_smbus_xfer(&bus.adap, 0x50, 0, I2C_SMBUS_READ, 0x80, I2C_SMBUS_BLOCK_DATA, &p);
        if (k.result < 0)
            XT_EXPECT(t, r == -EPROTO && p.block[0] == 0xcc);
    }
    i2c_soft_stop(&bus);
}

// The code covers every byte of the transaction, address bytes included.
static void smbus_packet_error_code(xtest *t) {
    // CRC-8 (x^8 + x^2 + x + 1) of "123456789" is 0xf4: here the address
    // byte 0x31 (0x18, read) is the "1".
    u8 digits[] = "23456789";
    i2c_transfer_msg m = { 0x18, I2C_M_RD, 8, digits };
    XT_EXPECT_EQ(t, i2c_smbus_pec_calc(0, &m), 0xf4);

    i2c_soft_chip *c = bus_start();
    c->pec = true;
    i2c_soft_client(&bus, &client, 0x50, I2C_CLIENT_PEC);
    XT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&client, 0x10), 0x10 ^ 0x5a);
    XT_EXPECT(t, bus.nmsgs == 2 && bus.msgs[0].len == 1 && bus.msgs[1].len == 2);
    XT_EXPECT_EQ(t, i2c_smbus_read_byte(&client), 0x11 ^ 0x5a);
    XT_EXPECT(t, bus.nmsgs == 1 && bus.msgs[0].len == 2);
    c->regs[0x40] = 3;
    u8 out[40];
    XT_EXPECT_EQ(t, i2c_smbus_read_block_data(&client, 0x40, out), 3);
    XT_EXPECT_EQ(t, i2c_smbus_write_byte_data(&client, 0x20, 0x99), 0);
    XT_EXPECT(t, bus.msgs[0].len == 3 && c->last_pec == 1 && c->regs[0x20] == 0x99);
    XT_EXPECT_EQ(t, i2c_smbus_write_word_data(&client, 0x20, 0x4321), 0);
    XT_EXPECT(t, bus.msgs[0].len == 4 && c->last_pec == 1);
    // The I2C-block forms and the quick command carry no code.
    XT_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data(&client, 0x60, 4, out), 4);
    XT_EXPECT_EQ(t, bus.msgs[1].len, 4);

    c->bad_pec = true;
    XT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&client, 0x10), -EBADMSG);
    XT_EXPECT_EQ(t, i2c_smbus_read_byte(&client), -EBADMSG);
    XT_EXPECT_EQ(t, i2c_smbus_read_word_data(&client, 0x10), -EBADMSG);
    i2c_soft_stop(&bus);
}

static void i2c_transfer_paths(xtest *t) {
    bus_start();
    char buf[4] = { 0x30, 1, 2, 3 };
    XT_EXPECT_EQ(t, i2c_master_send(&client, buf, 4), 4);
    XT_EXPECT_EQ(t, i2c_master_recv(&client, buf, 2), 2);
    XT_EXPECT_EQ(t, (u8)buf[0], 0x33 ^ 0x5a);

    // -EAGAIN is retried up to retries more times.
    static const struct {
        int retries, eagain, result, calls;
    } retry_cases[] = { { 0, 1, -EAGAIN, 1 }, { 2, 2, 1, 3 }, { 2, 5, -EAGAIN, 3 } };
    for (const auto &r : retry_cases) {
        bus.adap.retries = r.retries;
        bus.eagain = r.eagain;
        bus.transfers = 0;
        i2c_transfer_msg m = { 0x50, 0, 1, (u8 *)buf };
        int got = i2c_transfer(&bus.adap, &m, 1);
        if (got != r.result || bus.transfers != r.calls)
            xtest_fail(t, __FILE__, __LINE__, "retries %d eagain %d: %d after %d, want %d after %d",
                       r.retries, r.eagain, got, bus.transfers, r.result, r.calls);
    }
    bus.adap.retries = 0;
    bus.eagain = 0;

    // With interrupts off a held bus is not waited for.
    mutex_lock(&bus.adap.bus_lock);
    local_irq_disable();
    i2c_transfer_msg m = { 0x50, 0, 1, (u8 *)buf };
    XT_EXPECT_EQ(t, i2c_transfer(&bus.adap, &m, 1), -EAGAIN);
    local_irq_enable();
    mutex_unlock(&bus.adap.bus_lock);
    XT_EXPECT_EQ(t, i2c_transfer(&bus.adap, &m, 1), 1);

    // No way to transfer.
    bus.algo.master_xfer = nullptr;
    XT_EXPECT_EQ(t, i2c_transfer(&bus.adap, &m, 1), -EOPNOTSUPP);
    XT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&client, 0), -EOPNOTSUPP);
    i2c_soft_stop(&bus);
}

XTEST_IN_THREAD(smbus_transactions)
XTEST_IN_THREAD(smbus_block_sizes)
XTEST_IN_THREAD(smbus_packet_error_code)
XTEST_IN_THREAD(i2c_transfer_paths)

XTEST_SUITE(smbus, XTEST_CASE(smbus_transactions_thread), XTEST_CASE(smbus_block_sizes_thread),
            XTEST_CASE(smbus_packet_error_code_thread), XTEST_CASE(i2c_transfer_paths_thread));
