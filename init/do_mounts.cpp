// Mounting the real root when no early user-space program exists: the
// boot options that name it, the device name's resolution, the mount over
// the candidate file systems, and the move of the result onto "/". RAM-disk
// images and the initial RAM disk are in do_mounts_rd.cpp and
// do_mounts_initrd.cpp.
#include <asm/prom.h>
#include <xumel/async.h>
#include <xumel/cmdline.h>
#include <xumel/ctype.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/genhd.h>
#include <xumel/init.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/mnt_namespace.h>
#include <xumel/namei.h>
#include <xumel/panic.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include "init_internal.h"

// Turns the root boot options into a mounted root in two stages. The option handlers only record
// text, flags and delays in the variables below; root_namespace_prepare later reads them, waits
// for devices, resolves the name to root_devnum and mounts through root_device_mount,
// root_fs_mount_try and mount_one. A successful mount leaves the working directory in the new root
// at /root, and the last step depends on that when it moves "." onto "/". A root that can't be
// mounted ends in a panic, so callers of root_fs_mount_try get control back only on success.
#define Root_NFS MKDEV(0, 255)

extern "C" {
// 0 means no device is known yet, which is what the rootwait loop tests. After a mount it holds
// the device number reported by the mounted file system itself.
dev_t root_devnum;
EXPORT_KSYM(root_devnum);
// Read-only unless "rw" is given; "ro" and "rw" change just the MS_RDONLY bit, so the later of the
// two wins and MS_SILENT stays.
int root_mount_flags = MS_RDONLY | MS_SILENT;
}

static char root_name_option[64];
static const char *root_device_text;
// Points into the option text, not at a copy, as does root_mount_data, so that text has to stay in
// place until the mount is done.
static char *root_fs_names;
static char *root_mount_data;
static int root_wait;
static int root_delay_seconds;

static int __init root_dev_setup(char *line) {
    strlcpy(root_name_option, line, sizeof(root_name_option));
    return 1;
}
__setup("root=", root_dev_setup);

