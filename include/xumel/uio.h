// User I/O vectors: the iovec record of the readv/writev interface.
#pragma once

#include <xumel/types.h>

struct iovec {
    void *iov_base;
    size_t iov_len;
};
static_assert(sizeof(iovec) == 8);

// A vector of kernel buffers.
struct kvec {
    void *iov_base;
    size_t iov_len;
};

// Segments of one vector, and how many of them a caller keeps on its stack.
#define UIO_MAXIOV 1024
#define UIO_FASTIOV 8

static inline size_t iov_length(const iovec *iov, unsigned long nr_segs) {
    size_t ret = 0;
    for (unsigned long seg = 0; seg < nr_segs; seg++)
        ret += iov[seg].iov_len;
    return ret;
}

extern "C" {
// Segments kept so that their total is at most to; the last one is cut
// (fs/read_write.cpp).
unsigned long iov_shorten(iovec *iov, unsigned long nr_segs, size_t to);
}
