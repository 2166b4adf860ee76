// What the files of the VFS core share: the caches and global lists of
// files, dentries, inodes and super blocks, their locks and counters, and
// the start-up steps that fs/dcache.cpp runs in order.
#pragma once

#include <asm/cache.h>
#include <xumel/aio.h>
#include <xumel/atomic.h>
#include <xumel/binfmts.h>
#include <xumel/backing-dev.h>
#include <xumel/blkdev.h>
#include <xumel/buffer_head.h>
#include <xumel/capability.h>
#include <xumel/cdev.h>
#include <xumel/cred.h>
#include <xumel/dcache.h>
#include <xumel/fcntl.h>
#include <xumel/fdtable.h>
#include <xumel/filelock.h>
#include <xumel/fs.h>
#include <xumel/mbcache.h>
#include <xumel/mnt_namespace.h>
#include <xumel/module.h>
#include <xumel/mount.h>
#include <xumel/namei.h>
#include <xumel/namei_fast.h>
#include <xumel/pipe.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/wait.h>
#include <xumel/uaccess.h>
#include <xumel/writeback.h>

// Calls this directory's files make of each other, beside those of <xumel/binfmts.h>.
extern "C" {
// The built-in formats (fs/binfmt_script.cpp, fs/binfmt_elf.cpp).
int script_load(binprm *bprm, exception_frame *regs);
int elf_load(binprm *bprm, exception_frame *regs);
int elf_load_library(file *f);
// setup_arg_pages with the space's mmap_sem held for writing, as a loader
// that maps its segments under the same hold calls it (fs/exec.cpp).
int setup_arg_pages_locked(binprm *bprm, unsigned long stack_top, int executable_stack);
// setup_new_exec and then setup_arg_pages_locked, in one call.
int setup_new_exec_arg_pages_locked(binprm *bprm, unsigned long stack_top, int executable_stack);
// flush_old_exec returning with the new space's mmap_sem still held for
// writing, as arg_stack_init took it, success or not: on success the
// loader lets it go (the space is the task's by then); on failure exec's
// failure path does.
int flush_old_exec_locked(binprm *bprm);
}

// install_exec_creds's body, in line in the ELF loader: the new
// credentials installed and the cred_guard_mutex exec took let go (held
// across the loader's call, which no attribute can follow).
static __always_inline void install_exec_creds_in_line(binprm *bprm) NO_THREAD_SAFETY_ANALYSIS {
    commit_creds(bprm->new_cred);
    bprm->new_cred = nullptr;
    mutex_unlock(&current->cred_guard_mutex);
}

// Calls this directory's files make of each other, beside those of <xumel/fs.h>.
extern "C" {
void drop_file_write_access(file *f);
void fd_set_close_on_exec(unsigned int fd, int on);
int utimes_set_at(int dfd, const char *filename, timespec *times, int flags);
super_block *sb_get_by_dev(dev_t dev);
void emergency_remount_queue(void);
}

// Calls this directory's files make of each other, beside those of <xumel/fdtable.h>.
extern "C" {
int fd_table_grow(files_struct *files, int nr);
void fs_struct_set_pwd(fs_struct *fs, const path *p);
void fs_struct_set_root(fs_struct *fs, const path *p);
void fs_struct_replace_root_refs(const path *old_root, const path *new_root);
}

// Calls this directory's files make of each other, beside those of <xumel/filelock.h>.
extern "C" {
void locks_close_file(file *filp);
}

// Calls this directory's files make of each other, beside those of <xumel/cdev.h>.
extern "C" {
// The inode cache forgets a cleared inode's device; the last close of a
// device file drops its reference.
void inode_cdev_forget(inode *ino);
void cdev_drop(cdev *p);
void chrdev_setup(void);
}

// Calls this directory's files make of each other, beside those of <xumel/dcache.h>.
extern "C" {
dentry *dget_locked(dentry *d);
dentry *dentry_hash_lookup(dentry *parent, hashed_name *name);
int d_validate(dentry *d, dentry *parent);
int dentry_is_below(dentry *d, dentry *ancestor);
void dentry_tree_drop_for_umount(super_block *sb);
// d_delete(d), then dput(d), in one hold of the locks where it can.
void d_delete_put(dentry *d);
void d_delete_put_other(dentry *d);
dentry *d_splice_alias_dir(inode *ino, dentry *d);
char *dentry_path_from_root(dentry *d, char *buf, int buflen);
char *path_build_in_buffer(const path *p, path *root, char *buf, int buflen);
}

