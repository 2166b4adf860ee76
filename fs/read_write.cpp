// Moving bytes between user memory and open files: read and write with
// their checks, the positional and vectored forms, the synchronous
// wrappers over a file's asynchronous operations, seeking and sendfile.
#include <xumel/aio.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fsnotify.h>
#include <xumel/kernel.h>
#include <xumel/pagemap.h>
#include <xumel/splice.h>
#include <xumel/syscalls.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"

// Carries reads, writes, seeks and sendfile from the system calls to a file's operations. A system
// call turns its descriptor into a file, drops the reference afterwards if one was taken, and
// picks the position: the file's own f_pos, or a private one that leaves f_pos alone. Open mode
// and range are checked before data moves. In the plain read, write and sendfile paths
// rw_range_check may shorten the request, so its return value replaces the count. Asynchronous
// operations are run to completion through a kiocb on the stack.
#define MAX_RW_COUNT 0x7ffff000UL

extern "C" loff_t no_llseek(file *f, loff_t offset, int origin) { return -ESPIPE; }
EXPORT_KSYM(no_llseek);

// Shared seek arithmetic: the callers differ in the size that SEEK_END counts from, the upper
// bound and the locking. SEEK_SET matches no case and keeps offset as given. With size 100,
// SEEK_END and -30 give 70, while -130 gives -30 and so -EINVAL, with f_pos left as it was.
static loff_t llseek_to(file *f, loff_t offset, int origin, loff_t size, loff_t maxbytes) {
    switch (origin) {
    case SEEK_END:
        offset += size;
        break;
    case SEEK_CUR:
        if (offset == 0)
            return f->f_pos;
        offset += f->f_pos;
        break;
    }
    if (offset < 0 || offset > maxbytes)
        return -EINVAL;
    // f_version is reset only on a real move, so that anything a file validated for its old
    // position is checked afresh.
    if (offset != f->f_pos) {
        f->f_pos = offset;
        f->f_version = 0;
    }
    return offset;
}

extern "C" loff_t default_llseek(file *f, loff_t offset, int origin) {
    return llseek_to(f, offset, origin, i_size_read(file_inode(f)), LLONG_MAX);
}
EXPORT_KSYM(default_llseek);

extern "C" loff_t generic_file_llseek_unlocked(file *f, loff_t offset, int origin) {
    inode *ino = f->f_mapping->host;
    return llseek_to(f, offset, origin, i_size_read(ino), ino->i_sb->s_maxbytes);
}
EXPORT_KSYM(generic_file_llseek_unlocked);

// i_mutex keeps other holders from changing the size or f_pos while the new position is computed
// and stored. A caller that already holds it must use the unlocked form, as the mutex isn't
// recursive.
extern "C" loff_t generic_file_llseek(file *f, loff_t offset, int origin) {
    inode *ino = f->f_mapping->host;
    mutex_lock(&ino->i_mutex);
    loff_t r = generic_file_llseek_unlocked(f, offset, origin);
    mutex_unlock(&ino->i_mutex);
    return r;
}
EXPORT_KSYM(generic_file_llseek);

extern "C" loff_t vfs_llseek(file *f, loff_t offset, int origin) {
    if (!(f->f_mode & file_can_seek))
        return no_llseek(f, offset, origin);
    if (f->f_op && f->f_op->seek)
        return f->f_op->seek(f, offset, origin);
    return default_llseek(f, offset, origin);
}
EXPORT_KSYM(vfs_llseek);

extern "C" long sys_lseek(unsigned int fd, off_t offset, unsigned int origin) {
    int fput_needed;
    file *f = fget_if_shared(fd, &fput_needed);
    if (!f)
        return -EBADF;
    long ret = -EINVAL;
    if (origin <= SEEK_END) {
        loff_t res = vfs_llseek(f, offset, (int)origin);
        ret = (long)res;
        // loff_t can be wider than long. A position that does not survive the round trip, such as
        // 0x80000000 with a 32-bit long, gives -EOVERFLOW; sys_llseek avoids this by returning the
        // position through memory.
        if (res != (loff_t)ret)
            ret = -EOVERFLOW;
    }
    if (fput_needed)
        fput(f);
    return ret;
}

