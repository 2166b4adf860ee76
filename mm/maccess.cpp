// Reading and writing kernel memory that may not be mapped, without an oops.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>

// The fault-tolerant user copy, with the address limit widened to
// everything and page faults disabled: a missing page ends it at once.
static long probe_copy(void *dst, const void *src, size_t size) {
    task_struct *t = current;
    unsigned long old = t->thread.addr_limit;
    t->thread.addr_limit = KERNEL_ADDR_LIMIT;
    pagefault_disable();
    unsigned long left = __copy_tofrom_user(dst, src, size);
    pagefault_enable();
    t->thread.addr_limit = old;
    return left ? -EFAULT : 0;
}

extern "C" long probe_kernel_read(void *dst, const void *src, size_t size) {
    return probe_copy(dst, src, size);
}
EXPORT_KSYM(probe_kernel_read);

extern "C" long probe_kernel_write(void *dst, const void *src, size_t size) {
    return probe_copy(dst, src, size);
}
EXPORT_KSYM(probe_kernel_write);
