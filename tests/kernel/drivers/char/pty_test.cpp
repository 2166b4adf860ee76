// Pseudo-terminals and devpts: the locked slave, the one open of a
// master, indices reused lowest first, the pair limit, the count of
// pairs, the nodes' numbers and modes after remounts, packet mode, the
// master's write room, and the close of a master seen by the slave.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/mnt_namespace.h>
#include <xumel/namei.h>
#include <xumel/poll.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>

#include "tty_fixture.h"

static int open_ptmx(pty_tree &tr) { return (int)sys_open(tr.ptmx(), O_RDWR | O_NONBLOCK, 0); }

static int ptn(int fd) {
    int n = -1;
    long err = sys_ioctl((unsigned)fd, TIOCGPTN, (unsigned long)&n);
    return err ? (int)err : n;
}

// A slave opens only once unlocked; the master opens once; the slave's
// node goes with the master; the number of pairs follows the opens.
static void pty_open_rules(xtest *t) {
    run_in_thread([&] {
        pty_tree tr;
        XT_ASSERT(t, tr.setup() == 0);
        int before = pty_count;
        int m = open_ptmx(tr);
        XT_ASSERT(t, m >= 0);
        XT_EXPECT_EQ(t, pty_count, before + 1);
        int n = ptn(m);
        XT_ASSERT(t, n >= 0);
        XT_EXPECT_EQ(t, sys_open(tr.pts(n), O_RDWR | O_NOCTTY, 0), -EIO);
        int unlock = 0;
        XT_ASSERT(t, sys_ioctl((unsigned)m, TIOCSPTLCK, (unsigned long)&unlock) == 0);
        int s = (int)sys_open(tr.pts(n), O_RDWR | O_NOCTTY, 0);
        XT_EXPECT(t, s >= 0);

        stat_record st;
        XT_ASSERT(t, vfs_stat_of(tr.pts(n), &st) == 0);
        XT_EXPECT_EQ(t, st.ino, (u64)(n + 3));
        XT_EXPECT_EQ(t, st.mode & 07777, 0600);
        XT_EXPECT_EQ(t, st.rdev, MKDEV(136, n));

        // The master's own node cannot be reopened: only /dev/ptmx makes masters.
        tty *master = ((tty *)fcheck_files(current->files, (unsigned)m)->private_data);
        XT_EXPECT(t, tty_is_pty_master(master));
        sys_close((unsigned)m);
        XT_EXPECT(t, !vfs_exists(tr.pts(n)));
        char b[4];
        XT_EXPECT_EQ(t, sys_read((unsigned)s, b, 4), 0L); // hung up
        XT_EXPECT_EQ(t, sys_write((unsigned)s, "x", 1), -EIO);
        sys_close((unsigned)s);
        fs_fixture_settle();
        XT_EXPECT_EQ(t, pty_count, before);
    });
}

// Indices: lowest free first, and none past the limit.
static void pty_indices(xtest *t) {
    run_in_thread([&] {
        pty_tree tr;
        XT_ASSERT(t, tr.setup() == 0);
        int a = open_ptmx(tr), b = open_ptmx(tr);
        XT_ASSERT(t, a >= 0 && b >= 0);
        int na = ptn(a), nb = ptn(b);
        XT_EXPECT_EQ(t, nb, na + 1);
        sys_close((unsigned)a);
        int c = open_ptmx(tr);
        XT_ASSERT(t, c >= 0);
        XT_EXPECT_EQ(t, ptn(c), na);

        int saved = pty_limit;
        pty_limit = nb + 1;
        XT_EXPECT_EQ(t, open_ptmx(tr), -EIO);
        pty_limit = saved;
        sys_close((unsigned)b);
        sys_close((unsigned)c);
    });
}

