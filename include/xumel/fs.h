// Files, inodes, super blocks and file-system types: the records that every
// file system fills, the four operation tables through which the core calls
// it, the page-cache mapping an inode embeds, and the entry points of the
// VFS core (fs/) that other subsystems use.
#pragma once

#include <xumel/backing-dev.h>
#include <xumel/err.h>
#include <xumel/kdev_t.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/mount.h>
#include <xumel/mutex.h>
#include <xumel/prio_tree.h>
#include <xumel/radix-tree.h>
#include <xumel/rcupdate.h>
#include <xumel/rwsem.h>
#include <xumel/spinlock.h>
#include <xumel/time.h>
#include <xumel/types.h>
#include <xumel/uio.h>
#include <xumel/wait.h>

struct page;
struct inode;
struct file;
struct dentry;
struct vfsmount;
struct super_block;
struct address_space;
struct writeback_request;
struct backing_dev_info;
struct kiocb;
struct cred;
struct pid;
struct seq_file;
struct vm_area_struct;
struct lookup_state;
struct hashed_name;
struct files_struct;
struct file_lock;
struct poll_wait_table;
struct pipe_info;
struct attr_change;
struct stat_record;
struct kstatfs;
struct module;
struct block_device;
struct cdev;
struct xattr_prefix_handler;

// Inode types and permission bits.
#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000
#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IRWXUGO 00777
#define S_IALLUGO 07777
#define S_IXUGO 00111
#define S_IRUGO 00444

#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

// Directory entry types handed to list_dir callbacks: the type bits >> 12.
#define DT_UNKNOWN 0
#define DT_DIR 4
#define DT_REG 8

// Open flags of the published interface.
#define O_ACCMODE 00000003
#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
#define O_CREAT 00000100
#define O_EXCL 00000200
#define O_NOCTTY 00000400
#define O_TRUNC 00001000
#define O_APPEND 0x400
#define O_NONBLOCK 0x800
#define O_NDELAY O_NONBLOCK
#define O_SYNC 0x1000
#define FASYNC 0x2000
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define O_LARGEFILE 0x10000
#define O_DIRECT 0x20000
#define O_NOATIME 0x40000
#define O_CLOEXEC 0x80000

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

// The largest file the page cache can index.
#define MAX_LFS_FILESIZE ((loff_t)(4096ULL << 31) - 1)
#define MAX_NON_LFS 0x7fffffffLL

// A file's mode bits: what it was opened for.
enum : u32 {
    file_can_read = 0x1,
    file_can_write = 0x2,
    file_can_seek = 0x4,
    file_can_pread = 0x8,
    file_can_pwrite = 0x10,
    file_no_delay = 0x40,        // block devices: opened with O_NDELAY
    file_exclusive = 0x80,       // block devices: opened with O_EXCL
    file_ioctl_write = 0x100,    // block devices: access mode 3, ioctls only
    file_random_access = 0x1000, // file advice: no read-ahead window
};

// Super-block flags (the MS_* bits of mount(2)) and the two internal ones.
enum : u32 {
    MS_RDONLY = 0x1,
    MS_NOSUID = 0x2,
    MS_NODEV = 0x4,
    MS_NOEXEC = 0x8,
    MS_SYNCHRONOUS = 0x10,
    MS_MANDLOCK = 0x40,
    MS_DIRSYNC = 0x80,
    MS_NOATIME = 0x400,
    MS_NODIRATIME = 0x800,
    MS_SILENT = 0x8000,
    MS_POSIXACL = 0x10000,
    MS_KERNMOUNT = 0x400000,
    MS_I_VERSION = 0x800000,
    MS_ACTIVE = 0x40000000,
    MS_NOUSER = 0x80000000,
    MS_RMT_MASK = MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION,
    // Requests of mount(2) that are not super-block flags.
    MS_REMOUNT = 0x20,
    MS_BIND = 0x1000,
    MS_MOVE = 0x2000,
    MS_REC = 0x4000,
    MS_UNBINDABLE = 0x20000,
    MS_PRIVATE = 0x40000,
    MS_SLAVE = 0x80000,
    MS_SHARED = 0x100000,
    MS_RELATIME = 0x200000,
    MS_STRICTATIME = 0x1000000,
    MS_MGC_VAL = 0xC0ED0000,
    MS_MGC_MSK = 0xffff0000,
};

// umount2(2) flags.
enum : int {
    MNT_FORCE = 0x1,
    MNT_DETACH = 0x2,
    MNT_EXPIRE = 0x4,
    UMOUNT_NOFOLLOW = 0x8,
};

// Inode state bits (guarded by inode_table_lock). Waiters sleep on bit 7
// (new, locked, being freed) and bit 8 (writeback).
enum : u32 {
    I_DIRTY_SYNC = 0x1,
    I_DIRTY_DATASYNC = 0x2,
    I_DIRTY_PAGES = 0x4,
    I_NEW = 0x8,
    I_WILL_FREE = 0x10,
    I_FREEING = 0x20,
    I_CLEAR = 0x40,
    I_LOCK = 0x80,
    I_SYNC = 0x100,
    I_DIRTY = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES,
};
#define __I_LOCK 7
#define __I_SYNC 8

