// The tty core with a loop-back driver: line registration, write chunks,
// the flip buffers' sizes, limit and low-latency push, the speed
// encodings, the line-discipline table and its switch, and /proc/tty.
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include "tty_fixture.h"

static void tty_register_device_bad_line(xtest *t) {
    run_in_thread([&] {
        loop_driver l;
        XT_ASSERT(t, l.setup(2) == 0);
        device *dev = tty_register_device(l.d, 2, nullptr);
        XT_EXPECT(t, IS_ERR(dev) && PTR_ERR(dev) == -EINVAL);
    });
}

// A user write reaches the discipline (and, without output processing,
// the driver) in chunks of 2048, or whole without the split.
static void tty_write_chunks(xtest *t) {
    static char big[5000];
    run_in_thread([&] {
        loop_driver l;
        XT_ASSERT(t, l.setup() == 0);
        int fd = l.open(0);
        XT_ASSERT(t, fd >= 0);
        ktermios s;
        XT_ASSERT(t, sys_ioctl((unsigned)fd, TCGETS, (unsigned long)&s) == 0);
        s.c_oflag = 0;
        XT_ASSERT(t, sys_ioctl((unsigned)fd, TCSETS, (unsigned long)&s) == 0);
        loop_room = 8192;
        memset(big, 'w', sizeof(big));
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, big, sizeof(big)), 5000L);
        XT_EXPECT_EQ(t, loop_written.calls, 3);
        XT_EXPECT(t, loop_written.sizes[0] == 2048 && loop_written.sizes[1] == 2048 &&
                         loop_written.sizes[2] == 904);
        set_bit(TTYF_NO_WRITE_SPLIT, &l.line(0)->flags);
        loop_written.calls = 0;
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, big, sizeof(big)), 5000L);
        XT_EXPECT_EQ(t, loop_written.calls, 1);
        XT_EXPECT_EQ(t, loop_written.sizes[0], 5000);
        sys_close((unsigned)fd);
    });
}

// Sizes of the buffers a chain gets, the 64 KB limit, the free list of
// small buffers, and a low-latency push that feeds at once. The suite
// reads the chain without its lock: nothing else feeds this line.
static void tty_flip_buffers(xtest *t) {
    static u8 bytes[8192];
    run_in_thread([&]() NO_THREAD_SAFETY_ANALYSIS {
        loop_driver l;
        XT_ASSERT(t, l.setup() == 0);
        int fd = l.open(0);
        XT_ASSERT(t, fd >= 0);
        tty *tt = l.line(0);
        tty_bufhead *b = &tt->buf;

        XT_EXPECT_EQ(t, tty_insert_flip_string(tt, bytes, 5000), 5000);
        int sizes[4] = {}, n = 0;
        for (flip_buffer *fb = b->head; fb && n < 4; fb = fb->next)
            sizes[n++] = fb->size;
        XT_EXPECT_EQ(t, n, 3);
        XT_EXPECT(t, sizes[0] == 1792 && sizes[1] == 1792 && sizes[2] == 1536);
        XT_EXPECT_EQ(t, b->memory_used, 5120);

        // 33 more buffers of 1792 and one of 1280 make exactly 64 KB.
        while (b->memory_used + 1792 <= 65536)
            XT_ASSERT(t, tty_insert_flip_string(tt, bytes, 1792) == 1792);
        XT_EXPECT_EQ(t, b->memory_used, 64256);
        XT_EXPECT_EQ(t, tty_insert_flip_string(tt, bytes, 1792), 0);
        XT_EXPECT_EQ(t, tty_insert_flip_string(tt, bytes, 1280), 1280);
        XT_EXPECT_EQ(t, b->memory_used, 65536);
        XT_EXPECT_EQ(t, tty_insert_flip_string(tt, bytes, 1), 0);
        flip_flush(tt);
        XT_EXPECT(t, b->head == nullptr && b->memory_used == 0);

        // A small buffer is kept and handed out again.
        XT_EXPECT_EQ(t, tty_insert_flip_string(tt, bytes, 100), 100);
        flip_buffer *small = b->head;
        flip_flush(tt);
        XT_EXPECT(t, b->free_list == small);
        XT_EXPECT_EQ(t, tty_insert_flip_string(tt, bytes, 10), 10);
        XT_EXPECT(t, b->head == small && b->free_list == nullptr);
        flip_flush(tt);

        tt->low_latency = 1;
        XT_EXPECT_EQ(t, tty_insert_flip_string(tt, (const u8 *)"abc", 3), 3);
        tty_flip_buffer_push(tt);
        XT_EXPECT_EQ(t, tty_ring_count(tt), 3u); // the line discipline has it already
        sys_close((unsigned)fd);
    });
}