extern "C" long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
                           loff_t *result, unsigned int origin) {
    int fput_needed;
    file *f = fget_if_shared(fd, &fput_needed);
    if (!f)
        return -EBADF;
    long ret = -EINVAL;
    if (origin <= SEEK_END) {
        loff_t offset = (loff_t)(((u64)offset_high << 32) | offset_low);
        loff_t res = vfs_llseek(f, offset, (int)origin);
        ret = (long)res;
        if (res >= 0)
            ret = copy_to_user(result, &res, sizeof(res)) ? -EFAULT : 0;
    }
    if (fput_needed)
        fput(f);
    return ret;
}

// Returns the byte count to use, not just success, so callers go on with the result. The cap is
// below 2^31, which lets it fit an int: a count of 0x7ffff800 comes back as 0x7ffff000. Position
// 0x7fffffffffffffff with count 1 would end at 2^63 and gives -EINVAL. Mandatory locks are checked
// for the full count, before the cap.
extern "C" int rw_range_check(int rw, file *f, loff_t pos, size_t count) {
    if ((ssize_t)count < 0)
        return -EINVAL;
    // With pos and count not negative the end wraps below pos exactly
    // when it reaches 2^63: the sign of its high word.
    if (pos < 0 || (s32)(((u64)pos + count) >> 32) < 0)
        return -EINVAL;
    inode *ino = file_dentry(f)->d_inode;
    if (unlikely(ino->i_flock) && mandatory_locking_on(ino)) {
        int err = locks_mandatory_area(rw == READ ? FLOCK_VERIFY_READ : FLOCK_VERIFY_WRITE, ino, f,
                                       pos, count);
        if (err < 0)
            return err;
    }
    return (int)min<size_t>(count, MAX_RW_COUNT);
}

// Waits out the retry and queued results of a synchronous request. The two
// are neighbours: one unsigned compare tells both from every other result.
static_assert(EIOCBQUEUED + 1 == EIOCBRETRY);
static ssize_t sync_kiocb_run(kiocb *iocb, ssize_t (*op)(kiocb *, const iovec *, unsigned long, loff_t),
                              const iovec *iov, unsigned long nr_segs) {
    for (;;) {
        ssize_t ret = op(iocb, iov, nr_segs, iocb->ki_pos);
        // Adding EIOCBRETRY turns -EIOCBRETRY into 0 and -EIOCBQUEUED into 1. Byte counts and
        // smaller error codes land above 1, and larger error codes wrap to huge unsigned values,
        // so just the two special results go on.
        if (likely((size_t)(ret + EIOCBRETRY) > 1))
            return ret;
        // A queued request is completed elsewhere: waiting yields its final result, and issuing it
        // again would repeat the transfer. A retry instead waits for the kick and calls op again
        // from wherever ki_pos has got to.
        if (ret == -EIOCBQUEUED)
            return wait_on_sync_kiocb(iocb);
        sync_kiocb_wait_kick(iocb);
    }
}

// ki_pos starts as a copy of *ppos and its final value is stored back whatever the result, so a
// failing operation must leave ki_pos where the file should stand. The kiocb lives on this stack,
// which is why sync_kiocb_run must not return while the request is still queued.
__attribute__((always_inline)) static inline ssize_t do_sync_read_inline(file *f, char *buf,
                                                                         size_t len, loff_t *ppos) {
    iovec iov = { buf, len };
    kiocb kiocb;
    init_sync_kiocb(&kiocb, f);
    kiocb.ki_pos = *ppos;
    kiocb.ki_left = len;
    kiocb.ki_nbytes = len;
    ssize_t ret = sync_kiocb_run(&kiocb, f->f_op->async_read, &iov, 1);
    *ppos = kiocb.ki_pos;
    return ret;
}

