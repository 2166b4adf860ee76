// The terminal fixtures' set-up and the loop-back driver's operations.
#include "tty_fixture.h"

#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/kdev_t.h>
#include <xumel/mnt_namespace.h>
#include <xumel/namei.h>
#include <xumel/string.h>

// Builds the terminals the tests run on: a tree with a ptmx node and a devpts mount, a
// pseudo-terminal pair opened in it, and a driver whose writes land in a log instead of on
// hardware. Both the pair and the driver set up their tree first and then make or open nodes by
// paths inside it. Setup functions return 0 or a negative error, and the destructors release
// whatever was reached. The log and the room are globals, which each driver setup resets.
int pty_tree::setup() {
    int err = s.setup();
    if (err)
        return err;
    err = (int)sys_mknod(ptmx(), S_IFCHR | 0666, user_dev(TTYAUX_MAJOR, PTMX_MINOR));
    if (!err)
        err = (int)sys_mkdir(s.at("pts"), 0755);
    if (!err)
        err = (int)sys_mount("devpts", s.at("pts"), "devpts", 0, nullptr);
    return err;
}

const char *pty_tree::pts(int n) {
    // The longest int still fits: 4 characters, 11 for -2147483648 and the terminator make 16.
    char rel[16];
    snprintf(rel, sizeof(rel), "pts/%d", n);
    return s.at(rel);
}

static tty *fd_tty(int fd) {
    file *f = fcheck_files(current->files, (unsigned)fd);
    return f ? (tty *)f->private_data : nullptr;
}

int pty_pair::setup(int master_flags, int slave_flags) {
    int err = tree.setup();
    if (err)
        return err;
    master = (int)sys_open(tree.ptmx(), master_flags, 0);
    if (master < 0)
        return master;
    err = (int)sys_ioctl((unsigned)master, TIOCGPTN, (unsigned long)&index);
    if (err)
        return err;
    // A slave's open fails with -EIO while the pair is locked, so the unlock must come before it.
    int unlock = 0;
    err = (int)sys_ioctl((unsigned)master, TIOCSPTLCK, (unsigned long)&unlock);
    if (err)
        return err;
    slave = (int)sys_open(tree.pts(index), slave_flags, 0);
    return slave < 0 ? slave : 0;
}

// A test that closes an end itself sets that field to -1, so it is not closed twice here.
pty_pair::~pty_pair() {
    if (slave >= 0)
        sys_close((unsigned)slave);
    if (master >= 0)
        sys_close((unsigned)master);
}

tty *pty_pair::mtty() { return fd_tty(master); }
tty *pty_pair::stty() { return fd_tty(slave); }

long pty_pair::put(int fd, const char *s) { return sys_write((unsigned)fd, s, strlen(s)); }

const char *pty_pair::take(int fd) {
    long n = sys_read((unsigned)fd, buf, sizeof(buf) - 1);
    // End of file and errors both give an empty string; the next take overwrites the result.
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

// The loop-back driver.

loop_log loop_written;
int loop_room = 2048;

static int loop_open(tty *t, file *f) { return 0; }
static void loop_close(tty *t, file *f) {}

static int loop_write(tty *t, const u8 *buf, int count) {
    loop_log &l = loop_written;
    // A longer request is cut to a short write: 3000 bytes with a room of 2048 return 2048.
    if (count > loop_room)
        count = loop_room;
    if (l.calls < 16)
        l.sizes[l.calls] = count;
    l.calls++;
    // Once the log is full the excess is dropped, yet the caller is still told the whole count was
    // written.
    int keep = count;
    if (l.len + keep > (int)sizeof(l.data))
        keep = (int)sizeof(l.data) - l.len;
    memcpy(l.data + l.len, buf, (size_t)keep);
    l.len += keep;
    return count;
}

static int loop_write_room(tty *t) { return loop_room; }

const tty_driver_ops loop_ops = {
    .open = loop_open,
    .close = loop_close,
    .write = loop_write,
    .write_room = loop_write_room,
};

int loop_driver::setup(int lines, const tty_driver_ops *ops) {
    memset(&loop_written, 0, sizeof(loop_written));
    loop_room = 2048;
    int err = tree.setup();
    if (err)
        return err;
    d = alloc_tty_driver(lines);
    if (!d)
        return -ENOMEM;
    d->driver_name = "xtloop";
    d->name = "xtloop";
    d->type = TTY_DRIVER_TYPE_SERIAL;
    d->subtype = SERIAL_TYPE_NORMAL;
    d->init_termios = tty_std_termios;
    d->flags = TTYDRV_DYNAMIC_DEV | TTYDRV_RESET_TERMIOS;
    tty_set_operations(d, ops ? ops : &loop_ops);
    err = tty_register_driver(d);
    if (err) {
        put_tty_driver(d);
        // Cleared so that the destructor does not unregister a driver that never registered.
        d = nullptr;
    }
    return err;
}

loop_driver::~loop_driver() {
    if (!d)
        return;
    tty_unregister_driver(d);
    put_tty_driver(d);
    fs_fixture_settle();
}

int loop_driver::open(int line, int flags) {
    char rel[16];
    snprintf(rel, sizeof(rel), "loop%d", line);
    const char *path = tree.s.at(rel);
    int err = (int)sys_mknod(path, S_IFCHR | 0600, user_dev(d->major, d->minor_start + line));
    // An existing node is fine, since a test may open the same line twice.
    if (err && err != -EEXIST)
        return err;
    return (int)sys_open(path, flags, 0);
}
