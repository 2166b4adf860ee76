// Pseudo-terminals: pairs of terminals joined through their peer fields,
// where whatever one side writes arrives as input on the other. Legacy
// pairs have fixed numbers (masters on major 2, slaves on major 3); Unix98
// pairs are made by opening /dev/ptmx and their slaves live in devpts.
#include <asm/uaccess.h>
#include <xumel/devpts_fs.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/module.h>
#include <xumel/moduleparam.h>
#include <xumel/panic.h>
#include <xumel/poll.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include <xumel/slab.h>
#include <xumel/sysctl.h>

#include "tty_internal.h"

// Installing either side of a pair builds both records at once, links them through peer, and sets
// counts that pty_open and pty_close later test to tell which sides are in use. Bytes are not
// stored by the writing side: pty_write puts them into the peer's flip buffers, so room, wake-ups
// and flush notices all depend on the state of the other side. The legacy and Unix98 drivers share
// these operations and differ in how a pair is found, where its settings live and how it is torn
// down. ptmx_open creates a Unix98 pair locked, and its slave opens after TIOCSPTLCK clears the
// lock. Init registers the drivers before /dev/ptmx, which relies on them.
#define PTY_MASTER_MAJOR 2
#define PTY_SLAVE_MAJOR 3
#define UNIX98_PTY_MASTER_MAJOR 128
#define UNIX98_PTY_SLAVE_MAJOR 136
#define UNIX98_PTY_LINES 1048576
// A side's write room is what its peer's flip buffers have below this.
#define PTY_BUFFER_ROOM 8192

int pty_limit = 4096;
EXPORT_KSYM(pty_limit);
// Counts Unix98 pairs, not sides: pty_unix98_install adds one per pair and pty_unix98_shutdown
// takes it off for the master alone. Legacy pairs are left out.
int pty_count;
EXPORT_KSYM(pty_count);

// Sets how many legacy pairs are allocated at boot; zero or a negative value leaves the legacy
// drivers out altogether.
static int pty_legacy_count = 256;
module_param_prefixed("pty.", legacy_count, pty_legacy_count, int, 0);

static tty_driver *pty_driver, *pty_slave_driver;
static tty_driver *ptm_driver, *pts_driver;

static void wake_both(tty *t) {
    wake_up_interruptible(&t->read_waitq);
    wake_up_interruptible(&t->write_waitq);
}

// tty_wakeup, without the call when no write-wakeup is asked for and no
// writer waits: the queue test its wake-up would make itself (one
// processor: the compiler barrier orders it after the caller's change).
static inline void pty_wakeup(tty *t) {
    barrier();
    if (test_bit(TTYF_WRITE_WAKEUP, &t->flags) || waitqueue_active(&t->write_waitq))
        tty_wakeup(t);
}

static bool pty_is_unix98(const tty_driver *d) {
    return d->flags & TTYDRV_DEVPTS_MEM;
}

// The operations every side shares.

static int pty_open(tty *t, file *f) {
    if (!t || !t->peer)
        return -ENODEV;
    tty *peer = t->peer;
    // The lock is tested on the peer because pty_set_lock marks the master, while it is the
    // slave's open that must be refused.
    if (test_bit(TTYF_PEER_CLOSED, &t->flags) || test_bit(TTYF_PTY_LOCK, &peer->flags) ||
        peer->count != 1)
        return -EIO;
    // A master whose last slave user left carries this flag; a new slave open makes the pair live
    // again.
    clear_bit(TTYF_PEER_CLOSED, &peer->flags);
    // Set from the start so that the first time the discipline regains room it calls
    // pty_unthrottle, which wakes the peer's writers.
    set_bit(TTYF_THROTTLED, &t->flags);
    return 0;
}