extern "C" ssize_t do_sync_read(file *f, char *buf, size_t len, loff_t *ppos) {
    return do_sync_read_inline(f, buf, len, ppos);
}
EXPORT_KSYM(do_sync_read);

__attribute__((always_inline)) static inline ssize_t do_sync_write_inline(file *f,
                                                                          const char *buf,
                                                                          size_t len, loff_t *ppos) {
    iovec iov = { (void *)buf, len };
    kiocb kiocb;
    init_sync_kiocb(&kiocb, f);
    kiocb.ki_pos = *ppos;
    kiocb.ki_left = len;
    kiocb.ki_nbytes = len;
    ssize_t ret = sync_kiocb_run(&kiocb, f->f_op->async_write, &iov, 1);
    *ppos = kiocb.ki_pos;
    return ret;
}

extern "C" ssize_t do_sync_write(file *f, const char *buf, size_t len, loff_t *ppos) {
    return do_sync_write_inline(f, buf, len, ppos);
}
EXPORT_KSYM(do_sync_write);

// fn(pos), or with FilePos fn(a copy of *pos), the copy stored back after it.
template <bool FilePos, typename Fn>
__attribute__((always_inline)) static inline ssize_t call_at_pos(loff_t *pos, Fn &&fn) {
    if (!FilePos)
        return fn(pos);
    // The copy keeps a file's own operation from working directly on f_pos, which others sharing
    // the file can read or change meanwhile; the end is stored once, after the call.
    loff_t p = *pos;
    ssize_t ret = fn(&p);
    *pos = p;
    return ret;
}

// The read and write checks and calls, inline in the system calls. With
// FilePos, pos is the file's own position: the synchronous request reads
// it and stores its end back there, as it would through a copy, and a
// file's own read gets a copy to update.
template <bool FilePos = false>
__attribute__((always_inline)) static inline ssize_t read_checked(file *f, char *buf,
                                                                   size_t count, loff_t *pos) {
    // The order decides which error wins: a file not opened for reading gives -EBADF even with a
    // bad buffer. access_ok sees the full count, before rw_range_check caps it.
    if (unlikely(!(f->f_mode & file_can_read)))
        return -EBADF;
    if (unlikely(!f->f_op || (!f->f_op->read && !f->f_op->async_read)))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;
    ssize_t ret = rw_range_check(READ, f, *pos, count);
    if (ret < 0)
        return ret;
    count = (size_t)ret;
    // The synchronous wrapper inline, for files that name it as their read.
    auto read = f->f_op->read;
    if (read != do_sync_read && read) {
        ret = call_at_pos<FilePos>(pos, [&](loff_t *at) { return read(f, buf, count, at); });
    } else {
        ret = do_sync_read_inline(f, buf, count, pos);
    }
    if (ret > 0)
        fsnotify_access(file_dentry(f));
    return ret;
}

extern "C" ssize_t vfs_read(file *f, char *buf, size_t count, loff_t *pos) {
    return read_checked(f, buf, count, pos);
}
EXPORT_KSYM(vfs_read);

template <bool FilePos = false>
__attribute__((always_inline)) static inline ssize_t write_checked(file *f, const char *buf,
                                                                    size_t count, loff_t *pos) {
    if (unlikely(!(f->f_mode & file_can_write)))
        return -EBADF;
    if (unlikely(!f->f_op || (!f->f_op->write && !f->f_op->async_write)))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;
    ssize_t ret = rw_range_check(WRITE, f, *pos, count);
    if (ret < 0)
        return ret;
    count = (size_t)ret;
    // There are three ways down: the file's own write, a direct call to generic_file_sync_write
    // for page-cache files, or the kiocb wrapper for another async_write. The last two are reached
    // only when write is null or do_sync_write, so a file's own write keeps priority.
    auto write = f->f_op->write;
    if (write != do_sync_write && write) {
        ret = call_at_pos<FilePos>(pos, [&](loff_t *at) { return write(f, buf, count, at); });
    } else if (f->f_op->async_write == generic_file_aio_write) {
        // It moves the position as it writes: the file's own gets the end.
        ret = call_at_pos<FilePos>(
            pos, [&](loff_t *at) { return generic_file_sync_write(f, buf, count, at); });
    } else {
        ret = do_sync_write_inline(f, buf, count, pos);
    }
    if (ret > 0)
        fsnotify_modify(file_dentry(f));
    return ret;
}

