// Memory utilities shared by the whole system: duplicating strings and
// buffers into general-allocator memory, copying user buffers and strings
// in, zero-freeing, the process memory layout and the common body of the
// mmap calls, and the simple forms of pinning user pages.
#include <asm/uaccess.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/types.h>
#include "mmap_internal.h"

// Copies strings and buffers into fresh kernel memory, prepares and carries out mmap requests, and
// pins pages of the current process. The duplicators that read kernel memory report failure as
// null, while those that read user memory return an error pointer, so callers must test them
// differently. Either way the caller owns the result and frees it. mmap_syscall_body and
// user_pages_pin take mmap_sem themselves and must be entered without it.
extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp) {
    if (!s)
        return nullptr;
    // The source needs no terminator within max: "abcdef" with max 3 gives len 3 and a 4-byte
    // block holding "abc".
    size_t len = strnlen(s, max);
    char *buf = (char *)kmalloc_for_caller(len + 1, gfp, (unsigned long)__builtin_return_address(0));
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}
EXPORT_KSYM(kstrndup);

extern "C" char *kstrdup(const char *s, gfp_t gfp) {
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *buf = (char *)kmalloc_for_caller(len, gfp, (unsigned long)__builtin_return_address(0));
    if (buf)
        memcpy(buf, s, len);
    return buf;
}
EXPORT_KSYM(kstrdup);

extern "C" void *kmemdup(const void *src, size_t len, gfp_t gfp) {
    void *p = kmalloc_for_caller(len, gfp, (unsigned long)__builtin_return_address(0));
    if (p)
        memcpy(p, src, len);
    return p;
}
EXPORT_KSYM(kmemdup);

// Clears the whole usable size before freeing: the block may hold secrets.
extern "C" void kzfree(const void *p) {
    if (ZERO_OR_NULL_PTR(p))
        return;
    memset((void *)p, 0, ksize(p));
    kfree(p);
}
EXPORT_KSYM(kzfree);

extern "C" void *memdup_user(const void *src, size_t len) {
    void *p = kmalloc(len, GFP_KERNEL);
    if (!p)
        return ERR_PTR(-ENOMEM);
    // copy_from_user returns the number of bytes left uncopied, so a partial copy also frees the
    // block and fails.
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}
EXPORT_KSYM(memdup_user);

extern "C" char *strndup_user(const char *s, long n) {
    if ((unsigned long)s > current->thread.addr_limit)
        return (char *)ERR_PTR(-EFAULT);
    unsigned long length = strnlen_user(s, (unsigned long)n);
    if (!length)
        return (char *)ERR_PTR(-EFAULT);
    // The length includes the terminator: "abc" measures 4, so n must be at least 4.
    if (length > (unsigned long)n)
        return (char *)ERR_PTR(-EINVAL);
    char *p = (char *)memdup_user(s, length);
    if (IS_ERR(p))
        return p;
    // User memory may change between measuring and copying, so the terminator is written again.
    p[length - 1] = '\0';
    return p;
}
EXPORT_KSYM(strndup_user);

// Process memory.

extern "C" void mm_pick_mmap_layout(mm_struct *mm) {
    mm->find_free_area = free_area_search_up;
    mm->note_unmapped = free_area_note_unmap;
    mm->map_base = TASK_UNMAPPED_BASE;
}

extern "C" long mmap_syscall_body(unsigned long addr, unsigned long len, unsigned long prot,
                                  unsigned long flags, unsigned long fd, unsigned long pgoff) {
    file *f = nullptr;
    if (flags & MAP_ANONYMOUS) {
        if (flags & MAP_HUGETLB)
            return -ENOSYS;
    } else {
        if (flags & MAP_HUGETLB)
            return -EINVAL;
        // The reference is held across the whole mapping call and dropped after mmap_sem is
        // released. Anonymous requests ignore fd.
        f = fget((unsigned int)fd);
        if (!f)
            return -EBADF;
    }
    // These two bits are stripped from the caller's flags, so user space cannot request them.
    flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    long ret = (long)do_mmap_pgoff(f, addr, len, prot, flags, pgoff);
    anon_up_write(&mm->mmap_sem);
    if (f)
        fput(f);
    return ret;
}

// No pinning path runs without the semaphore here.
extern "C" int __get_user_pages_fast(unsigned long start, int count, int write, page **pages) {
    // Zero pages pinned is a valid answer that sends callers to a slower way such as
    // user_pages_pin.
    return 0;
}
EXPORT_KSYM(__get_user_pages_fast);

// May pin fewer pages than asked; the caller drops a reference on each one returned.
extern "C" int user_pages_pin(unsigned long start, int count, int write, page **pages) {
    mm_struct *mm = current->addr_space;
    anon_down_read(&mm->mmap_sem);
    int ret = get_user_pages(current, mm, start, count, write, 0, pages, nullptr);
    anon_up_read(&mm->mmap_sem);
    return ret;
}
EXPORT_KSYM(user_pages_pin);
