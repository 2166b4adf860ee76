// User vectors of socket messages: copies to and from them, with and
// without an offset, the checksumming copy in, and the import of a
// message header's vector.
#include <net/checksum.h>
#include <net/socket.h>
#include <xumel/compiler.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <asm/uaccess.h>

// Moves socket message data between kernel buffers and user vectors. msg_iovec_import brings a
// header's vector into the kernel and caps its total length. iovec_consume then advances the
// entries as it copies, so a later call carries on from there, while the versions with an offset
// leave the vector as it was and find their start with iov_skip. The copies return 0, or -EFAULT
// when user memory cannot be reached. Their walks do not look for the vector's end, so it must
// hold the bytes asked for.
extern "C" int msg_iovec_import(msghdr *m, iovec *iov, sockaddr *address, int mode) {
    if (m->msg_namelen) {
        if (mode == VERIFY_READ) {
            int err = sockaddr_copy_in(m->msg_name, m->msg_namelen, address);
            if (err < 0)
                return err;
        }
        // From here the name is the kernel's buffer, filled above only for VERIFY_READ.
        m->msg_name = address;
    } else {
        m->msg_name = nullptr;
    }
    // The caller's iov must have room for msg_iovlen entries.
    unsigned long size = sizeof(iovec) * m->msg_iovlen;
    if (copy_from_user(iov, m->msg_iov, size))
        return -EFAULT;
    m->msg_iov = iov;
    u32 total = 0;
    for (u32 i = 0; i < m->msg_iovlen; i++) {
        size_t len = iov[i].iov_len;
        // Keeps the sum within a positive int by cutting entries short. Lengths 0x7ffffff0 and
        // 0x20 become 0x7ffffff0 and 0xf, and every entry after them gets 0.
        if (len > 0x7fffffffu - total) {
            len = 0x7fffffffu - total;
            iov[i].iov_len = len;
        }
        total += (u32)len;
    }
    return (int)total;
}
EXPORT_KSYM(msg_iovec_import);

// Copies len bytes through the vector, consuming it: copy(user, kernel, n)
// for each non-empty piece.
template <typename Copy> static int iovec_consume(iovec *iov, u8 *kdata, int len, Copy copy) {
    while (len > 0) {
        if (iov->iov_len) {
            int n = (int)min<size_t>(iov->iov_len, (size_t)len);
            if (copy(iov->iov_base, kdata, n))
                return -EFAULT;
            kdata += n;
            len -= n;
            iov->iov_len -= (size_t)n;
            iov->iov_base = (u8 *)iov->iov_base + n;
        }
        // Steps on even from a partly used entry, but len is then 0 and the loop ends.
        iov++;
    }
    return 0;
}

extern "C" int memcpy_toiovec(iovec *iov, const u8 *kdata, int len) {
    // The cast drops const only to share the helper: the lambda just reads from k.
    return iovec_consume(iov, (u8 *)kdata, len, [](void *u, u8 *k, int n) {
        return copy_to_user(u, k, (unsigned long)n);
    });
}
EXPORT_KSYM(memcpy_toiovec);

extern "C" int memcpy_fromiovec(u8 *kdata, iovec *iov, int len) {
    return iovec_consume(iov, kdata, len, [](void *u, u8 *k, int n) {
        return copy_from_user(k, u, (unsigned long)n);
    });
}
EXPORT_KSYM(memcpy_fromiovec);

// The entry that holds byte offset of the vector, and the offset in it.
static const iovec *iov_skip(const iovec *iov, int *offset) {
    // Entries of 10, 0 and 20 bytes with offset 12 end at the third entry with offset 2: 12 - 10 =
    // 2, and the empty entry is passed because 2 >= 0.
    while (*offset >= (int)iov->iov_len) {
        *offset -= (int)iov->iov_len;
        iov++;
    }
    return iov;
}

extern "C" int memcpy_toiovecend(const iovec *iov, const u8 *kdata, int offset, int len) {
    // Only the first entry is entered at an offset; the later ones are read from their start.
    for (iov = iov_skip(iov, &offset); len > 0; iov++, offset = 0) {
        int copy = (int)min<size_t>(iov->iov_len - (size_t)offset, (size_t)len);
        if (copy_to_user((u8 *)iov->iov_base + offset, kdata, (unsigned long)copy))
            return -EFAULT;
        kdata += copy;
        len -= copy;
    }
    return 0;
}
EXPORT_KSYM(memcpy_toiovecend);

