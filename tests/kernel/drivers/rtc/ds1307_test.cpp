// The DS1307 family against chips emulated by the software adapter: the
// start-up handling of every variant, time and alarm encodings, the alarm
// interrupt through a test line, the nvram file, the byte-wise transfers
// of a plain adapter, and removal.
#include <drivers/rtc/rtc_internal.h>
#include <drivers/rtc/ds1307_internal.h>
#include <xumel/bitops.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <xumel/workqueue.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/i2c/i2c_soft.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/sysfs_tree.h>
#include <tests/kernel/kernel/irq/irq_test_chip.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <kernel/irq/irq_internal.h>

// The alarm line of the emulated chips.
#define DS_ALARM_IRQ 504

struct reg_value {
    int reg; // -1 ends
    u8 value;
};

static i2c_soft_bus bus;
static char buf_of_warn[128];

// A chip of this type at 0x68 on a fresh bus, registers preset, bound to
// the driver (or not, when its probe fails).
static i2c_bus_client *ds_chip(const char *type, const reg_value *init, int irq = 0,
                               u8 pointer_shift = 0) {
    if (i2c_soft_register(&bus, nullptr))
        return nullptr;
    i2c_soft_chip *chip = i2c_soft_add_chip(&bus, 0x68);
    chip->pointer_shift = pointer_shift;
    // A running clock: 2009-06-15 12:30:30, a Monday.
    static const u8 clock[] = { 0x30, 0x30, 0x12, 0x02, 0x15, 0x06, 0x09 };
    memcpy(chip->regs, clock, sizeof(clock));
    for (int i = 0; init && init[i].reg >= 0; i++)
        chip->regs[init[i].reg] = init[i].value;
    i2c_client_info info = {};
    strlcpy(info.type, type, sizeof(info.type));
    info.addr = 0x68;
    info.irq = irq;
    return i2c_new_device(&bus.adap, &info);
}

static i2c_soft_chip *chip0(void) { return &bus.chips[0]; }
static ds1307_state *state(i2c_bus_client *c) { return (ds1307_state *)i2c_get_clientdata(c); }

static void ds_done(i2c_bus_client *c) {
    if (c)
        i2c_unregister_device(c);
    i2c_del_adapter(&bus.adap);
}

