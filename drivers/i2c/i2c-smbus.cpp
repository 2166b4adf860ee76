// Transfers of the I2C core: plain message transfers, SMBus transactions
// (native, queued, or emulated over messages with the packet-error code),
// and the SMBus calls of chip drivers. Every call is carried by a queue
// entry that the call allocates and frees.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>

#include "i2c_internal.h"

// The SMBus CRC-8: x^8 + x^2 + x + 1, most significant bit first.
static u8 crc8(u16 data) {
    // The byte to process sits in the high half of data, and each pass shifts one bit of it out at
    // the top. The polynomial 0x107 is aligned to bit 15 (0x1070 << 3 is 0x8380), so a set top bit
    // is cancelled by the exclusive-or. With data 0x0100 seven shifts give 0x8000, the eighth pass
    // makes it 0x0380 and then 0x0700, and the result is 0x07.
    for (int i = 0; i < 8; i++) {
        if (data & 0x8000)
            data ^= 0x1070u << 3;
        data <<= 1;
    }
    return (u8)(data >> 8);
}

// The checksum is a running one: the result of one call is the crc of the next, so a transaction
// can be summed piece by piece. A count of zero returns crc unchanged.
static u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count) {
    for (size_t i = 0; i < count; i++)
        crc = crc8((u16)((crc ^ p[i]) << 8));
    return crc;
}

// The address byte is part of the checksum, in the form it has on the wire: address 0x50 gives
// 0xa0 for a write and 0xa1 for a read. msg->len must therefore cover just the bytes to be summed,
// without the code itself.
extern "C" u8 i2c_smbus_pec_calc(u8 crc, const i2c_transfer_msg *msg) {
    u8 addr = (u8)((msg->addr << 1) | (msg->flags & I2C_M_RD ? 1 : 0));
    crc = i2c_smbus_pec(crc, &addr, 1);
    return i2c_smbus_pec(crc, msg->buf, msg->len);
}
EXPORT_KSYM(i2c_smbus_pec_calc);

extern "C" void i2c_entry_dispatch(i2c_bus_adapter *adap, i2c_queue_entry *e) {
    e->kind = I2C_ENTRY_MSG;
    const i2c_bus_algo *algo = adap->algo;
    // The queue runs the finish hook itself when the last reference is dropped, so this path
    // returns without calling it.
    if (algo->nb_i2c_start) {
        i2c_queue_submit_wait(adap, e);
        return;
    }
    if (!algo->master_xfer) {
        e->result = -EOPNOTSUPP;
        return;
    }
    // A caller that cannot sleep only tries the bus.
    if (in_interrupt() || irqs_disabled()) {
        if (!mutex_trylock(&adap->bus_lock)) {
            e->result = -EAGAIN;
            return;
        }
    } else {
        mutex_lock(&adap->bus_lock);
    }
    // Only -EAGAIN is tried again, up to adap->retries times after the first attempt and only
    // while adap->timeout jiffies have not passed. With retries 3 there are at most four attempts,
    // and the last result stands, -EAGAIN included.
    unsigned long start = jiffies;
    int ret = 0;
    for (int attempt = 0; attempt <= adap->retries; attempt++) {
        ret = algo->master_xfer(adap, e->msgs, e->num);
        if (ret != -EAGAIN)
            break;
        if (time_after(jiffies, start + adap->timeout))
            break;
    }
    // The hook runs after the bus is free again, since it works on the entry's own buffers and
    // payload. It also runs for a failed transfer, so it has to look at the result first.
    e->result = ret;
    mutex_unlock(&adap->bus_lock);
    if (e->finish)
        e->finish(adap, e);
}

