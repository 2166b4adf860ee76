// Decompressors for boot images: the choice by the first bytes of an image
// (lib/decompress.cpp) and the gzip decompressor (lib/gunzip.cpp).
#pragma once

#include <xumel/types.h>

// A fill operation reads up to size bytes into the buffer and returns the
// count, or a negative value on failure; a flush operation takes len bytes
// of output and returns how many it consumed.
typedef long (*decompress_fill_fn)(void *buf, unsigned long size);
typedef long (*decompress_flush_fn)(void *buf, unsigned long len);
typedef void (*decompress_error_fn)(const char *msg);

// Decompresses an image; 0 on success, -1 on failure (reported through
// error). Input comes from inbuf (len bytes; with len 0 the first fill
// fills it) and, once used up, from fill into the same buffer, which must
// then hold DECOMPRESS_INBUF_SIZE bytes; without inbuf the routine uses a
// buffer of its own. Output goes to flush when there is one, else into
// outbuf, which holds out_len bytes. *pos gets the count of input bytes
// consumed.
typedef int (*decompress_fn)(u8 *inbuf, long len, decompress_fill_fn fill,
                             decompress_flush_fn flush, u8 *outbuf, long out_len, long *pos,
                             decompress_error_fn error);

#define DECOMPRESS_INBUF_SIZE 16384

struct compress_format {
    u8 magic[2];
    const char *name;
    decompress_fn decompressor;
};

extern "C" {
decompress_fn decompressor_for_magic(const u8 *inbuf, long len, const char **name);
}
