// The board's I2C clock: the DS1307 family, which shares one layout of BCD
// time registers and differs in control, status and alarm registers. Each
// chip becomes a clock device; the ds1337 family's alarm 1 drives an alarm
// interrupt handled in a work item, and the ds1307 and ds1338 show their
// 56 bytes of battery-backed memory as "nvram".
#include <xumel/bcd.h>
#include <xumel/bitops.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/i2c.h>
#include <xumel/kernel.h>
#include <xumel/init.h>
#include <xumel/interrupt.h>
#include <xumel/rtc.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/sysfs.h>
#include <xumel/workqueue.h>

#include "ds1307_internal.h"

// Registers, from the chip's time base.
enum : u8 {
    DS1307_REG_SECS = 0x00, // 0x80 clock halt (ds1307, ds1338, m41t00), oscillator off (ds1340)
    DS1307_REG_MIN = 0x01,
    DS1307_REG_HOUR = 0x02, // 0x40 12-hour mode, 0x20 PM; ds1340 century bits
    DS1307_REG_WDAY = 0x03,
    DS1307_REG_MDAY = 0x04,
    DS1307_REG_MONTH = 0x05, // 0x80 century (ds1337 family)
    DS1307_REG_YEAR = 0x06,
    // Register 7 has two meanings. It is the control register on the ds1307 and ds1338, but in the
    // ds1337 family alarm 1 begins here, so the chip type has to be known before it is touched.
    DS1307_REG_CONTROL = 0x07,
    DS1307_REG_NVRAM = 0x08,
    DS1340_REG_FLAG = 0x09,
    DS1339_REG_ALARM1_SECS = 0x07,
    DS1337_REG_CONTROL = 0x0e,
    DS1337_REG_STATUS = 0x0f,
    // These two are register numbers, not bus addresses: rx8025_reg() has to shift them into the
    // form the chip expects.
    RX8025_REG_CTRL1 = 0x0e,
    RX8025_REG_CTRL2 = 0x0f,
};
enum : u8 {
    DS1307_BIT_CH = 0x80,
    DS1340_BIT_nEOSC = 0x80,
    DS1307_BIT_12HR = 0x40,
    DS1307_BIT_PM = 0x20,
    DS1340_BIT_CENTURY_EN = 0x80,
    DS1340_BIT_CENTURY = 0x40,
    DS1337_BIT_CENTURY = 0x80,
    // The oscillator-stopped flag moves from chip to chip: 0x20 of the control register on the
    // ds1338, 0x80 of the flag register on the ds1340, 0x80 of the status register in the ds1337
    // family. When it is set, the stored time cannot be relied on.
    DS1338_BIT_OSF = 0x20,
    DS1340_BIT_OSF = 0x80,
    DS1337_BIT_nEOSC = 0x80,
    DS1337_BIT_INTCN = 0x04,
    DS1337_BIT_A2IE = 0x02,
    DS1337_BIT_A1IE = 0x01,
    DS1337_BIT_OSF = 0x80,
    DS1337_BIT_A2I = 0x02,
    DS1337_BIT_A1I = 0x01,
    RX8025_BIT_2412 = 0x20,
    RX8025_BIT_PON = 0x10,
    // The sense is the reverse of the OSF bits: rx8025_setup() takes a clear bit as a stopped
    // oscillator and sets it again.
    RX8025_BIT_XST = 0x20,
    RX8025_BIT_VDET = 0x40,
};

// The memory fills registers 0x08 to 0x3f. The same number sizes the comparison buffers of the
// byte-wise block helpers, and so bounds the length they accept.
#define NVRAM_SIZE 56

// What a chip offers beyond the time registers, looked up by ds->type.
struct chip_desc {
    bool nvram56;
    bool alarm;
    u8 bbsqi; // battery-backed interrupt bit of the control register
};

// Rows are placed by chip type rather than by order of writing. A new chip needs its row here as
// well as its name in ds1307_id, because probe indexes this table with the type taken from there.
static const chip_desc chips[] = {
    [ds_1307] = { true, false, 0 },
    [ds_1337] = { false, true, 0 },
    [ds_1338] = { true, false, 0 },
    [ds_1339] = { false, true, 0x20 },
    [ds_1340] = { false, false, 0 },
    [ds_1388] = { false, false, 0 },
    [ds_3231] = { false, true, 0x40 },
    [m41t00] = { false, false, 0 },
    [rx_8025] = { false, false, 0 },
};