// Counts here still include the closing user. A slave with one user and its master stands at 2, so
// a count of 3 means another user remains and nothing is torn down.
static void pty_close(tty *t, file *f) {
    BUG_ON(!t);
    if (tty_is_pty_master(t)) {
        if (t->count > 1)
            printk(KERN_WARNING "master pty %s: count = %d on close\n", t->name, t->count);
    } else if (t->count > 2) {
        return;
    }
    wake_both(t);
    // Packet mode ends on both sides, so a master that wants it after its slave was closed must
    // ask for it again.
    t->packet = 0;
    tty *peer = t->peer;
    if (!peer)
        return;
    peer->packet = 0;
    // After a slave's close this marks the master until the next slave open; after a master's
    // close it marks the slave, and pty_open then refuses that slave.
    set_bit(TTYF_PEER_CLOSED, &peer->flags);
    wake_both(peer);
    if (tty_is_pty_master(t)) {
        set_bit(TTYF_PEER_CLOSED, &t->flags);
        // The devpts name goes before the hangup, so the slave can't be found by a new open while
        // its present users are being cut off.
        if (pty_is_unix98(t->driver))
            devpts_node_remove(peer);
        tty_vhangup(peer);
    }
}

// Returns how many bytes the peer's buffers took, which may be fewer than count, and 0 while
// output is stopped. A writer that got something through wakes this side's other writers, as no
// transmit interrupt exists to do it.
static int pty_write(tty *t, const u8 *buf, int count) {
    if (t->stopped)
        return 0;
    tty *peer = t->peer;
    int c = flip_insert_push(peer, buf, (size_t)count);
    if (c)
        pty_wakeup(t);
    return c;
}

static int pty_write_room(tty *t) {
    if (t->stopped)
        return 0;
    // With 8000 bytes waiting at the peer the room is 192; with 9000 the difference is negative
    // and the room is reported as 0.
    int left = PTY_BUFFER_ROOM - tty_buffer_used(t->peer);
    return left > 0 ? left : 0;
}

// Written bytes are already the peer's input, so this side has nothing left to drain.
static int pty_chars_in_buffer(tty *t) { return 0; }

// No real line exists, so whatever was asked for, the character size stays at 8 bits, without
// parity and with the receiver on.
static void pty_set_termios(tty *t, ktermios *old) {
    t->termios->c_cflag &= ~(CSIZE | PARENB);
    t->termios->c_cflag |= CS8 | CREAD;
}

// The discipline has room again: the peer's writers may go on, and the
// next fill calls here again.
static void pty_unthrottle(tty *t) {
    pty_wakeup(t->peer);
    set_bit(TTYF_THROTTLED, &t->flags);
}

// Tells a peer in packet mode that output was flushed. The bit is kept in this side's ctrl_status
// under its own lock, and the wake-up comes after the lock is dropped so the reader finds the bit
// set.
static void pty_flush_buffer(tty *t) {
    tty *peer = t->peer;
    if (!peer || !peer->packet)
        return;
    {
        irq_spin_guard g(&t->ctrl_lock);
        t->ctrl_status |= TIOCPKT_FLUSHWRITE;
    }
    wake_up_interruptible(&peer->read_waitq);
}

static int pty_resize(tty *t, winsize *ws) {
    // This side's mutex covers the comparison, the signals and both stores, so two resizes through
    // the same side can't interleave.
    mutex_guard g(&t->termios_mutex);
    if (!memcmp(ws, &t->winsize, sizeof(*ws)))
        return 0;
    tty *peer = t->peer;
    pid *pg = tty_get_pgrp(t);
    pid *rpg = tty_get_pgrp(peer);
    if (pg)
        kill_pgrp(pg, SIGWINCH, 1);
    // When both sides have the same foreground group it is signalled once, not twice.
    if (rpg && rpg != pg)
        kill_pgrp(rpg, SIGWINCH, 1);
    // tty_get_pgrp took a reference on each group, held until the signals are sent.
    put_pid(pg);
    put_pid(rpg);
    t->winsize = *ws;
    peer->winsize = *ws;
    return 0;
}