// Speeds to codes and back: codes within 1/50, BOTHER beyond, an output
// speed of 0 forcing the input speed to 0.
static void tty_speed_encoding(xtest *t) {
    static const struct {
        u32 cflag, ispeed, ospeed;
        u32 codes, want_ispeed, speed_back; // the output speed the codes give
    } cases[] = {
        { 0, 9600, 9600, B9600, 9600, 9600 },
        { 0, 9601, 9601, B9600, 9601, 9600 },
        { 0, 100000, 100000, BOTHER, 100000, 100000 },
        { 0, 9600, 0, B0, 0, 0 },
        { 0, 1200, 9600, B9600 | (B1200 << IBSHIFT), 1200, 9600 },
        { B9600 << IBSHIFT, 9600, 9600, B9600 | (B9600 << IBSHIFT), 9600, 9600 },
        { 0, 100000, 9600, B9600 | (BOTHER << IBSHIFT), 100000, 9600 },
        // old codes of both speeds give way to the new ones
        { B3500000 | (B3500000 << IBSHIFT), 115200, 115200, B115200 | (B115200 << IBSHIFT),
          115200, 115200 },
        { B38400 | (B2400 << IBSHIFT), 9600, 19200, B19200 | (B9600 << IBSHIFT), 9600, 19200 },
    };
    for (const auto &c : cases) {
        ktermios k = {};
        k.c_cflag = c.cflag | CS8;
        tty_termios_encode_baud_rate(&k, c.ispeed, c.ospeed);
        if ((k.c_cflag & (CBAUD | CIBAUD)) != c.codes || k.c_ispeed != c.want_ispeed)
            xtest_fail(t, __FILE__, __LINE__, "%u/%u: codes %#x speed %u", c.ispeed, c.ospeed,
                       k.c_cflag & (CBAUD | CIBAUD), k.c_ispeed);
        XT_EXPECT_EQ(t, k.c_cflag & CSIZE, (u32)CS8);
        XT_EXPECT_EQ(t, tty_termios_baud_rate(&k), c.speed_back);
    }
    ktermios k = {};
    k.c_cflag = 40; // no table entry
    XT_EXPECT_EQ(t, tty_termios_baud_rate(&k), 0u);
}

// A discipline that counts its opens and can refuse them, and hold them
// until told.
static int test_ldisc_opens, test_ldisc_open_error;
static volatile int test_ldisc_hold;
static int test_ldisc_open(tty *t) {
    test_ldisc_opens++;
    while (test_ldisc_hold)
        msleep(1);
    return test_ldisc_open_error;
}
static ldisc_ops test_ldisc = {
    .magic = TTY_LDISC_MAGIC,
    .name = "xtdisc",
    .open = test_ldisc_open,
};

