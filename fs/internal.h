// What the files of the VFS core share: the caches and global lists of
// files, dentries, inodes and super blocks, their locks and counters, and
// the start-up steps that fs/dcache.cpp runs in order.
#pragma once

#include <xumel/atomic.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/mount.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/writeback.h>

// Open files (fs/file_table.cpp).
struct open_file_counts {
    int nr_files;      // copied from the live count when read
    int nr_free_files; // always 0
    int max_files;
};
extern "C" {
extern open_file_counts files_stat;
extern kmem_cache *filp_cachep;
void files_table_init(unsigned long mempages);
long files_nr_get(void);
int file_nr_sysctl_handler(int write, int *values, unsigned int count);
void file_final_release(file *f);
// The read-only remount checks on a super block's open files.
void sb_files_revoke_write(super_block *sb);
int sb_files_allow_readonly(super_block *sb);

// Descriptor tables (fs/file.cpp).
fd_table *fd_table_alloc(unsigned int nr);
void fd_table_free_now(fd_table *fdt);

// The dentry cache (fs/dcache.cpp).
void dentry_cache_setup_early(void);
void dentry_stat_read(int *values);
// The shrinker's callback: prunes nr unused dentries; the unused count
// scaled by the cache pressure, or -1 without __GFP_FS.
int dentry_cache_shrink(int nr, gfp_t gfp_mask);

// The inode cache (fs/inode.cpp).
extern list_head inode_in_use_list;
extern list_head inode_unused_list;
extern anon_rwsem inode_prune_sem;
struct inode_counters_rec {
    int nr_inodes;
    int nr_unused;
    int dummy[5];
};
extern inode_counters_rec inode_counters;
void inode_hash_setup_early(void);
void inode_cache_setup(void);
void __iget(inode *ino);
void inode_wait_on_bit(inode *ino, int bit);
int inode_cache_shrink(int nr, gfp_t gfp_mask);

// Super blocks (fs/super.cpp) and the type registry (fs/filesystems.cpp).
extern spinlock_t sb_registry_lock;
extern list_head sb_global_list;
extern rwlock_t fs_type_list_lock;
extern fs_type *fs_type_list;
super_block *sb_alloc(fs_type *type);
void sb_put_passive(super_block *sb);
// With sb_registry_lock held: drops a passive reference; 1 when the super
// block was unlinked from the global list meanwhile.
int sb_put_passive_locked(super_block *sb);
// Every super block in turn, the registry lock dropped around fn.
void sb_for_each(void (*fn)(super_block *sb));
void sb_registry_init(void);
int fs_types_show(seq_file *m, void *v);
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
long sys_ustat(unsigned dev, void *ubuf);

// The mount tree (fs/namespace.cpp).
extern spinlock_t mount_tree_lock;

// Inode writeback (fs/fs-writeback.cpp).
int inode_writeback_one(inode *ino, writeback_request *wbc);

// The lock commands of fcntl (fs/locks.cpp); ufl is the user's flock or
// flock64 record.
int fcntl_test_lock32(file *f, void *ufl);
int fcntl_test_lock64(file *f, void *ufl);
int fcntl_set_lock32(unsigned int fd, file *f, unsigned int cmd, void *ufl);
int fcntl_set_lock64(unsigned int fd, file *f, unsigned int cmd, void *ufl);
int fcntl_lease_set(unsigned int fd, file *f, long type);
int fcntl_lease_query(file *f);
}

// The dentry and the inode of an open file.
static inline dentry *file_dentry(const file *f) { return f->f_path.dentry; }
