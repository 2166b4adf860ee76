// JFFS2 compressors: the registry in priority order, compression of a data
// node's range and decompression by type, and the two compressors, "zlib"
// (deflate through zlib, one shared stream each way) and "rtime" (a small
// run-length scheme).
#include <xumel/errno.h>
#include <xumel/mutex.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <zlib.h>

#include "jffs2_internal.h"

static LIST_HEAD(compr_list);
static DEFINE_SPINLOCK(compr_lock);

extern "C" int jffs2_compr_add(jffs2_compr_ops *comp) {
    if (!comp->name) {
        printk("<4>NULL compressor name at registering JFFS2 compressor. Failed.\n");
        return -1;
    }
    comp->users = 0;
    spin_guard g(&compr_lock);
    list_head *at = &compr_list;
    for (list_head *p = compr_list.next; p != &compr_list; p = p->next)
        if (list_entry(p, jffs2_compr_ops, list)->rank < comp->rank) {
            at = p;
            break;
        }
    list_add_tail(&comp->list, at);
    return 0;
}

extern "C" int jffs2_compr_remove(jffs2_compr_ops *comp) {
    spin_guard g(&compr_lock);
    if (comp->users) {
        printk("<4>JFFS2: Compressor modul is in use. Unregister failed.\n");
        return -1;
    }
    list_del(&comp->list);
    return 0;
}

extern "C" u16 jffs2_compress_block(jffs2_mount_info *c, jffs2_i *f, const u8 *data, u8 **out,
                                    u32 *datalen, u32 *cdatalen) {
    u8 *buf = (u8 *)kmalloc(*cdatalen, GFP_KERNEL);
    u16 type = JFFS2_CTYPE_PLAIN;
    if (!buf) {
        printk("<4>JFFS2: No memory for compressor allocation. Compression failed.\n");
    } else {
        u32 in = *datalen, space = *cdatalen;
        jffs2_compr_ops *comp;
        spin_lock(&compr_lock);
        list_for_each_entry(comp, &compr_list, list) {
            if (!comp->compress)
                continue;
            comp->users++;
            spin_unlock(&compr_lock);
            u32 src = in, dst = space;
            int ret = comp->compress(data, buf, &src, &dst);
            spin_lock(&compr_lock);
            comp->users--;
            if (!ret) {
                *datalen = src;
                *cdatalen = dst;
                type = comp->ctype;
                break;
            }
        }
        spin_unlock(&compr_lock);
    }
    if (type == JFFS2_CTYPE_PLAIN) {
        kfree(buf);
        *out = (u8 *)data;
        *datalen = *cdatalen;
        return JFFS2_CTYPE_PLAIN;
    }
    *out = buf;
    return type;
}

extern "C" void jffs2_compr_buf_release(u8 *out, const u8 *data) {
    if (out != data)
        kfree(out);
}

extern "C" int jffs2_decompress(jffs2_mount_info *c, jffs2_i *f, u16 type, const u8 *in, u8 *out,
                                u32 inlen, u32 outlen) {
    // A user compression byte in the high half is ignored for the known types.
    if ((type & 0xff) <= 6)
        type &= 0xff;
    switch (type) {
    case JFFS2_CTYPE_PLAIN:
        memcpy(out, in, outlen);
        return 0;
    case JFFS2_CTYPE_ZEROS:
        memset(out, 0, outlen);
        return 0;
    }
    jffs2_compr_ops *comp;
    spin_guard g(&compr_lock);
    list_for_each_entry(comp, &compr_list, list) {
        if (comp->ctype != type || !comp->decompress)
            continue;
        comp->users++;
        g.unlock();
        int ret = comp->decompress(in, out, inlen, outlen);
        g.relock();
        comp->users--;
        g.unlock();
        if (ret)
            printk("<4>Decompressor \"%s\" returned %d\n", comp->name, ret);
        return ret;
    }
    g.unlock();
    printk("<4>JFFS2 compression type 0x%02x not available.\n", type & 0xff);
    return -EIO;
}

// "rtime": each literal byte is followed by the length of the run that
// repeats the bytes after its previous occurrence.

