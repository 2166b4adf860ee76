// syscalls.cpp's system calls, which only the system-call table calls.
#pragma once

#include <xumel/ipc.h>
#include <xumel/mman.h>
#include <xumel/syscalls.h>

extern "C" {
// The name record for user space.
long sys_uname(new_utsname *name);
long sys_olduname(void *name);
long sys_oldolduname(void *name);
// The processor's forms of select and file advice.
long ppc_select(int n, void *inp, void *outp, void *exp, timeval *tvp);
long ppc_fadvise64_64(int fd, int advice, u32 offset_high, u32 offset_low, u32 len_high,
                      u32 len_low);
// The mmap calls, the second with its offset in pages.
long sys_mmap(unsigned long addr, size_t len, unsigned long prot, unsigned long flags,
              unsigned long fd, unsigned long offset);
long sys_mmap2(unsigned long addr, size_t len, unsigned long prot, unsigned long flags,
               unsigned long fd, unsigned long pgoff);
// The System V IPC multiplexer.
long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third, void *ptr,
             long fifth);
}
