// The ext3 ioctls' interface with user programs: the command numbers, the
// inode flags they carry and the record of a group to add. Plain C with no
// other header, so that the kernel and user programs share it; every word
// is in the processor's order.
#pragma once

#define EXT3_IOC_GETFLAGS 0x40046601u   // int *: the inode flags
#define EXT3_IOC_SETFLAGS 0x80046602u   // int *
#define EXT3_IOC_GETVERSION 0x40046603u // int *: the generation
#define EXT3_IOC_SETVERSION 0x80046604u // int *
#define EXT3_IOC_GETRSVSZ 0x40046605u   // int *: the reservation window's size
#define EXT3_IOC_SETRSVSZ 0x80046606u   // int *
#define EXT3_IOC_GROUP_EXTEND 0x80046607u // unsigned *: the new block count
#define EXT3_IOC_GROUP_ADD 0x80186608u    // struct ext3_resize_group_input *
#define EXT3_IOC_GETVERSION_OLD 0x40047601u
#define EXT3_IOC_SETVERSION_OLD 0x80047602u

// Flags the ioctls show and change.
#define EXT3_IOC_FL_SECRM 0x00000001
#define EXT3_IOC_FL_UNRM 0x00000002
#define EXT3_IOC_FL_COMPR 0x00000004
#define EXT3_IOC_FL_SYNC 0x00000008
#define EXT3_IOC_FL_IMMUTABLE 0x00000010
#define EXT3_IOC_FL_APPEND 0x00000020
#define EXT3_IOC_FL_NODUMP 0x00000040
#define EXT3_IOC_FL_NOATIME 0x00000080
#define EXT3_IOC_FL_INDEX 0x00001000
#define EXT3_IOC_FL_JOURNAL_DATA 0x00004000
#define EXT3_IOC_FL_DIRSYNC 0x00010000
#define EXT3_IOC_FL_TOPDIR 0x00020000

// A group to add: the caller fills the first 24 bytes; free_blocks_count
// is the kernel's.
struct ext3_resize_group_input {
    unsigned int group;
    unsigned int block_bitmap;
    unsigned int inode_bitmap;
    unsigned int inode_table;
    unsigned int blocks_count;
    unsigned short reserved_blocks;
    unsigned short unused;
    unsigned int free_blocks_count;
};
#define EXT3_GROUP_INPUT_USER_SIZE 24
