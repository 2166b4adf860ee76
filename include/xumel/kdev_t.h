// Device numbers: a 12-bit major and a 20-bit minor in one word.
#pragma once

#include <xumel/types.h>

#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)

#define MAJOR(dev) ((unsigned)((dev) >> 20))
#define MINOR(dev) ((unsigned)((dev) & 0xfffff))
#define MKDEV(ma, mi) (((dev_t)(ma) << 20) | (mi))

// The 32-bit form of system calls and archives: minor bits 0-7 and 20-31,
// major bits 8-19.
static inline u32 new_encode_dev(dev_t dev) {
    unsigned major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}
static inline dev_t new_decode_dev(u32 dev) {
    unsigned major = (dev & 0xfff00) >> 8;
    unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}
