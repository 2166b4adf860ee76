// What the ext3 programs share: the region disk 240:0 as /dev/xtr0 and a
// mount of it at /mnt/ext3.
#pragma once

#include <xtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define DEV "/dev/xtr0"
#define MNT "/mnt/ext3"

static inline int mount_volume(unsigned long flags, const char *opts) {
    mkdir("/mnt", 0755);
    mkdir(MNT, 0755);
    unlink(DEV);
    if (mknod(DEV, S_IFBLK | 0600, makedev(240, 0)))
        return -1;
    return mount(DEV, MNT, "ext3", flags, opts);
}
