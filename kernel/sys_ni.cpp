// The not-implemented system calls.
#include <xumel/errno.h>
#include <xumel/syscalls.h>

extern "C" {
long sys_ni_syscall(void) { return -ENOSYS; }
// 224, 325 and 326 only fail too, each through a handler of its own.
long sys_ni_syscall_224(void) { return -ENOSYS; }
long sys_ni_syscall_325(void) { return -ENOSYS; }
long sys_ni_syscall_326(void) { return -ENOSYS; }
}
