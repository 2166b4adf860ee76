// A flash device in RAM for the MTD suites: NOR-like (programming clears
// bits, erase sets whole blocks to 0xff), with optional erase regions, bad
// blocks and error statistics, and counts of what its operations were asked.
#pragma once

#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/mtd/mtd.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>

struct mtd_ram {
    mtd_device mtd;
    u8 *mem;
    int reads, writes, erases;     // calls
    u64 last_erase_start;          // as the device saw it
    u64 read_bytes, written_bytes; // totals
    int read_result;               // -EUCLEAN / -EBADMSG to hand back
    u32 bad_block_mask;            // blocks (by index, below 32) reported bad
    int unlocks;
    int unlock_result;
    bool short_write; // writes report one byte less than asked
    int fail_writes;  // the next this many writes fail with -EIO, storing nothing
    int erase_result; // an error erase refuses requests with
};

static inline mtd_ram *to_ram(mtd_device *mtd) { return container_of(mtd, mtd_ram, mtd); }

static inline int ram_read(mtd_device *mtd, u64 from, size_t len, size_t *retlen, u8 *buf) {
    mtd_ram *r = to_ram(mtd);
    r->reads++;
    if (from > mtd->size || len > mtd->size - from)
        return -EINVAL;
    memcpy(buf, r->mem + from, len);
    *retlen = len;
    r->read_bytes += len;
    if (r->read_result == -EUCLEAN)
        mtd->ecc_counts.fixed_count += 2;
    else if (r->read_result == -EBADMSG)
        mtd->ecc_counts.failed_count += 3;
    return r->read_result;
}

static inline int ram_write(mtd_device *mtd, u64 to, size_t len, size_t *retlen, const u8 *buf) {
    mtd_ram *r = to_ram(mtd);
    r->writes++;
    if (to > mtd->size || len > mtd->size - to)
        return -EINVAL;
    if (r->fail_writes > 0) {
        r->fail_writes--;
        *retlen = 0;
        return -EIO;
    }
    if (r->short_write && len)
        len--;
    // Programming clears bits only: eight words a step and then one at a
    // time where both sides are aligned, then byte by byte.
    u8 *d = r->mem + to;
    size_t n = len;
    if (!(((uintptr_t)d | (uintptr_t)buf) & 3)) {
        u32 *dw = (u32 *)d;
        const u32 *sw = (const u32 *)buf;
        for (size_t k = n / 32; k; k--, dw += 8, sw += 8) {
#pragma clang loop unroll(full)
            for (int j = 0; j < 8; j++)
                dw[j] &= sw[j];
        }
        for (size_t k = n / 4 % 8; k; k--)
            *dw++ &= *sw++;
        d = (u8 *)dw;
        buf = (const u8 *)sw;
        n %= 4;
    }
    for (; n; n--)
        *d++ &= *buf++;
    *retlen = len;
    r->written_bytes += len;
    return 0;
}

static inline int ram_erase(mtd_device *mtd, erase_info *req) {
    mtd_ram *r = to_ram(mtd);
    r->erases++;
    r->last_erase_start = req->erase_start;
    if (r->erase_result)
        return r->erase_result;
    u32 rem;
    div_u64_rem(req->erase_start, mtd->erasesize, &rem);
    u32 rem_len;
    div_u64_rem(req->erase_len, mtd->erasesize, &rem_len);
    if (rem || rem_len || req->erase_start + req->erase_len > mtd->size)
        return -EINVAL;
    memset(r->mem + req->erase_start, 0xff, (size_t)req->erase_len);
    req->erase_state = MTD_ERASE_DONE;
    mtd_erase_callback(req);
    return 0;
}

static inline int ram_isbad(mtd_device *mtd, u64 ofs) {
    u64 block = div_u64(ofs, mtd->erasesize);
    return block < 32 && (to_ram(mtd)->bad_block_mask & (1u << block)) ? 1 : 0;
}

static inline int ram_unlock(mtd_device *mtd, u64 ofs, u64 len) {
    to_ram(mtd)->unlocks++;
    return to_ram(mtd)->unlock_result;
}

// A fresh erased device of size bytes with erase blocks of erasesize.
static inline mtd_ram *mtd_ram_new(const char *name, u32 size, u32 erasesize) {
    mtd_ram *r = (mtd_ram *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return nullptr;
    r->mem = (u8 *)vmalloc(size);
    if (!r->mem) {
        kfree(r);
        return nullptr;
    }
    memset(r->mem, 0xff, size);
    r->mtd.type = MTD_TYPE_NOR;
    r->mtd.flags = MTD_FLAG_WRITABLE | MTD_FLAG_BIT_WRITABLE;
    r->mtd.size = size;
    r->mtd.erasesize = erasesize;
    r->mtd.writesize = 1;
    r->mtd.name = name;
    r->mtd.read = ram_read;
    r->mtd.write_bytes = ram_write;
    r->mtd.erase_blocks = ram_erase;
    return r;
}

static inline void mtd_ram_free(mtd_ram *r) {
    if (!r)
        return;
    vfree(r->mem);
    kfree(r);
}