// The second value reaches probe as id->driver_data and becomes ds->type. The empty entry ends the
// table.
static const i2c_chip_id ds1307_id[] = {
    { "ds1307", ds_1307 }, { "ds1337", ds_1337 }, { "ds1338", ds_1338 },
    { "ds1339", ds_1339 }, { "ds1388", ds_1388 }, { "ds1340", ds_1340 },
    { "ds3231", ds_3231 }, { "m41t00", m41t00 },  { "rx8025", rx_8025 },
    {},
};

// Valid from the point in probe where the client data is set until remove, or a failed probe,
// clears it.
static ds1307_state *state_of(device *dev) {
    return (ds1307_state *)i2c_get_clientdata(to_i2c_client(dev));
}

// Block transfers for adapters with only byte reads and writes: a read
// counts when two in a row agree, a write when it reads back.

static s32 ds1307_read_block_once(i2c_bus_client *client, u8 first, u8 length, u8 *buf) {
    // One pass, a byte per bus transaction. The chip keeps counting between the bytes, so the
    // result may mix two moments; the callers deal with that by comparing passes or comparing with
    // what was written.
    for (u8 i = 0; i < length; i++) {
        s32 data = i2c_smbus_read_byte_data(client, (u8)(first + i));
        if (data < 0)
            return data;
        buf[i] = (u8)data;
    }
    return length;
}

// Stands in for the adapter's block read and keeps its convention of returning the length or a
// negative error. Suppose the clock goes from 12:59:59 to 13:00:00 after the seconds byte was
// read: the pass yields 13:00:59, the next one 13:00:00. They differ, so a third pass is made, and
// it has to match the second.
extern "C" s32 ds1307_read_block_data(i2c_bus_client *client, u8 first, u8 length, u8 *values) {
    u8 old[NVRAM_SIZE];
    if (length > sizeof(old))
        return -EINVAL;
    s32 ret = ds1307_read_block_once(client, first, length, values);
    if (ret < 0)
        return ret;
    // Each round compares with the pass just before it, not with the first, so a single tick costs
    // one more round. After the first pass and ten more without an agreeing pair the read gives up
    // with -EIO.
    for (int tries = 0; tries < 10; tries++) {
        memcpy(old, values, length);
        ret = ds1307_read_block_once(client, first, length, values);
        if (ret < 0)
            return ret;
        if (!memcmp(old, values, length))
            return length;
    }
    dev_err(&client->dev, "ds1307_read_block_data failed\n");
    return -EIO;
}

// Writes the bytes in ascending register order, reads them back and starts over from the first
// byte on a mismatch, up to ten times. A time register that ticks between the write and the check
// counts as a mismatch and is simply written again. On an error some registers may already hold
// new values.
extern "C" s32 ds1307_write_block_data(i2c_bus_client *client, u8 first, u8 length,
                                       const u8 *values) {
    u8 back[NVRAM_SIZE];
    if (length > sizeof(back))
        return -EINVAL;
    for (int tries = 0; tries < 10; tries++) {
        for (u8 i = 0; i < length; i++) {
            s32 ret = i2c_smbus_write_byte_data(client, (u8)(first + i), values[i]);
            if (ret < 0)
                return ret;
        }
        s32 ret = ds1307_read_block_once(client, first, length, back);
        if (ret < 0)
            return ret;
        if (!memcmp(back, values, length))
            return length;
    }
    dev_err(&client->dev, "ds1307_write_block_data failed\n");
    return -EIO;
}

// The time.

