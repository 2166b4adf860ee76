// ioctl: the commands the core answers for every file (descriptor flags,
// non-blocking and asynchronous mode, sizes, freezing, extent maps) and
// for regular files (block mapping, bytes left, space reservation); the
// rest goes to the file's own table.
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fiemap.h>
#include <xumel/ioctl.h>
#include <xumel/pagemap.h>
#include <xumel/sched.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

// The file's own ioctl: the unlocked slot first, then the plain one.
static long ioctl_call_file(file *f, unsigned int cmd, unsigned long arg) {
    if (!f->f_op)
        return -ENOTTY;
    // -ENOIOCTLCMD is a kernel-internal code for an unknown command and must not reach user space,
    // so it becomes -EINVAL here. A file with neither slot ends at -ENOTTY.
    if (f->f_op->ioctl_nolock) {
        long err = f->f_op->ioctl_nolock(f, cmd, arg);
        return err == -ENOIOCTLCMD ? -EINVAL : err;
    }
    if (f->f_op->ioctl)
        return f->f_op->ioctl(file_dentry(f)->d_inode, f, cmd, arg);
    return -ENOTTY;
}

// A flag passes only if both the core and the file system know it. On refusal fi_flags is
// overwritten with just the offending bits, which ioctl_fiemap copies back so the caller can see
// them. With fs_flags of FIEMAP_FLAG_SYNC, a request for SYNC and XATTR returns -EBADR and leaves
// XATTR.
extern "C" int fiemap_check_flags(fiemap_request *fieinfo, u32 fs_flags) {
    u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
    if (incompat) {
        fieinfo->fi_flags = incompat;
        return -EBADR;
    }
    return 0;
}
EXPORT_KSYM(fiemap_check_flags);

// Each mask names specific flags that imply a more general one, so a caller that knows only the
// general flag still reads the extent correctly.
#define SET_UNKNOWN_FLAGS (FIEMAP_EXTENT_DELALLOC)
#define SET_NO_UNMOUNTED_IO_FLAGS (FIEMAP_EXTENT_DATA_ENCRYPTED)
#define SET_NOT_ALIGNED_FLAGS (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE)

// Returns 0 to go on, 1 to stop because the array is full or the extent was the last, or -EFAULT.
// With room for two extents, the first call returns 0 and the second stores its extent and returns
// 1.
extern "C" int fiemap_fill_next_extent(fiemap_request *fieinfo, u64 logical, u64 phys, u64 len,
                                       u32 flags) {
    // Only counting.
    if (fieinfo->fi_extents_max == 0) {
        // No array was given, so the user pointer is never touched and the count alone grows.
        fieinfo->fi_extents_mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
        return 1;
    if (flags & SET_UNKNOWN_FLAGS)
        flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & SET_NO_UNMOUNTED_IO_FLAGS)
        flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & SET_NOT_ALIGNED_FLAGS)
        flags |= FIEMAP_EXTENT_NOT_ALIGNED;
    // Zeroed first, so that fields not set below carry no kernel stack contents to user space.
    fiemap_extent extent = {};
    extent.fe_logical = logical;
    extent.fe_physical = phys;
    extent.fe_length = len;
    extent.fe_flags = flags;
    // A user address: used for pointer arithmetic and copy_to_user, never dereferenced.
    fiemap_extent *dest = fieinfo->fi_extents_start + fieinfo->fi_extents_mapped;
    if (copy_to_user(dest, &extent, sizeof(extent)))
        return -EFAULT;
    // Counted only after the copy succeeds, so a faulting extent is not reported as mapped.
    fieinfo->fi_extents_mapped++;
    if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
        return 1;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}
EXPORT_KSYM(fiemap_fill_next_extent);

