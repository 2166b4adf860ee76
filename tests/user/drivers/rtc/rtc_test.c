// The board's clock from user space: the node made from its number in
// sysfs, the time read, set and refused, the alarm calls a chip without an
// alarm refuses, /proc/driver/rtc, the sysfs files of the clock and its
// I2C client, and the system time set from the clock at start-up.
#include <xtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

// The clock device's user formats and commands.
struct clock_time {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
#define CLOCK_AIE_ON 0x20007001u
#define CLOCK_ALM_SET 0x80247007u
#define CLOCK_RD_TIME 0x40247009u
#define CLOCK_SET_TIME 0x8024700au

// /dev/rtc0 from the "dev" file of its class device.
static int clock_open(struct xtest *t) {
    unsigned maj, min;
    if (sscanf(xtest_file_text("/sys/class/rtc/rtc0/dev"), "%u:%u", &maj, &min) != 2) {
        XT_FAIL(t, "no device number for rtc0");
        return -1;
    }
    unlink("/dev/rtc0");
    if (mknod("/dev/rtc0", S_IFCHR | 0600, makedev(maj, min))) {
        XT_FAIL(t, "mknod /dev/rtc0");
        return -1;
    }
    return open("/dev/rtc0", O_RDONLY);
}

static long clock_seconds(const struct clock_time *c) {
    struct tm tm = { c->tm_sec, c->tm_min, c->tm_hour, c->tm_mday, c->tm_mon, c->tm_year };
    return (long)timegm(&tm);
}

static void clock_ioctls(struct xtest *t) {
    int fd = clock_open(t);
    XT_ASSERT(t, fd >= 0);
    struct clock_time now;
    XT_EXPECT_OK(t, ioctl(fd, CLOCK_RD_TIME, &now));
    // The system clock was set from this clock at start-up.
    long diff = (long)time(NULL) - clock_seconds(&now);
    XT_EXPECT(t, diff >= -1 && diff <= 1);

    static const struct clock_time bad[] = {
        { 0, 0, 0, 29, 1, 101 }, { 0, 0, 0, 1, 12, 109 }, { 0, 0, 24, 1, 0, 109 },
        { 60, 0, 0, 1, 0, 109 }, { 0, 0, 0, 0, 0, 109 },  { 0, 0, 0, 1, 0, 69 },
    };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
        XT_EXPECT_ERRNO(t, ioctl(fd, CLOCK_SET_TIME, &bad[i]), EINVAL);
    struct clock_time set = now, back;
    set.tm_year = 110;
    XT_EXPECT_OK(t, ioctl(fd, CLOCK_SET_TIME, &set));
    XT_EXPECT_OK(t, ioctl(fd, CLOCK_RD_TIME, &back));
    XT_EXPECT_EQ(t, back.tm_year, 110);
    XT_EXPECT_OK(t, ioctl(fd, CLOCK_SET_TIME, &now));
    // A second open is refused while this one lasts.
    XT_EXPECT_ERRNO(t, open("/dev/rtc0", O_RDONLY), EBUSY);
    // This chip has no alarm.
    XT_EXPECT_ERRNO(t, ioctl(fd, CLOCK_ALM_SET, &now), EINVAL);
    XT_EXPECT_ERRNO(t, ioctl(fd, CLOCK_AIE_ON, 0), ENOTTY);
    XT_EXPECT_ERRNO(t, ioctl(fd, 0x40047099u, 0), ENOTTY);
    char word[3];
    XT_EXPECT_ERRNO(t, read(fd, word, 3), EINVAL);
    close(fd);
}

static void clock_texts(struct xtest *t) {
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/class/rtc/rtc0/name"), "ds1338\n");
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/class/rtc/rtc0/hctosys"), "1\n");
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/class/rtc/rtc0/max_user_freq"), "64\n");
    int y, mo, d, h, mi, s;
    XT_EXPECT_EQ(t, sscanf(xtest_file_text("/sys/class/rtc/rtc0/date"), "%4d-%2d-%2d\n", &y, &mo, &d), 3);
    XT_EXPECT(t, y >= 2000 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31);
    XT_EXPECT_EQ(t, sscanf(xtest_file_text("/sys/class/rtc/rtc0/time"), "%2d:%2d:%2d\n", &h, &mi, &s), 3);
    long epoch = atol(xtest_file_text("/sys/class/rtc/rtc0/since_epoch"));
    long diff = (long)time(NULL) - epoch;
    XT_EXPECT(t, diff >= -1 && diff <= 1);
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/bus/i2c/devices/0-0068/name"), "ds1338\n");
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/bus/i2c/devices/0-0068/modalias"), "i2c:ds1338\n");
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/bus/i2c/devices/i2c-0/name"), "MPC adapter\n");
    const char *p = xtest_file_text("/proc/driver/rtc");
    XT_EXPECT(t, !strncmp(p, "rtc_time\t: ", 11) && strstr(p, "\nrtc_date\t: "));
    XT_EXPECT(t, strstr(p, "24hr\t\t: yes\n") != NULL);
}

static long file_write(const char *path, const char *text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    long n = write(fd, text, strlen(text));
    int err = errno;
    close(fd);
    errno = err;
    return n;
}

// Clients made and removed through the adapter's files; bad requests
// leave nothing behind.
static void i2c_device_files(struct xtest *t) {
    const char *add = "/sys/bus/i2c/devices/i2c-0/new_device";
    const char *del = "/sys/bus/i2c/devices/i2c-0/delete_device";
    static const char *const bad[] = {
        "dummy 0x78\n", "dummy 0x02\n", "dummy 0x100\n", "dummy\n", "dummy x12\n",
        "dummy 0x12 extra\n", "abcdefghijklmnopqrst 0x12\n",
    };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        t->row = bad[i];
        XT_EXPECT_ERRNO(t, file_write(add, bad[i]), EINVAL);
    }
    t->row = NULL;
    struct stat st;
    XT_EXPECT(t, stat("/sys/bus/i2c/devices/0-0078", &st) != 0);
    // The clock's own address is taken.
    XT_EXPECT_ERRNO(t, file_write(add, "dummy 0x68\n"), EEXIST);
    XT_EXPECT_EQ(t, file_write(add, "dummy 0x12\n"), 11);
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/bus/i2c/devices/0-0012/name"), "dummy\n");
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/bus/i2c/devices/0-0012/modalias"), "i2c:dummy\n");
    XT_EXPECT_ERRNO(t, file_write(del, "0x13\n"), ENOENT);
    XT_EXPECT_ERRNO(t, file_write(del, "0x12 x\n"), EINVAL);
    // Only clients made through the file are deleted through it.
    XT_EXPECT_ERRNO(t, file_write(del, "0x68\n"), ENOENT);
    XT_EXPECT_EQ(t, file_write(del, "18\n"), 3);
    XT_EXPECT(t, stat("/sys/bus/i2c/devices/0-0012", &st) != 0);
    XT_EXPECT_STREQ(t, xtest_file_text("/sys/class/rtc/rtc0/name"), "ds1338\n");
}

XTEST_SUITE(rtc, XTEST_CASE(clock_ioctls), XTEST_CASE(clock_texts), XTEST_CASE(i2c_device_files));
