// Event descriptors (fs/eventfd.cpp): a 64-bit counter that writers add to
// and readers take, which the kernel can also signal.
#pragma once

#include <xumel/fs.h>
#include <xumel/types.h>

#define EFD_SEMAPHORE 0x1
#define EFD_NONBLOCK 0x800
#define EFD_CLOEXEC 0x80000

struct eventfd_ctx;

extern "C" {
// Adds n to the counter (capped at 2^64 - 1) and wakes the readers: the
// amount added, or -EINVAL for a negative n. Callable with interrupts off.
int eventfd_signal(eventfd_ctx *ctx, int n);
// The file of descriptor fd: -EBADF, or -EINVAL when it is no eventfd.
file *eventfd_fget(int fd);
// The context of a descriptor or a file, with a reference of its own.
eventfd_ctx *eventfd_ctx_fdget(int fd);
eventfd_ctx *eventfd_ctx_fileget(file *f);
eventfd_ctx *eventfd_ctx_get(eventfd_ctx *ctx);
void eventfd_ctx_put(eventfd_ctx *ctx);

long sys_eventfd2(unsigned int count, int flags);
long sys_eventfd(unsigned int count);
}