static int ds1307_time_read(device *dev, rtc_calendar_time *t) {
    ds1307_state *ds = state_of(dev);
    // Seven registers from ds->offset on are fetched in one call, so the fields belong together.
    // The array index is the register number less the offset: on the ds1388, whose offset is 1,
    // r[0] comes from register 1.
    s32 tmp = ds->read_block(ds->client, ds->offset, 7, ds->regs);
    // A short transfer is refused as well, since the rest of the buffer would be left from an
    // earlier use.
    if (tmp != 7) {
        dev_err(dev, "%s error %d\n", "read", tmp);
        return -EIO;
    }
    const u8 *r = ds->regs;
    // The masks drop the flags that share a register with the digits: clock halt in the seconds,
    // the ds1340 century bits in the hour, the century bit in the month. A month byte of 0x92
    // gives 0x12, thus 12, stored as tm_mon 11.
    t->tm_sec = (int)bcd2bin(r[DS1307_REG_SECS] & 0x7f);
    t->tm_min = (int)bcd2bin(r[DS1307_REG_MIN] & 0x7f);
    t->tm_hour = (int)bcd2bin(r[DS1307_REG_HOUR] & 0x3f);
    // The chip counts weekdays from 1, tm_wday from 0.
    t->tm_wday = (int)bcd2bin(r[DS1307_REG_WDAY] & 0x07) - 1;
    t->tm_mday = (int)bcd2bin(r[DS1307_REG_MDAY] & 0x3f);
    t->tm_mon = (int)bcd2bin(r[DS1307_REG_MONTH] & 0x1f) - 1;
    // The chips count years 00-99: 2000-2099.
    t->tm_year = (int)bcd2bin(r[DS1307_REG_YEAR]) + 100;
    // Digits that make no real date, such as a day of 0, come back as an error rather than as a
    // time.
    return rtc_valid_tm(t);
}

// The inverse of ds1307_time_read(). The year must lie in 2000-2099, tm_year 100 to 199, to fit
// the two digits: 2024 is tm_year 124 and is written as 0x24.
static int ds1307_time_write(device *dev, rtc_calendar_time *t) {
    ds1307_state *ds = state_of(dev);
    u8 *r = ds->regs;
    // Seconds up to 59 encode to at most 0x59, which leaves bit 0x80 clear. Setting the time
    // therefore also lets a halted clock run on the chips that keep their halt bit here.
    r[DS1307_REG_SECS] = bin2bcd((unsigned)t->tm_sec);
    r[DS1307_REG_MIN] = bin2bcd((unsigned)t->tm_min);
    // The hour is written in 24-hour form with bit 0x40 clear, which matches the 24-hour mode that
    // probe establishes.
    r[DS1307_REG_HOUR] = bin2bcd((unsigned)t->tm_hour);
    r[DS1307_REG_WDAY] = bin2bcd((unsigned)(t->tm_wday + 1));
    r[DS1307_REG_MDAY] = bin2bcd((unsigned)t->tm_mday);
    r[DS1307_REG_MONTH] = bin2bcd((unsigned)(t->tm_mon + 1));
    r[DS1307_REG_YEAR] = bin2bcd((unsigned)(t->tm_year - 100));
    // The century marks are added after the digits. ds1307_time_read() masks them off again, so
    // December goes out as 0x92 in the ds1337 family and still reads as 12.
    switch (ds->type) {
    case ds_1337:
    case ds_1339:
    case ds_3231:
        r[DS1307_REG_MONTH] |= DS1337_BIT_CENTURY;
        break;
    case ds_1340:
        r[DS1307_REG_HOUR] |= DS1340_BIT_CENTURY_EN | DS1340_BIT_CENTURY;
        break;
    }
    s32 result = ds->write_block(ds->client, ds->offset, 7, r);
    if (result < 0) {
        dev_err(dev, "%s error %d\n", "write", result);
        return result;
    }
    return 0;
}

// The alarm: alarm 1 of the ds1337 family, day of month and time of day.

static int ds1337_alarm_read(device *dev, rtc_alarm_request *t) {
    ds1307_state *ds = state_of(dev);
    if (!test_bit(HAS_ALARM, &ds->flags))
        return -EINVAL;
    // Nine registers in one go, 0x07 to 0x0f: r[0] to r[3] are alarm 1, r[4] to r[6] alarm 2, r[7]
    // the control register and r[8] the status register.
    s32 ret = ds->read_block(ds->client, DS1339_REG_ALARM1_SECS, 9, ds->regs);
    if (ret != 9) {
        dev_err(dev, "%s error %d\n", "alarm read", ret);
        return -EIO;
    }
    const u8 *r = ds->regs;
    t->time.tm_sec = (int)bcd2bin(r[0] & 0x7f);
    t->time.tm_min = (int)bcd2bin(r[1] & 0x7f);
    t->time.tm_hour = (int)bcd2bin(r[2] & 0x3f);
    t->time.tm_mday = (int)bcd2bin(r[3] & 0x3f);
    // The chip has no month, year or weekday for the alarm; -1 marks these fields as unknown.
    t->time.tm_mon = -1;
    t->time.tm_year = -1;
    t->time.tm_wday = -1;
    t->time.tm_yday = -1;
    t->time.tm_isdst = -1;
    t->enabled = r[7] & DS1337_BIT_A1IE;
    t->pending = r[8] & DS1337_BIT_A1I;
    return 0;
}

