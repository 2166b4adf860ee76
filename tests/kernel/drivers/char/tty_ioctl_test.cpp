// The terminal ioctls: the old sgttyb, tchars, ltchars and termio records,
// locked settings, soft carrier, flushing without draining, exclusive
// mode, TIOCSTI, breaks and modem lines through the driver, the console
// redirect, legacy pty pairs and the commands nobody knows.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/string.h>

#include "tty_fixture.h"

static int ioctl_ptr(int fd, unsigned cmd, void *p) {
    return (int)sys_ioctl((unsigned)fd, cmd, (unsigned long)p);
}

static ktermios get_termios(int fd) {
    ktermios k = {};
    ioctl_ptr(fd, TCGETS, &k);
    return k;
}

// The old records read and set the current settings.
static void tty_old_records(xtest *t) {
    run_in_thread([&] {
        pty_pair p;
        XT_ASSERT(t, p.setup() == 0);
        sgttyb sg;
        XT_ASSERT(t, ioctl_ptr(p.slave, TIOCGETP, &sg) == 0);
        XT_EXPECT(t, sg.sg_erase == 127 && sg.sg_kill == 21);
        XT_EXPECT_EQ(t, sg.sg_flags, 0x18); // ECHO, CRMOD
        XT_EXPECT_EQ(t, sg.sg_ospeed, 38400 & 0xff);
        sg.sg_flags = 0x20; // raw
        sg.sg_erase = 8;
        XT_ASSERT(t, ioctl_ptr(p.slave, TIOCSETP, &sg) == 0);
        ktermios k = get_termios(p.slave);
        XT_EXPECT_EQ(t, k.c_iflag, 0u);
        XT_EXPECT_EQ(t, k.c_oflag, 0u);
        XT_EXPECT(t, !(k.c_lflag & (ISIG | ICANON | ECHO)));
        XT_EXPECT(t, k.c_cc[VMIN] == 1 && k.c_cc[VTIME] == 0 && k.c_cc[VERASE] == 8);
        XT_EXPECT_EQ(t, tty_termios_baud_rate(&k), 38400u);

        tchars tc;
        XT_ASSERT(t, ioctl_ptr(p.slave, TIOCGETC, &tc) == 0);
        XT_EXPECT(t, tc.t_intrc == 3 && tc.t_quitc == 28 && tc.t_startc == 17 &&
                         tc.t_stopc == 19 && tc.t_eofc == 4 && tc.t_brkc == 0);
        ltchars lt = { 1, 2, 3, 4, 5, 6 };
        XT_ASSERT(t, ioctl_ptr(p.slave, TIOCSLTC, &lt) == 0);
        ltchars back;
        XT_ASSERT(t, ioctl_ptr(p.slave, TIOCGLTC, &back) == 0);
        // The delayed suspend and the flush character share VEOL2.
        XT_EXPECT(t, back.t_suspc == 1 && back.t_dsuspc == 1 && back.t_rprntc == 3 &&
                         back.t_flushc == 4 && back.t_werasc == 5 && back.t_lnextc == 6);
        k = get_termios(p.slave);
        XT_EXPECT(t, k.c_cc[VSUSP] == 1 && k.c_cc[VEOL2] == 4 && k.c_cc[VREPRINT] == 3);
        tc = { 7, 8, 9, 10, 11, 12 };
        XT_ASSERT(t, ioctl_ptr(p.slave, TIOCSETC, &tc) == 0);
        k = get_termios(p.slave);
        XT_EXPECT(t, k.c_cc[VINTR] == 7 && k.c_cc[VQUIT] == 8 && k.c_cc[VSTART] == 9 &&
                         k.c_cc[VSTOP] == 10 && k.c_cc[VEOF] == 11 && k.c_cc[VEOL2] == 12);
        tchars tback;
        XT_ASSERT(t, ioctl_ptr(p.slave, TIOCGETC, &tback) == 0);
        XT_EXPECT(t, !memcmp(&tback, &tc, sizeof(tc)));

        termio tio;
        XT_ASSERT(t, ioctl_ptr(p.slave, TCGETA, &tio) == 0);
        tio.c_lflag = ICANON | ECHO;
        XT_ASSERT(t, ioctl_ptr(p.slave, TCSETA, &tio) == 0);
        k = get_termios(p.slave);
        XT_EXPECT_EQ(t, k.c_lflag, (u32)(ICANON | ECHO)); // the high half was 0
        // The master's ioctls act on its slave.
        XT_ASSERT(t, ioctl_ptr(p.master, TCGETA, &tio) == 0);
        XT_EXPECT_EQ(t, tio.c_lflag, (u16)(ICANON | ECHO));
    });
}

