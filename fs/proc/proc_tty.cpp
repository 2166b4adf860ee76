// /proc/tty: the directories where terminal drivers and line disciplines
// publish their files, the list of line disciplines and the list of
// terminal drivers with their device numbers.
#include <xumel/fs.h>
#include <xumel/kdev_t.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>
#include <xumel/tty.h>
#include "proc_internal.h"

// Prints the registered terminal drivers through a seq_file iterator and lets drivers publish a
// file of their own under tty/driver. A read locks tty_mutex in start, walks tty_drivers with next
// and show, and unlocks in stop, so the list holds still during one pass. proc_tty_setup has to
// run before a driver registers, since it creates the directory that registration uses.
static proc_dir_entry *proc_tty_ldisc_dir, *proc_tty_driver_dir;

// One line of a driver: its numbers from first over count, within a major.
static void proc_tty_range_show(seq_file *m, tty_driver *p, dev_t from, unsigned count) {
    seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
    seq_printf(m, "/dev/%-8s ", p->name);
    // A driver with several devices shows a minor range with both ends included: first minor 64
    // and count 32 print as 64-95. A single device shows one number padded to a column.
    if (p->num > 1)
        seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + count - 1);
    else
        seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
    switch (p->type) {
    case TTY_DRIVER_TYPE_SYSTEM:
        seq_puts(m, "system");
        if (p->subtype == 1)
            seq_puts(m, ":/dev/tty");
        else if (p->subtype == 3)
            seq_puts(m, ":console");
        else if (p->subtype == 2)
            seq_puts(m, ":vtmaster");
        break;
    case TTY_DRIVER_TYPE_CONSOLE:
        seq_puts(m, "console");
        break;
    case TTY_DRIVER_TYPE_SERIAL:
        seq_puts(m, "serial");
        break;
    case TTY_DRIVER_TYPE_PTY:
        if (p->subtype == PTY_TYPE_MASTER)
            seq_puts(m, "pty:master");
        else if (p->subtype == PTY_TYPE_SLAVE)
            seq_puts(m, "pty:slave");
        else
            seq_puts(m, "pty");
        break;
    default:
        seq_printf(m, "type:%d.%d", p->type, p->subtype);
    }
    seq_putc(m, '\n');
}

static int proc_tty_driver_show(seq_file *m, void *v) {
    tty_driver *p = list_entry((list_head *)v, tty_driver, tty_drivers);
    // The fixed lines belong to the record of the first driver in the list, so they are printed
    // once per listing, and not at all when the list is empty.
    if (&p->tty_drivers == tty_drivers.next) {
        // The devices of the core itself come first.
        static const struct {
            const char *path, *node;
            int major, minor;
            const char *type;
        } fixed[] = {
            { "/dev/tty", "tty", 5, 0, "system:/dev/tty\n" },
            { "/dev/console", "console", 5, 1, "system:console\n" },
            { "/dev/ptmx", "ptmx", 5, 2, "system\n" },
            { "/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n" },
        };
        for (const auto &f : fixed) {
            seq_printf(m, "%-20s /dev/%-8s ", f.path, f.node);
            seq_printf(m, "%3d %7d ", f.major, f.minor);
            seq_puts(m, f.type);
        }
    }
    // Device numbers run on from one major into the next, so a long range is split at each major.
    // With 20-bit minors, major 4, first minor 1048570 and 10 devices give 1048570-1048575 under
    // major 4 and then 0-3 under major 5.
    dev_t from = MKDEV(p->major, p->minor_start);
    dev_t to = from + (dev_t)p->num;
    while (MAJOR(from) < MAJOR(to)) {
        dev_t next = MKDEV(MAJOR(from) + 1, 0);
        proc_tty_range_show(m, p, from, next - from);
        from = next;
    }
    // Nothing is left when the range ended exactly at the edge of a major or the driver has no
    // devices.
    if (from != to)
        proc_tty_range_show(m, p, from, to - from);
    return 0;
}

// Taken here, let go in stop.
static void *proc_tty_drivers_start(seq_file *m, loff_t *pos) ACQUIRE(tty_mutex) {
    // The lock is taken even if the position is past the end, because seq_file calls stop after a
    // start that returned null too.
    mutex_lock(&tty_mutex);
    return seq_list_start(&tty_drivers, *pos);
}

static void *proc_tty_drivers_next(seq_file *m, void *v, loff_t *pos) {
    return seq_list_next(v, &tty_drivers, pos);
}

static void proc_tty_drivers_stop(seq_file *m, void *v) RELEASE(tty_mutex) {
    mutex_unlock(&tty_mutex);
}

static const seq_iter_ops proc_tty_drivers_ops = {
    .start = proc_tty_drivers_start,
    .stop = proc_tty_drivers_stop,
    .next = proc_tty_drivers_next,
    .show = proc_tty_driver_show,
};

static int proc_tty_drivers_open(inode *ino, file *f) { return seq_open(f, &proc_tty_drivers_ops); }

static const file_operations proc_tty_drivers_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = proc_tty_drivers_open,
    .release = seq_release,
};

extern "C" void proc_tty_driver_register(tty_driver *d) {
    // A file needs a name and operations, and a driver that already has an entry is not given a
    // second one.
    if (!d->driver_name || d->proc_entry || !d->ops->proc_fops)
        return;
    d->proc_entry = proc_create_data(d->driver_name, 0, proc_tty_driver_dir, d->ops->proc_fops, d);
}

extern "C" void proc_tty_driver_unregister(tty_driver *d) {
    if (!d->proc_entry)
        return;
    // The entry is found by name, so driver_name must still be what it was at registration.
    // Clearing the pointer afterwards makes a second call do nothing and allows the driver to
    // register again.
    remove_proc_entry(d->driver_name, proc_tty_driver_dir);
    d->proc_entry = nullptr;
}

extern "C" void proc_tty_setup(void) {
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_tty_ldisc_dir = proc_mkdir("tty/ldisc", nullptr);
    // Only the owner may list or enter this directory, unlike the ones made with plain proc_mkdir.
    proc_tty_driver_dir = proc_mkdir_with_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
    proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_proc_fops);
    proc_create("tty/drivers", 0, nullptr, &proc_tty_drivers_fops);
}