// The zeroed entry has no finish hook, so the adapter's result reaches the caller unchanged. The
// messages stay the caller's and must live until the call returns.
extern "C" int i2c_transfer(i2c_bus_adapter *adap, i2c_transfer_msg *msgs, int num) {
    i2c_queue_entry *e = (i2c_queue_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
    if (!e)
        return -ENOMEM;
    e->msgs = msgs;
    e->num = num;
    i2c_entry_dispatch(adap, e);
    int ret = e->result;
    kfree(e);
    return ret;
}
EXPORT_KSYM(i2c_transfer);

// One message is sent, so a result of 1 means success and is turned into the byte count; anything
// else is passed on as it is. Of the client's flags only I2C_M_TEN goes into the message.
extern "C" int i2c_master_send(i2c_bus_client *client, const char *buf, int count) {
    i2c_transfer_msg msg = { client->addr, (u16)(client->flags & I2C_M_TEN), (u16)count,
                             (u8 *)buf };
    int ret = i2c_transfer(client->adapter, &msg, 1);
    return ret == 1 ? count : ret;
}
EXPORT_KSYM(i2c_master_send);

extern "C" int i2c_master_recv(i2c_bus_client *client, char *buf, int count) {
    i2c_transfer_msg msg = { client->addr, (u16)((client->flags & I2C_M_TEN) | I2C_M_RD),
                             (u16)count, (u8 *)buf };
    int ret = i2c_transfer(client->adapter, &msg, 1);
    return ret == 1 ? count : ret;
}
EXPORT_KSYM(i2c_master_recv);

// Lays the transaction out as at most two messages: m[0] writes the command and any data from
// buf0, m[1] reads the answer into buf1. The entry owns messages and buffers, so they last as long
// as a queued entry does. Nothing is sent here; a refused entry has no finish hook set by this
// call.
extern "C" int i2c_smbus_emulate_build(i2c_bus_adapter *adap, i2c_queue_entry *e) {
    u8 *b0 = e->buf0, *b1 = e->buf1;
    i2c_transfer_msg *m = e->emul_msgs;
    i2c_smbus_payload *data = e->data;
    int num = e->read_write == I2C_SMBUS_READ ? 2 : 1;
    m[0] = { e->addr, e->flags, 1, b0 };
    m[1] = { e->addr, (u16)(e->flags | I2C_M_RD), 0, b1 };
    b0[0] = e->command;
    bool read = e->read_write == I2C_SMBUS_READ;
    switch (e->protocol) {
    // Quick carries no bytes at all: the read/write bit of the address is the whole information.
    case I2C_SMBUS_QUICK:
        m[0].len = 0;
        m[0].flags = e->flags | (read ? I2C_M_RD : 0);
        num = 1;
        break;
    // A read has no command to send, so it is one message and its byte lands in buf0, where the
    // finish hook looks for it. A write sends the command byte as its data and needs no payload.
    case I2C_SMBUS_BYTE:
        if (read) {
            m[0].flags = e->flags | I2C_M_RD;
            num = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read) {
            m[1].len = 1;
        } else {
            m[0].len = 2;
            b0[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read) {
            m[1].len = 2;
        } else {
            // The low byte goes first: the word 0x1234 is sent as command, 0x34, 0x12.
            m[0].len = 3;
            b0[1] = data->word & 0xff;
            b0[2] = data->word >> 8;
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        num = 2;
        // Callers pass a write, but the transaction ends in an answer. Without this change the
        // finish hook would return early and the answer would never reach the payload.
        e->read_write = I2C_SMBUS_READ;
        m[0].len = 3;
        m[1].len = 2;
        b0[1] = data->word & 0xff;
        b0[2] = data->word >> 8;
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read) {
            m[1].flags |= I2C_M_RECV_LEN;
            m[1].len = 1; // the controller extends it by the count it reads
        } else {
            // The two extra bytes are the command and the count. For 4 data bytes the length is 6,
            // and the copy takes 5 bytes, the count together with the data. The limit has to be
            // checked before that copy, as block[0] can be up to 255.
            m[0].len = data->block[0] + 2;
            if (m[0].len > I2C_SMBUS_BLOCK_MAX + 2) {
                dev_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
                return -EINVAL;
            }
            memcpy(b0 + 1, data->block, data->block[0] + 1);
        }
        break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
        num = 2;
        e->read_write = I2C_SMBUS_READ;
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
            dev_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
            return -EINVAL;
        }
        m[0].len = data->block[0] + 2;
        memcpy(b0 + 1, data->block, data->block[0] + 1);
        m[1].flags |= I2C_M_RECV_LEN;
        m[1].len = 1;
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        // Checked for both directions: for a read, block[0] is the length the caller asks for, and
        // the finish hook copies that many bytes later.
        if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
            dev_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
            return -EINVAL;
        }
        if (read) {
            m[1].len = data->block[0];
        } else {
            // No count byte goes over the bus here, unlike a block write, so the length is command
            // plus data and the copy starts behind block[0].
            m[0].len = data->block[0] + 1;
            memcpy(b0 + 1, data->block + 1, data->block[0]);
        }
        break;
    default:
        dev_err(&adap->dev, "Unsupported transaction %d\n", e->protocol);
        return -EINVAL;
    }

    bool pec = (e->flags & I2C_CLIENT_PEC) && e->protocol != I2C_SMBUS_QUICK &&
               e->protocol != I2C_SMBUS_I2C_BLOCK_DATA;
    e->use_pec = pec;
    e->partial_pec = 0;
    if (pec) {
        if (!(m[0].flags & I2C_M_RD)) {
            // A lone write carries its code as one more byte at the end, so a byte-data write
            // grows from 2 to 3 bytes. In a write followed by a read the device sends the code,
            // covering both messages, so the sum over the first is kept as the seed for checking
            // the second.
            if (num == 1)
                b0[m[0].len++] = i2c_smbus_pec_calc(0, &m[0]);
            else
                e->partial_pec = i2c_smbus_pec_calc(0, &m[0]);
        }
        // Room for the code the device sends after its data; the finish hook takes this byte off
        // again.
        if (m[num - 1].flags & I2C_M_RD)
            m[num - 1].len++;
    }
    e->kind = I2C_ENTRY_MSG;
    e->msgs = m;
    e->num = num;
    e->finish = i2c_smbus_emulate_finish;
    return 0;
}