// Locked bits keep their value through TCSETS; locking needs the
// privilege.
static void tty_locked_settings(xtest *t) {
    run_in_thread([&] {
        pty_pair p;
        XT_ASSERT(t, p.setup() == 0);
        ktermios lock = {};
        lock.c_lflag = ECHO;
        lock.c_cc[VINTR] = 1;
        XT_ASSERT(t, ioctl_ptr(p.slave, TIOCSLCKTRMIOS, &lock) == 0);
        ktermios k = get_termios(p.slave);
        k.c_lflag &= ~(ECHO | ICANON);
        k.c_cc[VINTR] = 7;
        XT_ASSERT(t, ioctl_ptr(p.slave, TCSETS, &k) == 0);
        k = get_termios(p.slave);
        XT_EXPECT(t, (k.c_lflag & ECHO) && !(k.c_lflag & ICANON));
        XT_EXPECT_EQ(t, k.c_cc[VINTR], 3);
        ktermios got;
        XT_ASSERT(t, ioctl_ptr(p.slave, TIOCGLCKTRMIOS, &got) == 0);
        XT_EXPECT_EQ(t, got.c_lflag, (u32)ECHO);
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, ioctl_ptr(p.slave, TIOCSLCKTRMIOS, &lock), -EPERM);
    });
}

// A driver that keeps output buffered, refuses CLOCAL and answers some
// ioctls itself, counting breaks.
static int held_bytes, breaks_on, breaks_off, driver_ioctls;
static int xt_chars_held(tty *t) { return held_bytes; }
static void xt_no_clocal(tty *t, ktermios *old) { t->termios->c_cflag &= ~CLOCAL; }
static int xt_break(tty *t, int state) {
    (state ? breaks_on : breaks_off)++;
    return 0;
}
static int xt_ioctl(tty *t, file *f, unsigned cmd, unsigned long arg) {
    driver_ioctls++;
    return -ENOIOCTLCMD;
}
static tty_driver_ops picky_ops;

static void picky_setup() {
    picky_ops = loop_ops;
    picky_ops.chars_in_buffer = xt_chars_held;
    picky_ops.set_termios = xt_no_clocal;
    picky_ops.break_ctl = xt_break;
    picky_ops.ioctl = xt_ioctl;
    held_bytes = breaks_on = breaks_off = driver_ioctls = 0;
}

// TCSETSF on a non-blocking file flushes input without waiting for the
// output; a soft carrier the driver refuses; breaks; commands the driver
// and the discipline do not know.
static void tty_driver_side_ioctls(xtest *t) {
    run_in_thread([&] {
        picky_setup();
        loop_driver l;
        XT_ASSERT(t, l.setup(2, &picky_ops) == 0);
        int fd = l.open(0);
        XT_ASSERT(t, fd >= 0);
        tty *tt = l.line(0);
        tty_insert_flip_string(tt, (const u8 *)"typed\n", 6);
        tty_flip_buffer_push(tt);
        flip_wait_fed(tt);
        held_bytes = 100; // output never drains
        ktermios k = get_termios(fd);
        unsigned long start = jiffies;
        XT_EXPECT_EQ(t, ioctl_ptr(fd, TCSETSF, &k), 0);
        XT_EXPECT(t, jiffies - start < 50);
        char b[8];
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, b, sizeof(b)), -EAGAIN);

        int one = 1;
        XT_EXPECT_EQ(t, ioctl_ptr(fd, TIOCSSOFTCAR, &one), -EINVAL);
        int v = -1;
        XT_ASSERT(t, ioctl_ptr(fd, TIOCGSOFTCAR, &v) == 0);
        XT_EXPECT_EQ(t, v, 0);

        held_bytes = 0;
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TCSBRK, 1), 0L); // drains only
        XT_EXPECT_EQ(t, breaks_on + breaks_off, 0);
        start = jiffies;
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TCSBRK, 0), 0L);
        XT_EXPECT(t, breaks_on == 1 && breaks_off == 1);
        XT_EXPECT(t, jiffies - start >= 240);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TIOCSBRK, 0), 0L);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TIOCCBRK, 0), 0L);
        XT_EXPECT(t, breaks_on == 2 && breaks_off == 2);

        XT_EXPECT_EQ(t, ioctl_ptr(fd, TIOCMGET, &v), -EINVAL);
        driver_ioctls = 0;
        u32 counters[20];
        XT_EXPECT_EQ(t, ioctl_ptr(fd, TIOCGICOUNT, counters), -EINVAL);
        XT_EXPECT_EQ(t, driver_ioctls, 1); // no get_icount: the driver was asked
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, 0x5499, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TCXONC, 7), -EINVAL);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TCFLSH, 3), -EINVAL);
        sys_close((unsigned)fd);
    });
}

