// Fixed-width integer types and the few basic type names every file uses.
#pragma once

typedef unsigned char u8;
typedef signed char s8;
typedef unsigned short u16;
typedef signed short s16;
typedef unsigned int u32;
typedef signed int s32;
typedef unsigned long long u64;
typedef signed long long s64;

typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s32 __s32;
typedef s64 __s64;

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;
typedef __PTRDIFF_TYPE__ ssize_t;
typedef __UINTPTR_TYPE__ uintptr_t;
typedef __INTPTR_TYPE__ intptr_t;
typedef long off_t;
typedef long long loff_t;

typedef int pid_t;
typedef u32 uid_t;
typedef u32 gid_t;

typedef u64 phys_addr_t;
typedef u64 resource_size_t;
typedef u32 dma_addr_t;
typedef unsigned gfp_t;
typedef unsigned short umode_t;
typedef u32 dev_t; // major in the top 12 bits, minor in the low 20

// Multi-byte values on disk or on the wire carry their byte order in the type.
typedef u16 __be16;
typedef u32 __be32;
typedef u64 __be64;
typedef u16 __le16;
typedef u32 __le32;
typedef u64 __le64;

#ifndef NULL
#define NULL nullptr
#endif

struct list_head {
    list_head *next, *prev;
};

struct hlist_node {
    hlist_node *next, **pprev;
};

struct hlist_head {
    hlist_node *first;
};

typedef struct {
    volatile int counter;
} atomic_t;

static_assert(sizeof(u64) == 8 && sizeof(long) == 4 && sizeof(void *) == 4);