// Walks the file with get_block and holds one extent back in logical, phys and size, because only
// the next lookup tells whether it is the last. A size of 0 means nothing is pending. Take
// 4096-byte blocks and a contiguous 12288-byte file asked for in full: if the first lookup maps
// all of it, block becomes 3 and past_eof is set; the lookup of block 3 finds a hole and the
// extent goes out with FIEMAP_EXTENT_LAST. The caller provides the locking, as
// generic_block_fiemap does with i_mutex.
extern "C" int __generic_block_fiemap(inode *ino, fiemap_request *fieinfo, u64 start, u64 len,
                                      get_block_t *get_block) {
    int ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
    if (ret)
        return ret;
    unsigned bits = ino->i_blkbits;
    u64 isize = (u64)i_size_read(ino);
    u64 block = start >> bits;
    s64 length = (s64)min(len, isize);
    // The request covers the whole file: the last extent ends the map.
    bool whole_file = (u64)length < len;
    u64 logical = 0, phys = 0, size = 0;
    u32 flags = FIEMAP_EXTENT_MERGED;
    bool past_eof = false;
    do {
        // Fresh on every pass, so the mapped state of the previous lookup cannot leak into this
        // one.
        buffer_head tmp = {};
        // Going in, b_size is the number of bytes wanted; coming back, the number mapped
        // contiguously. The cap keeps large lengths within its range.
        tmp.b_size = (u32)min<s64>(length, 0x7fffffff);
        // The final 0 asks for a lookup only: no blocks are allocated for holes.
        ret = get_block(ino, block, &tmp, 0);
        if (ret)
            break;
        if (!buffer_mapped(&tmp)) {
            // A hole.
            length -= (s64)1 << bits;
            block++;
            if ((block << bits) >= isize)
                past_eof = true;
            // The first hole past the end makes the pending extent the last.
            if (past_eof && size) {
                flags = FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST;
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
            }
            if (length <= 0 || past_eof)
                break;
        } else {
            // The requested range is used up but the file has more data, so the pending extent
            // goes out without the last flag. When the whole file was asked for, the walk
            // continues until a hole at or past its end.
            if (length <= 0 && !whole_file) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                break;
            }
            if (size) {
                // Another mapped run was found, so the pending one is not the last and can be
                // reported before it is replaced.
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                if (ret)
                    break;
            }
            logical = block << bits;
            phys = tmp.b_blocknr << bits;
            size = tmp.b_size;
            flags = FIEMAP_EXTENT_MERGED;
            length -= tmp.b_size;
            block += tmp.b_size >> bits;
            if ((block << bits) >= isize)
                past_eof = true;
        }
        // A sparse file is stepped through one block at a time, so a long walk must give other
        // tasks a chance to run.
        _cond_resched();
    } while (true);
    // A full array is not an error.
    return ret == 1 ? 0 : ret;
}
EXPORT_KSYM(__generic_block_fiemap);

extern "C" int generic_block_fiemap(inode *ino, fiemap_request *fieinfo, u64 start, u64 len,
                                    get_block_t *get_block) {
    mutex_guard g(&ino->i_mutex);
    return __generic_block_fiemap(ino, fieinfo, start, len, get_block);
}
EXPORT_KSYM(generic_block_fiemap);

static int ioctl_fiemap(file *f, unsigned long arg) {
    inode *ino = file_dentry(f)->d_inode;
    super_block *sb = ino->i_sb;
    fiemap_user *ufiemap = (fiemap_user *)arg;
    if (!ino->i_op->fiemap)
        return -EOPNOTSUPP;
    fiemap_user fm;
    if (copy_from_user(&fm, ufiemap, sizeof(fm)))
        return -EFAULT;
    // Also bounds the array size multiplied out for access_ok below.
    if (fm.fm_extent_count > FIEMAP_MAX_EXTENTS)
        return -EINVAL;
    if (fm.fm_length == 0)
        return -EINVAL;
    u64 maxbytes = (u64)sb->s_maxbytes;
    if (fm.fm_start > maxbytes)
        return -EFBIG;
    u64 len = fm.fm_length;
    // Written as a subtraction because start plus length could wrap. With maxbytes 1000, start 900
    // and length 200, 800 is below 900 and the length is cut to 100.
    if (len > maxbytes || maxbytes - len < fm.fm_start)
        len = maxbytes - fm.fm_start;
    // The extent array lies directly behind the header in user memory.
    fiemap_request fieinfo = { fm.fm_flags, 0, fm.fm_extent_count,
                               (fiemap_extent *)(ufiemap + 1) };
    if (fieinfo.fi_extents_max &&
        !access_ok(fieinfo.fi_extents_start, fieinfo.fi_extents_max * sizeof(fiemap_extent)))
        return -EFAULT;
    // Writing dirty data out first lets blocks not yet allocated get their place on disk before
    // they are mapped.
    if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC)
        filemap_write_and_wait(ino->i_mapping);
    int error = ino->i_op->fiemap(ino, &fieinfo, fm.fm_start, len);
    // Copied back even after an error, since the flags may hold the refused bits and the count the
    // extents already stored.
    fm.fm_flags = fieinfo.fi_flags;
    fm.fm_mapped_extents = fieinfo.fi_extents_mapped;
    if (copy_to_user(ufiemap, &fm, sizeof(fm)))
        error = -EFAULT;
    return error;
}

// The reservation record: whence, start and length at their offsets.
struct space_resv {
    s16 l_type;
    s16 l_whence;
    // Explicit padding that puts l_start at offset 8; the record is copied raw from user space, so
    // its layout must not shift.
    s32 pad;
    s64 l_start;
    s64 l_len;
    s32 l_sysid;
    u32 l_pid;
    s32 l_pad[4];
};
static_assert(sizeof(space_resv) == 48);