// Calls this directory's files make of each other, beside those of <xumel/mnt_namespace.h>.
extern "C" {
mnt_ns *create_mnt_ns(vfsmount *mnt);
int mnt_ns_install(nsproxy *set, mnt_ns *ns);
long mount_dispatch(const char *dev_name, const char *dir_name, const char *type_page,
                    unsigned long flags, void *data_page);
}

// Calls this directory's files make of each other, beside those of <xumel/mount.h>.
extern "C" {
vfsmount *mnt_alloc(const char *name);
void mnt_free(vfsmount *mnt);
void mnt_init(void);
}

// Calls this directory's files make of each other, beside those of <xumel/blkdev.h>.
extern "C" {
void bdev_fs_setup(void);
}

// Calls this directory's files make of each other, beside those of <xumel/namei.h>.
extern "C" {
int walk_user_parent(int dfd, const char *name, lookup_state *ls, char **namebuf);
int walk_path_at(int dfd, const char *name, u32 flags, lookup_state *ls);
dentry *lookup_hashed_name(dentry *base, hashed_name *name, lookup_state *ls);
dentry *lookup_last_component(lookup_state *ls);
void intent_file_release(lookup_state *ls);
}

// Calls this directory's files make of each other, beside those of <xumel/fcntl.h>.
extern "C" {
int fasync_insert_entry(int fd, file *f, fasync_struct **fapp, fasync_struct *add);
void fown_set(file *f, pid *pid, int type, int force);
void fown_signal_io(file *f, int fd, int band);
}

