// The kernel's view of memory: low memory is mapped linearly at 0xc0000000.
#pragma once

#define PAGE_SHIFT 12
#ifdef __ASSEMBLY__
#define PAGE_SIZE (1 << PAGE_SHIFT)
#else
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#endif
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)
#define KERNELBASE 0xc0000000
#define PAGE_OFFSET 0xc0000000
#define THREAD_SIZE 8192
#define THREAD_SHIFT 13

#ifndef __ASSEMBLY__
#include <xumel/types.h>

// Only meaningful for linearly mapped low memory.
#define __pa(x) ((unsigned long)(x) - PAGE_OFFSET)
#define __va(x) ((void *)((unsigned long)(x) + PAGE_OFFSET))
#endif