static int ioctl_space_reserve(file *f, unsigned long arg) {
    space_resv sr;
    if (copy_from_user(&sr, (void *)arg, sizeof(sr)))
        return -EFAULT;
    inode *ino = file_dentry(f)->d_inode;
    // Turns l_start into an absolute offset: with SEEK_CUR, position 4096 and l_start 100 give
    // 4196.
    switch (sr.l_whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        sr.l_start += f->f_pos;
        break;
    case SEEK_END:
        sr.l_start += i_size_read(ino);
        break;
    default:
        return -EINVAL;
    }
    // FALLOC_FL_KEEP_SIZE reserves the space without changing the file size, even past the end.
    return file_allocate_range(f, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

static long ioctl_regular_file(file *f, unsigned int cmd, unsigned long arg) {
    inode *ino = file_dentry(f)->d_inode;
    int *p = (int *)arg;
    switch (cmd) {
    case FIBMAP: {
        address_space *mapping = f->f_mapping;
        if (!mapping->a_ops->bmap)
            return -EINVAL;
        if (!capable(PRIV_RAW_IO))
            return -EPERM;
        int block;
        // The same user int carries the file block number in and the device block number out.
        if (get_user(block, p))
            return -EFAULT;
        int res = (int)mapping->a_ops->bmap(mapping, (u32)block);
        return put_user(res, p);
    }
    case FIONREAD:
        // Size 1000 at position 400 gives 600; a position past the end gives a negative number.
        return put_user((int)(i_size_read(ino) - f->f_pos), p);
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
        return ioctl_space_reserve(f, arg);
    }
    return ioctl_call_file(f, cmd, arg);
}

static int ioctl_fionbio(file *f, int *argp) {
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    // Taken after get_user, which may sleep. The lock keeps this read-modify-write of f_flags from
    // losing another flag change made under it.
    spin_guard g(&f->f_lock);
    if (on)
        f->f_flags |= O_NONBLOCK;
    else
        f->f_flags &= ~O_NONBLOCK;
    return 0;
}

static int ioctl_fioasync(unsigned int fd, file *f, int *argp) {
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    u32 flag = on ? FASYNC : 0;
    int error = 0;
    // The file's handler is called only when the state really changes; f_flags is not updated
    // here. Asking for the current state succeeds even without a handler.
    if ((flag ^ f->f_flags) & FASYNC) {
        if (f->f_op && f->f_op->async_notify)
            error = f->f_op->async_notify((int)fd, f, on);
        else
            error = -ENOTTY;
    }
    // A handler may return a positive value for success, which user space sees as 0.
    return error < 0 ? error : 0;
}

static int ioctl_fsfreeze(file *f) {
    super_block *sb = file_dentry(f)->d_inode->i_sb;
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    if (!sb->s_op->fs_freeze)
        return -EOPNOTSUPP;
    if (!sb->s_bdev)
        return -EINVAL;
    // Gives back a super block or an encoded error; only the error matters to the caller.
    sb = freeze_bdev(sb->s_bdev);
    return IS_ERR(sb) ? (int)PTR_ERR(sb) : 0;
}

static int ioctl_fsthaw(file *f) {
    super_block *sb = file_dentry(f)->d_inode->i_sb;
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    if (!sb->s_bdev)
        return -EINVAL;
    return thaw_bdev(sb->s_bdev, sb);
}

// Commands matched here never reach the file's own ioctl. FIOCLEX and FIONCLEX act on the
// descriptor, not on the open file, which is why fd is passed along.
static long ioctl_dispatch(unsigned int fd, file *f, unsigned int cmd, unsigned long arg) {
    inode *ino = file_dentry(f)->d_inode;
    switch (cmd) {
    case FIOCLEX:
        fd_set_close_on_exec(fd, 1);
        return 0;
    case FIONCLEX:
        fd_set_close_on_exec(fd, 0);
        return 0;
    case FIONBIO:
        return ioctl_fionbio(f, (int *)arg);
    case FIOASYNC:
        return ioctl_fioasync(fd, f, (int *)arg);
    case FIOQSIZE:
        if (S_ISDIR(ino->i_mode) || S_ISREG(ino->i_mode) || S_ISLNK(ino->i_mode)) {
            loff_t res = inode_get_bytes(ino);
            return copy_to_user((void *)arg, &res, sizeof(res)) ? -EFAULT : 0;
        }
        return -ENOTTY;
    case FIFREEZE:
        return ioctl_fsfreeze(f);
    case FITHAW:
        return ioctl_fsthaw(f);
    case FS_IOC_FIEMAP:
        return ioctl_fiemap(f, arg);
    case FIGETBSZ:
        return put_user((int)ino->i_sb->s_blocksize, (int *)arg);
    }
    if (S_ISREG(ino->i_mode))
        return ioctl_regular_file(f, cmd, arg);
    return ioctl_call_file(f, cmd, arg);
}

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) {
    int fput_needed;
    // Takes a reference only when needed and says so in fput_needed; dropping it unconditionally
    // would release one this call does not own.
    file *f = fget_if_shared(fd, &fput_needed);
    if (!f)
        return -EBADF;
    long ret = ioctl_dispatch(fd, f, cmd, arg);
    if (fput_needed)
        fput(f);
    return ret;
}