// Installing a pair.

// The peer of a new side: a record for the partner driver and the same
// line, with a reference on the partner's module.
static tty *pty_peer_new(tty_driver *d, int idx) {
    tty *o = tty_record_new(d->other, idx);
    if (!o)
        return nullptr;
    if (!try_module_get(d->other->owner)) {
        tty_record_discard(o);
        return nullptr;
    }
    return o;
}

static void pty_peer_discard(tty *o) {
    // The owner is read first because discarding the record takes away the path to its driver.
    module *owner = o->driver->owner;
    tty_record_discard(o);
    module_put(owner);
}

// Links the two sides and counts the opens; the slave's count includes
// the master.
static void pty_link(tty_driver *d, tty *t, tty *o) {
    tty_driver_kref_get(d->other);
    if (d->subtype == PTY_TYPE_MASTER)
        o->count++;
    t->peer = o;
    o->peer = t;
    tty_driver_kref_get(d);
    t->count++;
}

static int pty_legacy_install(tty_driver *d, tty *t) {
    int idx = t->index;
    tty *o = pty_peer_new(d, idx);
    if (!o)
        return -ENOMEM;
    if (tty_init_termios(t) || tty_init_termios(o)) {
        // If the second call failed, t already has its settings and they must be undone; if the
        // first failed there may be none.
        if (t->termios)
            tty_free_termios(t);
        pty_peer_discard(o);
        return -ENOMEM;
    }
    // The tables are filled after the last step that can fail, so a half-built pair can't be found
    // by index.
    d->other->table[idx] = o;
    pty_link(d, t, o);
    d->table[idx] = t;
    return 0;
}

// A Unix98 side's settings: a fresh block of the current and the locked
// record, not kept by the driver.
static int pty_unix98_termios(tty *t) {
    // One zeroed allocation holds both records, so the locked one starts with no bits locked, and
    // freeing t->termios frees the two together.
    ktermios *tp = (ktermios *)kzalloc(2 * sizeof(ktermios), GFP_KERNEL);
    if (!tp)
        return -ENOMEM;
    tp[0] = t->driver->init_termios;
    tp[0].c_ispeed = tty_termios_input_baud_rate(&tp[0]);
    tp[0].c_ospeed = tty_termios_baud_rate(&tp[0]);
    t->termios = tp;
    t->termios_locked = tp + 1;
    return 0;
}

static int pty_unix98_install(tty_driver *d, tty *t) {
    tty *o = pty_peer_new(d, t->index);
    if (!o)
        return -ENOMEM;
    if (pty_unix98_termios(t)) {
        pty_peer_discard(o);
        return -ENOMEM;
    }
    if (pty_unix98_termios(o)) {
        // The caller still owns t, so its settings are freed and cleared here, while the peer's
        // record is discarded whole.
        kfree(t->termios);
        t->termios = t->termios_locked = nullptr;
        pty_peer_discard(o);
        return -ENOMEM;
    }
    pty_link(d, t, o);
    pty_count++;
    return 0;
}

// The pair is counted once, by its master.
static void pty_unix98_shutdown(tty *t) {
    // Runs for each side, as each has its own block; both pointers are cleared because both
    // pointed into it.
    kfree(t->termios);
    t->termios = t->termios_locked = nullptr;
    if (tty_is_pty_master(t))
        pty_count--;
}

// Opening a master happens only through /dev/ptmx: its lookup finds the
// pair of a /dev/pts inode, if any.
static tty *ptm_unix98_lookup(tty_driver *d, inode *ino, int idx) {
    tty *slave = devpts_inode_tty(ino);
    return slave ? slave->peer : nullptr;
}

// A slave opens only while its master exists.
static tty *pts_unix98_lookup(tty_driver *d, inode *ino, int idx) {
    tty *t = devpts_inode_tty(ino);
    // An error instead of null keeps a slave open from going on to install a new pair.
    return t ? t : (tty *)ERR_PTR(-EIO);
}