// Inode flags.
enum : u32 {
    S_SYNC = 0x1,
    S_NOATIME = 0x2,
    S_APPEND = 0x4,
    S_IMMUTABLE = 0x8,
    S_DEAD = 0x10,
    S_DIRSYNC = 0x40,
    S_NOCMTIME = 0x80,
    S_SWAPFILE = 0x100,
    S_PRIVATE = 0x200, // a file system's own inode: no security labels
};

struct path {
    vfsmount *mnt;
    dentry *dentry;
};

// A file's read-ahead window (mm/readahead.cpp).
struct file_ra_state {
    u32 start;      // first page of the window
    u32 size;       // pages in it
    u32 async_size; // the mark sits on start + size - async_size
    u32 spare;
    u32 ra_pages;   // largest window; 0: no read-ahead
    s32 mmap_miss;  // fault-path misses
    s64 prev_pos;   // byte position of the last read, -1 at first
};

// The page operations of a mapping: 17 slots in this order.
struct address_space_ops {
    int (*writepage)(page *p, writeback_request *wbc);
    int (*readpage)(file *f, page *p);
    void (*sync_page)(page *p);
    int (*writepages)(address_space *mapping, writeback_request *wbc);
    int (*set_page_dirty)(page *p);
    int (*readpages)(file *f, address_space *mapping, list_head *pages, unsigned nr_pages);
    int (*write_begin)(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                       page **pagep, void **fsdata);
    int (*write_end)(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     page *p, void *fsdata);
    u32 (*bmap)(address_space *mapping, u32 block);
    void (*invalidatepage)(page *p, unsigned long offset);
    int (*releasepage)(page *p, gfp_t gfp);
    ssize_t (*direct_IO)(int rw, kiocb *iocb, const iovec *iov, loff_t offset,
                         unsigned long nr_segs);
    int (*get_xip_memory)(address_space *mapping, unsigned long pgoff, int create, void **kmem,
                          unsigned long *pfn);
    int (*migratepage)(address_space *mapping, page *newpage, page *p);
    int (*launder_page)(page *p);
    int (*is_partially_uptodate)(page *p, void *desc, unsigned long from);
    int (*error_remove_page)(address_space *mapping, page *p);
};

// write_begin flags.
#define AOP_FLAG_UNINTERRUPTIBLE 0x1
#define AOP_FLAG_CONT_EXPAND 0x2
#define AOP_FLAG_NOFS 0x4
// readpage and writepage: the page was truncated while unlocked; look again.
#define AOP_TRUNCATED_PAGE 0x80001
// A writer callback of write_cache_pages kept the page dirty and unlocked it.
#define AOP_WRITEPAGE_ACTIVATE 0x80000

// Mapping flag bits above the allocation mask.
enum : unsigned long {
    AS_EIO = 22,         // a write-back failed with an I/O error
    AS_ENOSPC = 23,      // a write-back ran out of space
    AS_UNEVICTABLE = 25, // reclaim never takes its pages
};
#define AS_GFP_MASK ((1UL << 22) - 1)

// The page cache of one file or device.
struct address_space {
    inode *host;
    radix_tree page_tree; // changed under tree_lock, looked up under RCU
    spinlock_t tree_lock; // always with interrupts off
    unsigned int i_mmap_writable; // shared writable mappings
    // The process mappings of the file: the linear ones by page range, and
    // those made nonlinear.
    prio_tree_root i_mmap GUARDED_BY(i_mmap_lock);
    list_head i_mmap_nonlinear GUARDED_BY(i_mmap_lock);
    spinlock_t i_mmap_lock;
    unsigned long truncate_count; // unmapping pass sequence
    mutex unmap_mutex;            // one unmapping pass at a time
    unsigned long nrpages; // under tree_lock; read without it as an estimate
    unsigned long writeback_index; // where cyclic write-back resumes
    const address_space_ops *a_ops;
    unsigned long flags; // allocation mask and the AS_ bits
    backing_dev_info *backing_dev_info;
    spinlock_t private_lock;
    list_head assoc_buffers;            // metadata buffers to write when the inode is synced
    address_space *assoc_bdev_mapping; // whose private_lock guards assoc_buffers
};

