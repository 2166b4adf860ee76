// The tests' software I2C adapter (i2c_soft.h).
#include <xumel/errno.h>
#include <xumel/string.h>

#include <tests/kernel/drivers/i2c/i2c_soft.h>

// The packet-error code, bit by bit: an independent check of the core's.
static u8 soft_crc(u8 crc, u8 byte) {
    crc ^= byte;
    // Works from the top bit down: soft_crc(0, 0x01) shifts seven times to 0x80, and the eighth
    // shift drops that bit and leaves 0x07.
    for (int i = 0; i < 8; i++)
        crc = crc & 0x80 ? (u8)(crc << 1) ^ 0x07 : (u8)(crc << 1);
    return crc;
}

static i2c_soft_chip *soft_chip(i2c_soft_bus *bus, u16 addr) {
    for (auto &c : bus->chips)
        if (c.addr && c.addr == addr)
            return &c;
    return nullptr;
}

static void soft_note(i2c_soft_bus *bus, const i2c_transfer_msg *m) {
    // Messages past the fourth are still carried out, just not kept.
    if (bus->nmsgs >= I2C_SOFT_MSGS)
        return;
    i2c_soft_msg &n = bus->msgs[bus->nmsgs++];
    n.addr = m->addr;
    n.flags = m->flags;
    // The full length is kept even when the copy below stops at 40 bytes.
    n.len = m->len;
    memcpy(n.bytes, m->buf, m->len < sizeof(n.bytes) ? m->len : sizeof(n.bytes));
}

static int soft_xfer(i2c_bus_adapter *adap, i2c_transfer_msg *msgs, int num) {
    i2c_soft_bus *bus = container_of(adap, i2c_soft_bus, adap);
    bus->transfers++;
    // A refused call counts in transfers but leaves the previous transfer's messages in place.
    if (bus->eagain) {
        bus->eagain--;
        return -EAGAIN;
    }
    bus->nmsgs = 0;
    // Runs on across the messages, so the code ending a write-then-read covers both address bytes.
    u8 crc = 0;
    for (int i = 0; i < num; i++) {
        i2c_transfer_msg *m = &msgs[i];
        i2c_soft_chip *chip = soft_chip(bus, m->addr);
        if (!chip) {
            soft_note(bus, m);
            return -EIO;
        }
        bool last = i == num - 1, read = m->flags & I2C_M_RD;
        crc = soft_crc(crc, (u8)(m->addr << 1 | (read ? 1 : 0)));
        if (read) {
            // On the last message a chip with pec has one byte of len set aside for the code.
            u16 data = m->len - (chip->pec && last ? 1 : 0);
            u16 at = 0;
            if ((m->flags & I2C_M_RECV_LEN) && bus->recv_len) {
                // The count is only peeked at; the loop below copies it as the first data byte.
                // With pec, len 2 and a count of 3, len becomes 5 and data 4, leaving buf[4] for
                // the code.
                u8 count = chip->regs[chip->ptr];
                if (count == 0 || count > I2C_SMBUS_BLOCK_MAX)
                    return -EPROTO;
                m->len += count;
                data += count;
            }
            for (; at < data; at++) {
                if (chip->noisy && chip->ptr == chip->noisy - 1)
                    chip->regs[chip->ptr]++;
                // ptr is a u8, so it wraps from register 255 to 0.
                m->buf[at] = chip->regs[chip->ptr++];
                crc = soft_crc(crc, m->buf[at]);
                chip->reads++;
            }
            if (chip->pec && last)
                m->buf[at] = chip->bad_pec ? (u8)~crc : crc;
        } else {
            // A lone byte is taken as the pointer, never as a code.
            u16 data = m->len - (chip->pec && last && m->len > 1 ? 1 : 0);
            for (u16 j = 0; j < data; j++) {
                crc = soft_crc(crc, m->buf[j]);
                if (j == 0) {
                    // With a shift of 4, pointer byte 0x28 selects register 2.
                    chip->ptr = m->buf[0] >> chip->pointer_shift;
                } else {
                    chip->regs[chip->ptr++] = m->buf[j];
                    chip->writes++;
                }
            }
            if (data < m->len)
                chip->last_pec = m->buf[data] == crc ? 1 : 0;
        }
        // Noted after the work, so a read's record holds the bytes returned and the grown length.
        soft_note(bus, m);
    }
    return num;
}

static u32 soft_func(i2c_bus_adapter *adap) {
    return container_of(adap, i2c_soft_bus, adap)->func;
}

static void soft_prepare(i2c_soft_bus *bus) {
    // Wipes the chips and adapter fields too, so callers add chips and set the parent or name
    // afterwards.
    memset(bus, 0, sizeof(*bus));
    bus->algo.master_xfer = soft_xfer;
    bus->algo.functionality = soft_func;
    bus->adap.algo = &bus->algo;
    bus->func = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
    bus->recv_len = true;
    strcpy(bus->adap.name, "soft adapter");
}

int i2c_soft_register(i2c_soft_bus *bus, device *parent) {
    soft_prepare(bus);
    bus->adap.dev.parent = parent;
    return i2c_add_adapter(&bus->adap);
}

void i2c_soft_init(i2c_soft_bus *bus, const char *name) {
    soft_prepare(bus);
    // Named as a registered adapter would be, for its messages.
    bus->adap.dev.bus = &i2c_bus_type;
    dev_set_name(&bus->adap.dev, "%s", name);
    i2c_adapter_setup(&bus->adap);
}

void i2c_soft_stop(i2c_soft_bus *bus) { i2c_adapter_queue_stop(&bus->adap); }

i2c_soft_chip *i2c_soft_add_chip(i2c_soft_bus *bus, u16 addr) {
    for (auto &c : bus->chips) {
        // Address 0 marks a free slot; with all eight taken the result is null.
        if (c.addr)
            continue;
        memset(&c, 0, sizeof(c));
        c.addr = addr;
        return &c;
    }
    return nullptr;
}

void i2c_soft_client(i2c_soft_bus *bus, i2c_bus_client *client, u16 addr, u16 flags) {
    memset(client, 0, sizeof(*client));
    client->adapter = &bus->adap;
    client->addr = addr;
    client->flags = flags;
}
