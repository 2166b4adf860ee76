// Error values carried in pointers: the top 4095 addresses.
#pragma once

#include <xumel/compiler.h>

// Lets one pointer result carry either an object or a negative error code.
#define MAX_ERRNO 4095
// Compared unsigned, so -12 passes while null and -4096 do not.
#define IS_ERR_VALUE(x) unlikely((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)

static inline void *ERR_PTR(long error) { return (void *)error; }
// Gives an error code only where IS_ERR holds; null yields 0.
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