extern "C" ssize_t vfs_write(file *f, const char *buf, size_t count, loff_t *pos) {
    return write_checked(f, buf, count, pos);
}
EXPORT_KSYM(vfs_write);

// Whether the call took a file reference, as a word tested where it is
// used: kept in a condition field across the read or write, it would cost
// the call a save and a restore of the CR.
static inline int fput_due(int needed) {
    // The empty asm claims to modify needed, so the compiler must have the value in a register and
    // test it afterwards rather than reuse an earlier comparison.
    asm volatile("" : "+r"(needed));
    return needed;
}

extern "C" long sys_read(unsigned int fd, char *buf, size_t count) {
    int fput_needed;
    file *f = fget_if_shared_fast(fd, &fput_needed);
    if (!f)
        return -EBADF;
    ssize_t ret = read_checked<true>(f, buf, count, &f->f_pos);
    if (fput_due(fput_needed))
        fput(f);
    return ret;
}

extern "C" long sys_write(unsigned int fd, const char *buf, size_t count) {
    int fput_needed;
    file *f = fget_if_shared_fast(fd, &fput_needed);
    if (!f)
        return -EBADF;
    ssize_t ret = write_checked<true>(f, buf, count, &f->f_pos);
    if (fput_due(fput_needed))
        fput(f);
    return ret;
}

// pos is this call's own argument, so the end position written to it is discarded and f_pos does
// not move. Its sign is tested before the descriptor is looked up: a negative pos gives -EINVAL
// even with a bad fd.
extern "C" long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos) {
    if (pos < 0)
        return -EINVAL;
    int fput_needed;
    file *f = fget_if_shared_fast(fd, &fput_needed);
    if (!f)
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (f->f_mode & file_can_pread)
        ret = read_checked(f, buf, count, &pos);
    if (fput_needed)
        fput(f);
    return ret;
}

extern "C" long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos) {
    if (pos < 0)
        return -EINVAL;
    int fput_needed;
    file *f = fget_if_shared_fast(fd, &fput_needed);
    if (!f)
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (f->f_mode & file_can_pwrite)
        ret = write_checked(f, buf, count, &pos);
    if (fput_needed)
        fput(f);
    return ret;
}

// Cuts the vector in place to at most "to" bytes and returns how many segments remain in use.
// Lengths 100, 200 and 300 with to = 250: the first stays, the second meets 100 + 200 >= 250 and
// becomes 150, and 2 is returned. If the vector holds less than that, nothing changes and nr_segs
// comes back.
extern "C" unsigned long iov_shorten(iovec *iov, unsigned long nr_segs, size_t to) {
    unsigned long seg = 0;
    size_t len = 0;
    while (seg < nr_segs) {
        seg++;
        if (len + iov->iov_len >= to) {
            iov->iov_len = to - len;
            break;
        }
        len += iov->iov_len;
        iov++;
    }
    return seg;
}
EXPORT_KSYM(iov_shorten);