// Open files (fs/file_table.cpp).
extern "C" {
extern kmem_cache *filp_cachep;

// The count of open files fits a long, which is what files_nr_get gives:
// one 32-bit atomic, not a 64-bit one behind a hashed lock.
extern atomic_t nr_files_live;

// The count orders nothing: it is only compared with the limit.
static inline void files_live_add(int n) {
    __atomic_fetch_add(&nr_files_live.counter, n, __ATOMIC_RELAXED);
}

// The new record's clear: its whole lines zeroed by dcbz (the cache's
// objects lie at whole multiples of the slot size from their slab's page,
// checked at its creation), the rest of the last line by words, short of
// what the slab may keep after the object, and short of the epoll list's
// link, which the caller sets.
static constexpr unsigned FILE_CLEAR_LINES = sizeof(file) / L1_CACHE_BYTES;
static inline void file_record_clear(file *f) {
    static_assert(FILE_CLEAR_LINES == 4 && L1_CACHE_BYTES == 32 && sizeof(file) % 4 == 0);
    constexpr unsigned tail = FILE_CLEAR_LINES * L1_CACHE_BYTES;
    constexpr unsigned ep = offsetof(file, f_ep_links);
    static_assert(ep >= tail && sizeof(list_head) == 8);
    asm volatile("dcbz 0,%0\n\t"
                 "dcbz %1,%0\n\t"
                 "dcbz %2,%0\n\t"
                 "dcbz %3,%0"
                 :
                 : "r"(f), "b"(32), "b"(64), "b"(96)
                 : "memory");
    u32 *w = (u32 *)f;
#pragma clang loop unroll(full)
    for (unsigned i = tail / 4; i < sizeof(file) / 4; i++)
        if (i < ep / 4 || i >= (ep + sizeof(list_head)) / 4)
            w[i] = 0;
}

// get_empty_filp past its limit test: a new record, zeroed and set up.
static __always_inline file *get_empty_filp_below_limit(void) {
    file *f = (file *)kmem_cache_alloc_fast(filp_cachep, GFP_KERNEL);
    if (!f)
        return nullptr;
    file_record_clear(f);
    files_live_add(1);
    // The task holds its credentials: the file's reference needs no barrier.
    const cred *cr = current_cred();
    __atomic_fetch_add(&const_cast<cred *>(cr)->usage.counter, 1, __ATOMIC_RELAXED);
    f->f_cred = cr;
    INIT_LIST_HEAD(&f->fu_list);
    atomic_set(&f->f_count, 1);
    f->f_owner.lock = (rwlock_t)__RW_LOCK_UNLOCKED(&f->f_owner.lock); // in line, not a call
    spin_lock_init(&f->f_lock);
    INIT_LIST_HEAD(&f->f_ep_links);
    return f;
}

// get_empty_filp in line below the file-max limit; at it, the call, which
// lets an administrator past it.
static __always_inline file *get_empty_filp_in_line(void) {
    if (unlikely(atomic_read(&nr_files_live) >= files_stat.max_files))
        return get_empty_filp();
    return get_empty_filp_below_limit();
}

void files_table_init(unsigned long mempages);
long files_nr_get(void);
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
// Unhashes d when its count is exactly count (nobody else uses it).
void dentry_drop_if_count(dentry *d, int count);
// The shrinker's callback: prunes nr unused dentries; the unused count
// scaled by the cache pressure, or -1 without __GFP_FS.
int dentry_cache_shrink(int nr, gfp_t gfp_mask);

// The inode cache (fs/inode.cpp).
extern list_head inode_in_use_list;
extern list_head inode_unused_list;
extern anon_rwsem inode_prune_sem;
void inode_hash_setup_early(void);
void inode_cache_setup(void);
void __iget(inode *ino);
void inode_wait_on_bit(inode *ino, int bit);
int inode_cache_shrink(int nr, gfp_t gfp_mask);

// Super blocks (fs/super.cpp) and the type registry (fs/filesystems.cpp).
// The passive count an instance starts with: the bias says an active
// instance exists.
#define S_BIAS 0x40000000
extern spinlock_t sb_registry_lock;
extern list_head sb_global_list;
extern rwlock_t fs_type_list_lock;
extern fs_type *fs_type_list;
super_block *sb_alloc(fs_type *type);
void sb_put_passive(super_block *sb);
// With sb_registry_lock held: drops a passive reference; 1 when the super
// block was unlinked from the global list meanwhile.
int sb_put_passive_locked(super_block *sb) REQUIRES(sb_registry_lock);
// Every super block in turn, the registry lock dropped around fn.
void sb_for_each(void (*fn)(super_block *sb));
void sb_registry_init(void);
int fs_types_show(seq_file *m, void *v);
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
long sys_ustat(unsigned dev, void *ubuf);

// The mount tree (fs/namespace.cpp). Trees change under mnt_ns_sem held
// for writing; mount_tree_lock guards the hash, the parent, child and
// peer links, the ghost and pin counts and the namespaces' events.
extern spinlock_t mount_tree_lock;
extern anon_rwsem mnt_ns_sem;
extern int mount_event_seq;

// Copy option bits of mnt_clone and mnt_tree_copy.
enum : int {
    copy_expire = 0x01,
    copy_slave = 0x02,
    copy_all = 0x04,
    copy_make_shared = 0x08,
    copy_propagation = 0x10,
    copy_private = 0x20,
};

// The next mount of the tree at root after p, depth first, or null.
vfsmount *next_mnt(vfsmount *p, vfsmount *root);
// The first (forward) or last mount attached at (parent, d), unlocked.
vfsmount *mnt_hash_find(vfsmount *parent, dentry *d, int forward);
// mnt_lookup_child of (parent, d) given apart, so that a walk keeps them in registers.
vfsmount *mnt_lookup_child_at(vfsmount *parent, dentry *d);
int mnt_graft(vfsmount *mnt, path *p);
int mnt_tree_attach(vfsmount *source, path *dest, path *old_place);
void mnt_attach_at(vfsmount *mnt, path *p);
void mnt_link_mountpoint(vfsmount *mnt, vfsmount *parent, dentry *d);
void mnt_commit_tree(vfsmount *mnt);
void mnt_ns_bump_event(mnt_ns *ns);
void mnt_tree_unmount(vfsmount *mnt, int propagate, list_head *kill);
void mnt_release_list(list_head *head);
vfsmount *mnt_clone(vfsmount *old, dentry *root, int flag);
vfsmount *mnt_tree_copy(vfsmount *mnt, dentry *d, int flag);
int mnt_group_id_alloc(vfsmount *mnt);
void mnt_group_id_free(vfsmount *mnt);
int mnt_tree_assign_group_ids(vfsmount *mnt, int recurse);
// The mount belongs to the current task's namespace.
bool mnt_is_callers(const vfsmount *mnt);

// mnt_want_write and mnt_drop_write in line (fs/namespace.cpp): the
// writer is counted before the hold is tested; a read-only mount takes the
// count back.
static __always_inline int mnt_want_write_in_line(vfsmount *mnt) {
    mnt->mnt_writers++;
    while (unlikely(READ_ONCE(mnt->mnt_flags) & MNT_WRITE_HOLD)) {
        spin_lock(&mount_tree_lock);
        spin_unlock(&mount_tree_lock);
    }
    if (unlikely((mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY))) {
        mnt->mnt_writers--;
        return -EROFS;
    }
    return 0;
}
static __always_inline void mnt_drop_write_in_line(vfsmount *mnt) { mnt->mnt_writers--; }

// atomic_dec_and_lock in line, for a count whose last drop is common: a
// count above 1 is lowered with no lock; else the lock is taken and the
// count lowered under it, atomic against the lock-free drops, with no
// barrier (one processor; the lock's own code orders the accesses around
// it). True, with the lock held, when the count reached 0.
static __always_inline bool dec_and_lock_in_line(atomic_t *v, spinlock_t *lock)
    TRY_ACQUIRE(true, lock) NO_THREAD_SAFETY_ANALYSIS {
    if (atomic_dec_unless_one(v))
        return false;
    spin_lock(lock);
    if (__atomic_sub_fetch(&v->counter, 1, __ATOMIC_RELAXED) == 0)
        return true;
    spin_unlock(lock);
    return false;
}

// get_write_access in line (fs/namei.cpp): the writer count's sign changes
// atomically, so that a writer and a holder that denies writing never both
// get in.
// One reservation loop: the count loaded, tested and raised, where a
// compare-and-swap loop loaded it twice.
static __always_inline int get_write_access_in_line(inode *ino) {
    int old, tmp;
    asm volatile("1:	lwarx	%0,0,%2\n"
                 "	cmpwi	%0,0\n"
                 "	blt-	2f\n"
                 "	addi	%1,%0,1\n"
                 "	stwcx.	%1,0,%2\n"
                 "	bne-	1b\n"
                 "2:"
                 : "=&b"(old), "=&r"(tmp)
                 : "r"(&ino->i_writecount.counter)
                 : "cc", "memory");
    return unlikely(old < 0) ? -ETXTBSY : 0;
}

// Inode writeback (fs/fs-writeback.cpp).
int inode_writeback_one(inode *ino, writeback_request *wbc) REQUIRES(inode_table_lock);

// The lock commands of fcntl (fs/locks.cpp); ufl is the user's flock or
// flock64 record.
int fcntl_test_lock32(file *f, void *ufl);
int fcntl_test_lock64(file *f, void *ufl);
int fcntl_set_lock32(unsigned int fd, file *f, unsigned int cmd, void *ufl);
int fcntl_set_lock64(unsigned int fd, file *f, unsigned int cmd, void *ufl);
// F_GETLK64, F_SETLK64 and F_SETLKW64 of fcntl64 from the descriptor on.
long fcntl_lock64_call(unsigned int fd, unsigned int cmd, unsigned long arg);
int fcntl_lease_set(unsigned int fd, file *f, long type);
int fcntl_lease_query(file *f);

// The direction of a transfer.
enum : int { READ = 0, WRITE = 1 };

// Copies and checks a user vector of nr_segs segments into fast_pointer
// or, when longer than fast_segs, an allocated array left in *ret_pointer
// (fs/read_write.cpp): the total bytes or an error.
ssize_t iovec_copy_check(int type, const iovec *uvector, unsigned long nr_segs,
                         unsigned long fast_segs, iovec *fast_pointer, iovec **ret_pointer);

// The signal masks of the waits with a mask (fs/select.cpp): installs the
// caller's for the call, keeping the old one; an interrupted call keeps
// the caller's until the handler has run.
int poll_sigmask_install(const sigset_t *umask, size_t sigsetsize, sigset_t *saved);
void poll_sigmask_restore(const sigset_t *saved, bool interrupted);
}

