// File advice: how a process will read a byte range of an open file. It
// sets the file's read-ahead maximum and random-access mode, starts
// read-ahead, or writes the file back and drops the range's clean pages.
#include <xumel/backing-dev.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/pagemap.h>
#include <xumel/spinlock.h>
#include <xumel/swap.h>
#include <xumel/syscalls.h>
#include "mm_internal.h"

enum : int {
    POSIX_FADV_NORMAL = 0,
    POSIX_FADV_RANDOM = 1,
    POSIX_FADV_SEQUENTIAL = 2,
    POSIX_FADV_WILLNEED = 3,
    POSIX_FADV_DONTNEED = 4,
    POSIX_FADV_NOREUSE = 5,
};

static long file_advise(file *f, loff_t offset, loff_t len, int advice) {
    if (S_ISFIFO(file_inode(f)->i_mode))
        return -ESPIPE;
    address_space *mapping = f->f_mapping;
    if (!mapping || len < 0)
        return -EINVAL;
    // Executed in place: nothing is cached, any known advice is moot.
    if (mapping->a_ops->get_xip_memory)
        return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE ? 0 : -EINVAL;

    // The last byte; all ones (to the end) for a length of 0 or one that
    // runs past the largest offset.
    loff_t last;
    if (!len || __builtin_add_overflow(offset, len, &last))
        last = -1;
    else
        last--;
    // Page indexes come from the range cut at the file's largest size,
    // past which they would wrap; none when it starts there.
    loff_t room = pagecache_room(mapping, offset);
    loff_t end = room && (last < 0 || last - offset >= room) ? offset + room - 1 : last;
    backing_dev_info *bdi = mapping->backing_dev_info;
    switch (advice) {
    case POSIX_FADV_NORMAL:
    case POSIX_FADV_SEQUENTIAL: {
        // Relative to the device, not to what the file has now.
        f->f_ra.ra_pages = (u32)(bdi->ra_pages * (advice == POSIX_FADV_SEQUENTIAL ? 2 : 1));
        spin_guard g(&f->f_lock);
        f->f_mode &= ~file_random_access;
        return 0;
    }
    case POSIX_FADV_RANDOM: {
        spin_guard g(&f->f_lock);
        f->f_mode |= file_random_access;
        return 0;
    }
    case POSIX_FADV_WILLNEED: {
        if (!mapping->a_ops->readpage)
            return -EINVAL;
        if (!room)
            return 0;
        unsigned long first = (unsigned long)(offset >> PAGE_SHIFT);
        unsigned long count = (unsigned long)(end >> PAGE_SHIFT) - first + 1;
        int ret = readahead_force(mapping, f, first, count);
        return ret > 0 ? 0 : ret;
    }
    case POSIX_FADV_DONTNEED: {
        if (!bdi_write_congested(bdi))
            filemap_flush(mapping);
        // Only the pages wholly inside the range.
        if (room && end >> PAGE_SHIFT >= (offset + PAGE_SIZE - 1) >> PAGE_SHIFT) {
            // Pages still waiting for the LRU lists are held there.
            lru_drain_all_cpus();
            invalidate_mapping_pages(mapping, (unsigned long)((offset + PAGE_SIZE - 1) >> PAGE_SHIFT),
                                     (unsigned long)(end >> PAGE_SHIFT));
        }
        return 0;
    }
    case POSIX_FADV_NOREUSE:
        return 0;
    default:
        return -EINVAL;
    }
}

extern "C" long file_advise_syscall(int fd, loff_t offset, loff_t len, int advice) {
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    long ret = file_advise(f, offset, len, advice);
    fput(f);
    return ret;
}

extern "C" long file_advise_syscall_short(int fd, loff_t offset, size_t len, int advice) {
    return file_advise_syscall(fd, offset, (loff_t)len, advice);
}