// The masters' ioctls.

static int pty_set_lock(tty *t, const int *arg) {
    int val;
    if (get_user(val, arg))
        return -EFAULT;
    if (val)
        set_bit(TTYF_PTY_LOCK, &t->flags);
    else
        clear_bit(TTYF_PTY_LOCK, &t->flags);
    return 0;
}

static int pty_bsd_ioctl(tty *t, file *f, unsigned cmd, unsigned long arg) {
    if (cmd == TIOCSPTLCK)
        return pty_set_lock(t, (const int *)arg);
    // This code tells the caller that the command was not handled here, so it can be tried
    // elsewhere.
    return -ENOIOCTLCMD;
}

static int pty_unix98_ioctl(tty *t, file *f, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case TIOCSPTLCK:
        return pty_set_lock(t, (const int *)arg);
    case TIOCGPTN:
        // The index is the slave's number in devpts: a result of 5 means the slave is /dev/pts/5.
        return put_user(t->index, (int *)arg);
    default:
        return -ENOIOCTLCMD;
    }
}

static const tty_driver_ops pty_master_ops = {
    .install = pty_legacy_install,
    .open = pty_open,
    .close = pty_close,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_bsd_ioctl,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};

// Has no ioctl entry, since the lock is set through the master.
static const tty_driver_ops pty_slave_ops = {
    .install = pty_legacy_install,
    .open = pty_open,
    .close = pty_close,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};

static const tty_driver_ops ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_unix98_ioctl,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};

static const tty_driver_ops pts_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
};

// /dev/ptmx.

static int ptmx_open(inode *ino, file *f) {
    nonseekable_open(ino, f);
    int index = devpts_index_alloc(ino);
    if (index < 0)
        return index;

    tty *t;
    {
        mutex_guard g(&tty_mutex);
        t = tty_init_dev(ptm_driver, index, 1);
    }
    if (IS_ERR(t)) {
        devpts_index_release(ino, index);
        return (int)PTR_ERR(t);
    }
    // Locked before the devpts node appears, so nobody can open the slave by name until the
    // master's holder unlocks it.
    set_bit(TTYF_PTY_LOCK, &t->flags);
    f->private_data = t;
    file_list_move_to(f, &t->open_files);

    int err = devpts_node_create(ino, t->peer);
    if (!err)
        err = t->ops->open(t, f);
    if (!err)
        return 0;
    tty_release_dev(f);
    return err;
}

static file_operations ptmx_fops;
static cdev ptmx_cdev;

// /proc/sys/kernel/pty.

static int pty_limit_min = 0;
static int pty_limit_max = UNIX98_PTY_LINES;

static sysctl_table pty_table[] = {
    { .binary_id = 1, .name = "max", .data = &pty_limit, .max_length = sizeof(int),
      .mode = 0644, .text_handler = proc_dointvec_minmax, .binary_strategy = sysctl_intvec,
      .extra_a = &pty_limit_min, .extra_b = &pty_limit_max },
    { .binary_id = 2, .name = "nr", .data = &pty_count, .max_length = sizeof(int), .mode = 0444,
      .text_handler = proc_dointvec },
    {},
};

static sysctl_table pty_kern_table[] = {
    { .binary_id = 62, .name = "pty", .mode = 0555, .child = pty_table },
    {},
};

// The three tables nest to form kernel/pty, and each ends with an empty entry that stops the walk.
static sysctl_table pty_root_table[] = {
    { .binary_id = 1, .name = "kernel", .mode = 0555, .child = pty_kern_table },
    {},
};

// A pair of drivers, master and slave, partners of each other.
static void pty_pair_alloc(tty_driver **master, tty_driver **slave, int lines) {
    *master = alloc_tty_driver(lines);
    // The drivers are set up at boot with nobody to return an error to, so failure here stops the
    // system.
    if (!*master)
        panic("Couldn't allocate pty driver");
    *slave = alloc_tty_driver(lines);
    if (!*slave)
        panic("Couldn't allocate pty slave driver");
}