// A directory that names can be looked up in: the roots of the internal
// mounts that files sit on (inotify's) are directories without a lookup.
static inline bool dir_can_lookup(const inode *ino) {
    return S_ISDIR(ino->i_mode) && ino->i_op->lookup;
}

// The caller's file-system uid owns the inode, or it has CAP_FOWNER.
static inline bool inode_owner_or_capable(const inode *ino) {
    return current_fsuid() == ino->i_uid || capable(CAP_FOWNER);
}

// The dentry and the inode of an open file.
static inline dentry *file_dentry(const file *f) { return f->f_path.dentry; }

// inode_add_bytes in line for a charge of count whole blocks, which
// leaves the odd bytes alone: the sectors made from the count by one
// 64-bit shift.
static __always_inline void inode_add_blocks_in_line(inode *ino, unsigned long count, unsigned blocksize_bits) {
    const u64 sectors = (u64)count << (blocksize_bits - 9);
    spin_guard g(&ino->i_lock);
    ino->i_blocks += sectors;
}

// inode_add_bytes in line (fs/stat.cpp), for the block allocators' charge.
static __always_inline void inode_add_bytes_in_line(inode *ino, loff_t bytes) {
    const u64 sectors = (u64)(bytes >> 9);
    const u16 rest = (u16)(bytes & 511);
    spin_guard g(&ino->i_lock);
    ino->i_blocks += sectors;
    // Whole sectors, as a block's charge is, leave the odd bytes alone.
    if (rest) {
        ino->i_bytes = (u16)(ino->i_bytes + rest);
        if (ino->i_bytes >= 512) {
            ino->i_blocks++;
            ino->i_bytes -= 512;
        }
    }
}

