// Ramfs and rootfs (fs/ramfs/inode.cpp): files that live only in the page
// cache, and the file system of the first mount.
#pragma once

#include <xumel/fs.h>

#define RAMFS_MAGIC 0x858458f6

extern "C" {
// Registers "rootfs"; called by the mount set-up before the first mount.
int rootfs_register(void);
inode *ramfs_inode_make(super_block *sb, int mode, dev_t dev);
extern const file_operations ramfs_file_operations;
extern const inode_operations ramfs_file_inode_operations;
}