static void ds_startup_by_variant(xtest *t) {
    test_line_setup(DS_ALARM_IRQ, test_chip_plain(), handle_level_irq);
    static const struct {
        const char *type;
        int irq;
        u8 shift;
        reg_value init[4];
        reg_value want[4];
        const char *warn;
    } cases[] = {
        { "ds1307", 0, 0, { { 0, 0x80 }, { -1 } }, { { 0, 0x00 }, { -1 } }, "SET TIME!" },
        { "m41t00", 0, 0, { { 0, 0x85 }, { -1 } }, { { 0, 0x00 }, { -1 } }, "SET TIME!" },
        { "ds1338", 0, 0, { { 0, 0x80 }, { 7, 0x23 }, { -1 } }, { { 0, 0 }, { 7, 0x03 }, { -1 } },
          "SET TIME!" },
        { "ds1340", 0, 0, { { 0, 0x80 }, { 9, 0x80 }, { -1 } }, { { 0, 0 }, { 9, 0 }, { -1 } },
          "SET TIME!" },
        { "ds1337", DS_ALARM_IRQ, 0, { { 0x0e, 0x9f }, { 0x0f, 0x81 }, { -1 } },
          { { 0x0e, 0x1c }, { 0x0f, 0x01 }, { -1 } }, "SET TIME!" },
        { "ds1337", 0, 0, { { 0x0e, 0x9f }, { -1 } }, { { 0x0e, 0x1f }, { -1 } }, nullptr },
        { "ds1339", DS_ALARM_IRQ, 0, { { 0x0e, 0x9f }, { -1 } }, { { 0x0e, 0x3c }, { -1 } }, nullptr },
        { "ds3231", DS_ALARM_IRQ, 0, { { 0x0e, 0x9f }, { -1 } }, { { 0x0e, 0x5c }, { -1 } }, nullptr },
        // 12-hour clocks go to 24 hours: 12 AM is 0, 1 PM is 13.
        { "ds1307", 0, 0, { { 2, 0x52 }, { -1 } }, { { 2, 0x00 }, { -1 } }, nullptr },
        { "ds1338", 0, 0, { { 2, 0x61 }, { -1 } }, { { 2, 0x13 }, { -1 } }, nullptr },
        { "ds1388", 0, 0, { { 3, 0x61 }, { -1 } }, { { 3, 0x13 }, { -1 } }, nullptr },
        { "rx8025", 0, 4, { { 0x0e, 0x00 }, { 0x0f, 0x50 }, { 2, 0x52 }, { -1 } },
          { { 0x0e, 0x20 }, { 0x0f, 0x20 }, { 2, 0x00 }, { -1 } }, "power-on detected" },
    };
    for (const auto &c : cases) {
        u32 mark = log_mark();
        i2c_bus_client *client = ds_chip(c.type, c.init, c.irq, c.shift);
        if (!client || !client->driver) {
            xtest_fail(t, __FILE__, __LINE__, "%s: not bound", c.type);
            ds_done(client);
            continue;
        }
        for (int i = 0; c.want[i].reg >= 0; i++)
            if (chip0()->regs[c.want[i].reg] != c.want[i].value)
                xtest_fail(t, __FILE__, __LINE__, "%s irq %d: reg 0x%x is 0x%x, want 0x%x", c.type,
                           c.irq, c.want[i].reg, chip0()->regs[c.want[i].reg], c.want[i].value);
        if (c.warn) {
            snprintf(buf_of_warn, sizeof(buf_of_warn), "rtc-ds1307 %s: %s", dev_name(&client->dev),
                     c.warn);
            if (!log_contains(mark, buf_of_warn))
                xtest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", c.type, buf_of_warn);
        }
        ds1307_state *ds = state(client);
        XT_EXPECT(t, ds && !IS_ERR(ds->rtc));
        XT_EXPECT_EQ(t, test_bit(HAS_ALARM, &ds->flags) != 0, c.irq != 0);
        bool nvram = !strcmp(c.type, "ds1307") || !strcmp(c.type, "ds1338");
        XT_EXPECT_EQ(t, test_bit(HAS_NVRAM, &ds->flags) != 0, nvram);
        ds_done(client);
    }
    XT_EXPECT(t, log_contains("oscillator stop detected - SET TIME!"));
    XT_EXPECT(t, log_contains("voltage drop detected"));
}

// A ds1307 whose clock halt stays set after one write: warned once, read twice.
static void ds_halted_clock_once(xtest *t) {
    static const reg_value init[] = { { 0, 0x80 }, { -1 } };
    u32 mark = log_mark();
    i2c_bus_client *c = ds_chip("ds1307", init);
    XT_ASSERT(t, c && c->driver);
    static char text[2048];
    XT_EXPECT_EQ(t, count_substr(log_since(mark, text, sizeof(text)), "SET TIME!"), 1);
    XT_EXPECT_EQ(t, chip0()->reads, 16); // two reads of eight registers
    ds_done(c);
}

static void ds_time_encoding(xtest *t) {
    static const reg_value init[] = { { 5, 0x12 }, { 6, 0x09 }, { 4, 0x31 }, { -1 } };
    i2c_bus_client *c = ds_chip("ds1337", init);
    XT_ASSERT(t, c && c->driver);
    rtc_device *rtc = state(c)->rtc;
    rtc_calendar_time tm;
    XT_EXPECT_EQ(t, rtc_read_time(rtc, &tm), 0);
    XT_EXPECT(t, tm.tm_year == 109 && tm.tm_mon == 11 && tm.tm_mday == 31);
    XT_EXPECT(t, tm.tm_hour == 12 && tm.tm_min == 30 && tm.tm_sec == 30 && tm.tm_wday == 1);
    // The ds1337 family marks the century in the month.
    XT_EXPECT_EQ(t, rtc_set_time(rtc, &tm), 0);
    XT_EXPECT_EQ(t, chip0()->regs[5], 0x92);
    XT_EXPECT_EQ(t, chip0()->regs[6], 0x09);
    // Invalid input is refused before the chip is touched.
    tm.tm_mon = 12;
    int writes = chip0()->writes;
    XT_EXPECT_EQ(t, rtc_set_time(rtc, &tm), -EINVAL);
    XT_EXPECT_EQ(t, chip0()->writes, writes);
    // A chip holding an impossible date reads as invalid.
    chip0()->regs[5] = 0x13;
    XT_EXPECT_EQ(t, rtc_read_time(rtc, &tm), -EINVAL);
    // A chip that stops answering.
    chip0()->addr = 0;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, rtc_read_time(rtc, &tm), -EIO);
    XT_EXPECT(t, log_contains(mark, ": read error -5"));
    chip0()->addr = 0x68;
    ds_done(c);

    // The ds1340 sets century enable and century in the hours.
    c = ds_chip("ds1340", nullptr);
    XT_ASSERT(t, c && c->driver);
    rtc_calendar_time set = { 5, 4, 3, 2, 1, 110, 2, 0, 0 };
    XT_EXPECT_EQ(t, rtc_set_time(state(c)->rtc, &set), 0);
    XT_EXPECT_EQ(t, chip0()->regs[2], 0xc3);
    XT_EXPECT_EQ(t, chip0()->regs[3], 0x03);
    ds_done(c);
}

