// The processor's own forms of system calls: the mmap entries, whose
// offset is in bytes or in 4 KB pages.
#include <asm/page.h>
#include <xumel/errno.h>
#include <xumel/mman.h>

extern "C" long sys_mmap(unsigned long addr, size_t len, unsigned long prot, unsigned long flags,
                         unsigned long fd, unsigned long offset) {
    if (prot > 15 || (offset & ~PAGE_MASK))
        return -EINVAL;
    return mmap_syscall_body(addr, len, prot, flags, fd, offset >> PAGE_SHIFT);
}

extern "C" long sys_mmap2(unsigned long addr, size_t len, unsigned long prot, unsigned long flags,
                          unsigned long fd, unsigned long pgoff) {
    if (prot > 15)
        return -EINVAL;
    return mmap_syscall_body(addr, len, prot, flags, fd, pgoff);
}