// fs/buffer.cpp: tasks asleep on a buffer's lock, or about to be, and
// unlock_buffer in line, for the completions that unlock every buffer they
// end (the journal's log writes): the bit is cleared before the count is
// read, as the sleepers count themselves before they test it.
extern int bh_lock_waiters;
static inline void unlock_buffer_in_line(buffer_head *bh) {
    barrier();
    __atomic_fetch_and(&bh->b_state, ~(1u << BHS_LOCKED), __ATOMIC_RELAXED);
    barrier();
    if (__atomic_load_n(&bh_lock_waiters, __ATOMIC_RELAXED))
        wake_up_bit(&bh->b_state, BHS_LOCKED);
}

// mark_buffer_dirty_inode with a buffer dirty already, up to date and on a
// list of ino's, of the device ino's buffers come from, passed over in line.
static __always_inline void mark_buffer_dirty_inode_inline(buffer_head *bh, inode *ino) {
    constexpr u32 both = 1u << BHS_UPTODATE | 1u << BHS_DIRTY;
    if ((READ_ONCE(bh->b_state) & both) == both && bh->b_assoc_owner &&
        ino->i_mapping->assoc_bdev_mapping == bh->b_home_page->mapping)
        return;
    mark_buffer_dirty_inode(bh, ino);
}

// fs/bio.cpp: the release of the common set's bios.
extern "C" void bio_fs_destructor(bio *b);
// fs/bio.cpp: the cache of vector pool idx (2 to 5).
kmem_cache *biovec_cache(unsigned idx);
// fs/buffer.cpp: the buffer heads' cache.
kmem_cache *buffer_head_cache(void);

extern "C" {
// fget_if_shared_fast out of line (fs/file_table.cpp).
file *fget_if_shared(unsigned int fd, int *fput_needed);
// Sleeps until the request is kicked, unless it already was.
void sync_kiocb_wait_kick(kiocb *iocb);
}

extern "C" {
int rw_range_check(int rw, file *f, loff_t pos, size_t count);
}

extern "C" {
// The shrinker's callback: frees up to nr_to_scan unused entries, oldest
// first; (entries / 100) x the cache pressure, counted before.
int mb_cache_shrinker_scan(int nr_to_scan, gfp_t gfp);
}

extern "C" {
void pipe_lock_two(pipe_info *a, pipe_info *b);

pipe_info *pipe_info_alloc(inode *ino);

void pipe_inode_free(inode *ino);

int pipe_create_fds(int *fd, int flags);
}

extern "C" {
int seq_path_under_root(seq_file *m, const path *p, path *root, const char *esc);

int seq_fs_path(seq_file *m, dentry *d, const char *esc);
}