// The alarm interrupt, as the line and the status register show it.
static void fire_alarm(void) {
    chip0()->regs[0x0f] |= 0x01;
    irq_off_guard g;
    generic_handle_irq(DS_ALARM_IRQ);
}

static void ds_alarm(xtest *t) {
    test_line_setup(DS_ALARM_IRQ, test_chip_plain(), handle_level_irq);
    i2c_bus_client *c = ds_chip("ds1337", nullptr, DS_ALARM_IRQ);
    XT_ASSERT(t, c && c->driver);
    rtc_device *rtc = state(c)->rtc;

    // Alarm 1 keeps the day and the time of day; the rest comes from now.
    rtc_alarm_request alarm = {};
    alarm.enabled = 1;
    alarm.time = { 0, 45, 13, 15, 5, 109, 0, 0, 0 };
    XT_EXPECT_EQ(t, rtc_set_alarm(rtc, &alarm), 0);
    const u8 *r = chip0()->regs;
    XT_EXPECT(t, r[7] == 0x00 && r[8] == 0x45 && r[9] == 0x13 && r[10] == 0x15);
    XT_EXPECT(t, r[11] == 0 && r[12] == 0 && r[13] == 0);
    XT_EXPECT_EQ(t, r[0x0e] & 0x03, 0x01);
    rtc_alarm_request back;
    XT_EXPECT_EQ(t, rtc_read_alarm(rtc, &back), 0);
    XT_EXPECT(t, back.enabled && back.time.tm_hour == 13 && back.time.tm_min == 45);
    XT_EXPECT(t, back.time.tm_mon == 5 && back.time.tm_year == 109);

    // Through the character device: the chip driver's own ioctl.
    file f = {};
    XT_ASSERT(t, rtc_dev_open_device(rtc, &f) == 0);
    XT_EXPECT_EQ(t, rtc_dev_fops.ioctl_nolock(&f, RTC_AIE_OFF, 0), 0);
    XT_EXPECT_EQ(t, r[0x0e] & 0x01, 0);
    XT_EXPECT_EQ(t, rtc_dev_fops.ioctl_nolock(&f, RTC_AIE_ON, 0), 0);
    XT_EXPECT_EQ(t, r[0x0e] & 0x01, 1);

    // It fires once: the work clears the flag and the enable, reports one
    // alarm interrupt and turns the line back on.
    fire_alarm();
    flush_scheduled_work();
    XT_EXPECT_EQ(t, r[0x0f] & 0x01, 0);
    XT_EXPECT_EQ(t, r[0x0e] & 0x01, 0);
    XT_EXPECT(t, !(irq_desc[DS_ALARM_IRQ].status & IRQ_DISABLED));
    u32 report = 0;
    unsigned long limit = current->thread.addr_limit;
    current->thread.addr_limit = ~0ul;
    XT_EXPECT_EQ(t, rtc_dev_fops.read(&f, (char *)&report, 4, nullptr), 4);
    current->thread.addr_limit = limit;
    XT_EXPECT_EQ(t, report, 0x1a0u);
    rtc_dev_fops.release(nullptr, &f);
    ds_done(c);

    // Without an interrupt there is no alarm.
    c = ds_chip("ds1337", nullptr);
    XT_ASSERT(t, c && c->driver);
    rtc = state(c)->rtc;
    XT_EXPECT_EQ(t, rtc_set_alarm(rtc, &alarm), -EINVAL);
    XT_EXPECT_EQ(t, rtc_read_alarm(rtc, &back), -EINVAL);
    XT_ASSERT(t, rtc_dev_open_device(rtc, &f) == 0);
    XT_EXPECT_EQ(t, rtc_dev_fops.ioctl_nolock(&f, RTC_AIE_ON, 0), -ENOTTY);
    rtc_dev_fops.release(nullptr, &f);
    ds_done(c);
}