static inline gfp_t mapping_gfp_mask(const address_space *m) { return (gfp_t)(m->flags & AS_GFP_MASK); }
static inline void mapping_set_gfp_mask(address_space *m, gfp_t mask) {
    m->flags = (m->flags & ~AS_GFP_MASK) | (mask & AS_GFP_MASK);
}
static inline bool mapping_unevictable(const address_space *m) {
    return m && (m->flags >> AS_UNEVICTABLE) & 1;
}
static inline void mapping_set_unevictable(address_space *m) { m->flags |= 1UL << AS_UNEVICTABLE; }
static inline bool mapping_writably_mapped(const address_space *m) { return m->i_mmap_writable != 0; }
// Whether the mapping's pages take part in dirty accounting.
static inline bool mapping_cap_account_dirty(const address_space *m) {
    return m->backing_dev_info && !(m->backing_dev_info->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}

// The operations of an open file: 26 slots in this order.
struct file_operations {
    module *owner;
    loff_t (*seek)(file *f, loff_t offset, int origin);
    ssize_t (*read)(file *f, char *buf, size_t count, loff_t *pos);
    ssize_t (*write)(file *f, const char *buf, size_t count, loff_t *pos);
    ssize_t (*async_read)(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos);
    ssize_t (*async_write)(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos);
    int (*list_dir)(file *f, void *ctx,
                    int (*fill)(void *ctx, const char *name, int len, loff_t off, u64 ino,
                                unsigned d_type));
    unsigned (*poll)(file *f, poll_wait_table *wait);
    int (*ioctl)(inode *ino, file *f, unsigned cmd, unsigned long arg);
    long (*ioctl_nolock)(file *f, unsigned cmd, unsigned long arg);
    long (*ioctl_compat32)(file *f, unsigned cmd, unsigned long arg);
    int (*mmap)(file *f, vm_area_struct *vma);
    int (*open)(inode *ino, file *f);
    int (*flush)(file *f, files_struct *owner);
    int (*release)(inode *ino, file *f);
    int (*fsync)(file *f, dentry *d, int datasync);
    int (*async_fsync)(kiocb *iocb, int datasync);
    int (*async_notify)(int fd, file *f, int on);
    int (*lock)(file *f, int cmd, file_lock *fl);
    ssize_t (*page_send)(file *f, page *p, int offset, size_t len, loff_t *pos, int more);
    unsigned long (*get_unmapped_area)(file *f, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    int (*flags_accept)(int flags);
    int (*flock)(file *f, int cmd, file_lock *fl);
    ssize_t (*splice_in)(pipe_info *pipe, file *out, loff_t *pos, size_t len,
                         unsigned flags);
    ssize_t (*splice_out)(file *in, loff_t *pos, pipe_info *pipe, size_t len,
                          unsigned flags);
    int (*lease_set)(file *f, long arg, file_lock **fl);
};

// The operations of an inode: 24 slots in this order.
struct inode_operations {
    int (*create)(inode *dir, dentry *d, int mode, lookup_state *ls);
    dentry *(*lookup)(inode *dir, dentry *d, lookup_state *ls);
    int (*link)(dentry *old, inode *dir, dentry *d);
    int (*unlink)(inode *dir, dentry *d);
    int (*symlink)(inode *dir, dentry *d, const char *target);
    int (*mkdir)(inode *dir, dentry *d, int mode);
    int (*rmdir)(inode *dir, dentry *d);
    int (*mknod)(inode *dir, dentry *d, int mode, dev_t dev);
    int (*rename)(inode *old_dir, dentry *old, inode *new_dir, dentry *target);
    int (*readlink)(dentry *d, char *buf, int len);
    void *(*link_follow)(dentry *d, lookup_state *ls);
    void (*link_done)(dentry *d, lookup_state *ls, void *cookie);
    void (*truncate)(inode *ino);
    int (*permission)(inode *ino, int mask);
    int (*check_acl)(inode *ino, int mask);
    int (*attr_set)(dentry *d, attr_change *attr);
    int (*attr_get)(vfsmount *mnt, dentry *d, stat_record *stat);
    int (*xattr_set)(dentry *d, const char *name, const void *value, size_t size, int flags);
    ssize_t (*xattr_get)(dentry *d, const char *name, void *value, size_t size);
    ssize_t (*xattr_list)(dentry *d, char *list, size_t size);
    int (*xattr_remove)(dentry *d, const char *name);
    void (*punch_range)(inode *ino, loff_t start, loff_t end);
    long (*fallocate)(inode *ino, int mode, loff_t offset, loff_t len);
    int (*fiemap)(inode *ino, void *req, u64 start, u64 len);
};

// The operations of a super block: 18 slots in this order.
struct super_block_ops {
    inode *(*inode_alloc)(super_block *sb);
    void (*inode_free)(inode *ino);
    void (*inode_dirtied)(inode *ino);
    int (*inode_write)(inode *ino, int wait);
    void (*inode_last_put)(inode *ino);
    void (*inode_delete)(inode *ino);
    void (*sb_teardown)(super_block *sb);
    void (*sb_write)(super_block *sb);
    int (*fs_sync)(super_block *sb, int wait);
    int (*fs_freeze)(super_block *sb);
    int (*fs_thaw)(super_block *sb);
    int (*statfs)(dentry *d, kstatfs *buf);
    int (*fs_remount)(super_block *sb, int *flags, char *data);
    void (*inode_clear_hook)(inode *ino);
    void (*forced_unmount_begin)(super_block *sb);
    int (*options_show)(seq_file *m, vfsmount *mnt);
    int (*stats_show)(seq_file *m, vfsmount *mnt);
    int (*bdev_page_release_query)(super_block *sb, page *p, gfp_t gfp);
};

// An in-memory inode.
struct inode {
    hlist_node i_hash;   // under inode_table_lock
    list_head i_list;    // in-use, unused, dirty or a private list, under inode_table_lock
    list_head i_sb_list; // the super block's inodes, under inode_table_lock
    list_head i_dentry;  // aliases, under dentry_tree_lock
    unsigned long i_ino;
    atomic_t i_count;
    unsigned int i_nlink;
    uid_t i_uid;
    gid_t i_gid;
    dev_t i_rdev;
    u64 i_version;
    loff_t i_size; // written under i_mutex, read through i_size_read
    timespec i_atime, i_mtime, i_ctime;
    // 512-byte units; inode_add_bytes and its kin under i_lock, a file
    // system's own updates under i_mutex.
    u64 i_blocks;
    unsigned int i_blkbits;
    u16 i_bytes; // bytes used in the last partial 512-byte unit
    umode_t i_mode;
    spinlock_t i_lock;
    mutex i_mutex;
    anon_rwsem i_alloc_sem;
    const inode_operations *i_op;
    const file_operations *i_fop;
    super_block *i_sb;
    file_lock *i_flock;
    address_space *i_mapping;
    address_space i_data;
    list_head i_devices;
    union {
        pipe_info *i_pipe;
        block_device *i_bdev;
        cdev *i_cdev;
    };
    u32 i_generation;
    u32 i_fsnotify_mask;
    list_head i_fsnotify_marks;
    list_head inotify_watches GUARDED_BY(inotify_mutex);
    mutex inotify_mutex;
    unsigned long i_state; // under inode_table_lock
    unsigned long dirtied_when; // jiffies of the first dirtying
    unsigned int i_flags;
    atomic_t i_writecount;
    void *i_private;
};

static inline bool inode_unhashed(const inode *ino) { return hlist_unhashed(&ino->i_hash); }

// Asynchronous-signal owner of a file.
struct fown_struct {
    rwlock_t lock;
    pid *pid;
    int pid_type; // 0 process, 1 process group, 3 single thread
    uid_t uid, euid;
    int signum; // 0: SIGIO
};

// Guards the open-file lists: the super blocks' and the terminals' lists
// and each file's link in one (file_list_lock takes it).
extern "C" spinlock_t files_list_lock;

// An open file. f_lock guards the epoll links by attribute; the open
// flags are changed under f_lock once the file is installed (during open
// nobody else sees it) and read without it, one word at a time; the
// calls that move f_pos read and write it without a lock.
struct file {
    // The super block's or a terminal's open-file list; the grace-period
    // record once the file is being freed.
    union {
        list_head fu_list GUARDED_BY(files_list_lock);
        rcu_head fu_rcuhead;
    };
    path f_path;
    const file_operations *f_op;
    spinlock_t f_lock; // the open flags and the epoll links
    atomic_t f_count;
    u32 f_flags;
    u32 f_mode;
    loff_t f_pos;
    fown_struct f_owner;
    const cred *f_cred;
    file_ra_state f_ra;
    u64 f_version;
    void *private_data;
    list_head f_ep_links GUARDED_BY(f_lock);
    address_space *f_mapping;
};

// A change of an inode's attributes (notify_change).
// Nanosecond values of utimensat: the current time, or no change.
#define UTIME_NOW ((1 << 30) - 1)
#define UTIME_OMIT ((1 << 30) - 2)

struct attr_change {
    u32 ia_valid;
    umode_t ia_mode;
    uid_t ia_uid;
    gid_t ia_gid;
    loff_t ia_size;
    timespec ia_atime, ia_mtime, ia_ctime;
    file *ia_file;
};

enum : u32 {
    ATTR_MODE = 0x1,
    ATTR_UID = 0x2,
    ATTR_GID = 0x4,
    ATTR_SIZE = 0x8,
    ATTR_ATIME = 0x10,
    ATTR_MTIME = 0x20,
    ATTR_CTIME = 0x40,
    ATTR_ATIME_SET = 0x80,
    ATTR_MTIME_SET = 0x100,
    ATTR_FORCE = 0x200,
    ATTR_KILL_SUID = 0x800,
    ATTR_KILL_SGID = 0x1000,
    ATTR_FILE = 0x2000,
    ATTR_KILL_PRIV = 0x4000,
    ATTR_OPEN = 0x8000,
    ATTR_TIMES_SET = 0x10000,
};

// What stat reports of an inode.
struct stat_record {
    u64 ino;
    dev_t dev;
    umode_t mode;
    unsigned int nlink;
    uid_t uid;
    gid_t gid;
    dev_t rdev;
    loff_t size;
    timespec atime, mtime, ctime;
    unsigned long blksize;
    u64 blocks;
};

// File-system statistics, also the statfs64 user record byte for byte.
struct kstatfs {
    u32 f_type;
    u32 f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    u32 f_fsid[2];
    u32 f_namelen;
    u32 f_frsize;
    u32 f_spare[5];
    u32 f_pad;
};
static_assert(sizeof(kstatfs) == 88);

// A kind of file system.
struct fs_type {
    const char *name;
    int fs_flags;
    int (*get_sb)(fs_type *type, int flags, const char *dev_name, void *data, vfsmount *mnt);
    void (*kill_super)(super_block *sb);
    module *owner;
    fs_type *next;
    list_head fs_supers; // instances, newest first
};

enum : int {
    FS_REQUIRES_DEV = 0x1,
    FS_HAS_SUBTYPE = 0x4,
    FS_REVAL_DOT = 0x4000,
    FS_RENAME_DOES_D_MOVE = 0x8000,
};

// One instance of a file system.
// How far a super block is frozen.
enum : int { SB_UNFROZEN = 0, SB_FREEZE_WRITE = 1, SB_FREEZE_TRANS = 2 };

struct super_block {
    list_head s_list; // all super blocks, in creation order, under sb_registry_lock
    dev_t s_dev;
    unsigned long s_blocksize;
    u8 s_blocksize_bits;
    u8 s_dirt;
    loff_t s_maxbytes;
    fs_type *s_type;
    const super_block_ops *s_op;
    const void *dq_op;
    const void *s_qcop;
    const void *s_export_op;
    u32 s_flags;
    unsigned long s_magic;
    dentry *s_root;
    anon_rwsem s_umount;
    mutex s_lock;
    int s_count; // passive references, under sb_registry_lock
    int s_need_sync;
    atomic_t s_active;
    const xattr_prefix_handler *const *s_xattr; // null-terminated
    list_head s_inodes; // under inode_table_lock
    hlist_head s_anon;  // under dentry_tree_lock
    list_head s_files GUARDED_BY(files_list_lock);
    list_head s_dentry_lru; // under dentry_tree_lock
    int s_nr_dentry_unused; // under dentry_tree_lock; read without it as an estimate
    block_device *s_bdev;
    backing_dev_info *s_bdi;
    void *s_mtd;
    list_head s_instances; // the file system type's, under sb_registry_lock
    struct {
        mutex dqio_mutex;
        mutex dqonoff_mutex;
        anon_rwsem dqptr_sem;
    } s_dquot;
    int s_frozen; // SB_UNFROZEN, SB_FREEZE_WRITE or SB_FREEZE_TRANS
    wait_queue_head_t s_wait_unfrozen;
    char s_id[32];
    void *s_fs_info;
    u32 s_mode; // how the device was opened: 1 read, 3 read and write
    mutex s_vfs_rename_mutex;
    u32 s_time_gran; // ns
    char *s_subtype;
    char *s_options;
};

// The counters of /proc/sys/fs: open files (fs/file_table.cpp) and inodes
// (fs/inode.cpp).
struct open_file_counts {
    int nr_files;      // copied from the live count when read
    int nr_free_files; // always 0
    int max_files;
};
struct inode_counters_rec {
    int nr_inodes;
    int nr_unused;
    int dummy[5];
};
struct sysctl_table;

extern "C" {
extern open_file_counts files_stat;
extern inode_counters_rec inode_counters;
// "file-nr": the live count of open files, then the integers.
int file_nr_sysctl_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                           loff_t *ppos);

// Open files and descriptors (fs/file_table.cpp, fs/file.cpp).
file *get_empty_filp(void);
int init_file(file *f, vfsmount *mnt, dentry *d, u32 mode, const file_operations *fop);
file *alloc_file(vfsmount *mnt, dentry *d, u32 mode, const file_operations *fop);
file *fget(unsigned int fd);
void fput(file *f);
void file_put_unopened(file *f);
void file_list_move_to(file *f, list_head *list);
void file_list_unlink(file *f);
void file_list_lock(void) ACQUIRE(files_list_lock);
void file_list_unlock(void) RELEASE(files_list_lock);
int get_max_files(void);
int fd_alloc_from(unsigned int start, u32 flags);
int get_unused_fd(void);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, file *f);
int filp_close(file *f, files_struct *owner);
int current_umask(void);

// Read, write and seek (fs/read_write.cpp).
ssize_t vfs_read(file *f, char *buf, size_t count, loff_t *pos);
ssize_t vfs_write(file *f, const char *buf, size_t count, loff_t *pos);
ssize_t vfs_readv(file *f, const iovec *vec, unsigned long vlen, loff_t *pos);
ssize_t vfs_writev(file *f, const iovec *vec, unsigned long vlen, loff_t *pos);
ssize_t do_sync_read(file *f, char *buf, size_t len, loff_t *ppos);
ssize_t do_sync_write(file *f, const char *buf, size_t len, loff_t *ppos);
loff_t vfs_llseek(file *f, loff_t offset, int origin);
loff_t default_llseek(file *f, loff_t offset, int origin);
loff_t generic_file_llseek(file *f, loff_t offset, int origin);
loff_t generic_file_llseek_unlocked(file *f, loff_t offset, int origin);
loff_t no_llseek(file *f, loff_t offset, int origin);
extern const file_operations generic_ro_fops;
long sys_read(unsigned int fd, char *buf, size_t count);
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
long sys_readv(unsigned long fd, const iovec *vec, unsigned long vlen);
long sys_writev(unsigned long fd, const iovec *vec, unsigned long vlen);
long sys_preadv(unsigned long fd, const iovec *vec, unsigned long vlen, unsigned long pos_l,
                unsigned long pos_h);
long sys_pwritev(unsigned long fd, const iovec *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h);
long sys_lseek(unsigned int fd, off_t offset, unsigned int origin);
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
                loff_t *result, unsigned int origin);