// The inode as the source of its attributes: generic_fillattr's, or
// simple_getattr's where the blocks are the cached pages'. stat64 stores
// them with no record between.
struct stat_inode_source {
    inode *i;
    bool cached_blocks;
    dev_t dev() const { return i->i_sb->s_dev; }
    u64 ino() const { return i->i_ino; }
    umode_t mode() const { return i->i_mode; }
    unsigned nlink() const { return i->i_nlink; }
    uid_t uid() const { return i->i_uid; }
    gid_t gid() const { return i->i_gid; }
    dev_t rdev() const { return i->i_rdev; }
    loff_t size() const { return i_size_read(i); }
    unsigned long blksize() const { return i->i_blkbits < 32 ? 1UL << i->i_blkbits : 0; }
    u64 blocks() const {
        return cached_blocks ? (u64)i->i_mapping->nrpages << (PAGE_SHIFT - 9) : i->i_blocks;
    }
    timespec atime() const { return i->i_atime; }
    timespec mtime() const { return i->i_mtime; }
    timespec ctime() const { return i->i_ctime; }
};

// A record filled from a source of its fields.
template <class Source>
static __always_inline void stat_record_fill(stat_record *stat, const Source &s) {
    stat->dev = s.dev();
    stat->ino = s.ino();
    stat->mode = s.mode();
    stat->nlink = s.nlink();
    stat->uid = s.uid();
    stat->gid = s.gid();
    stat->rdev = s.rdev();
    stat->atime = s.atime();
    stat->mtime = s.mtime();
    stat->ctime = s.ctime();
    stat->size = s.size();
    stat->blksize = s.blksize();
    stat->blocks = s.blocks(); // last, for a caller's own count to replace
}

// generic_fillattr's body (fs/stat.cpp), in line in the file systems'
// attribute calls that add to it, which so keep no frame.
static __always_inline void generic_fillattr_in_line(inode *ino, stat_record *stat) {
    stat_record_fill(stat, stat_inode_source{ino, false});
}

// The dentry hash (fs/dcache.cpp): the table and the shift and mask it was
// sized with, in one record that a lookup reads through one address.
struct dentry_hash_table {
    hlist_head *table;
    unsigned int shift, mask;
};
extern dentry_hash_table dentry_hash;

static inline hlist_head *d_hash_chain(const dentry *parent, u32 hash) {
    const dentry_hash_table *t = &dentry_hash;
    u32 h = hash + ((u32)(unsigned long)parent ^ 0x9e370001u) / 32;
    h = h ^ ((h ^ 0x9e370001u) >> t->shift);
    return t->table + (h & t->mask);
}

// A reference taken under d_lock or dentry_tree_lock: the lock orders it.
static inline void dentry_ref_locked(dentry *d) {
    __atomic_fetch_add(&d->d_count.counter, 1, __ATOMIC_RELAXED);
}

// Names of four bytes or more compared a word at a time, each word loaded
// wherever it lies (one load on this processor), the last one ending at the
// last byte, over the words before it: no byte past either name is read.
// Shorter ones byte by byte. Both names have a byte at least: no caller
// looks up an empty one, whose compare would read one byte past each.
static inline bool dentry_name_eq(const hashed_name *a, const hashed_name *b) {
    u32 len = b->len;
    if (a->len != len)
        return false;
    // Its tests made here, where the lengths matched, and not ahead of a
    // caller's loop over candidates.
    asm("" : "+r"(len));
    const unsigned char *p = a->name, *q = b->name;
    if (len < 4) {
        if (p[0] != q[0])
            return false;
        if (len == 1)
            return true;
        if (p[1] != q[1])
            return false;
        return len == 2 || p[2] == q[2];
    }
    struct __attribute__((packed, may_alias)) name_word {
        u32 w;
    };
    const name_word *pw = (const name_word *)p, *qw = (const name_word *)q;
    for (u32 n = (len - 1) >> 2; n; n--)
        if ((pw++)->w != (qw++)->w)
            return false;
    return ((const name_word *)(p + len - 4))->w == ((const name_word *)(q + len - 4))->w;
}

// Whether a candidate, under its d_lock, still is the child named; pops
// are the parent's operations, which stay as the entry was made. The
// compare op gets a copy, so that the caller's name may stay in registers.
__attribute__((always_inline)) static inline bool
dentry_hash_matches(dentry *d, dentry *parent, const dentry_ops *pops,
                    const hashed_name *name) {
    if (d->d_parent != parent || d_unhashed(d))
        return false;
    if (unlikely(pops && pops->compare)) {
        hashed_name t = *name;
        return !pops->compare(parent, &d->d_name, &t);
    }
    return dentry_name_eq(&d->d_name, name);
}

