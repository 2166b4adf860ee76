// The processor's own forms of system calls: the mmap entries, whose
// offset is in bytes or in 4 KB pages, and the three forms of uname.
#include <asm/page.h>
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/mman.h>
#include <xumel/string.h>
#include <xumel/syscalls.h>
#include <xumel/utsname.h>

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

// The first n bytes of the name record.
static long uname_copy(void *buf, size_t n) {
    rwsem_read_guard g(&uts_sem);
    return copy_to_user(buf, utsname(), n) ? -EFAULT : 0;
}

extern "C" long sys_uname(new_utsname *name) { return uname_copy(name, sizeof(*name)); }

// Without the domain name.
extern "C" long sys_olduname(void *name) { return uname_copy(name, 5 * UTS_FIELD_LEN); }

// Five fields of 9 bytes: the first 8 characters of each and a NUL.
extern "C" long sys_oldolduname(void *name) {
    char old[5][9] = {};
    {
        rwsem_read_guard g(&uts_sem);
        const new_utsname *u = utsname();
        const char *fields[5] = { u->sysname, u->nodename, u->release, u->version, u->machine };
        for (int i = 0; i < 5; i++)
            memcpy(old[i], fields[i], 8);
    }
    return copy_to_user(name, old, sizeof(old)) ? -EFAULT : 0;
}
