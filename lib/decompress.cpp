// The choice of a decompressor by the first two bytes of an image.
#include <xumel/decompress.h>
#include "lib_internal.h"

static const compress_format compressed_formats[] = {
    { { 0x1f, 0x8b }, "gzip", gunzip_buffer },
    { { 0x1f, 0x9e }, "gzip", gunzip_buffer },
    { { 0x42, 0x5a }, "bzip2", nullptr },
    { { 0x5d, 0x00 }, "lzma", nullptr },
    { { 0, 0 }, nullptr, nullptr },
};

extern "C" decompress_fn decompressor_for_magic(const u8 *inbuf, long len, const char **name) {
    if (len < 2)
        return nullptr;
    const compress_format *cf;
    for (cf = compressed_formats; cf->name; cf++)
        if (inbuf[0] == cf->magic[0] && inbuf[1] == cf->magic[1])
            break;
    if (name)
        *name = cf->name;
    return cf->decompressor;
}
