// The device model from user space: the SoC's device-tree nodes as
// platform devices in /sys (names, links, uevent keys and aliases, the
// drivers bound), /proc/device-tree against the board's tree, the CPU
// files, the memory ranges, and a firmware image loaded through the
// request device.
#include <xtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define SOC "/proc/device-tree/soc@fe0000000"

static char text[4096];

// A file's bytes (NULs kept); its length, or -1.
static long file_bytes(const char *path, char *buf, size_t size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long len = 0, n;
    while ((size_t)len < size - 1 && (n = read(fd, buf + len, size - 1 - (size_t)len)) > 0)
        len += n;
    close(fd);
    buf[len] = '\0';
    return len;
}

static const char *file_text(const char *path) {
    return file_bytes(path, text, sizeof(text)) < 0 ? "(none)" : text;
}

static long file_write(const char *path, const void *bytes, size_t n) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    long r = write(fd, bytes, n);
    close(fd);
    return r;
}

static uint32_t be32(const char *p) {
    const uint8_t *b = (const uint8_t *)p;
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// /proc/device-tree against the board's tree: a table of properties and
// their bytes.
static void device_tree_files(struct xtest *t) {
    static const struct { const char *path; const char *bytes; long len; } props[] = {
        { "/proc/device-tree/model", "Xumel MPC85xx ADS (emulated)", 29 },
        { "/proc/device-tree/compatible", "MPC85xxADS", 11 },
        { "/proc/device-tree/#address-cells", "\0\0\0\2", 4 },
        { SOC "/compatible", "fsl,mpc8544-immr\0simple-bus", 28 },
        { SOC "/ranges", "\0\0\0\0\0\0\0\x0f\xe0\0\0\0\0\x10\0\0", 16 },
        { SOC "/device_type", "soc", 4 },
        { SOC "/serial@4500/reg", "\0\0\x45\0\0\0\1\0", 8 },
        { SOC "/serial@4500/current-speed", "\0\x01\xc2\0", 4 },
        { SOC "/serial@4500/name", "serial", 7 },
        { SOC "/i2c@3000/dfsrr", "", 0 },
        { SOC "/i2c@3000/rtc@68/compatible", "dallas,ds1338", 14 },
        { SOC "/i2c@3000/rtc@68/reg", "\0\0\0\x68", 4 },
        { "/proc/device-tree/cpus/PowerPC,8548@0/timebase-frequency", "\x17\xd7\x84\0", 4 },
    };
    char buf[256];
    for (unsigned i = 0; i < sizeof(props) / sizeof(props[0]); i++) {
        t->row = props[i].path;
        long n = file_bytes(props[i].path, buf, sizeof(buf));
        XT_EXPECT_EQ(t, n, props[i].len);
        XT_EXPECT(t, n == props[i].len && !memcmp(buf, props[i].bytes, (size_t)n));
        struct stat st;
        XT_EXPECT(t, stat(props[i].path, &st) == 0 && S_ISREG(st.st_mode) &&
                         st.st_size == props[i].len);
    }
    t->row = NULL;
    struct stat st;
    XT_EXPECT(t, stat(SOC "/i2c@3000/rtc@68", &st) == 0 && S_ISDIR(st.st_mode));
    XT_EXPECT(t, stat(SOC "/nothing@0", &st) != 0);
    // Properties are read-only.
    XT_EXPECT(t, stat(SOC "/compatible", &st) == 0 && (st.st_mode & 0777) == 0444);
}

// What one SoC node's platform device must show.
static void node_device_check(struct xtest *t, const char *node, uint64_t soc_base) {
    char path[256], buf[512], want[512];
    snprintf(path, sizeof(path), SOC "/%s/reg", node);
    long n = file_bytes(path, buf, sizeof(buf));
    if (n < 4)
        return; // no address: not named after one
    uint64_t addr = soc_base + be32(buf);
    char name[64];
    snprintf(path, sizeof(path), SOC "/%s/name", node);
    XT_ASSERT(t, file_bytes(path, name, sizeof(name)) > 0);
    char dev[128];
    snprintf(dev, sizeof(dev), "%llx.%s", (unsigned long long)addr, name);
    t->row = node;

    // On the platform bus, below the SoC's own device (the SoC node has no
    // address of its own: it is named with a count).
    snprintf(path, sizeof(path), "/sys/bus/platform/devices/%s", dev);
    n = readlink(path, buf, sizeof(buf) - 1);
    XT_ASSERT(t, n > 0);
    buf[n] = '\0';
    snprintf(want, sizeof(want), "/devices/soc.0/%s", dev);
    if (strcmp(buf + 8, want) || strncmp(buf, "../../..", 8))
        XT_FAIL(t, "%s links to %s", dev, buf);
    snprintf(path, sizeof(path), "/sys/bus/platform/devices/%s/subsystem", dev);
    n = readlink(path, buf, sizeof(buf) - 1);
    XT_EXPECT(t, n > 13 && !memcmp(buf + n - 13, "/bus/platform", 13));

    // The uevent keys and the alias from the node's type and compatibles.
    char type[64] = "<NULL>", compat[256];
    snprintf(path, sizeof(path), SOC "/%s/device_type", node);
    file_bytes(path, type, sizeof(type));
    snprintf(path, sizeof(path), SOC "/%s/compatible", node);
    long clen = file_bytes(path, compat, sizeof(compat));
    int ncompat = 0;
    int at = snprintf(want, sizeof(want), "MODALIAS=of:N%sT%s", name, type);
    for (long i = 0; i < clen; i += (long)strlen(compat + i) + 1, ncompat++)
        at += snprintf(want + at, sizeof(want) - (size_t)at, "C%s", compat + i);
    snprintf(path, sizeof(path), "/sys/bus/platform/devices/%s/uevent", dev);
    const char *ev = file_text(path);
    char key[300];
    snprintf(key, sizeof(key), "OF_NAME=%s\nOF_TYPE=%s\n", name, type);
    XT_EXPECT(t, strstr(ev, key) != NULL);
    snprintf(key, sizeof(key), "OF_COMPATIBLE_N=%d\n", ncompat);
    XT_EXPECT(t, strstr(ev, key) != NULL);
    if (ncompat) {
        snprintf(key, sizeof(key), "OF_COMPATIBLE_0=%s\n", compat);
        XT_EXPECT(t, strstr(ev, key) != NULL);
    }
    strcat(want, "\n");
    XT_EXPECT(t, strstr(ev, want) != NULL);
    // The file shows the platform name, the event the tree's alias.
    snprintf(path, sizeof(path), "/sys/bus/platform/devices/%s/modalias", dev);
    snprintf(key, sizeof(key), "platform:%s\n", dev);
    XT_EXPECT_STREQ(t, file_text(path), key);
    t->row = NULL;
}

static void platform_devices(struct xtest *t) {
    char r[32];
    XT_ASSERT(t, file_bytes(SOC "/ranges", r, sizeof(r)) == 16);
    uint64_t soc_base = ((uint64_t)be32(r + 4) << 32 | be32(r + 8)) - be32(r);
    DIR *d = opendir(SOC);
    XT_ASSERT(t, d != NULL);
    int nodes = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (e->d_name[0] == '.' || !strchr(e->d_name, '@'))
            continue;
        char path[300];
        struct stat st;
        snprintf(path, sizeof(path), SOC "/%s", e->d_name);
        if (stat(path, &st) || !S_ISDIR(st.st_mode))
            continue;
        node_device_check(t, e->d_name, soc_base);
        nodes++;
    }
    closedir(d);
    XT_EXPECT_EQ(t, nodes, 7);
    // The SoC itself, and the drivers bound to its nodes.
    struct stat st;
    XT_EXPECT(t, lstat("/sys/bus/platform/devices/soc.0", &st) == 0);
    // Device-tree drivers register on the platform bus as "of:" and their name.
    static const struct { const char *dev, *driver; } bound[] = {
        { "fe0003000.i2c", "of:mpc-i2c" },
        { "fe0041100.timer", "of:mpic-global-timer" },
    };
    for (unsigned i = 0; i < sizeof(bound) / sizeof(bound[0]); i++) {
        char path[128], buf[256];
        t->row = bound[i].dev;
        snprintf(path, sizeof(path), "/sys/bus/platform/devices/%s/driver", bound[i].dev);
        long n = readlink(path, buf, sizeof(buf) - 1);
        XT_ASSERT(t, n > 0);
        buf[n] = '\0';
        const char *base = strrchr(buf, '/');
        XT_EXPECT_STREQ(t, base ? base + 1 : buf, bound[i].driver);
        snprintf(path, sizeof(path), "/sys/bus/platform/drivers/%s/%s", bound[i].driver,
                 bound[i].dev);
        XT_EXPECT(t, lstat(path, &st) == 0 && S_ISLNK(st.st_mode));
    }
    t->row = NULL;
    // Binding to an unknown device is refused.
    XT_EXPECT_ERRNO(t, file_write("/sys/bus/platform/drivers/of:mpc-i2c/bind", "nosuch.dev", 10),
                    ENODEV);
    // Nor can a bound device be bound again.
    XT_EXPECT_ERRNO(t, file_write("/sys/bus/platform/drivers/of:mpc-i2c/bind", "fe0003000.i2c", 13),
                    ENODEV);
    // The I2C client of the clock's node hangs below the controller's device.
    char buf[256];
    long n = readlink("/sys/bus/i2c/devices/0-0068", buf, sizeof(buf) - 1);
    XT_ASSERT(t, n > 0);
    buf[n] = '\0';
    XT_EXPECT(t, strstr(buf, "/fe0003000.i2c/i2c-0/0-0068") != NULL);
}