// Copies the user vector (into fast_pointer when it holds nr_segs, else an
// allocated array left in *ret_pointer for the caller to free) and checks
// every segment; the total bytes or an error.
extern "C" ssize_t iovec_copy_check(int type, const iovec *uvector, unsigned long nr_segs,
                                    unsigned long fast_segs, iovec *fast_pointer,
                                    iovec **ret_pointer) {
    // iov follows whichever array is in use and is stored in *ret_pointer on every path, errors
    // included, so the caller frees it whenever it differs from fast_pointer. A failed kmalloc
    // stores null, which kfree accepts.
    iovec *iov = fast_pointer;
    ssize_t ret = 0;
    if (nr_segs == 0)
        goto out;
    if (nr_segs > UIO_MAXIOV) {
        ret = -EINVAL;
        goto out;
    }
    if (nr_segs > fast_segs) {
        iov = (iovec *)kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL);
        if (!iov) {
            ret = -ENOMEM;
            goto out;
        }
    }
    if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
        ret = -EFAULT;
        goto out;
    }
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        void *buf = iov[seg].iov_base;
        ssize_t len = (ssize_t)iov[seg].iov_len;
        if (len < 0) {
            ret = -EINVAL;
            goto out;
        }
        // ret is not negative inside the loop, so a sum that wraps past the largest ssize_t turns
        // negative and falls below it. With 32 bits, 0x7fffffff + 1 reads as -2^31.
        if ((ssize_t)((size_t)ret + (size_t)len) < ret) {
            ret = -EINVAL;
            goto out;
        }
        if (unlikely(!access_ok(buf, (size_t)len))) {
            ret = -EFAULT;
            goto out;
        }
        ret += len;
    }
out:
    *ret_pointer = iov;
    return ret;
}

// Serves files that lack the asynchronous operation with one call per segment. A short transfer
// ends the loop, since going on would leave a gap in the user's buffers. An error is returned only
// if nothing moved before it: segments giving 100 and then -EIO return 100.
static ssize_t loop_vector_rw(file *f, iovec *iov, unsigned long nr_segs, loff_t *ppos,
                              ssize_t (*fn)(file *, char *, size_t, loff_t *)) {
    ssize_t ret = 0;
    while (nr_segs > 0) {
        size_t len = iov->iov_len;
        ssize_t nr = fn(f, (char *)iov->iov_base, len, ppos);
        if (nr < 0) {
            if (!ret)
                ret = nr;
            break;
        }
        ret += nr;
        if ((size_t)nr != len)
            break;
        iov++;
        nr_segs--;
    }
    return ret;
}

static ssize_t vector_rw(int type, file *f, const iovec *uvector, unsigned long nr_segs,
                         loff_t *pos) {
    iovec iovstack[UIO_FASTIOV];
    iovec *iov = iovstack;
    ssize_t ret;
    if (!f->f_op) {
        ret = -EINVAL;
        goto out;
    }
    ret = iovec_copy_check(type, uvector, nr_segs, ARRAY_SIZE(iovstack), iovstack, &iov);
    // A total of zero bytes is finished already: 0 is returned without calling the file.
    if (ret <= 0)
        goto out;
    {
        // The braces end the scope of these variables before the out label, as C++ doesn't let a
        // goto jump past their initialisation.
        size_t tot_len = (size_t)ret;
        ret = rw_range_check(type, f, *pos, tot_len);
        if (ret < 0)
            goto out;
        auto aop = type == READ ? f->f_op->async_read : f->f_op->async_write;
        if (aop) {
            kiocb kiocb;
            init_sync_kiocb(&kiocb, f);
            kiocb.ki_pos = *pos;
            kiocb.ki_left = tot_len;
            kiocb.ki_nbytes = tot_len;
            ret = sync_kiocb_run(&kiocb, aop, iov, nr_segs);
            *pos = kiocb.ki_pos;
        } else if (type == READ) {
            ret = loop_vector_rw(f, iov, nr_segs, pos, f->f_op->read);
        } else {
            ret = loop_vector_rw(f, iov, nr_segs, pos,
                                 (ssize_t (*)(file *, char *, size_t, loff_t *))f->f_op->write);
        }
    }
out:
    if (iov != iovstack)
        kfree(iov);
    // For a read, ret + 1 > 0 means ret >= 0, so a read of 0 bytes is reported too; a write has to
    // move something.
    if (type == READ ? ret + 1 > 0 : ret > 0) {
        if (type == READ)
            fsnotify_access(file_dentry(f));
        else
            fsnotify_modify(file_dentry(f));
    }
    return ret;
}

