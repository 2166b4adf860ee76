// Device numbers: a 12-bit major and a 20-bit minor in one word.
#pragma once

#include <xumel/types.h>

#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)

#define MAJOR(dev) ((unsigned)((dev) >> 20))
#define MINOR(dev) ((unsigned)((dev) & 0xfffff))
#define MKDEV(ma, mi) (((dev_t)(ma) << 20) | (mi))
