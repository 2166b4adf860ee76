// The buffered write's loop over the pages of a user vector, in line for a
// caller that names its write end: mm/filemap.cpp's through the mapping's
// operations, fs/buffer.cpp's with generic_write_end in line.
#pragma once

#include <xumel/fs.h>
#include <xumel/highmem.h>
#include <xumel/kernel.h>
#include <xumel/pagemap.h>
#include <xumel/sched.h>
#include <xumel/uaccess.h>
#include <xumel/writeback.h>

extern "C" {
// Copies segment by segment, stopping at the first short copy; the bytes
// copied.
size_t iovec_copy_from_user_atomic(char *vaddr, const iovec *iov, size_t base, size_t bytes);
// The loop over one segment, less the bytes written already, for a
// mapping whose write end is generic_write_end, which it runs in line
// (fs/buffer.cpp).
ssize_t generic_perform_write_single_end(file *f, const iovec *iov, size_t count, size_t written, loff_t pos);
}

// The first and last bytes of the user's buf, bytes long, faulted in.
__attribute__((always_inline)) static inline int fault_in_user_range(const char *buf, size_t bytes) {
    if (unlikely(bytes == 0))
        return 0;
    u8 c;
    int ret = __get_user(c, (const u8 *)buf);
    if (ret == 0) {
        const char *end = buf + bytes - 1;
        if (((unsigned long)buf & PAGE_MASK) != ((unsigned long)end & PAGE_MASK))
            ret = __get_user(c, (const u8 *)end);
    }
    return ret;
}

__attribute__((always_inline)) static inline size_t copy_from_user_atomic_inline(page *p,
                                                                                iov_iter *i,
                                                                                unsigned long offset,
                                                                                size_t bytes,
                                                                                bool single = false) {
    char *kaddr = (char *)kmap_atomic(p, km_user0);
    size_t copied;
    if (single || likely(i->nr_segs == 1)) {
        char *buf = (char *)i->iov->iov_base + i->iov_offset;
        size_t left = __copy_tofrom_user(kaddr + offset, buf, bytes);
        copied = bytes - left;
    } else {
        copied = iovec_copy_from_user_atomic(kaddr + offset, i->iov, i->iov_offset, bytes);
    }
    kunmap_atomic(kaddr, km_user0);
    return copied;
}

// Single: the iterator has one segment, as a plain write(2)'s has, whose
// steps need no segment walk. write_end(a_ops, f, mapping, pos, len,
// copied, p, fsdata) ends each page's write as a_ops->write_end would;
// EndFlushes: it flushes the page's data cache state itself first.
template <bool Single, bool EndFlushes = false, typename WriteEnd>
__attribute__((always_inline)) static inline ssize_t perform_write_loop(file *f, iov_iter *i, loff_t pos,
                                                                        WriteEnd &&write_end) {
    address_space *mapping = f->f_mapping;
    const address_space_ops *a_ops = mapping->a_ops;
    long status = 0;
    ssize_t written = 0;
    unsigned flags = 0;
    if (current->thread.addr_limit == KERNEL_ADDR_LIMIT)
        flags |= AOP_FLAG_UNINTERRUPTIBLE;
    do {
        unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
        unsigned long bytes = min((unsigned long)(PAGE_SIZE - offset), (unsigned long)iov_iter_count(i));
        page *p, *pagep;
        void *fsdata;
        size_t copied;
    again:
        // One segment holds the whole count: no bound by its length.
        if (unlikely(Single ? fault_in_user_range((const char *)i->iov->iov_base + i->iov_offset, bytes)
                            : iov_iter_fault_in_readable(i, bytes))) {
            status = -EFAULT;
            break;
        }
        status = a_ops->write_begin(f, mapping, pos, (unsigned)bytes, flags, &pagep, &fsdata);
        if (unlikely(status))
            break;
        // In a register from here: the copy's call could change the
        // slot, whose address went out.
        p = pagep;
        if (mapping_writably_mapped(mapping))
            flush_dcache_page(p);
        // Faults are off from the atomic mapping to its release.
        copied = copy_from_user_atomic_inline(p, i, offset, bytes, Single);
        // flush_dcache_page and the access marking from one load of the
        // flags: the instruction-cache bit's clear changes none the
        // marking tests.
        {
            const unsigned long pf = READ_ONCE(p->flags);
            if (!EndFlushes && pf & 1UL << pgf_arch)
                clear_bit(pgf_arch, &p->flags);
            mark_page_accessed_if_needed_flags(p, pf);
        }
        status = write_end(a_ops, f, mapping, pos, (unsigned)bytes, (unsigned)copied, p, fsdata);
        if (unlikely(status < 0))
            break;
        copied = (size_t)status;
        cond_resched();
        if (Single) {
            BUG_ON(i->count < copied);
            i->iov_offset += copied;
            i->count -= copied;
        } else {
            iov_iter_advance(i, copied);
        }
        if (unlikely(copied == 0)) {
            // A fault in the copy: retry with what one segment offers.
            bytes = min((unsigned long)(PAGE_SIZE - offset),
                        (unsigned long)(Single ? i->count : iov_iter_single_seg_count(i)));
            goto again;
        }
        pos += copied;
        written += copied;
        balance_dirty_pages_ratelimited(mapping);
    } while (iov_iter_count(i));
    return written ? written : status;
}