extern "C" ssize_t vfs_readv(file *f, const iovec *vec, unsigned long vlen, loff_t *pos) {
    if (!(f->f_mode & file_can_read))
        return -EBADF;
    if (!f->f_op || (!f->f_op->async_read && !f->f_op->read))
        return -EINVAL;
    return vector_rw(READ, f, vec, vlen, pos);
}
EXPORT_KSYM(vfs_readv);

extern "C" ssize_t vfs_writev(file *f, const iovec *vec, unsigned long vlen, loff_t *pos) {
    if (!(f->f_mode & file_can_write))
        return -EBADF;
    if (!f->f_op || (!f->f_op->async_write && !f->f_op->write))
        return -EINVAL;
    return vector_rw(WRITE, f, vec, vlen, pos);
}
EXPORT_KSYM(vfs_writev);

// The vectored calls at the file position, and at a position of their own.
static long vector_at_file_pos(unsigned long fd, const iovec *vec, unsigned long vlen,
                               ssize_t (*op)(file *, const iovec *, unsigned long, loff_t *)) {
    int fput_needed;
    file *f = fget_if_shared((unsigned)fd, &fput_needed);
    if (!f)
        return -EBADF;
    loff_t pos = f->f_pos;
    ssize_t ret = op(f, vec, vlen, &pos);
    f->f_pos = pos;
    if (fput_needed)
        fput(f);
    return ret;
}

static long vector_at(unsigned long fd, const iovec *vec, unsigned long vlen, unsigned long pos_l,
                      unsigned long pos_h, u32 mode,
                      ssize_t (*op)(file *, const iovec *, unsigned long, loff_t *)) {
    // The halves join into one 64-bit offset: pos_h 1 and pos_l 0x10 make 0x100000010. A result
    // with its top bit set is negative and is refused before the descriptor is looked up.
    loff_t pos = (loff_t)(((u64)pos_h << 32) | pos_l);
    if (pos < 0)
        return -EINVAL;
    int fput_needed;
    file *f = fget_if_shared((unsigned)fd, &fput_needed);
    if (!f)
        return -EBADF;
    ssize_t ret = -ESPIPE;
    if (f->f_mode & mode)
        ret = op(f, vec, vlen, &pos);
    if (fput_needed)
        fput(f);
    return ret;
}

extern "C" long sys_readv(unsigned long fd, const iovec *vec, unsigned long vlen) {
    return vector_at_file_pos(fd, vec, vlen, vfs_readv);
}

extern "C" long sys_writev(unsigned long fd, const iovec *vec, unsigned long vlen) {
    return vector_at_file_pos(fd, vec, vlen, vfs_writev);
}

extern "C" long sys_preadv(unsigned long fd, const iovec *vec, unsigned long vlen,
                           unsigned long pos_l, unsigned long pos_h) {
    return vector_at(fd, vec, vlen, pos_l, pos_h, file_can_pread, vfs_readv);
}

extern "C" long sys_pwritev(unsigned long fd, const iovec *vec, unsigned long vlen,
                            unsigned long pos_l, unsigned long pos_h) {
    return vector_at(fd, vec, vlen, pos_l, pos_h, file_can_pwrite, vfs_writev);
}

