// File systems that live directly on an MTD device: mounting by "mtd:NAME",
// "mtdN" or an mtdblock node, one super block per device and type
// (drivers/mtd/mtdsuper.cpp).
#pragma once

#include <xumel/fs.h>

struct mtd_device;

extern "C" {
int get_sb_mtd(fs_type *type, int flags, const char *dev_name, void *data,
               int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
// The instance's end: the generic shut-down, then the device's use dropped.
void kill_mtd_super(super_block *sb) RELEASE(sb->s_umount);
}

static inline mtd_device *sb_mtd(super_block *sb) { return (mtd_device *)sb->s_mtd; }