extern "C" int jffs2_rtime_pack(const u8 *in, u8 *out, u32 *srclen, u32 *dstlen) {
    s16 pos[256] = {};
    // The bounds are held apart: the output's byte stores could alias the
    // lengths. A pair fits while o is below the output's last byte.
    const u8 *p = in, *const end = in + *srclen;
    u8 *o = out, *const olast = *dstlen >= 2 ? out + *dstlen - 1 : out;
    while (p < end && o < olast) {
        // The pairs that have room and a byte after their literal, taken
        // with no bound tested until a run moves p on by more than one.
        u32 k = (u32)(olast - o + 1) / 2, after = (u32)(end - p) - 1;
        if (k > after)
            k = after;
        if (!k) {
            // The last byte: a literal with no run after it.
            o[0] = *p++;
            o[1] = 0;
            o += 2;
            break;
        }
        // The position stored is the index after the literal. The byte
        // compared after a literal is the next literal, kept from its load;
        // each pair is stored with no run, which a match then overwrites.
        const u8 *q = p;
        u32 v = *q, b = 0;
        bool match = false;
        for (u32 n = k; n; n--) {
            u32 next = *++q;
            b = (u16)pos[v];
            pos[v] = (s16)(q - in);
            o[0] = (u8)v;
            o[1] = 0;
            o += 2;
            if (next == in[b]) {
                match = true;
                break;
            }
            v = next;
        }
        if (match) {
            // The previous occurrence lies behind q, and both advance together.
            u32 at = (u32)(q - in);
            u32 most = *srclen - at < 255 ? *srclen - at : 255;
            u32 run = 1;
            while (run < most && q[run] == in[b + run])
                run++;
            q += run;
            o[-1] = (u8)run;
        }
        p = q;
    }
    u32 ip = (u32)(p - in), op = (u32)(o - out);
    if (op >= ip)
        return -1;
    *srclen = ip;
    *dstlen = op;
    return 0;
}

extern "C" int jffs2_rtime_unpack(const u8 *in, u8 *out, u32 srclen, u32 dstlen) {
    s16 pos[256] = {};
    u32 ip = 0, op = 0;
    while (op < dstlen && ip + 2 <= srclen) {
        u8 v = in[ip++];
        u32 run = in[ip++];
        out[op++] = v;
        u32 b = (u16)pos[v];
        pos[v] = (s16)op;
        if (run > dstlen - op)
            run = dstlen - op;
        if (b + run >= op) {
            while (run--)
                out[op++] = out[b++];
        } else {
            memcpy(out + op, out + b, run);
            op += run;
        }
    }
    return 0;
}

// "zlib": one deflate and one inflate stream for the whole system, their
// memory handed out from work areas allocated once.

struct zlib_area {
    u8 *base;
    u32 size;
    u32 used;
};

static voidpf area_alloc(voidpf opaque, uInt items, uInt size) {
    zlib_area *a = (zlib_area *)opaque;
    if (size && items > 0xffffffffu / size)
        return Z_NULL;
    u32 n = (items * size + 7) & ~7u;
    if (n > a->size - a->used)
        return Z_NULL;
    void *p = a->base + a->used;
    a->used += n;
    return p;
}
static void area_free(voidpf opaque, voidpf p) {}

// zlib's own accounting of its state: the deflate window, hash chains and
// pending buffer for window 15 and memory level 8, and the inflate window,
// each beside its state record.
static constexpr u32 zlib_deflate_workspacesize() { return (1u << 17) + (1u << 17) + 16384; }
static constexpr u32 zlib_inflate_workspacesize() { return (1u << 15) + 16384; }

static zlib_area deflate_area, inflate_area;
static z_stream def_strm, inf_strm;
static DEFINE_MUTEX(deflate_mutex);
static DEFINE_MUTEX(inflate_mutex);

static void stream_prepare(z_stream *s, zlib_area *a) {
    memset(s, 0, sizeof(*s));
    a->used = 0;
    s->zalloc = area_alloc;
    s->zfree = area_free;
    s->opaque = a;
}