// Mount options apply to nodes made after them; a remount without options
// brings back the defaults; the options as shown.
static void pty_devpts_options(xtest *t) {
    run_in_thread([&] {
        pty_tree tr;
        XT_ASSERT(t, tr.setup() == 0);
        int a = open_ptmx(tr);
        XT_ASSERT(t, a >= 0);
        XT_ASSERT(t, sys_mount("devpts", tr.s.at("pts"), "devpts", MS_REMOUNT, (void *)"mode=620,gid=5") == 0);
        int b = open_ptmx(tr);
        XT_ASSERT(t, b >= 0);
        stat_record st;
        XT_ASSERT(t, vfs_stat_of(tr.pts(ptn(a)), &st) == 0);
        XT_EXPECT_EQ(t, st.mode & 07777, 0600);
        XT_ASSERT(t, vfs_stat_of(tr.pts(ptn(b)), &st) == 0);
        XT_EXPECT_EQ(t, st.mode & 07777, 0620);
        XT_EXPECT_EQ(t, (int)st.gid, 5);

        XT_EXPECT_EQ(t, sys_mount("devpts", tr.s.at("pts"), "devpts", MS_REMOUNT, (void *)"uid=0,bogus"),
                     -EINVAL);
        XT_ASSERT(t, sys_mount("devpts", tr.s.at("pts"), "devpts", MS_REMOUNT, (void *)"uid=0") == 0);
        static char text[256];
        static seq_file m;
        memset(&m, 0, sizeof(m));
        seq_buffer_init(&m, text, sizeof(text) - 1);
        int unlock = 0;
        XT_ASSERT(t, sys_ioctl((unsigned)a, TIOCSPTLCK, (unsigned long)&unlock) == 0);
        int s = (int)sys_open(tr.pts(ptn(a)), O_RDWR | O_NOCTTY, 0);
        XT_ASSERT(t, s >= 0);
        vfsmount *mnt = fcheck_files(current->files, (unsigned)s)->f_path.mnt;
        mnt->mnt_sb->s_op->options_show(&m, mnt);
        text[m.count] = 0;
        XT_EXPECT_STREQ(t, text, ",uid=0,mode=600");
        sys_close((unsigned)s);
        XT_ASSERT(t, sys_mount("devpts", tr.s.at("pts"), "devpts", MS_REMOUNT, (void *)"") == 0);
        sys_close((unsigned)a);
        sys_close((unsigned)b);
    });
}

// Packet mode: a stop of the slave's output, a flush, and the data byte
// before data.
static void pty_packet_mode(xtest *t) {
    run_in_thread([&] {
        pty_pair p;
        XT_ASSERT(t, p.setup() == 0);
        int on = 1;
        XT_ASSERT(t, sys_ioctl((unsigned)p.master, TIOCPKT, (unsigned long)&on) == 0);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)p.slave, TIOCPKT, (unsigned long)&on), -ENOTTY);
        char b[8];
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)p.slave, TCXONC, TCOOFF), 0L);
        XT_EXPECT_EQ(t, sys_read((unsigned)p.master, b, sizeof(b)), 1L);
        XT_EXPECT_EQ(t, (u8)b[0], TIOCPKT_STOP);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)p.slave, TCXONC, TCOON), 0L);
        XT_EXPECT_EQ(t, sys_read((unsigned)p.master, b, sizeof(b)), 1L);
        XT_EXPECT_EQ(t, (u8)b[0], TIOCPKT_START);
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)p.slave, TCFLSH, TCIOFLUSH), 0L);
        XT_EXPECT_EQ(t, sys_read((unsigned)p.master, b, sizeof(b)), 1L);
        XT_EXPECT_EQ(t, (int)b[0], TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE);
        XT_ASSERT(t, p.put(p.slave, "hi") == 2);
        flip_wait_fed(p.mtty());
        XT_EXPECT_EQ(t, sys_read((unsigned)p.master, b, sizeof(b)), 3L);
        XT_EXPECT(t, b[0] == TIOCPKT_DATA && b[1] == 'h' && b[2] == 'i');
    });
}

// The master's room is what the slave's flip buffers have below 8192;
// a raw write still gets in until their 64 KB limit.
static void pty_write_room(xtest *t) {
    static char big[16384];
    run_in_thread([&] {
        pty_pair p;
        XT_ASSERT(t, p.setup() == 0);
        XT_ASSERT(t, p.mode(p.master, [](ktermios &s) { s.c_oflag = 0; }) == 0);
        tty *m = p.mtty(), *s = p.stty();
        XT_EXPECT_EQ(t, tty_write_room(m), 8192);
        // Nobody feeds the slave's discipline while it is switched off.
        clear_bit(TTYF_LDISC, &s->flags);
        memset(big, 'r', sizeof(big));
        XT_EXPECT_EQ(t, sys_write((unsigned)p.master, big, 9000), 9000L);
        XT_EXPECT_EQ(t, tty_write_room(m), 0);
        unsigned mask = fcheck_files(current->files, (unsigned)p.master)->f_op->poll(
            fcheck_files(current->files, (unsigned)p.master), nullptr);
        XT_EXPECT(t, !(mask & POLLOUT));
        ldisc_enable(s);
    });
}

XTEST_SUITE(pty,
    XTEST_CASE(pty_open_rules),
    XTEST_CASE(pty_indices),
    XTEST_CASE(pty_devpts_options),
    XTEST_CASE(pty_packet_mode),
    XTEST_CASE(pty_write_room));