// Reads the nine registers first, because the control and status bits unrelated to the alarms must
// survive, then writes the whole block back in one call with the alarm fields replaced.
static int ds1337_alarm_write(device *dev, rtc_alarm_request *t) {
    ds1307_state *ds = state_of(dev);
    if (!test_bit(HAS_ALARM, &ds->flags))
        return -EINVAL;
    u8 *r = ds->regs;
    s32 ret = ds->read_block(ds->client, DS1339_REG_ALARM1_SECS, 9, r);
    if (ret != 9) {
        dev_err(dev, "%s error %d\n", "alarm write", ret);
        return -EIO;
    }
    // Kept aside before the buffer is refilled, since r is both the source and the destination.
    u8 control = r[7], status = r[8];
    r[0] = bin2bcd((unsigned)t->time.tm_sec);
    r[1] = bin2bcd((unsigned)t->time.tm_min);
    r[2] = bin2bcd((unsigned)t->time.tm_hour);
    r[3] = bin2bcd((unsigned)t->time.tm_mday);
    r[4] = r[5] = r[6] = 0; // alarm 2
    // Both alarm enables are dropped and alarm 1 is put back if asked for. Alarm 2 stays off: its
    // registers have just been zeroed and nothing here handles it.
    r[7] = (u8)(control & ~(DS1337_BIT_A1IE | DS1337_BIT_A2IE));
    if (t->enabled)
        r[7] |= DS1337_BIT_A1IE;
    // Flags left from an earlier alarm are cleared too, as a stale one would raise the interrupt
    // as soon as the alarm is enabled.
    r[8] = (u8)(status & ~(DS1337_BIT_A1I | DS1337_BIT_A2I));
    ret = ds->write_block(ds->client, DS1339_REG_ALARM1_SECS, 9, r);
    if (ret < 0) {
        dev_err(dev, "can't set alarm time\n");
        return ret;
    }
    return 0;
}

// Switches the alarm interrupt on or off without touching the alarm time.
static int ds1307_alarm_ioctl(device *dev, unsigned int cmd, unsigned long arg) {
    ds1307_state *ds = state_of(dev);
    // The command is checked before the alarm flag: an unknown command yields -ENOIOCTLCMD on any
    // chip, while the two alarm commands yield -ENOTTY on a clock without a working alarm.
    if (cmd != RTC_AIE_ON && cmd != RTC_AIE_OFF)
        return -ENOIOCTLCMD;
    if (!test_bit(HAS_ALARM, &ds->flags))
        return -ENOTTY;
    // Read, change one bit, write back, so that the oscillator and interrupt routing bits stay as
    // ds1337_setup() left them.
    s32 ret = i2c_smbus_read_byte_data(ds->client, DS1337_REG_CONTROL);
    if (ret < 0)
        return ret;
    u8 control = (u8)ret;
    if (cmd == RTC_AIE_ON)
        control |= DS1337_BIT_A1IE;
    else
        control &= ~DS1337_BIT_A1IE;
    ret = i2c_smbus_write_byte_data(ds->client, DS1337_REG_CONTROL, control);
    return ret < 0 ? ret : 0;
}

static const rtc_ops ds13xx_rtc_ops = {
    .ioctl = ds1307_alarm_ioctl,
    .read_time = ds1307_time_read,
    .set_time = ds1307_time_write,
    .read_alarm = ds1337_alarm_read,
    .set_alarm = ds1337_alarm_write,
};

// The alarm interrupt: the line stays off from the hard interrupt until
// the work has run; the work does the I2C traffic.

static int ds1307_irq(int irq, void *dev_id) {
    i2c_bus_client *client = (i2c_bus_client *)dev_id;
    ds1307_state *ds = (ds1307_state *)i2c_get_clientdata(client);
    // The nosync form is required: disable_irq() waits for running handlers to end and would wait
    // here for this very one. The line has to be masked because the chip holds it active until the
    // work clears the alarm flag over I2C, which may sleep and so cannot be done here.
    disable_irq_nosync((unsigned)irq);
    schedule_work(&ds->work);
    return IRQ_CLAIMED;
}