extern "C" int memcpy_fromiovecend(u8 *kdata, const iovec *iov, int offset, int len) {
    for (iov = iov_skip(iov, &offset); len > 0; iov++, offset = 0) {
        int copy = (int)min<size_t>(iov->iov_len - (size_t)offset, (size_t)len);
        if (copy_from_user(kdata, (u8 *)iov->iov_base + offset, (unsigned long)copy))
            return -EFAULT;
        kdata += copy;
        len -= copy;
    }
    return 0;
}
EXPORT_KSYM(memcpy_fromiovecend);

// Sums whole 32-bit words across entries: the bytes of an entry that do
// not fill a word wait for the next entry's. iov is the entry offset lies in.
static __noinline int csum_copy_from_entries(u8 *kdata, const iovec *iov, int offset, unsigned len,
                                             u32 *csump) {
    u32 csum = *csump;
    int partial_cnt = 0;
    for (; len > 0; iov++, offset = 0) {
        const u8 *base = (const u8 *)iov->iov_base + offset;
        unsigned copy = (unsigned)min<size_t>(len, iov->iov_len - (size_t)offset);
        if (!copy)
            continue;
        if (partial_cnt) {
            // Bytes of an unfinished word already lie just before kdata; need is how many complete
            // it.
            unsigned need = 4 - (unsigned)partial_cnt;
            if (copy < need) {
                if (copy_from_user(kdata, base, copy))
                    return -EFAULT;
                kdata += copy;
                len -= copy;
                partial_cnt += (int)copy;
                if (!len)
                    csum = csum_partial(kdata - partial_cnt, partial_cnt, csum);
                continue;
            }
            if (copy_from_user(kdata, base, need))
                return -EFAULT;
            kdata += need;
            csum = csum_partial(kdata - 4, 4, csum);
            base += need;
            copy -= need;
            len -= need;
            partial_cnt = 0;
        }
        // More entries follow, so a tail short of a word is copied now and summed later. With
        // entries of 6 and 10 bytes, the first sums 4 and copies 2; the second gives 2 to finish
        // that word, then sums its other 8.
        if (len > copy) {
            partial_cnt = (int)(copy % 4);
            if (partial_cnt) {
                copy -= (unsigned)partial_cnt;
                if (copy_from_user(kdata + copy, base + copy, (unsigned long)partial_cnt))
                    return -EFAULT;
            }
        }
        if (copy) {
            // Copied and summed in one pass.
            int err = 0;
            // Unlike copy_from_user, the checksumming copy leaves the range check to its caller;
            // it reports a fault through err.
            if (!access_ok(base, copy))
                return -EFAULT;
            csum = csum_partial_copy_generic(base, kdata, (int)copy, csum, &err, nullptr);
            if (err)
                return -EFAULT;
        }
        // Moves past the unsummed tail as well, so that once the word is full it starts at kdata -
        // 4.
        len -= copy + (unsigned)partial_cnt;
        kdata += copy + (unsigned)partial_cnt;
    }
    if (partial_cnt)
        csum = csum_partial(kdata - partial_cnt, partial_cnt, csum);
    *csump = csum;
    return 0;
}

extern "C" int csum_partial_copy_fromiovecend(u8 *kdata, const iovec *iov, int offset,
                                              unsigned len, u32 *csump) {
    iov = iov_skip(iov, &offset);
    // A 100-byte entry entered at 60 has 40 bytes left: enough for a len of 40, while 41 takes the
    // walk across entries.
    if (unlikely(iov->iov_len - (size_t)offset < len))
        return csum_copy_from_entries(kdata, iov, offset, len, csump);
    // All in one entry: one checked pass.
    const u8 *base = (const u8 *)iov->iov_base + offset;
    int err = 0;
    if (!access_ok(base, len))
        return -EFAULT;
    u32 csum = csum_partial_copy_generic(base, kdata, (int)len, *csump, &err, nullptr);
    if (err)
        return -EFAULT;
    *csump = csum;
    return 0;
}
EXPORT_KSYM(csum_partial_copy_fromiovecend);
