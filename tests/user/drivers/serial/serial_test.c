// The second UART from user space, in its loop-back mode: bytes written
// come back at several rates (a burst beyond the FIFO among them), parity
// and break reach the line-control register (seen through /dev/mem), the
// serial requests refuse unknown types, missing interrupts and unprivileged
// changes, and the driver's report lists both lines.
#include <xtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// The user record of TIOCGSERIAL and TIOCSSERIAL.
struct serial_info {
    int type, line;
    unsigned port;
    int irq, flags, xmit_fifo_size, custom_divisor, baud_base;
    unsigned short close_delay;
    unsigned char io_type, reserved;
    int hub6;
    unsigned short closing_wait, closing_wait2;
    unsigned iomem_base;
    unsigned short iomem_reg_shift;
    unsigned port_high, iomap_base;
};
_Static_assert(sizeof(struct serial_info) == 60, "serial_info layout");
#define SERIAL_GET 0x541E
#define SERIAL_SET 0x541F
#define SERIAL_LSR 0x5459

// The UARTs' page of the SoC registers, and ttyS1's line-control register.
#define UART_PAGE 0xfe0004000ull
#define UART1_LCR 0x603

static int ttys1_open(void) {
    unlink("/dev/ttyS1");
    if (mknod("/dev/ttyS1", S_IFCHR | 0600, makedev(4, 65)))
        return -1;
    return open("/dev/ttyS1", O_RDWR | O_NOCTTY);
}

static int set_line(int fd, speed_t speed, tcflag_t extra) {
    struct termios tio;
    if (tcgetattr(fd, &tio))
        return -1;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD | extra;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 10; // a second without a byte ends a read
    cfsetspeed(&tio, speed);
    return tcsetattr(fd, TCSANOW, &tio);
}

static int read_all(int fd, char *buf, int want) {
    int got = 0;
    while (got < want) {
        ssize_t n = read(fd, buf + got, (size_t)(want - got));
        if (n <= 0)
            break;
        got += (int)n;
    }
    return got;
}

static void serial_loopback_rates(struct xtest *t) {
    int fd = ttys1_open();
    XT_ASSERT(t, fd >= 0);
    int loop = TIOCM_LOOP;
    XT_EXPECT_OK(t, ioctl(fd, TIOCMBIS, &loop));
    static const struct {
        speed_t speed;
        int count;
    } runs[] = { { B115200, 16 }, { B115200, 600 }, { B38400, 100 }, { B9600, 64 }, { B2400, 20 } };
    static char out[600], in[600];
    for (int i = 0; i < (int)sizeof(out); i++)
        out[i] = (char)(i * 31 + 7);
    for (unsigned r = 0; r < sizeof(runs) / sizeof(runs[0]); r++) {
        XT_ASSERT(t, set_line(fd, runs[r].speed, 0) == 0);
        XT_EXPECT_EQ(t, write(fd, out, (size_t)runs[r].count), runs[r].count);
        int got = read_all(fd, in, runs[r].count);
        if (got != runs[r].count || memcmp(in, out, (size_t)got))
            XT_FAIL(t, "speed %u: %d of %d bytes back", (unsigned)runs[r].speed, got,
                    runs[r].count);
    }
    XT_EXPECT_OK(t, tcdrain(fd));
    unsigned lsr = 0;
    XT_EXPECT_OK(t, ioctl(fd, SERIAL_LSR, &lsr));
    XT_EXPECT_EQ(t, lsr, 1);
    XT_EXPECT_OK(t, ioctl(fd, TIOCMBIC, &loop));
    close(fd);
}

static void serial_line_control(struct xtest *t) {
    unlink("/dev/mem");
    XT_ASSERT(t, mknod("/dev/mem", S_IFCHR | 0600, makedev(1, 1)) == 0);
    int mem = open("/dev/mem", O_RDWR | O_SYNC);
    XT_ASSERT(t, mem >= 0);
    volatile unsigned char *regs =
        mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mem, (off_t)UART_PAGE);
    XT_ASSERT(t, regs != MAP_FAILED);
    int fd = ttys1_open();
    XT_ASSERT(t, fd >= 0);
    static const struct {
        tcflag_t cflag;
        unsigned char lcr;
    } cases[] = {
        { CS8, 0x13 }, { CS7 | PARENB | PARODD, 0x0a }, { CS8 | PARENB, 0x1b },
        { CS5 | CSTOPB, 0x14 },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        struct termios tio;
        XT_ASSERT(t, tcgetattr(fd, &tio) == 0);
        tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB | PARODD | CSTOPB)) | cases[i].cflag;
        XT_ASSERT(t, tcsetattr(fd, TCSANOW, &tio) == 0);
        if (regs[UART1_LCR] != cases[i].lcr)
            XT_FAIL(t, "cflag %#x: LCR %#x, want %#x", (unsigned)cases[i].cflag,
                    regs[UART1_LCR], cases[i].lcr);
    }
    XT_EXPECT_OK(t, ioctl(fd, TIOCSBRK, 0));
    XT_EXPECT(t, regs[UART1_LCR] & 0x40);
    XT_EXPECT_OK(t, ioctl(fd, TIOCCBRK, 0));
    XT_EXPECT(t, !(regs[UART1_LCR] & 0x40));
    close(fd);
    munmap((void *)regs, 4096);
    close(mem);
}

