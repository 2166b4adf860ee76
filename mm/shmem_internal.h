// What the shared-memory pages (mm/shmem.cpp) and the tmpfs file system
// around them (mm/tmpfs.cpp) share: the inode and mount records, the swap
// vector's geometry, the operation tables and the block and inode counts.
#pragma once

#include <xumel/backing-dev.h>
#include <xumel/fs.h>
#include <xumel/list.h>
#include <xumel/mutex.h>
#include <xumel/shmem_fs.h>
#include <xumel/spinlock.h>
#include <xumel/swap.h>

// The swap vector: 16 entries in the inode, then swap-entry pages of 1024
// entries reached from the top index page: its first 512 pointers lead to
// swap-entry pages, the other 512 to middle index pages of 1024 pointers.
#define SHMEM_NR_DIRECT 16
#define SHMEM_ENTRIES_PER_PAGE (PAGE_SIZE / sizeof(swp_entry_t))
#define SHMEM_TOP_DIRECT (SHMEM_ENTRIES_PER_PAGE / 2)
#define SHMEM_MAX_INDEX                                                                      \
    (SHMEM_NR_DIRECT + SHMEM_TOP_DIRECT * SHMEM_ENTRIES_PER_PAGE +                           \
     SHMEM_TOP_DIRECT * SHMEM_ENTRIES_PER_PAGE * SHMEM_ENTRIES_PER_PAGE)
#define SHMEM_MAX_BYTES ((loff_t)SHMEM_MAX_INDEX << PAGE_SHIFT)
static_assert(SHMEM_MAX_INDEX == 537395216);
static_assert(SHMEM_MAX_BYTES == 0x20080010000LL);

// A symbolic link target this long, its terminating zero included, lives
// in the inode itself.
#define SHMEM_SYMLINK_INLINE_LEN 112

struct shmem_inode {
    union {
        struct {
            spinlock_t lock; // the fields below and the swap vector
            unsigned long flags;
            unsigned long alloced;   // data pages charged to the file
            unsigned long swapped;   // non-zero swap entries
            unsigned long next_index; // one past the highest index given a slot
            page *top;               // the top index page
            swp_entry_t direct[SHMEM_NR_DIRECT];
            list_head swaplist; // on shmem_swapped_inodes while it has swapped pages
            unsigned long spare;
        };
        char symlink[SHMEM_SYMLINK_INLINE_LEN];
    };
    inode vfs_inode;
};

// One tmpfs mount; maxima of 0 are unlimited.
struct shmem_sb {
    unsigned long max_blocks, free_blocks; // pages
    unsigned long max_inodes, free_inodes;
    spinlock_t stat_lock;
    uid_t uid;
    gid_t gid;
    umode_t mode;
    unsigned long policy; // kept across remounts
};

static inline shmem_inode *SHMEM_I(const inode *ino) {
    return container_of(ino, shmem_inode, vfs_inode);
}
static inline shmem_sb *SHMEM_SB(const super_block *sb) { return (shmem_sb *)sb->s_fs_info; }

// Each page of a limited mount counts 8 blocks of 512 bytes in i_blocks.
#define SHMEM_BLOCKS_PER_PAGE (PAGE_SIZE / 512)

extern "C" {
extern backing_dev_info shmem_backing_dev_info;
// The instance behind shmem_file_setup, or an error value.
extern vfsmount *shmem_internal_mount;
extern list_head shmem_swapped_inodes;
extern mutex shmem_swapped_inodes_mutex;

// The tables of regular files (mm/shmem.cpp).
extern const inode_operations shmem_file_inode_operations;
extern const file_operations shmem_file_operations;
extern const address_space_ops shmem_aops;
void shmem_truncate_op(inode *ino);
void shmem_delete_inode_op(inode *ino);
// Gives n blocks back to a limited mount.
void shmem_blocks_free(inode *ino, unsigned long n);
// The memory charge of a file made without SHMEM_NORESERVE.
int shmem_size_charge(unsigned long flags, loff_t size);
void shmem_size_uncharge(unsigned long flags, loff_t size);

// The file system (mm/tmpfs.cpp): a new inode of the mount, or none when
// the inode limit or memory refused it.
inode *shmem_inode_new(super_block *sb, int mode, dev_t dev, unsigned long flags);
void shmem_inode_release(super_block *sb);
}

extern "C" {
// Swap-off: moves a swap-cache page back into the file that holds its
// entry; always unlocks and releases the page.
int shmem_swap_unuse(swp_entry_t entry, page *p);
}