// Under RCU the chain is walked without locks by its nodes, so that the
// end is the node's null test alone; a candidate with the hash and parent
// is confirmed under its d_lock and referenced in its own branch. The walk
// has it in line; dentry_hash_lookup is the same out of line.
// No guard: each outcome lets go in its own branch, keeping no flag across the unlock.
__attribute__((always_inline)) static inline dentry *
dentry_hash_lookup_inline(dentry *parent, const dentry_ops *pops, const hashed_name *name) {
    u32 hash = name->hash;
    rcu_read_lock();
    for (hlist_node *n = READ_ONCE(d_hash_chain(parent, hash)->first); n; n = READ_ONCE(n->next)) {
        dentry *d = hlist_entry(n, dentry, d_hash);
        if (d->d_name.hash != hash || d->d_parent != parent)
            continue;
        spin_lock(&d->d_lock);
        if (likely(dentry_hash_matches(d, parent, pops, name))) {
            dentry_ref_locked(d);
            spin_unlock(&d->d_lock);
            rcu_read_unlock();
            return d;
        }
        spin_unlock(&d->d_lock);
    }
    rcu_read_unlock();
    return nullptr;
}

// file_list_move_to for a list that is not null, in line: the unlink
// leaves the entry's links as they are, for the add to overwrite.
static inline void file_list_move_in_line(file *f, list_head *list) {
    spin_guard g(&files_list_lock);
    __list_del(f->fu_list.prev, f->fu_list.next);
    list_add(&f->fu_list, list);
}

// file_open_finish in line (fs/open.cpp), its failures through
// file_open_undo.
extern "C" file *file_open_undo(dentry *d, vfsmount *mnt, file *f, int err, bool set_up);
static __always_inline file *file_open_finish_in_line(dentry *d, vfsmount *mnt, int flags,
                                                      file *f, int (*open)(inode *, file *),
                                                      const cred *cr) {
    inode *ino = d->d_inode;
    int err;
    f->f_flags = (u32)flags;
    f->f_mode = (u32)((flags + 1) & O_ACCMODE) | file_can_seek | file_can_pread | file_can_pwrite;
    if (f->f_mode & file_can_write) {
        err = get_write_access_in_line(ino);
        if (err)
            return file_open_undo(d, mnt, f, err, false);
        if (!special_file(ino->i_mode)) {
            err = mnt_want_write_in_line(mnt);
            if (err) {
                put_write_access(ino);
                return file_open_undo(d, mnt, f, err, false);
            }
        }
    }
    if (cr && cr != f->f_cred) {
        put_cred(f->f_cred);
        f->f_cred = get_cred(cr);
    }
    f->f_mapping = ino->i_mapping;
    f->f_path.dentry = d;
    f->f_path.mnt = mnt;
    f->f_pos = 0;
    // fops_get: the operations, or none when their module is going.
    const file_operations *fop = ino->i_fop;
    if (fop && unlikely(fop->owner) && !try_module_get(fop->owner))
        fop = nullptr;
    f->f_op = fop;
    file_list_move_in_line(f, &ino->i_sb->s_files);

    if (!open && fop)
        open = fop->open;
    if (open) {
        err = open(ino, f);
        if (err)
            return file_open_undo(d, mnt, f, err, true);
    }
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    // file_ra_state_init, in line.
    f->f_ra.ra_pages = (u32)f->f_mapping->host->i_mapping->backing_dev_info->ra_pages;
    f->f_ra.spare = 0;
    f->f_ra.prev_pos = -1;

    if (f->f_flags & O_DIRECT) {
        const address_space_ops *a = f->f_mapping->a_ops;
        if (!a || (!a->direct_IO && !a->get_xip_memory)) {
            fput(f);
            return (file *)ERR_PTR(-EINVAL);
        }
    }
    return f;
}

