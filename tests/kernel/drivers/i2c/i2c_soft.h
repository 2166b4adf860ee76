// A software I2C adapter for the tests: chips on its bus are register
// files with an auto-incrementing register pointer (a write's first byte
// sets it, later bytes are stored, reads return and advance); an address
// without a chip gets no acknowledge. The adapter keeps the messages of the
// last transfer, can append or check the packet-error code, and can handle
// a received count (I2C_M_RECV_LEN) or ignore it as controllers without
// block reads do.
#pragma once

#include <drivers/i2c/i2c_internal.h>
#include <xumel/i2c.h>

#define I2C_SOFT_CHIPS 8
#define I2C_SOFT_MSGS 4

struct i2c_soft_chip {
    u16 addr; // 0: no chip
    u8 regs[256];
    u8 ptr;
    // The chip's register number from the pointer byte (rx8025: r << 4 | 8).
    u8 pointer_shift;
    bool pec;          // reads end with the code, writes' code is checked
    bool bad_pec;      // the code it sends is wrong
    u8 last_pec;       // the code of the last write, as received
    int noisy;         // register + 1 whose value changes at every read (0: none)
    int writes, reads; // register bytes
};

struct i2c_soft_msg {
    u16 addr, flags, len;
    u8 bytes[40];
};

struct i2c_soft_bus {
    i2c_bus_adapter adap;
    i2c_bus_algo algo;
    u32 func;
    bool recv_len; // handles I2C_M_RECV_LEN
    int eagain;    // transfers still to refuse with -EAGAIN
    int transfers; // calls of master_xfer
    int nmsgs;
    i2c_soft_msg msgs[I2C_SOFT_MSGS];
    i2c_soft_chip chips[I2C_SOFT_CHIPS];
};

// A bus ready for transfers (not registered with the core).
void i2c_soft_init(i2c_soft_bus *bus, const char *name);
// A bus registered with the core under a dynamic number (chips can be
// added afterwards); i2c_del_adapter removes it.
int i2c_soft_register(i2c_soft_bus *bus, device *parent);
void i2c_soft_stop(i2c_soft_bus *bus);
i2c_soft_chip *i2c_soft_add_chip(i2c_soft_bus *bus, u16 addr);
// A client on the bus (not registered with the core).
void i2c_soft_client(i2c_soft_bus *bus, i2c_bus_client *client, u16 addr, u16 flags);