static void cpu_files(struct xtest *t) {
    static const struct { const char *file, *want; } files[] = {
        { "online", "0\n" }, { "possible", "0\n" }, { "present", "0\n" },
        { "offline", "\n" },
    };
    char path[96];
    for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
        snprintf(path, sizeof(path), "/sys/devices/system/cpu/%s", files[i].file);
        t->row = files[i].file;
        XT_EXPECT_STREQ(t, file_text(path), files[i].want);
    }
    t->row = NULL;
    XT_EXPECT(t, atoi(file_text("/sys/devices/system/cpu/kernel_max")) >= 0);
    struct stat st;
    XT_EXPECT(t, stat("/sys/devices/system/cpu/cpu0/crash_notes", &st) == 0);
}

// The board's memory ranges in the resource tree: RAM from 0, the SoC's
// register block, and the UARTs' registers claimed inside it.
static void resource_files(struct xtest *t) {
    const char *io = file_text("/proc/iomem");
    unsigned long long end;
    int n = 0;
    XT_EXPECT(t, sscanf(io, "00000000-%llx : System RAM\n%n", &end, &n) == 1 && n > 0);
    XT_EXPECT(t, end >= 0x0fffffff && (end & 0xfffff) == 0xfffff);
    static const char *const lines[] = {
        "\nfe0000000-fe00fffff : /soc@fe0000000\n",
        "\n  fe0004500-fe0004507 : serial\n",
        "\n  fe0004600-fe0004607 : serial\n",
    };
    for (unsigned i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) {
        t->row = lines[i] + 1;
        XT_EXPECT(t, strstr(io, lines[i]) != NULL);
    }
    t->row = NULL;
    // No I/O ports on this board.
    XT_EXPECT_STREQ(t, file_text("/proc/ioports"), "");
}