// Exclusive mode refuses a non-administrator's second open and leaves the
// first; TIOCSTI takes a byte as input only from the controlling process
// or an administrator.
static void tty_exclusive_and_sti(xtest *t) {
    run_in_thread([&] {
        pty_pair p;
        XT_ASSERT(t, p.setup() == 0);
        XT_ASSERT(t, sys_ioctl((unsigned)p.slave, TIOCEXCL, 0) == 0);
        int again = (int)sys_open(p.tree.pts(p.index), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
        XT_EXPECT(t, again >= 0); // an administrator may
        sys_close((unsigned)again);

        u8 c = 'i';
        XT_EXPECT_EQ(t, ioctl_ptr(p.slave, TIOCSTI, &c), 0);
        c = '\n';
        XT_EXPECT_EQ(t, ioctl_ptr(p.slave, TIOCSTI, &c), 0);
        XT_EXPECT_STREQ(t, p.take(p.slave), "i\n");

        XT_ASSERT(t, sys_chmod(p.tree.pts(p.index), 0666) == 0);
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, sys_open(p.tree.pts(p.index), O_RDWR | O_NOCTTY | O_NONBLOCK, 0), -EBUSY);
        XT_EXPECT_EQ(t, p.put(p.slave, "kept"), 4L);
        XT_EXPECT_EQ(t, ioctl_ptr(p.slave, TIOCSTI, &c), -EPERM);
        XT_ASSERT(t, sys_ioctl((unsigned)p.slave, TIOCNXCL, 0) == 0);
        again = (int)sys_open(p.tree.pts(p.index), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
        XT_EXPECT(t, again >= 0);
        sys_close((unsigned)again);
    });
}

// TIOCCONS sends /dev/console writes to a terminal, once at a time, for
// an administrator, never to a master; on a console file it ends.
static void tty_console_redirect(xtest *t) {
    run_in_thread([&] {
        pty_pair p;
        XT_ASSERT(t, p.setup() == 0);
        const char *cons = p.tree.s.at("console");
        XT_ASSERT(t, sys_mknod(cons, S_IFCHR | 0600, user_dev(TTYAUX_MAJOR, CONSOLE_MINOR)) == 0);
        int c = (int)sys_open(cons, O_RDWR | O_NOCTTY, 0);
        XT_ASSERT(t, c >= 0);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)p.master, TIOCCONS, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)p.slave, TIOCCONS, 0), 0L);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)p.slave, TIOCCONS, 0), -EBUSY);
        XT_EXPECT_EQ(t, sys_write((unsigned)c, "to the pty\n", 11), 11L);
        flip_wait_fed(p.mtty());
        XT_EXPECT_STREQ(t, p.take(p.master), "to the pty\r\n");
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)c, TIOCCONS, 0), 0L); // back to the console
        static const char again[] = "redirect ended: this line is the console's\n";
        XT_EXPECT_EQ(t, sys_write((unsigned)c, again, strlen(again)), (long)strlen(again));
        flip_wait_fed(p.mtty());
        XT_EXPECT_STREQ(t, p.take(p.master), "");
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)p.slave, TIOCCONS, 0), -EPERM);
        sys_close((unsigned)c);
    });
}

// Legacy pairs: the slave needs its master; the master opens once; bytes
// cross both ways.
static void tty_legacy_pair(xtest *t) {
    run_in_thread([&] {
        pty_tree tr;
        XT_ASSERT(t, tr.setup() == 0);
        const char *m = tr.s.at("ptyp0"), *s = tr.s.at("ttyp0");
        XT_ASSERT(t, sys_mknod(m, S_IFCHR | 0600, user_dev(2, 0)) == 0);
        XT_ASSERT(t, sys_mknod(s, S_IFCHR | 0600, user_dev(3, 0)) == 0);
        XT_EXPECT_EQ(t, sys_open(s, O_RDWR | O_NOCTTY, 0), -EIO);
        int mfd = (int)sys_open(m, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
        XT_ASSERT(t, mfd >= 0);
        XT_EXPECT_EQ(t, sys_open(m, O_RDWR | O_NOCTTY, 0), -EIO);
        int sfd = (int)sys_open(s, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
        XT_ASSERT(t, sfd >= 0);
        tty *slave = (tty *)fcheck_files(current->files, (unsigned)sfd)->private_data;
        XT_EXPECT_STREQ(t, slave->name, "ttyp0");
        XT_EXPECT_EQ(t, sys_write((unsigned)mfd, "up\n", 3), 3L);
        flip_wait_fed(slave);
        char b[8] = {};
        XT_EXPECT_EQ(t, sys_read((unsigned)sfd, b, sizeof(b)), 3L);
        XT_EXPECT_STREQ(t, b, "up\n");
        int lock = 1;
        XT_EXPECT_EQ(t, ioctl_ptr(mfd, TIOCSPTLCK, &lock), 0);
        XT_EXPECT_EQ(t, ioctl_ptr(mfd, TIOCGPTN, &lock), -EINVAL); // no number for a legacy pair
        sys_close((unsigned)sfd);
        sys_close((unsigned)mfd);
    });
}

XTEST_SUITE(tty_ioctl,
    XTEST_CASE(tty_old_records),
    XTEST_CASE(tty_locked_settings),
    XTEST_CASE(tty_driver_side_ioctls),
    XTEST_CASE(tty_exclusive_and_sti),
    XTEST_CASE(tty_console_redirect),
    XTEST_CASE(tty_legacy_pair));