static void pty_pair_fill(tty_driver *m, tty_driver *s, const char *mname, const char *sname,
                          int mmajor, int smajor, int flags) {
    m->owner = s->owner = nullptr;
    m->driver_name = "pty_master";
    s->driver_name = "pty_slave";
    m->name = mname;
    s->name = sname;
    m->major = mmajor;
    s->major = smajor;
    m->minor_start = s->minor_start = 0;
    m->type = s->type = TTY_DRIVER_TYPE_PTY;
    m->subtype = PTY_TYPE_MASTER;
    s->subtype = PTY_TYPE_SLAVE;
    // The master starts with every flag clear but the character format.
    m->init_termios = tty_std_termios;
    // With these cleared the master passes bytes through without echo, line editing or
    // translation; the slave keeps the standard settings, so that work is done once, on its side.
    m->init_termios.c_iflag = m->init_termios.c_oflag = m->init_termios.c_lflag = 0;
    m->init_termios.c_cflag = B38400 | CS8 | CREAD;
    m->init_termios.c_ispeed = m->init_termios.c_ospeed = 38400;
    s->init_termios = tty_std_termios;
    s->init_termios.c_cflag = B38400 | CS8 | CREAD;
    s->init_termios.c_ispeed = s->init_termios.c_ospeed = 38400;
    m->flags = s->flags = flags;
    // pty_peer_new and pty_link follow these links to reach the partner driver, so they must be in
    // place before any side is opened.
    m->other = s;
    s->other = m;
}

static void __init pty_legacy_init(void) {
    if (pty_legacy_count <= 0)
        return;
    pty_pair_alloc(&pty_driver, &pty_slave_driver, pty_legacy_count);
    pty_pair_fill(pty_driver, pty_slave_driver, "pty", "ttyp", PTY_MASTER_MAJOR, PTY_SLAVE_MAJOR,
                  TTYDRV_RESET_TERMIOS | TTYDRV_REAL_RAW);
    // Operations are attached before registration, because a registered driver can be opened at
    // once.
    tty_set_operations(pty_driver, &pty_master_ops);
    tty_set_operations(pty_slave_driver, &pty_slave_ops);
    if (tty_register_driver(pty_driver))
        panic("Couldn't register pty driver");
    if (tty_register_driver(pty_slave_driver))
        panic("Couldn't register pty slave driver");
}

static void __init pty_unix98_init(void) {
    pty_pair_alloc(&ptm_driver, &pts_driver, UNIX98_PTY_LINES);
    pty_pair_fill(ptm_driver, pts_driver, "ptm", "pts", UNIX98_PTY_MASTER_MAJOR,
                  UNIX98_PTY_SLAVE_MAJOR,
                  TTYDRV_RESET_TERMIOS | TTYDRV_REAL_RAW | TTYDRV_DYNAMIC_DEV |
                      TTYDRV_DEVPTS_MEM);
    tty_set_operations(ptm_driver, &ptm_unix98_ops);
    tty_set_operations(pts_driver, &pts_unix98_ops);
    if (tty_register_driver(ptm_driver))
        panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts_driver))
        panic("Couldn't register Unix98 pts driver");
    register_sysctl_table(pty_root_table);

    tty_fill_fops(&ptmx_fops);
    // Replaces the open that tty_fill_fops put in; the other operations stay those of an ordinary
    // terminal.
    ptmx_fops.open = ptmx_open;
    cdev_init(&ptmx_cdev, &ptmx_fops);
    if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, PTMX_MINOR), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, PTMX_MINOR), 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver\n");
    device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, PTMX_MINOR), nullptr, "ptmx");
}

static int __init pty_drivers_init(void) {
    pty_legacy_init();
    pty_unix98_init();
    return 0;
}
device_initcall(pty_drivers_init);
