// The user-vector copies of net/core/iovec.cpp with the usual case in
// line: the first piece holds all len bytes. The same results and the same
// consumed vector as memcpy_fromiovec and memcpy_toiovec.
#pragma once

#include <net/socket.h>
#include <xumel/errno.h>
#include <asm/uaccess.h>

static __always_inline int memcpy_fromiovec_inline(u8 *kdata, iovec *iov, int len) {
    if (unlikely(iov->iov_len < (size_t)len || len <= 0))
        return memcpy_fromiovec(kdata, iov, len);
    if (copy_from_user(kdata, iov->iov_base, (unsigned long)len))
        return -EFAULT;
    iov->iov_base = (u8 *)iov->iov_base + len;
    iov->iov_len -= (size_t)len;
    return 0;
}

static __always_inline int memcpy_toiovec_inline(iovec *iov, const u8 *kdata, int len) {
    if (unlikely(iov->iov_len < (size_t)len || len <= 0))
        return memcpy_toiovec(iov, kdata, len);
    if (copy_to_user(iov->iov_base, kdata, (unsigned long)len))
        return -EFAULT;
    iov->iov_base = (u8 *)iov->iov_base + len;
    iov->iov_len -= (size_t)len;
    return 0;
}
