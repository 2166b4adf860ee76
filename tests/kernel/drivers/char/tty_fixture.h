// Terminal fixtures: a pseudo-terminal pair opened through a /dev/ptmx
// node and a devpts mount of a scratch tree, and a loop-back terminal
// driver that records what it is given to write and lets a case push
// received bytes. Both are driven through descriptors with the system
// calls, from kernel threads.
#pragma once

#include <drivers/char/tty_internal.h>
#include <tests/kernel/fs/fs_fixture.h>

#include <xumel/fcntl.h>
#include <xumel/ioctl.h>
#include <xumel/namei.h>
#include <xumel/syscalls.h>
#include <xumel/tty.h>

// The user encoding of a device number, as mknod takes it.
static inline unsigned user_dev(unsigned major, unsigned minor) {
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

// A scratch tree with a ptmx node and devpts mounted at "pts".
struct pty_tree {
    ns_scratch s;
    int setup();
    const char *ptmx() { return s.at("ptmx"); }
    // "pts/<n>" of the scratch tree.
    const char *pts(int n);
};

// A pair: master and slave descriptors, both non-blocking unless asked.
struct pty_pair {
    pty_tree tree;
    int master = -1, slave = -1, index = -1;
    // 0 or the first error. The slave is unlocked and opened with
    // slave_flags (O_NOCTTY unless given otherwise).
    int setup(int master_flags = O_RDWR | O_NONBLOCK, int slave_flags = O_RDWR | O_NOCTTY | O_NONBLOCK);
    ~pty_pair();
    tty *mtty();
    tty *stty();
    // The settings of fd changed by the callable.
    template <typename F> long mode(int fd, F f) {
        ktermios tio;
        long err = sys_ioctl((unsigned)fd, TCGETS, (unsigned long)&tio);
        if (err)
            return err;
        f(tio);
        return sys_ioctl((unsigned)fd, TCSETS, (unsigned long)&tio);
    }
    long put(int fd, const char *s);
    // What fd has to read now (non-blocking), as a string in buf (256).
    const char *take(int fd);
    char buf[256];
};

// Settings shortcuts.
static inline void raw_mode(ktermios &t) {
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// The loop-back driver: lines of a dynamic major, every write taken whole
// up to the room and logged.
struct loop_log {
    int calls;
    int sizes[16];
    char data[8192];
    int len;
};

struct loop_driver {
    tty_driver *d = nullptr;
    pty_tree tree; // for its nodes
    int setup(int lines = 2, const tty_driver_ops *ops = nullptr);
    ~loop_driver();
    // Opens line n through a node made for it; the descriptor or an error.
    int open(int line, int flags = O_RDWR | O_NOCTTY | O_NONBLOCK);
    tty *line(int n) { return d->table[n]; }
};

extern loop_log loop_written;
// The room the loop driver reports (2048 by default).
extern int loop_room;
extern const tty_driver_ops loop_ops;
