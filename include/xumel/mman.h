// The user-visible flag words of the memory-mapping calls.
#pragma once

// Protection bits.
enum : unsigned long {
    PROT_NONE = 0x0,
    PROT_READ = 0x1,
    PROT_WRITE = 0x2,
    PROT_EXEC = 0x4,
    PROT_SEM = 0x8,
    PROT_GROWSDOWN = 0x01000000,
    PROT_GROWSUP = 0x02000000,
};

// mmap flags: the type in the low four bits, then modifiers.
enum : unsigned long {
    MAP_SHARED = 0x1,
    MAP_PRIVATE = 0x2,
    MAP_TYPE = 0xf,
    MAP_FIXED = 0x10,
    MAP_ANONYMOUS = 0x20,
    MAP_NORESERVE = 0x40,
    MAP_LOCKED = 0x80,
    MAP_GROWSDOWN = 0x100,
    MAP_DENYWRITE = 0x800,
    MAP_EXECUTABLE = 0x1000,
    MAP_POPULATE = 0x8000,
    MAP_NONBLOCK = 0x10000,
    MAP_HUGETLB = 0x40000,
};

enum : unsigned long {
    MREMAP_MAYMOVE = 0x1,
    MREMAP_FIXED = 0x2,
};

enum : unsigned long {
    MS_ASYNC = 0x1,
    MS_INVALIDATE = 0x2,
    MS_SYNC = 0x4,
};

enum : unsigned long {
    MCL_CURRENT = 0x2000,
    MCL_FUTURE = 0x4000,
};

// Personality bit that makes readable mappings executable.
#define READ_IMPLIES_EXEC 0x0400000

// The top of user space and where the free-area search begins.
#define TASK_SIZE 0xc0000000UL
#define TASK_UNMAPPED_BASE 0x30000000UL

#include <xumel/types.h>

struct file;

extern "C" {
long sys_brk(unsigned long brk);
long sys_munmap(unsigned long addr, size_t len);
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
                unsigned long flags, unsigned long new_addr);
long sys_msync(unsigned long start, size_t len, unsigned long flags);
long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
long sys_mlock(unsigned long start, size_t len);
long sys_munlock(unsigned long start, size_t len);
long sys_mlockall(unsigned long flags);
long sys_munlockall(void);
// Advice about a range of mappings (mm/madvise.cpp) and nonlinear file
// mappings (mm/fremap.cpp).
long sys_madvise(unsigned long start, size_t len, int advice);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
                          unsigned long pgoff, unsigned long flags);
// The mmap calls' common body (mm/util.cpp).
long mmap_syscall_body(unsigned long addr, unsigned long len, unsigned long prot,
                       unsigned long flags, unsigned long fd, unsigned long pgoff);
}