// TIOCSETD: the current number returns at once, numbers out of the table
// or unregistered fail, a discipline whose open fails leaves the old one
// in place, and a discipline in use cannot be unregistered.
static void tty_ldisc_switching(xtest *t) {
    run_in_thread([&] {
        loop_driver l;
        XT_ASSERT(t, l.setup() == 0);
        int fd = l.open(0);
        XT_ASSERT(t, fd >= 0);
        auto setd = [&](int disc) { return sys_ioctl((unsigned)fd, TIOCSETD, (unsigned long)&disc); };
        auto getd = [&]() {
            int d = -1;
            sys_ioctl((unsigned)fd, TIOCGETD, (unsigned long)&d);
            return d;
        };
        XT_EXPECT_EQ(t, setd(N_TTY), 0L);
        XT_EXPECT_EQ(t, setd(20), -EINVAL);
        XT_EXPECT_EQ(t, setd(-1), -EINVAL);
        XT_EXPECT_EQ(t, setd(7), -EINVAL);

        XT_ASSERT(t, tty_register_ldisc(7, &test_ldisc) == 0);
        test_ldisc_open_error = -ENOMEM;
        XT_EXPECT_EQ(t, setd(7), -ENOMEM);
        XT_EXPECT_EQ(t, getd(), N_TTY);
        XT_EXPECT_EQ(t, test_ldisc.refcount, 0);
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, "still\n", 6), 6L);

        test_ldisc_open_error = 0;
        test_ldisc_opens = 0;
        XT_EXPECT_EQ(t, setd(7), 0L);
        XT_EXPECT_EQ(t, getd(), 7);
        XT_EXPECT_EQ(t, test_ldisc_opens, 1);
        XT_EXPECT_EQ(t, tty_unregister_ldisc(7), -EBUSY);
        // No read or write in this discipline: the core says so.
        char b[4];
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, b, 4), -EIO);
        XT_EXPECT_EQ(t, setd(N_TTY), 0L);
        XT_EXPECT_EQ(t, tty_unregister_ldisc(7), 0);
        XT_EXPECT_EQ(t, tty_unregister_ldisc(20), -EINVAL);
        sys_close((unsigned)fd);
    });
}

// A hang-up while a switch waits for the old discipline's users: the
// hang-up leaves the discipline alone and the switch, at its end, puts
// the hang-up's discipline in place and fails with -EIO; the new
// discipline was never opened and the terminal works on with N_TTY.
static void tty_ldisc_switch_hangup(xtest *t) {
    run_in_thread([&] {
        loop_driver l;
        XT_ASSERT(t, l.setup() == 0);
        int fd = l.open(0, O_RDWR | O_NOCTTY);
        XT_ASSERT(t, fd >= 0);
        tty *tt = l.line(0);
        XT_ASSERT(t, tty_register_ldisc(7, &test_ldisc) == 0);
        test_ldisc_opens = 0;
        test_ldisc_open_error = 0;
        // A reader holds the discipline, so that the switch waits.
        auto reader = [&] {
            char b[4];
            sys_read((unsigned)fd, b, sizeof(b));
        };
        bg_thread r;
        XT_ASSERT(t, r.start(reader) && r.wait_blocked());
        ldisc_instance *old = tt->ldisc;
        static long setd_result;
        setd_result = 1;
        auto switcher = [&] {
            int d = 7;
            setd_result = sys_ioctl((unsigned)fd, TIOCSETD, (unsigned long)&d);
        };
        bg_thread s;
        XT_ASSERT(t, s.start(switcher) && s.wait_blocked());
        XT_EXPECT(t, !test_bit(TTYF_LDISC, &tt->flags));
        tty_vhangup(tt);
        XT_EXPECT(t, tt->ldisc == old);
        XT_EXPECT(t, !test_bit(TTYF_LDISC, &tt->flags));
        r.join();
        s.join();
        XT_EXPECT_EQ(t, setd_result, -EIO);
        XT_EXPECT(t, test_bit(TTYF_LDISC, &tt->flags));
        XT_EXPECT_EQ(t, tt->ldisc->ops->num, N_TTY);
        XT_EXPECT_EQ(t, test_ldisc_opens, 0);
        XT_EXPECT_EQ(t, test_ldisc.refcount, 0);
        int fd2 = l.open(0);
        XT_ASSERT(t, fd2 >= 0);
        int d = -1;
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd2, TIOCGETD, (unsigned long)&d), 0L);
        XT_EXPECT_EQ(t, d, N_TTY);
        XT_EXPECT_EQ(t, sys_write((unsigned)fd2, "on\n", 3), 3L);
        sys_close((unsigned)fd2);
        sys_close((unsigned)fd);
        XT_EXPECT_EQ(t, tty_unregister_ldisc(7), 0);
    });
}