// Runs in process context, where it may sleep on the bus and on the lock. Holding ops_lock keeps
// its read-modify-write steps apart from other holders of that lock.
static void ds1307_irq_work(work_item *work) {
    ds1307_state *ds = container_of(work, ds1307_state, work);
    i2c_bus_client *client = ds->client;
    mutex_guard g(&ds->rtc->ops_lock);
    s32 stat = i2c_smbus_read_byte_data(client, DS1337_REG_STATUS);
    // A negative status is a bus error and is skipped. Without the alarm flag nothing is reported,
    // but the line is still enabled again below.
    if (stat >= 0 && (stat & DS1337_BIT_A1I)) {
        // The flag is cleared before the line is enabled; otherwise the same alarm would interrupt
        // again at once.
        i2c_smbus_write_byte_data(client, DS1337_REG_STATUS, (u8)(stat & ~DS1337_BIT_A1I));
        s32 control = i2c_smbus_read_byte_data(client, DS1337_REG_CONTROL);
        if (control >= 0) {
            // One-shot: the alarm is off once it has fired.
            i2c_smbus_write_byte_data(client, DS1337_REG_CONTROL,
                                      (u8)(control & ~DS1337_BIT_A1IE));
            rtc_update_irq(ds->rtc, 1, RTC_AF | RTC_IRQF);
        }
    }
    // Balances the disable in ds1307_irq(). Remove clears HAS_ALARM before it frees the interrupt,
    // and from then on the line must not be enabled on its behalf.
    if (test_bit(HAS_ALARM, &ds->flags))
        enable_irq((unsigned)client->irq);
}

// The battery-backed memory. A block transfer carries at most 32 bytes:
// longer requests go in pieces, so that no byte is silently left out.

static s32 nvram_io(ds1307_state *ds, bool write, u8 first, size_t count, u8 *buf) {
    // Offsets for both the register and the buffer come from the count done so far. A full read of
    // 56 bytes goes as 32 from register 0x08 and 24 from 0x28.
    size_t done = 0;
    while (done < count) {
        u8 n = (u8)min(count - done, (size_t)I2C_SMBUS_BLOCK_MAX);
        s32 r = write ? ds->write_block(ds->client, (u8)(first + done), n, buf + done)
                      : ds->read_block(ds->client, (u8)(first + done), n, buf + done);
        // An error in a later piece is returned alone, without the number of bytes already moved;
        // pieces already written stay written.
        if (r < 0)
            return r;
        // For a write any result that is not negative stands for the whole piece, so the
        // short-count test below concerns reads alone.
        if (write)
            r = n;
        // A short read ends the transfer with the bytes obtained so far: 32 and then 10 give 42.
        if (r != n)
            return (s32)(done + (size_t)r);
        done += n;
    }
    return (s32)done;
}

static i2c_bus_client *kobj_to_client(kobject *kobj) { return to_i2c_client(kobj_to_dev(kobj)); }

// Reading at or past the end gives 0, the usual end of file. A request that crosses the end is
// cut: offset 50 with 20 bytes leaves 6.
static ssize_t ds1307_nvram_read(kobject *kobj, sysfs_bin_attribute *attr, char *buf, loff_t off,
                                 size_t count) {
    i2c_bus_client *client = kobj_to_client(kobj);
    ds1307_state *ds = (ds1307_state *)i2c_get_clientdata(client);
    if (off >= NVRAM_SIZE)
        return 0;
    if (off + (loff_t)count > NVRAM_SIZE)
        count = (size_t)(NVRAM_SIZE - off);
    if (!count)
        return 0;
    s32 result = nvram_io(ds, false, (u8)(DS1307_REG_NVRAM + off), count, (u8 *)buf);
    if (result < 0)
        dev_err(&client->dev, "%s error %d\n", "nvram read", result);
    return result;
}

// Cuts the request like the read does, but a start at or past the end is -EFBIG, since a 0 there
// would tell the writer neither success nor failure. The count returned is the cut one, so the
// caller can see that bytes were left over.
static ssize_t ds1307_nvram_write(kobject *kobj, sysfs_bin_attribute *attr, char *buf,
                                  loff_t off, size_t count) {
    i2c_bus_client *client = kobj_to_client(kobj);
    ds1307_state *ds = (ds1307_state *)i2c_get_clientdata(client);
    if (off >= NVRAM_SIZE)
        return -EFBIG;
    if (off + (loff_t)count > NVRAM_SIZE)
        count = (size_t)(NVRAM_SIZE - off);
    if (!count)
        return 0;
    s32 result = nvram_io(ds, true, (u8)(DS1307_REG_NVRAM + off), count, (u8 *)buf);
    if (result < 0) {
        dev_err(&client->dev, "%s error %d\n", "nvram write", result);
        return result;
    }
    return (ssize_t)count;
}