long sys_sendfile(int out_fd, int in_fd, off_t *offset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count);

// Reading directories (fs/readdir.cpp): the fill callback gets (context,
// name, length, offset, inode number, d_type) and stops the walk with a
// non-zero result.
int vfs_readdir(file *f, int (*fill)(void *ctx, const char *name, int len, loff_t off, u64 ino,
                                     unsigned d_type),
                void *ctx);
long sys_getdents64(unsigned int fd, void *dirent, unsigned int count);
long sys_getdents(unsigned int fd, void *dirent, unsigned int count);
long sys_old_readdir(unsigned int fd, void *dirent, unsigned int count);

// The inode cache (fs/inode.cpp).
inode *new_inode(super_block *sb);
inode *iget_locked(super_block *sb, unsigned long ino);
inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                    int (*set)(inode *, void *), void *data);
inode *ilookup(super_block *sb, unsigned long ino);
inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                       void *data);
int insert_inode_locked(inode *ino);
int insert_inode_locked4(inode *ino, unsigned long hashval, int (*test)(inode *, void *),
                         void *data);
void __insert_inode_hash(inode *ino, unsigned long hashval);
void remove_inode_hash(inode *ino);
void inode_add_to_lists(super_block *sb, inode *ino);
void unlock_new_inode(inode *ino);
inode *igrab(inode *ino);
void iput(inode *ino);
void generic_drop_inode(inode *ino);
void generic_delete_inode(inode *ino);
int generic_detach_inode(inode *ino);
void clear_inode(inode *ino);
int invalidate_inodes(super_block *sb);
unsigned long iunique(super_block *sb, unsigned long max_reserved);
int inode_init_always(super_block *sb, inode *ino);
void inode_init_once(void *ino);
void inode_init_zeroed(void *ino);
void address_space_init_once(address_space *mapping);
void init_special_inode(inode *ino, umode_t mode, dev_t dev);
void touch_atime(vfsmount *mnt, dentry *d);
void file_update_time(file *f);
int inode_needs_sync(inode *ino);
u32 bmap(inode *ino, u32 block);
int inode_wait(void *word);
timespec current_fs_time(super_block *sb);