// The output side of sendfile: checks, the limit, and the transfer.
static ssize_t sendfile_to(file *in, loff_t *ppos, file *out, size_t count, loff_t max) {
    if (!(out->f_mode & file_can_write))
        return -EBADF;
    ssize_t ret = rw_range_check(WRITE, out, out->f_pos, count);
    if (ret < 0)
        return ret;
    count = (size_t)ret;
    // The page cache's splice write applies write's checks to each piece.
    // Applied to the whole transfer first, they stop it at the file-size
    // limit as one write would, and fail it (with SIGXFSZ) only when it
    // starts there.
    if (out->f_op && out->f_op->splice_in == generic_file_splice_write) {
        // opos is a scratch copy because generic_write_checks may move it, to the end of the file
        // for an append; count may come back smaller.
        loff_t opos = out->f_pos;
        ret = generic_write_checks(out, &opos, &count, S_ISBLK(out->f_mapping->host->i_mode));
        if (ret)
            return ret;
    }
    // A max of 0 means the caller has no limit of its own, so the smaller s_maxbytes of the two
    // file systems applies.
    if (!max)
        max = min(file_inode(in)->i_sb->s_maxbytes, file_inode(out)->i_sb->s_maxbytes);
    loff_t pos = *ppos;
    // With max 1000, pos 900 and count 300, the count is cut to 100; at pos 1000 nothing may move
    // and the result is -EOVERFLOW.
    if (unlikely(pos + (loff_t)count > max)) {
        if (pos >= max)
            return -EOVERFLOW;
        count = (size_t)(max - pos);
    }
    ret = splice_file_to_file(in, ppos, out, count, 0);
    if (*ppos > max)
        return -EOVERFLOW;
    return ret;
}

static ssize_t sendfile_common(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max) {
    int fput_needed_in, fput_needed_out;
    file *in = fget_if_shared((unsigned)in_fd, &fput_needed_in);
    if (!in)
        return -EBADF;
    ssize_t ret = -EBADF;
    if (!(in->f_mode & file_can_read))
        goto fput_in;
    // Without an offset from the caller, the input's own f_pos is used and advanced, which needs
    // no file_can_pread; a given offset does.
    ret = -ESPIPE;
    if (!ppos)
        ppos = &in->f_pos;
    else if (!(in->f_mode & file_can_pread))
        goto fput_in;
    ret = rw_range_check(READ, in, *ppos, count);
    if (ret < 0)
        goto fput_in;
    {
        file *out = fget_if_shared((unsigned)out_fd, &fput_needed_out);
        if (!out) {
            ret = -EBADF;
            goto fput_in;
        }
        ret = sendfile_to(in, ppos, out, (size_t)ret, max);
        if (fput_needed_out)
            fput(out);
    }
fput_in:
    if (fput_needed_in)
        fput(in);
    return ret;
}

extern "C" long sys_sendfile(int out_fd, int in_fd, off_t *offset, size_t count) {
    if (!offset)
        return sendfile_common(out_fd, in_fd, nullptr, count, 0);
    off_t off;
    if (get_user(off, offset))
        return -EFAULT;
    loff_t pos = off;
    // MAX_NON_LFS keeps the end position within what off_t can hold, since it is written back to
    // the user in that type.
    ssize_t ret = sendfile_common(out_fd, in_fd, &pos, count, MAX_NON_LFS);
    if (put_user((off_t)pos, offset))
        return -EFAULT;
    return ret;
}

extern "C" long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count) {
    if (!offset)
        return sendfile_common(out_fd, in_fd, nullptr, count, 0);
    loff_t pos;
    if (copy_from_user(&pos, offset, sizeof(loff_t)))
        return -EFAULT;
    ssize_t ret = sendfile_common(out_fd, in_fd, &pos, count, 0);
    if (put_user(pos, offset))
        return -EFAULT;
    return ret;
}

// Read-only files kept in the page cache.
const file_operations generic_ro_fops = {
    .seek = generic_file_llseek,
    .read = do_sync_read,
    .async_read = generic_file_aio_read,
    .mmap = generic_file_readonly_mmap,
    .splice_out = generic_file_splice_read,
};
// With no write operation named, write_checked and vfs_writev answer -EINVAL even for a file
// opened for writing. do_sync_read beside async_read takes the inline path in read_checked.
EXPORT_KSYM(generic_ro_fops);