// One attribute serves all chips: the callbacks find the device through the kobject, not through
// private_.
static sysfs_bin_attribute nvram = {
    .attr = { "nvram", nullptr, 0644 },
    .size = NVRAM_SIZE,
    .private_ = nullptr,
    .read = ds1307_nvram_read,
    .write = ds1307_nvram_write,
    .mmap = nullptr,
};

// Probe and remove.

static u8 hour_24(u8 reg) {
    unsigned hour = bcd2bin(reg & 0x1f);
    if (hour == 12)
        hour = 0;
    if (reg & DS1307_BIT_PM)
        hour += 12;
    return bin2bcd(hour);
}

// Starts the oscillator and, when an interrupt is wanted, readies the alarm output. It must run
// before the interrupt is requested.
static int ds1337_setup(ds1307_state *ds, bool want_irq) {
    i2c_bus_client *client = ds->client;
    u8 *r = ds->regs;
    if (ds->read_block(client, DS1337_REG_CONTROL, 2, r) != 2)
        return -EIO;
    // The bit is active low in meaning: clearing it lets the oscillator run on battery.
    r[0] &= ~DS1337_BIT_nEOSC;
    if (want_irq) {
        // INTCN makes the pin an alarm output instead of a square wave, and the chip's own bbsqi
        // bit is added where there is one: 0x04 | 0x20 on the ds1339. Both alarms begin disabled,
        // so one left in the battery-backed registers cannot fire before a handler exists.
        r[0] |= DS1337_BIT_INTCN | chips[ds->type].bbsqi;
        r[0] &= ~(DS1337_BIT_A2IE | DS1337_BIT_A1IE);
    }
    i2c_smbus_write_byte_data(client, DS1337_REG_CONTROL, r[0]);
    // Clearing the flag makes the next stop recognisable. The time itself is not corrected; the
    // warning asks for it to be set.
    if (r[1] & DS1337_BIT_OSF) {
        i2c_smbus_write_byte_data(client, DS1337_REG_STATUS, (u8)(r[1] & ~DS1337_BIT_OSF));
        dev_warn(&client->dev, "SET TIME!\n");
    }
    return 0;
}

// The rx8025's register r is addressed as r << 4 | 8.
static u8 rx8025_reg(u8 r) { return (u8)(r << 4 | 0x08); }

// Acknowledges the chip's power and oscillator flags, then brings the hour into 24-hour form.
static int rx8025_setup(ds1307_state *ds) {
    i2c_bus_client *client = ds->client;
    u8 *r = ds->regs;
    if (ds->read_block(client, rx8025_reg(RX8025_REG_CTRL1), 2, r) != 2)
        return -EIO;
    u8 ctrl2 = rx8025_reg(RX8025_REG_CTRL2);
    // r[1] is kept in step with each write to the register, so a later write does not undo an
    // earlier one.
    if (!(r[1] & RX8025_BIT_XST)) {
        r[1] |= RX8025_BIT_XST;
        i2c_smbus_write_byte_data(client, ctrl2, r[1]);
        dev_warn(&client->dev, "oscillator stop detected - SET TIME!\n");
    }
    if (r[1] & RX8025_BIT_PON) {
        r[1] &= ~RX8025_BIT_PON;
        i2c_smbus_write_byte_data(client, ctrl2, r[1]);
        dev_warn(&client->dev, "power-on detected\n");
    }
    if (r[1] & RX8025_BIT_VDET) {
        r[1] &= ~RX8025_BIT_VDET;
        i2c_smbus_write_byte_data(client, ctrl2, r[1]);
        dev_warn(&client->dev, "voltage drop detected\n");
    }
    if (!(r[0] & RX8025_BIT_2412)) {
        // 12-hour mode: switch to 24 and convert the hour.
        i2c_smbus_write_byte_data(client, rx8025_reg(RX8025_REG_CTRL1),
                                  (u8)(r[0] | RX8025_BIT_2412));
        if (ds->read_block(client, rx8025_reg(RX8025_REG_CTRL1), 2, r) != 2)
            return -EIO;
        s32 hour = i2c_smbus_read_byte_data(client, rx8025_reg(DS1307_REG_HOUR));
        if (hour < 0)
            return -EIO;
        i2c_smbus_write_byte_data(client, rx8025_reg(DS1307_REG_HOUR), hour_24((u8)hour));
    }
    return 0;
}