// open_intent_to_file in line (fs/open.cpp): the walk's file, opened on
// its path unless a lookup opened it already; FINISH_IN_LINE for the
// usual open of an existing file, with file_open_finish in line too.
template <bool FINISH_IN_LINE = false>
static __always_inline file *open_intent_to_file_in_line(lookup_state *ls, int flags) {
    file *f = ls->intent.file;
    if (!f->f_path.dentry) {
        if (FINISH_IN_LINE) {
            // A task always has its credentials: no test of none.
            const cred *cr = current_cred();
            __builtin_assume(cr != nullptr);
            return file_open_finish_in_line(ls->path.dentry, ls->path.mnt, flags, f, nullptr, cr);
        }
        return file_open_finish(ls->path.dentry, ls->path.mnt, flags, f, nullptr, current_cred());
    }
    path_put(&ls->path);
    return f;
}

// atomic_dec_unless_one with its result as the branch itself: a count of 1
// is left for the caller's last-reference way, with no second test of it.
static __always_inline bool ref_dec_unless_one(atomic_t *v) {
    atomic_add_unless_goto(&v->counter, "beq", 1, -1, one);
    return true;
one:
    return false;
}

// The same for a count that may read 0 (a file's at a close, which then
// complains): a count of 1 or less is left for the caller's other way.
static __always_inline bool ref_dec_above_one(atomic_t *v) {
    atomic_add_unless_goto(&v->counter, "ble", 1, -1, low);
    return true;
low:
    return false;
}

// Two references of one holder dropped by one reservation loop unless the
// count is 2 or less: those are left for the caller's road that drops them
// one by one.
static __always_inline bool ref_sub_two_unless_last(atomic_t *v) {
    atomic_add_unless_goto(&v->counter, "ble", 2, -2, last);
    return true;
last:
    return false;
}

// dput of a dentry that is not null, in line: a count above 1 is lowered
// by reservation with no call, as dput's own road; a count of 1 goes on to
// dput_last (fs/dcache.cpp).
extern "C" void dput_last(dentry *d);
static __always_inline void dput_nonnull(dentry *d) {
    if (!ref_dec_unless_one(&d->d_count))
        dput_last(d);
}

// inode_permission's full road (fs/namei.cpp), which its quick grant
// leaves to it.
extern "C" int inode_permission_full(inode *ino, int mask);

// path_get in line.
static __always_inline void path_get_in_line(const path *p) {
    mntget(p->mnt);
    dentry_get_inline(p->dentry);
}

// path_put in line, for a caller with a frame of its own: references that
// are not the last dropped where they stand, the dentry's first.
static __always_inline void path_put_in_line(const path *p) {
    dentry *d = p->dentry;
    vfsmount *mnt = p->mnt;
    if (d)
        dput_nonnull(d);
    if (mnt) {
        mnt->mnt_expiry_mark = 0;
        if (!ref_dec_unless_one(&mnt->mnt_count))
            mntput_no_expire(mnt);
    }
}

// d_lookup in line: the hash lookup again while it finds nothing and a
// move ran meanwhile (dentry_rename_seq, fs/dcache.cpp).
extern seqlock_t dentry_rename_seq;
__attribute__((always_inline)) static inline dentry *d_lookup_inline(dentry *parent,
                                                                   const hashed_name *name) {
    dentry *d;
    u32 seq;
    do {
        seq = read_seqbegin(&dentry_rename_seq);
        d = dentry_hash_lookup_inline(parent, parent->d_op, name);
        if (d)
            break;
    } while (read_seqretry(&dentry_rename_seq, seq));
    return d;
}

// mark_buffer_dirty_inode in line: a buffer found dirty, up to date and on
// ino's own list (so on the list's device) needs only the tests.
static __always_inline void mark_buffer_dirty_inode_in_line(buffer_head *bh, inode *ino) {
    constexpr u32 both = 1u << BHS_UPTODATE | 1u << BHS_DIRTY;
    if ((READ_ONCE(bh->b_state) & both) == both && bh->b_assoc_owner == ino->i_mapping)
        return;
    mark_buffer_dirty_inode(bh, ino);
}

// kernel_read in line, for the loaders' reads of a program's headers: count
// bytes at offset into kernel memory, the count read or an error.
static __always_inline int kernel_read_in_line(file *f, unsigned long offset, char *addr,
                                               unsigned long count) {
    unsigned long limit = current->thread.addr_limit;
    loff_t pos = offset;
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    ssize_t n = vfs_read(f, addr, count, &pos);
    current->thread.addr_limit = limit;
    return (int)n;
}
