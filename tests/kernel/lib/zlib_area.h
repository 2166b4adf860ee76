// A zlib work area handed out in steps, as the file systems' own are: the
// benchmarks' runs of zlib alone allocate from it at no cost of their own.
#pragma once

#include <xumel/string.h>
#include <xumel/types.h>
#include <zlib.h>

struct zlib_bump {
    u8 *base;
    u32 used, size;
};
static inline void *zlib_bump_alloc(void *opaque, unsigned items, unsigned size) {
    zlib_bump *a = (zlib_bump *)opaque;
    u32 n = (items * size + 7) & ~7u;
    if (n > a->size - a->used)
        return nullptr;
    a->used += n;
    return a->base + a->used - n;
}
static inline void zlib_bump_free(void *, void *) {}

// A fresh stream whose state comes from the emptied area.
static inline void zlib_bump_stream(z_stream *s, zlib_bump *a) {
    memset(s, 0, sizeof(*s));
    a->used = 0;
    s->zalloc = zlib_bump_alloc;
    s->zfree = zlib_bump_free;
    s->opaque = a;
}