// Reads the time registers and restarts a halted or stopped oscillator.
static int ds1307_check_clock(ds1307_state *ds) {
    i2c_bus_client *client = ds->client;
    u8 *r = ds->regs;
    for (;;) {
        // Eight registers instead of seven, because the ds1338 keeps its stop flag in the control
        // register right after the year.
        if (ds->read_block(client, ds->offset, 8, r) != 8)
            return -EIO;
        switch (ds->type) {
        case ds_1307:
        case m41t00:
            if (r[DS1307_REG_SECS] & DS1307_BIT_CH) {
                // Writing 0 clears the halt bit and the seconds together; the time was standing
                // still, so no valid seconds are lost.
                i2c_smbus_write_byte_data(client, DS1307_REG_SECS, 0);
                dev_warn(&client->dev, "SET TIME!\n");
                continue;
            }
            break;
        case ds_1338:
            // The halt bit and the stop flag are separate here: the first is cleared silently, the
            // second brings the warning and another read.
            if (r[DS1307_REG_SECS] & DS1307_BIT_CH)
                i2c_smbus_write_byte_data(client, DS1307_REG_SECS, 0);
            if (r[DS1307_REG_CONTROL] & DS1338_BIT_OSF) {
                i2c_smbus_write_byte_data(client, DS1307_REG_CONTROL,
                                          (u8)(r[DS1307_REG_CONTROL] & ~DS1338_BIT_OSF));
                dev_warn(&client->dev, "SET TIME!\n");
                continue;
            }
            break;
        case ds_1340: {
            if (r[DS1307_REG_SECS] & DS1340_BIT_nEOSC)
                i2c_smbus_write_byte_data(client, DS1307_REG_SECS, 0);
            // The ds1340 keeps the stop flag outside the block just read, hence the extra
            // transaction.
            s32 flag = i2c_smbus_read_byte_data(client, DS1340_REG_FLAG);
            if (flag < 0)
                return -EIO;
            if (flag & DS1340_BIT_OSF) {
                i2c_smbus_write_byte_data(client, DS1340_REG_FLAG, 0);
                dev_warn(&client->dev, "SET TIME!\n");
            }
            break;
        }
        }
        return 0;
    }
}