static void ds_nvram(xtest *t) {
    i2c_bus_client *c = ds_chip("ds1307", nullptr);
    XT_ASSERT(t, c && c->driver);
    char path[64];
    snprintf(path, sizeof(path), "/bus/i2c/devices/%s/nvram", dev_name(&c->dev));
    char data[60];
    for (int i = 0; i < 60; i++)
        data[i] = (char)(i + 1);
    XT_EXPECT_EQ(t, sysfs_bin_io(path, true, data, 0, 60), 56);
    XT_EXPECT(t, chip0()->regs[8] == 1 && chip0()->regs[63] == 56);
    XT_EXPECT_EQ(t, sysfs_bin_io(path, true, data, 56, 1), -EFBIG);
    XT_EXPECT_EQ(t, sysfs_bin_io(path, true, data, 55, 0), 0);
    char in[8] = {};
    XT_EXPECT_EQ(t, sysfs_bin_io(path, false, in, 56, 4), 0);
    XT_EXPECT_EQ(t, sysfs_bin_io(path, false, in, 53, 8), 3);
    XT_EXPECT(t, in[0] == 54 && in[2] == 56);
    // Removal takes the file and the clock away.
    char rtcname[16];
    strlcpy(rtcname, dev_name(&state(c)->rtc->dev), sizeof(rtcname));
    i2c_unregister_device(c);
    XT_EXPECT(t, !sysfs_exists(path));
    rtc_device *gone = rtc_class_open(rtcname);
    XT_EXPECT(t, gone == nullptr);
    if (gone)
        rtc_class_close(gone);
    ds_done(nullptr);
}

// An adapter with byte reads and writes only: reads must agree twice.
static void ds_bytewise(xtest *t) {
    if (i2c_soft_register(&bus, nullptr))
        return;
    bus.func = I2C_FUNC_I2C | I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA;
    i2c_soft_chip *chip = i2c_soft_add_chip(&bus, 0x68);
    static const u8 clock[] = { 0x30, 0x30, 0x12, 0x02, 0x15, 0x06, 0x09 };
    memcpy(chip->regs, clock, sizeof(clock));
    i2c_client_info info = {};
    strcpy(info.type, "ds1307");
    info.addr = 0x68;
    i2c_bus_client *c = i2c_new_device(&bus.adap, &info);
    XT_ASSERT(t, c && c->driver);
    rtc_calendar_time tm;
    XT_EXPECT_EQ(t, rtc_read_time(state(c)->rtc, &tm), 0);
    XT_EXPECT_EQ(t, tm.tm_min, 30);
    // The seconds change at every read: ten re-reads disagree.
    chip->noisy = 1;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, rtc_read_time(state(c)->rtc, &tm), -EIO);
    XT_EXPECT(t, log_contains(mark, ": ds1307_read_block_data failed"));
    chip->noisy = 0;
    rtc_calendar_time set = { 1, 2, 3, 4, 5, 110, 6, 0, 0 };
    XT_EXPECT_EQ(t, rtc_set_time(state(c)->rtc, &set), 0);
    XT_EXPECT(t, chip->regs[0] == 0x01 && chip->regs[5] == 0x06 && chip->regs[6] == 0x10);
    ds_done(c);

    // Neither byte data nor I2C blocks: not bound.
    i2c_soft_register(&bus, nullptr);
    bus.func = I2C_FUNC_I2C;
    i2c_soft_add_chip(&bus, 0x68);
    c = i2c_new_device(&bus.adap, &info);
    XT_EXPECT(t, c && !c->driver);
    ds_done(c);
}

XTEST_IN_THREAD(ds_startup_by_variant)
XTEST_IN_THREAD(ds_halted_clock_once)
XTEST_IN_THREAD(ds_time_encoding)
XTEST_IN_THREAD(ds_alarm)
XTEST_IN_THREAD(ds_nvram)
XTEST_IN_THREAD(ds_bytewise)

XTEST_SUITE(ds1307, XTEST_CASE(ds_startup_by_variant_thread), XTEST_CASE(ds_halted_clock_once_thread),
            XTEST_CASE(ds_time_encoding_thread), XTEST_CASE(ds_alarm_thread),
            XTEST_CASE(ds_nvram_thread), XTEST_CASE(ds_bytewise_thread));