// A block's count comes from the device: anything but 1 to 32 data bytes
// is refused before a byte is copied.
static bool smbus_block_count_bad(u8 count) { return count == 0 || count > I2C_SMBUS_BLOCK_MAX; }

// Second half of the emulation, run after the transfer has ended. Failed transfers and writes have
// nothing to hand back. The payload is filled before the code is compared, so its contents count
// only if the result is still not negative.
extern "C" void i2c_smbus_emulate_finish(i2c_bus_adapter *adap, i2c_queue_entry *e) {
    if (e->result < 0 || e->read_write != I2C_SMBUS_READ)
        return;
    i2c_smbus_payload *data = e->data;
    const u8 *b0 = e->buf0, *b1 = e->buf1;
    switch (e->protocol) {
    case I2C_SMBUS_BYTE:
        data->byte = b0[0];
        break;
    case I2C_SMBUS_BYTE_DATA:
        data->byte = b1[0];
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        data->word = (u16)(b1[0] | b1[1] << 8);
        break;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
        if (smbus_block_count_bad(b1[0])) {
            e->result = -EPROTO;
            return;
        }
        // Copies the count too, as the payload keeps it in block[0].
        memcpy(data->block, b1, b1[0] + 1);
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        // The length is the one the caller asked for, already limited by i2c_smbus_emulate_build.
        memcpy(data->block + 1, b1, data->block[0]);
        break;
    }
    i2c_transfer_msg *last = &e->msgs[e->num - 1];
    if (e->use_pec && (last->flags & I2C_M_RD)) {
        // Shortening the message leaves len as the index of the code and as the number of bytes to
        // sum. A block of 4 bytes arrives as count, data and code, 6 in all: len becomes 5, buf[5]
        // is the code and the sum runs over buf[0] to buf[4].
        last->len--;
        u8 rpec = last->buf[last->len];
        if (rpec != i2c_smbus_pec_calc(e->partial_pec, last))
            e->result = -EBADMSG;
    }
}

