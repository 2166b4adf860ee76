// /proc/devices: the registered device majors, one hash chain a position,
// the character majors first, then the block ones.
#include <xumel/cdev.h>
#include <xumel/genhd.h>
#include <xumel/init.h>
#include <xumel/proc_fs.h>
#include <xumel/seq_file.h>

#define BLKDEV_MAJOR_SLOTS 255
#define DEVINFO_POSITIONS (CHRDEV_MAJOR_HASH_SIZE + BLKDEV_MAJOR_SLOTS)

static void *devinfo_start(seq_file *f, loff_t *pos) {
    return *pos < DEVINFO_POSITIONS ? pos : nullptr;
}

static void *devinfo_next(seq_file *f, void *v, loff_t *pos) {
    (*pos)++;
    return *pos < DEVINFO_POSITIONS ? pos : nullptr;
}

static void devinfo_stop(seq_file *f, void *v) {}

extern "C" int devices_proc_show(seq_file *f, void *v) {
    int i = (int)*(loff_t *)v;
    if (i < CHRDEV_MAJOR_HASH_SIZE) {
        if (i == 0)
            seq_puts(f, "Character devices:\n");
        chrdev_list_major(f, i);
    } else {
        i -= CHRDEV_MAJOR_HASH_SIZE;
        if (i == 0)
            seq_puts(f, "\nBlock devices:\n");
        blkdev_major_show(f, i);
    }
    return 0;
}

static const seq_iter_ops devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devices_proc_show,
};

static int devinfo_open(inode *ino, file *f) { return seq_open(f, &devinfo_ops); }

static const file_operations proc_devinfo_operations = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = devinfo_open,
    .release = seq_release,
};

static int __init proc_devices_init(void) {
    proc_create("devices", 0, nullptr, &proc_devinfo_operations);
    return 0;
}
fs_initcall(proc_devices_init);