static int __init fs_names_setup(char *str) {
    root_fs_names = str;
    return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_data_setup(char *str) {
    root_mount_data = str;
    return 1;
}
__setup("rootflags=", root_data_setup);

static int __init rootwait_setup(char *str) {
    // Text after the word means a different option, which is refused by returning 0. The "ro"
    // handler needs the same test: "root=/dev/sda1" also begins with "ro" and would reach it as
    // "ot=/dev/sda1".
    if (*str)
        return 0;
    root_wait = 1;
    return 1;
}
__setup("rootwait", rootwait_setup);

static int __init root_delay_setup(char *str) {
    // Base 0 accepts decimal, octal and 0x forms; text without digits gives 0, which means no
    // delay.
    root_delay_seconds = (int)simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("rootdelay=", root_delay_setup);

static int __init readonly(char *str) {
    if (*str)
        return 0;
    root_mount_flags |= MS_RDONLY;
    return 1;
}
__setup("ro", readonly);

static int __init readwrite(char *str) {
    if (*str)
        return 0;
    root_mount_flags &= ~MS_RDONLY;
    return 1;
}
__setup("rw", readwrite);

// Names of devices.

// A whole disk, or failing that the disk part of name with its partition.
static dev_t devnum_by_disk_name(char *s) {
    // The full name is tried first, so a disk whose own name ends in a digit isn't mistaken for a
    // partition.
    dev_t res = blk_lookup_devt(s, 0);
    if (res)
        return res;
    // Trailing digits are a partition number; none, or a leading 0, is none.
    char *p = s + strlen(s);
    // For "sda3" this stops at the "3", giving partition 3 of "sda". "sda03" is refused below for
    // its leading 0, and a name made up of digits alone leaves no disk part.
    while (p > s && isdigit((unsigned char)p[-1]))
        p--;
    if (p == s || !*p || *p == '0')
        return 0;
    int part = (int)simple_strtoul(p, nullptr, 10);
    char c = *p;
    *p = '\0';
    res = blk_lookup_devt(s, part);
    // Disks whose names end in a digit put a "p" before the partition: "mmcblk0p2" is first looked
    // up as "mmcblk0p", then as "mmcblk0" with partition 2. The length test keeps p[-2] inside the
    // string. Both cut characters are put back, so the caller's buffer ends up unchanged.
    if (!res && p - s >= 2 && p[-1] == 'p' && isdigit((unsigned char)p[-2])) {
        p[-1] = '\0';
        res = blk_lookup_devt(s, part);
        p[-1] = 'p';
    }
    *p = c;
    return res;
}

// Accepts "/dev/NAME", decimal "MAJOR:MINOR" or a bare hexadecimal number, and returns 0 for
// whatever it can't resolve. The rootwait loop calls it repeatedly, so a disk not found now may be
// found on a later call.
extern "C" dev_t root_name_to_devnum(const char *name) {
    if (strncmp(name, "/dev/", 5)) {
        unsigned maj, min;
        char dummy;
        // The trailing %c catches leftovers: "8:1" converts two items and is taken, while "8:1x"
        // converts three, falls through to the hex parse and fails there at the colon.
        if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2) {
            // A device number has 12 bits of major and 20 of minor; larger values would spill into
            // each other.
            if (maj >= (1u << 12) || min >= (1u << 20))
                return 0;
            return MKDEV(maj, min);
        }
        char *end;
        unsigned long v = simple_strtoul(name, &end, 16);
        if (*end || end == name)
            return 0;
        // The number is in the encoded user-space form, not the kernel's own: "801" is 0x801,
        // major 8, minor 1.
        return new_decode_dev((u32)v);
    }
    name += 5;
    if (!strcmp(name, "nfs"))
        return Root_NFS;
    if (!strcmp(name, "ram"))
        return Root_RAM0;
    char s[32];
    // Refused rather than cut short, since a truncated name could match another disk.
    if (strlen(name) > 31)
        return 0;
    strlcpy(s, name, sizeof(s));
    // Block device names hold "!" where the /dev path has a slash, so "cciss/c0d0p1" is looked up
    // as "cciss!c0d0p1".
    for (char *p = s; *p; p++)
        if (*p == '/')
            *p = '!';
    return devnum_by_disk_name(s);
}

// Mounting.

static void __init partitions_list_print(const char *why) {
    disk_print_all_partitions();
}

// The candidate file systems: rootfstype= or every block file system, as
// NUL-separated names ending with an empty one.
static void __init fs_names_get(char *page) {
    if (root_fs_names) {
        // The size of PAGE_SIZE - 1 leaves room for the second NUL that ends the list: "ext3,ext2"
        // becomes "ext3", NUL, "ext2", NUL, NUL.
        strlcpy(page, root_fs_names, PAGE_SIZE - 1);
        page[strlen(page) + 1] = '\0';
        for (char *p = page; *p; p++)
            if (*p == ',')
                *p = '\0';
        return;
    }
    char *list = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!list) {
        // Without memory the list is empty, so the caller tries nothing and goes on to its final
        // panic.
        page[0] = page[1] = '\0';
        return;
    }
    int len = filesystem_list_print(list);
    list[len] = '\0';
    char *out = page;
    for (char *line = list; *line;) {
        char *nl = strchr(line, '\n');
        if (nl)
            *nl = '\0';
        // Lines of file systems without a device begin with "nodev".
        if (*line != 'n') {
            char *name = strchr(line, '\t');
            name = name ? name + 1 : line;
            size_t n = strlen(name);
            // Copies the name with its NUL. The output can't outgrow the input, because each name
            // drops its leading tab and its newline turns into the NUL.
            memcpy(out, name, n + 1);
            out += n + 1;
        }
        if (!nl)
            break;
        line = nl + 1;
    }
    *out = '\0';
    kfree(list);
}

static int __init mount_one(const char *name, const char *fs, int flags, void *data) {
    long err = sys_mount(name, "/root", fs, flags, data);
    if (err)
        return (int)err;
    // Entering the mount makes "." name the new root, both for the stat below and for the final
    // move in root_namespace_prepare.
    sys_chdir("/root");
    stat_record st;
    if (!vfs_stat(".", &st))
        root_devnum = st.dev;
    printk("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", fs,
           (flags & MS_RDONLY) ? " readonly" : "", MAJOR(root_devnum), MINOR(root_devnum));
    return 0;
}

// A file system that refuses writes is tried again read-only, once.
extern "C" void root_fs_mount_try(const char *name, int flags) {
    char *fs_names = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!fs_names)
        panic("VFS: Unable to mount root fs on %s", name);
    fs_names_get(fs_names);
    bool retried_ro = false;
