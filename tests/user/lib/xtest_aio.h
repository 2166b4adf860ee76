// The records of asynchronous I/O, laid out as the system has them.
#pragma once

#include <stdint.h>

struct aio_iocb {
    uint64_t data;
    uint32_t reserved1, key;
    uint16_t opcode; // 0 read, 1 write
    int16_t reqprio;
    uint32_t fildes;
    uint64_t buf, nbytes;
    int64_t offset;
    uint64_t reserved2;
    uint32_t flags, resfd;
};
struct aio_event {
    uint64_t data, obj;
    int64_t res, res2;
};
