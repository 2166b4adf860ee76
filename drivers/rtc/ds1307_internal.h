// What the DS1307-family driver and its tests share: the chip variants and
// the per-chip state (drivers/rtc/rtc-ds1307.cpp).
#pragma once

#include <xumel/i2c.h>
#include <xumel/rtc.h>
#include <xumel/workqueue.h>

// Variant codes, the driver data of the id table.
enum : u32 {
    ds_1307 = 0,
    ds_1337 = 1,
    ds_1338 = 2,
    ds_1339 = 3,
    ds_1340 = 4,
    ds_1388 = 5,
    ds_3231 = 6,
    m41t00 = 7,
    rx_8025 = 8,
};

// Flag bits.
#define HAS_NVRAM 0
#define HAS_ALARM 1

#define DS1307_REGS 11

struct ds1307_state {
    u8 offset; // the first time register
    u8 regs[DS1307_REGS];
    u32 type;
    unsigned long flags;
    i2c_bus_client *client;
    rtc_device *rtc;
    work_item work;
    s32 (*read_block)(i2c_bus_client *client, u8 command, u8 length, u8 *values);
    s32 (*write_block)(i2c_bus_client *client, u8 command, u8 length, const u8 *values);
};

extern "C" {
int ds1307_probe_client(i2c_bus_client *client, const i2c_chip_id *id);
int ds1307_remove_client(i2c_bus_client *client);
s32 ds1307_read_block_data(i2c_bus_client *client, u8 first, u8 length, u8 *values);
s32 ds1307_write_block_data(i2c_bus_client *client, u8 first, u8 length, const u8 *values);
}