retry:
    // Each pass steps over a name and its NUL; the empty name at the end stops the loop.
    for (char *p = fs_names; *p; p += strlen(p) + 1) {
        int err = mount_one(name, p, flags, root_mount_data);
        switch (err) {
        case 0:
            kfree(fs_names);
            return;
        case -EACCES:
            // The retry starts again from the first file system, now with MS_RDONLY in the local
            // flags; root_mount_flags keeps its value. A further -EACCES just moves on to the next
            // candidate.
            if (!retried_ro && !(flags & MS_RDONLY)) {
                retried_ro = true;
                flags |= MS_RDONLY;
                goto retry;
            }
            continue;
        // The device could be read but doesn't hold this type, so the next one is tried. Other
        // errors leave the switch and panic at once.
        case -EINVAL:
            continue;
        }
        char b[BDEVNAME_SIZE];
        __bdevname(root_devnum, b);
        printk("VFS: Cannot open root device \"%s\" or %s\n", root_device_text, b);
        printk("Please append a correct \"root=\" boot option; here are the available "
               "partitions:\n");
        partitions_list_print(nullptr);
        panic("VFS: Unable to mount root fs on %s", b);
    }
    printk("List of all partitions:\n");
    partitions_list_print(nullptr);
    printk("No filesystem could mount root, tried: ");
    for (char *p = fs_names; *p; p += strlen(p) + 1)
        printk(" %s", p);
    printk("\n");
    char b[BDEVNAME_SIZE];
    __bdevname(root_devnum, b);
    panic("VFS: Unable to mount root fs on %s", b);
}

extern "C" long devnode_create(const char *name, dev_t dev) {
    // mknod fails on an existing name, so an old node is removed first; the result is ignored
    // because there may be none.
    sys_unlink(name);
    return sys_mknod(name, S_IFBLK | 0600, new_encode_dev(dev));
}

extern "C" void root_device_mount(void) {
    // Mounting goes through a node made from the number, so it works even when root= gave only
    // numbers and no such path exists.
    devnode_create("/dev/root", root_devnum);
    root_fs_mount_try("/dev/root", root_mount_flags);
}

extern "C" void root_namespace_prepare(void) {
    if (root_delay_seconds) {
        printk(KERN_INFO "Waiting %dsec before mounting root device...\n", root_delay_seconds);
        msleep(root_delay_seconds * 1000);
    }
    // Drivers have to finish probing before the name is resolved, or a disk still being found
    // would look absent.
    wait_for_device_probe();
    root_device_text = root_name_option;
    if (root_name_option[0]) {
        // These names are handed to the file system as they are, with no block device number;
        // root_devnum is filled in by mount_one afterwards.
        if (!strncmp(root_name_option, "mtd", 3) || !strncmp(root_name_option, "ubi", 3)) {
            root_fs_mount_try(root_name_option, root_mount_flags);
            goto out;
        }
        root_devnum = root_name_to_devnum(root_name_option);
        if (!strncmp(root_name_option, "/dev/", 5))
            root_device_text = root_name_option + 5;
    }
    // A nonzero result means the root is already dealt with, so the wait and the mount are
    // skipped.
    if (initrd_root_load())
        goto out;
    if (!root_devnum && root_wait) {
        printk(KERN_INFO "Waiting for root device %s...\n", root_name_option);
        // The name is looked up only when no probe is running, then again every 100 ms with no
        // time limit. A device number of 0 keeps the loop going.
        while (driver_probe_busy_check() ||
               !(root_devnum = root_name_to_devnum(root_name_option)))
            msleep(100);
        async_synchronize_full();
    }
    // The tests run left to right, so ramdisk_disk_load is called only for major 2 with loading
    // enabled; if it succeeds, the RAM disk replaces the device as root.
    if (MAJOR(root_devnum) == 2 && ramdisk_load_enabled && ramdisk_disk_load(0))
        root_devnum = Root_RAM0;
    root_device_mount();
out:
    // The order matters: the move puts the mount at "." over "/", but the task's root still refers
    // to the old one beneath it until chroot switches to the moved mount.
    sys_mount(".", "/", nullptr, MS_MOVE, nullptr);
    sys_chroot(".");
}
