// The FAT on-disk layout: directory entries, long-name slots and attributes.
#pragma once
#include <xumel/types.h>

#define MSDOS_SUPER_MAGIC 0x4d44
#define MSDOS_NAME 11
#define MSDOS_ROOT_INO 1

#define ATTR_NONE 0
#define ATTR_RO 1
#define ATTR_HIDDEN 2
#define ATTR_SYS 4
#define ATTR_VOLUME 8
#define ATTR_DIR 16
#define ATTR_ARCH 32
#define ATTR_EXT (ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME)

// The attribute and listing ioctls.
#define FAT_IOCTL_GET_ATTRIBUTES 0x40047210
#define FAT_IOCTL_SET_ATTRIBUTES 0x80047211
#define VFAT_IOCTL_READDIR_BOTH 0x42187201
#define VFAT_IOCTL_READDIR_SHORT 0x42187202

#define DELETED_FLAG 0xe5
#define IS_FREE(n) (!*(n) || *(n) == DELETED_FLAG)
#define FAT_FSINFO_SIG1 0x41615252
#define FAT_FSINFO_SIG2 0x61417272
#define MSDOS_DOT ".          "
#define MSDOS_DOTDOT "..         "
#define CASE_LOWER_BASE 8
#define CASE_LOWER_EXT 16


// A directory entry, little-endian on disk.
struct msdos_dir_entry {
    u8 name[MSDOS_NAME];
    u8 attr;
    u8 lcase;
    u8 ctime_cs;
    u16 ctime;
    u16 cdate;
    u16 adate;
    u16 starthi;
    u16 time, date, start;
    u32 size;
};
static_assert(sizeof(msdos_dir_entry) == 32);

// A long-name slot: 13 UCS-2 characters of the name.
struct msdos_dir_slot {
    u8 id;
    u8 name0_4[10];
    u8 attr;
    u8 reserved;
    u8 alias_checksum;
    u8 name5_10[12];
    u16 start;
    u8 name11_12[4];
};
static_assert(sizeof(msdos_dir_slot) == 32);

struct super_block;
struct inode_operations;

// Mounts the FAT volume on sb with the name space's directory operations.
extern "C" int fat_fill_super(super_block *sb, void *data, int silent,
                              const inode_operations *fs_dir_inode_ops, int isvfat);