XTEST_SUITE(devices, XTEST_CASE(device_tree_files), XTEST_CASE(platform_devices),
            XTEST_CASE(cpu_files), XTEST_CASE(resource_files));

// Firmware: an in-kernel suite asks, this program answers.

static int kernel_suite(struct xtest *t, const char *suite) {
    char buf[32];
    if (xtest_kernel_suite(suite, buf, sizeof(buf))) {
        XT_FAIL(t, "in-kernel suite %s: \"%s\"", suite, buf);
        return -1;
    }
    return 0;
}

#define REQ "/sys/class/firmware/xtfwuser"

static int request_wait(void) {
    struct stat st;
    for (int i = 0; i < 300; i++) {
        if (!stat(REQ "/loading", &st))
            return 0;
        struct timespec ts = { 0, 10000000 };
        nanosleep(&ts, NULL);
    }
    return -1;
}

static void firmware_load(struct xtest *t) {
    XT_ASSERT(t, kernel_suite(t, "firmware_user_start") == 0);
    XT_ASSERT(t, request_wait() == 0);
    const char *ev = file_text(REQ "/uevent");
    XT_EXPECT(t, strstr(ev, "FIRMWARE=xtuser.bin\n") && strstr(ev, "TIMEOUT=60\n"));
    XT_EXPECT_STREQ(t, file_text(REQ "/loading"), "0\n");
    XT_EXPECT_EQ(t, file_write(REQ "/loading", "1\n", 2), 2);
    XT_EXPECT_STREQ(t, file_text(REQ "/loading"), "1\n");
    int fd = open(REQ "/data", O_WRONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, "xumel-", 6), 6);
    XT_EXPECT_EQ(t, write(fd, "fw-\x01\x02\x03", 6), 6);
    close(fd);
    char back[16];
    XT_EXPECT_EQ(t, file_bytes(REQ "/data", back, sizeof(back)), 12);
    XT_EXPECT_EQ(t, file_write(REQ "/loading", "0\n", 2), 2);
    kernel_suite(t, "firmware_user_loaded");
}

// With the class timeout at one second, a request nobody answers ends.
static void firmware_timeout(struct xtest *t) {
    XT_EXPECT_EQ(t, file_write("/sys/class/firmware/timeout", "1\n", 2), 2);
    XT_EXPECT_STREQ(t, file_text("/sys/class/firmware/timeout"), "1\n");
    XT_ASSERT(t, kernel_suite(t, "firmware_user_start") == 0);
    XT_ASSERT(t, request_wait() == 0);
    XT_EXPECT(t, strstr(file_text(REQ "/uevent"), "TIMEOUT=1\n") != NULL);
    kernel_suite(t, "firmware_user_refused");
    // Giving up at once with -1.
    XT_EXPECT_EQ(t, file_write("/sys/class/firmware/timeout", "60\n", 3), 3);
    XT_ASSERT(t, kernel_suite(t, "firmware_user_start") == 0);
    XT_ASSERT(t, request_wait() == 0);
    XT_EXPECT_EQ(t, file_write(REQ "/loading", "-1\n", 3), 3);
    kernel_suite(t, "firmware_user_refused");
}

XTEST_SUITE(firmware, XTEST_CASE(firmware_load), XTEST_CASE(firmware_timeout));