// Bad inodes (fs/bad_inode.cpp).
void make_bad_inode(inode *ino);
int is_bad_inode(inode *ino);
void iget_failed(inode *ino);

// Attribute changes (fs/attr.cpp).
int notify_change(dentry *d, attr_change *attr);
int inode_change_ok(const inode *ino, attr_change *attr);
int inode_setattr(inode *ino, attr_change *attr);
int inode_newsize_ok(const inode *ino, loff_t offset);
long sys_utime(const char *filename, const s32 *times);
long sys_utimes(const char *filename, timeval *utimes);
long sys_futimesat(int dfd, const char *filename, timeval *utimes);
long sys_utimensat(int dfd, const char *filename, timespec *utimes, int flags);
void fsstack_copy_inode_size(inode *dst, const inode *src);
void fsstack_copy_attr_all(inode *dst, const inode *src, int (*get_nlinks)(inode *, const inode *));

// Attributes and statistics (fs/stat.cpp).
void generic_fillattr(inode *ino, stat_record *stat);
int vfs_getattr(vfsmount *mnt, dentry *d, stat_record *stat);
int vfs_fstatat(int dfd, const char *filename, stat_record *stat, int flag);
int vfs_stat(const char *filename, stat_record *stat);
int vfs_lstat(const char *filename, stat_record *stat);
int vfs_fstat(unsigned int fd, stat_record *stat);
void inode_add_bytes(inode *ino, loff_t bytes);
void inode_add_bytes_unlocked(inode *ino, loff_t bytes);
void inode_sub_bytes(inode *ino, loff_t bytes);
loff_t inode_get_bytes(inode *ino);
void inode_set_bytes(inode *ino, loff_t bytes);
long sys_stat(const char *filename, void *statbuf);
long sys_lstat(const char *filename, void *statbuf);
long sys_fstat(unsigned int fd, void *statbuf);
long sys_oldstat(const char *filename, void *statbuf);
long sys_oldlstat(const char *filename, void *statbuf);
long sys_oldfstat(unsigned int fd, void *statbuf);
long sys_stat64(const char *filename, void *statbuf);
long sys_lstat64(const char *filename, void *statbuf);
long sys_fstat64(unsigned long fd, void *statbuf);
long sys_fstatat64(int dfd, const char *filename, void *statbuf, int flag);
long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz);
long sys_readlink(const char *path, char *buf, int bufsiz);