// Sets up in a fixed order: transfer functions, chip registers, clock check, hour mode, clock
// device, interrupt, memory file. Each step uses what the earlier ones prepared, and a failure
// before the end frees the state.
extern "C" int ds1307_probe_client(i2c_bus_client *client, const i2c_chip_id *id) {
    i2c_bus_adapter *adapter = client->adapter;
    bool byte_data = i2c_check_functionality(adapter, I2C_FUNC_SMBUS_READ_BYTE_DATA |
                                                          I2C_FUNC_SMBUS_WRITE_BYTE_DATA);
    bool i2c_block = i2c_check_functionality(adapter, I2C_FUNC_SMBUS_READ_I2C_BLOCK |
                                                          I2C_FUNC_SMBUS_WRITE_I2C_BLOCK);
    // Either kind of access will do: block transfers are preferred below, and single bytes are
    // enough for the helpers of this driver.
    if (!byte_data && !i2c_block)
        return -EIO;
    // Zeroed memory matters: both flags start clear, so alarm calls are refused until the
    // interrupt has been obtained.
    ds1307_state *ds = (ds1307_state *)kzalloc(sizeof(*ds), GFP_KERNEL);
    if (!ds)
        return -ENOMEM;
    i2c_set_clientdata(client, ds);
    ds->client = client;
    ds->type = (u32)id->driver_data;
    ds->offset = 0;
    if (i2c_block) {
        ds->read_block = i2c_smbus_read_i2c_block_data;
        ds->write_block = i2c_smbus_write_i2c_block_data;
    } else {
        ds->read_block = ds1307_read_block_data;
        ds->write_block = ds1307_write_block_data;
    }

    bool want_irq = false;
    int err = 0;
    switch (ds->type) {
    case ds_1337:
    case ds_1339:
    case ds_3231:
        // Without an interrupt line the chip still serves as a clock, but its alarm is not
        // offered.
        want_irq = client->irq > 0 && chips[ds->type].alarm;
        if (want_irq)
            INIT_WORK(&ds->work, ds1307_irq_work);
        err = ds1337_setup(ds, want_irq);
        break;
    case rx_8025:
        err = rx8025_setup(ds);
        break;
    case ds_1388:
        // The time registers of the ds1388 start at 1, so seconds are register 1 and hours
        // register 3.
        ds->offset = 1;
        break;
    }
    if (!err)
        err = ds1307_check_clock(ds);
    if (err)
        goto exit_free;

    switch (ds->type) {
    // These three are left alone. On the ds1340 bit 0x40 of the hour is a century bit, which
    // ds1307_time_write() itself sets, and taking it for 12-hour mode would alter a correct hour.
    // The rx8025 has its mode in another register and was converted by its setup.
    case ds_1340:
    case m41t00:
    case rx_8025:
        break;
    default:
        // Uses the registers left by ds1307_check_clock(). The buffer index has no offset, the
        // register address does.
        if (ds->regs[DS1307_REG_HOUR] & DS1307_BIT_12HR)
            i2c_smbus_write_byte_data(client, (u8)(ds->offset + DS1307_REG_HOUR),
                                      hour_24(ds->regs[DS1307_REG_HOUR]));
        break;
    }

    // Comes before the interrupt request, because the work locks and reports through ds->rtc and
    // the interrupt takes its name from it.
    ds->rtc = rtc_device_register(client->name, &client->dev, &ds13xx_rtc_ops, nullptr);
    if (IS_ERR(ds->rtc)) {
        err = (int)PTR_ERR(ds->rtc);
        dev_err(&client->dev, "unable to register the class device\n");
        goto exit_free;
    }
    if (want_irq) {
        err = request_threaded_irq((unsigned)client->irq, ds1307_irq, nullptr, IRQF_SHARABLE,
                                   ds->rtc->name, client);
        if (err) {
            dev_err(&client->dev, "unable to request IRQ!\n");
            // The clock device is already registered at this point and refers to ds, so it has to
            // go before ds is freed.
            rtc_device_unregister(ds->rtc);
            goto exit_free;
        }
        // Set last, once the interrupt is held: this flag is what opens the alarm operations and
        // tells remove to free the line.
        set_bit(HAS_ALARM, &ds->flags);
    }
    // A failure to create the file is not fatal. The clock works without it, and the unset flag
    // keeps remove from deleting a file that was not made.
    if (chips[ds->type].nvram56 && sysfs_create_bin_file(&client->dev.kobj, &nvram) == 0) {
        set_bit(HAS_NVRAM, &ds->flags);
        dev_info(&client->dev, "56 bytes nvram\n");
    }
    return 0;

exit_free:
    // The client must not keep a pointer to the freed state.
    i2c_set_clientdata(client, nullptr);
    kfree(ds);
    return err;
}

// Takes down whatever the flags say was set up, before the memory goes.
extern "C" int ds1307_remove_client(i2c_bus_client *client) {
    ds1307_state *ds = (ds1307_state *)i2c_get_clientdata(client);
    if (test_and_clear_bit(HAS_ALARM, &ds->flags)) {
        // The interrupt is freed first, so no handler can queue new work; then work already queued
        // or running is waited for. The other way round, a late interrupt could leave work pending
        // on freed memory.
        free_irq((unsigned)client->irq, client);
        cancel_work_sync(&ds->work);
    }
    if (test_and_clear_bit(HAS_NVRAM, &ds->flags))
        sysfs_remove_bin_file(&client->dev.kobj, &nvram);
    // Follows the cancelled work, which uses ds->rtc and its lock.
    rtc_device_unregister(ds->rtc);
    i2c_set_clientdata(client, nullptr);
    kfree(ds);
    return 0;
}

static i2c_chip_driver ds1307_driver = {
    .probe = ds1307_probe_client,
    .remove = ds1307_remove_client,
    .driver = { .name = "rtc-ds1307" },
    .id_table = ds1307_id,
};

static int ds1307_driver_init(void) { return i2c_register_driver(nullptr, &ds1307_driver); }
device_initcall(ds1307_driver_init);

extern "C" void ds1307_driver_exit(void) { i2c_del_driver(&ds1307_driver); }