// Tries the adapter's abilities in a fixed order: queued SMBus start, native SMBus call under the
// bus mutex, then emulation over messages. The payload serves both directions and must stay valid
// until the return.
extern "C" int i2c_smbus_xfer(i2c_bus_adapter *adap, u16 addr, unsigned short flags,
                              char read_write, u8 command, int protocol,
                              i2c_smbus_payload *data) {
    i2c_queue_entry *e = (i2c_queue_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
    if (!e)
        return -ENOMEM;
    e->kind = I2C_ENTRY_SMBUS;
    e->addr = addr;
    e->flags = flags;
    e->read_write = (u8)read_write;
    e->command = command;
    e->protocol = protocol;
    e->data = data;
    const i2c_bus_algo *algo = adap->algo;
    if (algo->nb_smbus_start) {
        i2c_queue_submit_wait(adap, e);
    } else if (algo->smbus_xfer) {
        mutex_lock(&adap->bus_lock);
        e->result = algo->smbus_xfer(adap, addr, flags, read_write, command, protocol, data);
        mutex_unlock(&adap->bus_lock);
        if (e->finish)
            e->finish(adap, e);
    } else if (i2c_smbus_emulate_build(adap, e)) {
        e->result = -EINVAL;
    } else {
        i2c_entry_dispatch(adap, e);
    }
    int ret = e->result;
    kfree(e);
    // Emulated transfers can end with a positive message count; SMBus callers get 0 for success or
    // a negative error.
    return ret > 0 ? 0 : ret;
}
EXPORT_KSYM(i2c_smbus_xfer);

// The client-side calls.

static s32 smbus_on(i2c_bus_client *c, char rw, u8 command, int protocol, i2c_smbus_payload *d) {
    // The client's flags go along whole, which is how I2C_CLIENT_PEC reaches the emulation.
    return i2c_smbus_xfer(c->adapter, c->addr, c->flags, rw, command, protocol, d);
}

extern "C" s32 i2c_smbus_read_byte(i2c_bus_client *client) {
    i2c_smbus_payload d;
    s32 ret = smbus_on(client, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &d);
    // A byte is 0 to 255 and an error negative, so one return value can hold both.
    return ret ? ret : d.byte;
}
EXPORT_KSYM(i2c_smbus_read_byte);

extern "C" s32 i2c_smbus_write_byte(i2c_bus_client *client, u8 value) {
    // The value travels as the command byte, so no payload is needed.
    return smbus_on(client, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE, nullptr);
}
EXPORT_KSYM(i2c_smbus_write_byte);

extern "C" s32 i2c_smbus_read_byte_data(i2c_bus_client *client, u8 command) {
    i2c_smbus_payload d;
    s32 ret = smbus_on(client, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &d);
    return ret ? ret : d.byte;
}
EXPORT_KSYM(i2c_smbus_read_byte_data);

extern "C" s32 i2c_smbus_write_byte_data(i2c_bus_client *client, u8 command, u8 value) {
    i2c_smbus_payload d;
    d.byte = value;
    return smbus_on(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &d);
}
EXPORT_KSYM(i2c_smbus_write_byte_data);

extern "C" s32 i2c_smbus_read_word_data(i2c_bus_client *client, u8 command) {
    i2c_smbus_payload d;
    s32 ret = smbus_on(client, I2C_SMBUS_READ, command, I2C_SMBUS_WORD_DATA, &d);
    return ret ? ret : d.word;
}
EXPORT_KSYM(i2c_smbus_read_word_data);

extern "C" s32 i2c_smbus_write_word_data(i2c_bus_client *client, u8 command, u16 value) {
    i2c_smbus_payload d;
    d.word = value;
    return smbus_on(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_WORD_DATA, &d);
}
EXPORT_KSYM(i2c_smbus_write_word_data);

extern "C" s32 i2c_smbus_process_call(i2c_bus_client *client, u8 command, u16 value) {
    i2c_smbus_payload d;
    d.word = value;
    // The same word is sent and then overwritten by the answer, although the direction passed is
    // write.
    s32 ret = smbus_on(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_PROC_CALL, &d);
    return ret ? ret : d.word;
}
EXPORT_KSYM(i2c_smbus_process_call);

extern "C" s32 i2c_smbus_read_block_data(i2c_bus_client *client, u8 command, u8 *values) {
    i2c_smbus_payload d;
    s32 ret = smbus_on(client, I2C_SMBUS_READ, command, I2C_SMBUS_BLOCK_DATA, &d);
    if (ret)
        return ret;
    // A native adapter's count is the device's too.
    if (smbus_block_count_bad(d.block[0]))
        return -EPROTO;
    // The caller's buffer needs room for I2C_SMBUS_BLOCK_MAX bytes, because the device decides the
    // count.
    memcpy(values, d.block + 1, d.block[0]);
    return d.block[0];
}
EXPORT_KSYM(i2c_smbus_read_block_data);

extern "C" s32 i2c_smbus_write_block_data(i2c_bus_client *client, u8 command, u8 length,
                                          const u8 *values) {
    i2c_smbus_payload d;
    // A longer request is shortened without an error: of 40 bytes the first 32 are sent, and the
    // return value is still 0.
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    d.block[0] = length;
    memcpy(d.block + 1, values, length);
    return smbus_on(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_BLOCK_DATA, &d);
}
EXPORT_KSYM(i2c_smbus_write_block_data);

extern "C" s32 i2c_smbus_read_i2c_block_data(i2c_bus_client *client, u8 command, u8 length,
                                             u8 *values) {
    i2c_smbus_payload d;
    // Shortened the same way, but here the return value tells the caller how many bytes were
    // stored.
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    d.block[0] = length;
    s32 ret = smbus_on(client, I2C_SMBUS_READ, command, I2C_SMBUS_I2C_BLOCK_DATA, &d);
    if (ret < 0)
        return ret;
    memcpy(values, d.block + 1, d.block[0]);
    return d.block[0];
}
EXPORT_KSYM(i2c_smbus_read_i2c_block_data);

extern "C" s32 i2c_smbus_write_i2c_block_data(i2c_bus_client *client, u8 command, u8 length,
                                              const u8 *values) {
    i2c_smbus_payload d;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    d.block[0] = length;
    memcpy(d.block + 1, values, length);
    return smbus_on(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &d);
}
EXPORT_KSYM(i2c_smbus_write_i2c_block_data);