// Opening and the attribute calls (fs/open.cpp).
int vfs_statfs(dentry *d, kstatfs *buf);
int nonseekable_open(inode *ino, file *f);
int generic_file_open(inode *ino, file *f);
// Makes f (from get_empty_filp) an open file of (mnt, d), whose references
// it takes; on failure everything is released.
file *file_open_finish(dentry *d, vfsmount *mnt, int flags, file *f,
                       int (*open)(inode *, file *), const cred *cr);
file *dentry_open(dentry *d, vfsmount *mnt, int flags, const cred *cr);
file *open_intent_to_file(lookup_state *ls, int flags);
file *lookup_instantiate_filp(lookup_state *ls, dentry *d, int (*open)(inode *, file *));
int dentry_truncate(dentry *d, loff_t length, u32 time_attrs, file *filp);
// Freezing the instance on a block device (fs/block_dev.cpp).
super_block *freeze_bdev(block_device *bdev);
int thaw_bdev(block_device *bdev, super_block *sb);
int file_allocate_range(file *f, int mode, loff_t offset, loff_t len);
long sys_open(const char *filename, int flags, int mode);
long sys_openat(int dfd, const char *filename, int flags, int mode);
long sys_creat(const char *pathname, int mode);
long sys_truncate(const char *pathname, long length);
long sys_truncate64(const char *pathname, loff_t length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_ftruncate64(unsigned int fd, loff_t length);
long sys_fallocate(int fd, int mode, loff_t offset, loff_t len);
long sys_chmod(const char *filename, unsigned mode);
long sys_fchmodat(int dfd, const char *filename, unsigned mode);
long sys_fchmod(unsigned int fd, unsigned mode);
long sys_chown(const char *filename, uid_t user, gid_t group);
long sys_lchown(const char *filename, uid_t user, gid_t group);
long sys_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag);
long sys_fchown(unsigned int fd, uid_t user, gid_t group);
long sys_access(const char *filename, int mode);
long sys_faccessat(int dfd, const char *filename, int mode);
long sys_chdir(const char *filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(const char *filename);
long sys_statfs(const char *pathname, void *buf);
long sys_statfs64(const char *pathname, size_t sz, void *buf);
long sys_fstatfs(unsigned int fd, void *buf);
long sys_fstatfs64(unsigned int fd, size_t sz, void *buf);
long sys_vhangup(void);

// The NFS service control call (fs/nfsctl.cpp).
long sys_nfsservctl(int cmd, void *arg, void *res);

// Permission checks and names (fs/namei.cpp).
int generic_permission(inode *ino, int mask, int (*check_acl)(inode *, int));
int inode_permission(inode *ino, int mask);
void path_get(const path *p);
void path_put(const path *p);

// Super blocks and file-system types (fs/super.cpp, fs/filesystems.cpp).
int register_filesystem(fs_type *type);
int unregister_filesystem(fs_type *type);
fs_type *get_fs_type(const char *name);
void fs_type_hold(fs_type *type);
void fs_type_release(fs_type *type);
int filesystem_list_print(char *buf);
super_block *sget(fs_type *type, int (*test)(super_block *, void *),
                  int (*set)(super_block *, void *), void *data);
int set_anon_super(super_block *s, void *data);
// The instance's end, called with s_umount held for writing: it is let go.
void kill_anon_super(super_block *sb) RELEASE(sb->s_umount);
void kill_litter_super(super_block *sb) RELEASE(sb->s_umount);
void generic_shutdown_super(super_block *sb) RELEASE(sb->s_umount);
void deactivate_super(super_block *sb);
void deactivate_locked_super(super_block *sb) RELEASE(sb->s_umount);
int get_sb_nodev(fs_type *type, int flags, void *data,
                 int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
int get_sb_single(fs_type *type, int flags, void *data,
                  int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
int get_sb_ns(fs_type *type, int flags, void *data,
              int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
// The one instance of the type on the named block device, found or filled.
int get_sb_bdev(fs_type *type, int flags, const char *dev_name, void *data,
                int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
void kill_block_super(super_block *sb) RELEASE(sb->s_umount);
void lock_super(super_block *sb) ACQUIRE(sb->s_lock);
void unlock_super(super_block *sb) RELEASE(sb->s_lock);
// A guard over a super block's s_lock, taken and let go by lock_super and
// unlock_super: super_guard g(&sb->s_lock).
static inline void super_lock_take(mutex *l) ACQUIRE(l) NO_THREAD_SAFETY_ANALYSIS {
    lock_super(container_of(l, super_block, s_lock));
}
static inline void super_lock_give(mutex *l) RELEASE(l) NO_THREAD_SAFETY_ANALYSIS {
    unlock_super(container_of(l, super_block, s_lock));
}
using super_guard = lock_guard<plain_lock_ops<mutex, super_lock_take, super_lock_give>>;

super_block *get_super(block_device *bdev);
// The live instance on bdev with an active reference and s_umount held
// for writing, or null.
super_block *sb_get_active_by_bdev(block_device *bdev);
// Instances on a device that goes away move to the default device.
void sb_bdi_prune(backing_dev_info *bdi);
void drop_super(super_block *sb) RELEASE_SHARED(sb->s_umount);
int sb_remount(super_block *sb, int flags, void *data, int force);
// Queues the write of every mounted file system (fs/sync.cpp).
void emergency_sync_queue(void);
void super_write_all_dirty(void);
vfsmount *vfs_kern_mount(fs_type *type, int flags, const char *name, void *data);
vfsmount *kern_mount_data(fs_type *type, void *data);
vfsmount *do_kern_mount(const char *fstype, int flags, const char *name, void *data);

// Writing a whole file system out, and one file's range (fs/sync.cpp).
int sync_filesystem(super_block *sb);
int file_fsync(file *f, dentry *d, int datasync);
long sys_sync(void);
long sys_fsync(unsigned int fd);
long sys_fdatasync(unsigned int fd);
long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes);
// A device's cache written (and waited for) (fs/block_dev.cpp); no device: 0.
int bdev_flush_pages(block_device *bdev, int wait);
int sync_blockdev(block_device *bdev);
// /proc/sys/vm/drop_caches (fs/drop_caches.cpp).
extern int sysctl_drop_caches;
int drop_caches_handler(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int vfs_fsync_range(file *f, dentry *d, loff_t start, loff_t end, int datasync);
int vfs_fsync(file *f, dentry *d, int datasync);

// Denies writing to the file's inode while a deny-write mapping exists:
// 0, or -ETXTBSY while it is open for writing (fs/namei.cpp).
int inode_deny_write(file *f);
void inode_allow_write(file *f);
// File locks (fs/locks.cpp): -EAGAIN when a mandatory lock conflicts with
// a shared mapping or an open for truncation; the region check of a
// truncation; the lease break of an open.
int mandatory_lock_conflict(inode *i);
int locks_mandatory_area(int read_write, inode *ino, file *filp, loff_t offset, size_t count);
int __break_lease(inode *ino, unsigned int mode);

// Inode writeback (fs/fs-writeback.cpp).
void __mark_inode_dirty(inode *ino, int flags);
int write_inode_now(inode *ino, int sync);
int sync_inode(inode *ino, writeback_request *wbc);
void writeback_inodes_sb(super_block *sb);
int writeback_inodes_sb_if_idle(super_block *sb);
void sync_inodes_sb(super_block *sb);

// Start-up (fs/dcache.cpp).
void vfs_caches_setup_early(void);
void vfs_caches_setup(unsigned long mempages);
}

static inline void mark_inode_dirty(inode *ino) { __mark_inode_dirty(ino, I_DIRTY); }
// __mark_inode_dirty with its first test in line: an inode that has every
// one of flags already, and whose volume has no dirtying hook to run for
// them, is left as it is without the call.
static __always_inline void mark_inode_dirty_inline(inode *ino, int flags) {
    const super_block_ops *op = ino->i_sb->s_op;
    if (!(flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) || !op || !op->inode_dirtied) {
        barrier();
        if ((ino->i_state & (unsigned)flags) == (unsigned)flags)
            return;
    }
    __mark_inode_dirty(ino, flags);
}
static inline void mark_inode_dirty_sync(inode *ino) { __mark_inode_dirty(ino, I_DIRTY_SYNC); }

static inline void inc_nlink(inode *ino) { ino->i_nlink++; }
static inline void drop_nlink(inode *ino) { ino->i_nlink--; }
static inline void clear_nlink(inode *ino) { ino->i_nlink = 0; }

static inline loff_t i_size_read(const inode *ino) { return READ_ONCE(ino->i_size); }
static inline void i_size_write(inode *ino, loff_t size) { ino->i_size = size; }

// a > b for sizes, which are never negative, by the low words when the
// high words match, as they do but once in 4 GiB of growth.
static __always_inline bool size_above(u64 a, u64 b) {
    const u32 ah = (u32)(a >> 32), bh = (u32)(b >> 32);
    if (likely(ah == bh))
        return (u32)a > (u32)b;
    return ah > bh;
}

static inline bool IS_APPEND(const inode *ino) { return ino->i_flags & S_APPEND; }
static inline bool IS_IMMUTABLE(const inode *ino) { return ino->i_flags & S_IMMUTABLE; }
static inline bool IS_SWAPFILE(const inode *ino) { return ino->i_flags & S_SWAPFILE; }
static inline bool IS_NOCMTIME(const inode *ino) { return ino->i_flags & S_NOCMTIME; }
static inline bool special_file(umode_t mode) {
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

static inline bool IS_RDONLY(const inode *ino) { return ino->i_sb->s_flags & MS_RDONLY; }

#define FLOCK_VERIFY_READ 1
#define FLOCK_VERIFY_WRITE 2
// fallocate: keep the file size.
#define FALLOC_FL_KEEP_SIZE 0x1

static inline int break_lease(inode *ino, unsigned int mode) {
    if (ino->i_flock)
        return __break_lease(ino, mode);
    return 0;
}

static inline file *get_file(file *f) {
    __atomic_fetch_add(&f->f_count.counter, 1, __ATOMIC_RELAXED);
    return f;
}
static inline inode *file_inode(const file *f) { return f->f_mapping->host; }
static inline bool file_on_noexec_mount(const file *f) {
    return f->f_path.mnt && (f->f_path.mnt->mnt_flags & MNT_NOEXEC);
}

// Set-group-ID without group execute marks a file for mandatory locking.
static inline bool mandatory_locking_on(const inode *i) {
    return i->i_sb && (i->i_sb->s_flags & MS_MANDLOCK) && (i->i_mode & 0x408) == 0x400;
}
static inline long file_count(const file *f) { return __atomic_load_n(&f->f_count.counter, __ATOMIC_RELAXED); }

// The "fs" node under /sys (fs/namespace.cpp).
struct kobject;
extern "C" kobject *fs_kobj;