extern "C" int jffs2_zlib_pack(const u8 *in, u8 *out, u32 *srclen, u32 *dstlen) {
    if (*dstlen <= 12)
        return -1;
    mutex_guard g(&deflate_mutex);
    stream_prepare(&def_strm, &deflate_area);
    if (deflateInit2(&def_strm, 3, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        printk("<4>deflateInit failed\n");
        return -1;
    }
    def_strm.next_in = (Bytef *)in;
    def_strm.next_out = out;
    while (def_strm.total_out < *dstlen - 12 && def_strm.total_in < *srclen) {
        u32 room = *dstlen - 12 - (u32)def_strm.total_out;
        u32 left = *srclen - (u32)def_strm.total_in;
        def_strm.avail_in = left < room ? left : room;
        def_strm.avail_out = room;
        if (deflate(&def_strm, Z_PARTIAL_FLUSH) != Z_OK) {
            deflateEnd(&def_strm);
            return -1;
        }
    }
    def_strm.avail_out += 12;
    def_strm.avail_in = 0;
    int ret = deflate(&def_strm, Z_FINISH);
    deflateEnd(&def_strm);
    if (ret != Z_STREAM_END || def_strm.total_out >= def_strm.total_in)
        return -1;
    *srclen = (u32)def_strm.total_in;
    *dstlen = (u32)def_strm.total_out;
    return 0;
}

extern "C" int jffs2_zlib_unpack(const u8 *in, u8 *out, u32 srclen, u32 dstlen) {
    mutex_guard g(&inflate_mutex);
    stream_prepare(&inf_strm, &inflate_area);
    inf_strm.next_in = (Bytef *)in;
    inf_strm.avail_in = srclen;
    inf_strm.next_out = out;
    inf_strm.avail_out = dstlen;
    int wbits = 15;
    // A plain zlib header is skipped and the data inflated raw: the reader
    // checks the node's CRC, so the Adler-32 trailer need not be.
    if (srclen > 2 && (in[0] & 0x0f) == Z_DEFLATED && !(in[1] & 0x20) &&
        !(((in[0] << 8) | in[1]) % 31)) {
        wbits = -((in[0] >> 4) + 8);
        inf_strm.next_in += 2;
        inf_strm.avail_in -= 2;
    }
    if (inflateInit2(&inf_strm, wbits) != Z_OK) {
        printk("<4>inflateInit failed\n");
        return 1;
    }
    int ret;
    while ((ret = inflate(&inf_strm, Z_FINISH)) == Z_OK)
        ;
    if (ret != Z_STREAM_END)
        printk("<5>inflate returned %d\n", ret);
    inflateEnd(&inf_strm);
    return 0;
}

static jffs2_compr_ops zlib_comp = {
    .rank = 60,
    .name = "zlib",
    .ctype = JFFS2_CTYPE_ZLIB,
    .compress = jffs2_zlib_pack,
    .decompress = jffs2_zlib_unpack,
};

static jffs2_compr_ops rtime_comp = {
    .rank = 50,
    .name = "rtime",
    .ctype = JFFS2_CTYPE_RTIME,
    .compress = jffs2_rtime_pack,
    .decompress = jffs2_rtime_unpack,
};

static void zlib_areas_free(void) {
    vfree(deflate_area.base);
    vfree(inflate_area.base);
    deflate_area.base = inflate_area.base = nullptr;
}

static int jffs2_zlib_add(void) {
    deflate_area.size = zlib_deflate_workspacesize();
    deflate_area.base = (u8 *)vmalloc(deflate_area.size);
    if (!deflate_area.base) {
        printk("<4>Failed to allocate %d bytes for deflate workspace\n", deflate_area.size);
        return -ENOMEM;
    }
    inflate_area.size = zlib_inflate_workspacesize();
    inflate_area.base = (u8 *)vmalloc(inflate_area.size);
    if (!inflate_area.base) {
        printk("<4>Failed to allocate %d bytes for inflate workspace\n", inflate_area.size);
        zlib_areas_free();
        return -ENOMEM;
    }
    if (jffs2_compr_add(&zlib_comp)) {
        zlib_areas_free();
        return -1;
    }
    return 0;
}

static void jffs2_zlib_remove(void) {
    if (!jffs2_compr_remove(&zlib_comp))
        zlib_areas_free();
}

extern "C" int jffs2_compressors_register(void) {
    jffs2_zlib_add();
    jffs2_compr_add(&rtime_comp);
    return 0;
}

extern "C" int jffs2_compressors_unregister(void) {
    jffs2_compr_remove(&rtime_comp);
    jffs2_zlib_remove();
    return 0;
}
