// The gzip decompressor for the initial RAM file system and RAM disks:
// the gzip framing (header, optional fields, CRC-32 and length trailer) is
// handled here, the deflate data by zlib.
#include <xumel/decompress.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <zlib.h>
#include "lib_internal.h"

#define GZIP_OUTBUF_SIZE 32768

// gzip header flags
#define GZ_FHCRC 0x02
#define GZ_FEXTRA 0x04
#define GZ_FNAME 0x08
#define GZ_FCOMMENT 0x10

namespace {

// The input as a byte stream over the buffer and its refills.
struct gz_input {
    u8 *buf;
    long len;   // valid bytes in buf
    long pos;   // next unread byte
    long done;  // bytes of earlier fills, all consumed
    decompress_fill_fn fill;
    bool read_failed;
};

// Refills the buffer once it is used up; false when no more input comes.
bool gz_refill(gz_input *in) {
    long n = in->fill(in->buf, DECOMPRESS_INBUF_SIZE);
    if (n < 0) {
        in->read_failed = true;
        return false;
    }
    in->done += in->len;
    in->len = n;
    in->pos = 0;
    return n > 0;
}

int gz_getc(gz_input *in) {
    if (in->pos >= in->len && !gz_refill(in))
        return -1;
    return in->buf[in->pos++];
}

bool gz_skip(gz_input *in, unsigned long n) {
    while (n--)
        if (gz_getc(in) < 0)
            return false;
    return true;
}

bool gz_skip_string(gz_input *in) {
    for (;;) {
        int c = gz_getc(in);
        if (c <= 0)
            return c == 0;
    }
}

// Little-endian 32-bit word of the trailer; false when the input ends.
bool gz_get_le32(gz_input *in, u32 *v) {
    *v = 0;
    for (int i = 0; i < 4; i++) {
        int c = gz_getc(in);
        if (c < 0)
            return false;
        *v |= (u32)c << (8 * i);
    }
    return true;
}

long gz_fail_fill(void *buf, unsigned long size) { return -1; }

voidpf gz_zalloc(voidpf opaque, uInt items, uInt size) {
    if (size && items > 0xffffffffu / size)
        return Z_NULL;
    return kmalloc((size_t)items * size, GFP_KERNEL);
}

void gz_zfree(voidpf opaque, voidpf address) { kfree(address); }

} // namespace

// Reads the 10-byte header and skips the optional fields it announces.
// 0 on success, -1 when this is no gzip image, -2 when the input ended.
static int gz_read_header(gz_input *in) {
    u8 hdr[10];
    for (unsigned i = 0; i < sizeof(hdr); i++) {
        int c = gz_getc(in);
        if (c < 0)
            return -1;
        hdr[i] = (u8)c;
    }
    if (hdr[0] != 0x1f || hdr[1] != 0x8b || hdr[2] != Z_DEFLATED)
        return -1;
    u8 flags = hdr[3];
    if (flags & GZ_FEXTRA) {
        int lo = gz_getc(in), hi = gz_getc(in);
        if (lo < 0 || hi < 0 || !gz_skip(in, (unsigned)lo | (unsigned)hi << 8))
            return -2;
    }
    if ((flags & GZ_FNAME) && !gz_skip_string(in))
        return -2;
    if ((flags & GZ_FCOMMENT) && !gz_skip_string(in))
        return -2;
    if ((flags & GZ_FHCRC) && !gz_skip(in, 2))
        return -2;
    return 0;
}

extern "C" int gunzip_buffer(u8 *inbuf, long len, decompress_fill_fn fill,
                             decompress_flush_fn flush, u8 *outbuf, long out_len, long *pos,
                             decompress_error_fn error) {
    int rc = -1;
    u8 *zbuf = inbuf, *out_window = nullptr;
    z_stream *strm = nullptr;
    gz_input in = {};
    uLong crc = crc32(0L, Z_NULL, 0);
    bool inflating = false;

    if (flush) {
        out_window = (u8 *)kmalloc(GZIP_OUTBUF_SIZE, GFP_KERNEL);
        outbuf = out_window;
        out_len = GZIP_OUTBUF_SIZE;
    }
    if (!outbuf) {
        error("Out of memory while allocating output buffer");
        goto out;
    }
    if (!inbuf) {
        zbuf = (u8 *)kmalloc(DECOMPRESS_INBUF_SIZE, GFP_KERNEL);
        len = 0;
        if (!zbuf) {
            error("Out of memory while allocating input buffer");
            goto out;
        }
    }
    strm = (z_stream *)kzalloc(sizeof(*strm), GFP_KERNEL);
    if (!strm) {
        error("Out of memory while allocating z_stream");
        goto out;
    }

    in.buf = zbuf;
    in.len = len;
    in.fill = fill ? fill : gz_fail_fill;
    if (!len)
        gz_refill(&in);

    switch (gz_read_header(&in)) {
    case 0:
        break;
    case -1:
        if (pos)
            *pos = 0;
        error("Not a gzip file");
        goto out;
    default:
        error("read error");
        goto out;
    }

    strm->zalloc = gz_zalloc;
    strm->zfree = gz_zfree;
    strm->opaque = Z_NULL;
    strm->next_in = in.buf + in.pos;
    strm->avail_in = in.len - in.pos;
    strm->next_out = outbuf;
    strm->avail_out = out_len > 0 ? out_len : 0;
    // Raw deflate data: the gzip framing is read here, not by zlib.
    if (inflateInit2(strm, -MAX_WBITS) != Z_OK) {
        error("Out of memory while allocating workspace");
        goto out;
    }
    inflating = true;

    for (;;) {
        if (!strm->avail_in) {
            in.pos = in.len;
            if (!gz_refill(&in) && in.read_failed) {
                error("read error");
                goto out;
            }
            strm->next_in = in.buf;
            strm->avail_in = in.len;
        }
        u8 *start = strm->next_out;
        int ret = inflate(strm, Z_NO_FLUSH);
        unsigned long produced = strm->next_out - start;
        crc = crc32(crc, start, produced);
        if (flush && produced) {
            if (flush(outbuf, produced) != (long)produced) {
                error("write error");
                goto out;
            }
            strm->next_out = outbuf;
            strm->avail_out = GZIP_OUTBUF_SIZE;
        }
        if (ret == Z_STREAM_END)
            break;
        if (ret != Z_OK) {
            error("uncompression error");
            goto out;
        }
    }

    // The trailer: CRC-32 and length (modulo 2^32) of the uncompressed data.
    in.pos = strm->next_in - in.buf;
    u32 want_crc, want_len;
    if (!gz_get_le32(&in, &want_crc) || !gz_get_le32(&in, &want_len)) {
        error("read error");
        goto out;
    }
    if (want_crc != (u32)crc) {
        error("crc error");
        goto out;
    }
    if (want_len != (u32)strm->total_out) {
        error("length error");
        goto out;
    }
    if (pos)
        *pos = in.done + in.pos;
    rc = 0;

out:
    if (inflating)
        inflateEnd(strm);
    kfree(strm);
    if (!inbuf)
        kfree(zbuf);
    kfree(out_window);
    return rc;
}