// TIOCGETD while a switch opens its new discipline, an open that will
// fail: the number of the discipline that stays, not of the one tried.
static void tty_ldisc_number_during_switch(xtest *t) {
    run_in_thread([&] {
        loop_driver l;
        XT_ASSERT(t, l.setup() == 0);
        int fd = l.open(0);
        XT_ASSERT(t, fd >= 0);
        XT_ASSERT(t, tty_register_ldisc(7, &test_ldisc) == 0);
        test_ldisc_opens = 0;
        test_ldisc_open_error = -ENOMEM;
        test_ldisc_hold = 1;
        static long setd_result;
        auto switcher = [&] {
            int d = 7;
            setd_result = sys_ioctl((unsigned)fd, TIOCSETD, (unsigned long)&d);
        };
        bg_thread s;
        XT_ASSERT(t, s.start(switcher));
        for (int i = 0; i < 1000 && !test_ldisc_opens; i++)
            msleep(1);
        XT_EXPECT_EQ(t, test_ldisc_opens, 1);
        static int number;
        number = -1;
        auto getter = [&] {
            int d = -1;
            sys_ioctl((unsigned)fd, TIOCGETD, (unsigned long)&d);
            number = d;
        };
        bg_thread g;
        XT_ASSERT(t, g.start(getter));
        msleep(20);
        test_ldisc_hold = 0;
        s.join();
        g.join();
        XT_EXPECT_EQ(t, setd_result, -ENOMEM);
        XT_EXPECT_EQ(t, number, N_TTY);
        test_ldisc_open_error = 0;
        sys_close((unsigned)fd);
        XT_EXPECT_EQ(t, tty_unregister_ldisc(7), 0);
    });
}

static void tty_proc_lists(xtest *t) {
    static char text[4096];
    XT_ASSERT(t, proc_read_text("tty/ldiscs", text, sizeof(text)) > 0);
    XT_EXPECT_STREQ(t, text, "n_tty       0\n");
    XT_ASSERT(t, proc_read_text("tty/drivers", text, sizeof(text)) > 0);
    static const char *const lines[] = {
        "/dev/tty             /dev/tty        5       0 system:/dev/tty\n",
        "/dev/console         /dev/console    5       1 system:console\n",
        "/dev/ptmx            /dev/ptmx       5       2 system\n",
        "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n",
        "pty_slave            /dev/pts      136 0-1048575 pty:slave\n",
        "pty_master           /dev/ptm      128 0-1048575 pty:master\n",
        "pty_slave            /dev/ttyp       3 0-255 pty:slave\n",
        "pty_master           /dev/pty        2 0-255 pty:master\n",
    };
    for (const char *line : lines)
        if (!strstr(text, line))
            xtest_fail(t, __FILE__, __LINE__, "no line %s", line);
    XT_EXPECT(t, !strncmp(text, lines[0], strlen(lines[0])));
}

XTEST_SUITE(tty_io,
    XTEST_CASE(tty_register_device_bad_line),
    XTEST_CASE(tty_write_chunks),
    XTEST_CASE(tty_flip_buffers),
    XTEST_CASE(tty_speed_encoding),
    XTEST_CASE(tty_ldisc_switching),
    XTEST_CASE(tty_ldisc_switch_hangup),
    XTEST_CASE(tty_ldisc_number_during_switch),
    XTEST_CASE(tty_proc_lists));