static void serial_requests(struct xtest *t) {
    int fd = ttys1_open();
    XT_ASSERT(t, fd >= 0);
    struct serial_info info;
    XT_ASSERT(t, ioctl(fd, SERIAL_GET, &info) == 0);
    XT_EXPECT(t, info.type == 4 && info.line == 1 && info.io_type == 2);
    XT_EXPECT(t, info.iomem_base == 0xe0004600u && info.xmit_fifo_size == 16);
    XT_EXPECT(t, info.close_delay == 50 && info.closing_wait == 3000);

    struct serial_info w = info;
    w.type = 19;
    XT_EXPECT_ERRNO(t, ioctl(fd, SERIAL_SET, &w), EINVAL);
    w = info;
    w.irq = 100000;
    XT_EXPECT_ERRNO(t, ioctl(fd, SERIAL_SET, &w), EINVAL);
    w = info;
    w.baud_base = 4800;
    XT_EXPECT_ERRNO(t, ioctl(fd, SERIAL_SET, &w), EINVAL);
    XT_EXPECT_OK(t, ioctl(fd, SERIAL_SET, &info));

    // An ordinary user may change the speed field, low latency and the
    // custom divisor only; the board's ports are fixed, so a new IRQ is
    // not a change at all.
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(1000))
            _exit(2);
        struct serial_info u = info;
        u.close_delay = (unsigned short)(info.close_delay + 1);
        if (ioctl(fd, SERIAL_SET, &u) != -1 || errno != EPERM)
            _exit(3);
        u = info;
        u.irq = info.irq + 1;
        u.flags |= 0x2000; // low latency
        if (ioctl(fd, SERIAL_SET, &u))
            _exit(4);
        struct serial_info now;
        if (ioctl(fd, SERIAL_GET, &now) || now.irq != info.irq || !(now.flags & 0x2000))
            _exit(5);
        _exit(0);
    }
    int status = -1;
    XT_EXPECT_EQ(t, waitpid(pid, &status, 0), pid);
    XT_EXPECT_EQ(t, WEXITSTATUS(status), 0);
    XT_EXPECT_OK(t, ioctl(fd, SERIAL_SET, &info));
    close(fd);
}

// A speed the UART cannot make: the driver keeps the one it had, and the
// settings read back name that speed in both codes and both speed fields.
static void serial_unmade_speed(struct xtest *t) {
    int fd = ttys1_open();
    XT_ASSERT(t, fd >= 0);
    XT_ASSERT(t, set_line(fd, B115200, 0) == 0);
    struct termios tio;
    XT_ASSERT(t, tcgetattr(fd, &tio) == 0);
    tio.c_cflag = (tio.c_cflag & ~(CBAUD | 0xff0000u)) | B3500000 | (B3500000 << 16);
    XT_ASSERT(t, tcsetattr(fd, TCSANOW, &tio) == 0);
    XT_ASSERT(t, tcgetattr(fd, &tio) == 0);
    unsigned in_code = (tio.c_cflag >> 16) & 0xff;
    XT_EXPECT_EQ(t, tio.c_cflag & CBAUD, (tcflag_t)B115200);
    XT_EXPECT(t, in_code == 0 || in_code == B115200);
    XT_EXPECT_EQ(t, tio.__c_ospeed, 115200u);
    XT_EXPECT_EQ(t, tio.__c_ispeed, 115200u);
    close(fd);
}

static char text[2048];

static void serial_report(struct xtest *t) {
    int fd = open("/proc/tty/driver/serial", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    XT_ASSERT(t, n > 0);
    text[n] = 0;
    XT_EXPECT(t, !strncmp(text, "serinfo:1.0 driver revision:\n0: uart:16550A mmio:0xFE0004500 irq:",
                          65));
    XT_EXPECT(t, strstr(text, "\n1: uart:16550A mmio:0xFE0004600 irq:"));
    XT_EXPECT(t, strstr(text, " tx:") && strstr(text, " rx:"));
}

XTEST_SUITE(serial, XTEST_CASE(serial_loopback_rates), XTEST_CASE(serial_line_control),
            XTEST_CASE(serial_requests), XTEST_CASE(serial_unmade_speed),
            XTEST_CASE(serial_report));
