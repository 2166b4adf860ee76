// JFFS2 flash access: the set-up of each device kind (clean-marker size and
// write-buffer page), reads with the buffered page laid over them, and the
// direct writes. Stand-in for the paged write buffer: writes to a
// write-buffered medium are refused, so its buffer never holds data.
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/uio.h>

#include "jffs2_internal.h"

static int wbuf_alloc(jffs2_mount_info *c) {
    __init_anon_rwsem(&c->wbuf_sem, "&c->wbuf_sem", nullptr);
    c->wbuf_start = 0xffffffff;
    c->wbuf = (u8 *)kmalloc(c->wbuf_unit, GFP_KERNEL);
    return c->wbuf ? 0 : -ENOMEM;
}

static int oob_free_count(const mtd_oob_layout *l) { return (int)l->oob_avail; }

extern "C" int jffs2_flash_setup(jffs2_mount_info *c) {
    mtd_device *mtd = c->mtd;
    switch (mtd->type) {
    case MTD_TYPE_NAND: {
        if (!mtd->oobsize)
            return 0;
        c->marker_size = 0;
        int free = mtd->oob_layout ? oob_free_count(mtd->oob_layout) : 0;
        if (!free) {
            printk("<3>inconsistent device description\n");
            return -EINVAL;
        }
        c->oob_free_bytes = free;
        c->wbuf_unit = mtd->writesize;
        c->oob_scratch = (u8 *)kmalloc(4 * c->oob_free_bytes, GFP_KERNEL);
        if (!c->oob_scratch)
            return -ENOMEM;
        int ret = wbuf_alloc(c);
        if (ret) {
            kfree(c->oob_scratch);
            c->oob_scratch = nullptr;
        }
        return ret;
    }
    case MTD_TYPE_DATAFLASH: {
        c->marker_size = 0;
        c->wbuf_unit = mtd->erasesize;
        c->eblock_size = 8 * mtd->erasesize;
        while (c->eblock_size < 8192)
            c->eblock_size *= 2;
        u32 size = (u32)mtd->size / c->eblock_size * c->eblock_size;
        if (size != c->fs_size)
            printk("<4>JFFS2 flash size adjusted to %dKiB\n", size / 1024);
        c->fs_size = size;
        printk("<6>JFFS2 write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_unit,
               c->eblock_size);
        return wbuf_alloc(c);
    }
    case MTD_TYPE_NOR:
        if (mtd->flags & MTD_FLAG_BIT_WRITABLE)
            return 0;
        c->marker_size = mtd->writesize > 16 ? mtd->writesize : 16;
        c->wbuf_unit = mtd->writesize;
        return wbuf_alloc(c);
    case MTD_TYPE_UBI:
        c->marker_size = 0;
        if (mtd->writesize == 1)
            return 0;
        c->wbuf_unit = mtd->writesize;
        printk("<6>JFFS2 write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_unit,
               c->eblock_size);
        return wbuf_alloc(c);
    default:
        return 0;
    }
}

extern "C" void jffs2_flash_teardown(jffs2_mount_info *c) {
    kfree(c->wbuf);
    c->wbuf = nullptr;
    kfree(c->oob_scratch);
    c->oob_scratch = nullptr;
}

static int mtd_read_at(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen, u8 *buf) {
    *retlen = 0;
    if (!c->mtd->read)
        return -EIO;
    return c->mtd->read(c->mtd, ofs, len, retlen, buf);
}

extern "C" int jffs2_flash_fetch(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen,
                                 u8 *buf) {
    if (!jffs2_buffered(c))
        return mtd_read_at(c, ofs, len, retlen, buf);
    rwsem_read_guard g(&c->wbuf_sem);
    int ret = mtd_read_at(c, ofs, len, retlen, buf);
    if ((ret == -EBADMSG || ret == -EUCLEAN) && *retlen == len) {
        if (ret == -EBADMSG)
            printk("<4>mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", len, (u64)ofs);
        ret = 0; // the node CRCs catch bad data
    }
    if (!c->wbuf_fill || c->wbuf_start == 0xffffffff ||
        ofs / c->eblock_size != c->wbuf_start / c->eblock_size)
        return ret;
    if (ofs >= c->wbuf_start) {
        u32 at = ofs - c->wbuf_start;
        if (at < c->wbuf_fill)
            memcpy(buf, c->wbuf + at, c->wbuf_fill - at < len ? c->wbuf_fill - at : len);
    } else {
        u32 gap = c->wbuf_start - ofs;
        if (gap <= len)
            memcpy(buf + gap, c->wbuf, len - gap < c->wbuf_fill ? len - gap : c->wbuf_fill);
    }
    return ret;
}

extern "C" int jffs2_flash_raw_write(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen,
                                     const u8 *buf) {
    *retlen = 0;
    if (!c->mtd->write_bytes)
        return -EROFS;
    return c->mtd->write_bytes(c->mtd, ofs, len, retlen, buf);
}

extern "C" int jffs2_flash_raw_writev(jffs2_mount_info *c, const kvec *vecs, unsigned long count,
                                      u32 ofs, size_t *retlen) {
    size_t dummy;
    if (!retlen)
        retlen = &dummy;
    if (c->mtd->write_vector)
        return c->mtd->write_vector(c->mtd, vecs, count, ofs, retlen);
    size_t total = 0;
    int ret = 0;
    for (unsigned long i = 0; i < count; i++) {
        if (!vecs[i].iov_len)
            continue;
        size_t done = 0;
        ret = jffs2_flash_raw_write(c, ofs + total, vecs[i].iov_len, &done,
                                    (const u8 *)vecs[i].iov_base);
        total += done;
        if (ret || done != vecs[i].iov_len)
            break;
    }
    *retlen = total;
    return ret;
}

extern "C" int jffs2_flash_writev(jffs2_mount_info *c, const kvec *vecs, unsigned long count,
                                  u32 ofs, size_t *retlen, u32 ino) {
    if (jffs2_buffered(c)) {
        *retlen = 0;
        return -EROFS;
    }
    return jffs2_flash_raw_writev(c, vecs, count, ofs, retlen);
}

extern "C" int jffs2_flash_store(jffs2_mount_info *c, u32 ofs, size_t len, size_t *retlen,
                                 const u8 *buf) {
    if (jffs2_buffered(c)) {
        *retlen = 0;
        return -EROFS;
    }
    return jffs2_flash_raw_write(c, ofs, len, retlen, buf);
}

// Nothing is ever left in the buffer, so there is nothing to flush.
extern "C" int jffs2_wbuf_pad_flush(jffs2_mount_info *c) { return 0; }
extern "C" int jffs2_wbuf_gc_flush(jffs2_mount_info *c, u32 ino) { return 0; }
