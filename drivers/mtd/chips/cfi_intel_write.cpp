// The Intel/Sharp command set's operations that change the flash: word and
// write-buffer programming, block erase with its retries, block locking
// (lock commands, and the lock registers of firmware-hub parts), the lock
// status of a block, and the status register decoded into errors.
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/sched.h>

#include "cfi_intel_internal.h"

static void vpp_on(flash_map *map) {
    if (map->vpp_switch)
        map->vpp_switch(map, 1);
}

static u16 primary_id(flash_map *map) { return map->chip_info->query->primary_id; }

// Places n bytes at byte positions gap... of a bus word (the lowest address
// in the most significant byte).
static map_word word_load(const flash_map *map, map_word w, const u8 *src, int gap, int n) {
    for (int i = 0; i < n; i++) {
        int shift = 8 * (map->bank_width - 1 - (gap + i));
        w = (w & ~(0xffu << shift)) | ((map_word)src[i] << shift);
    }
    return w;
}

// Clears the status register and leaves the chip in read-status mode.
static void status_clear(flash_map *map, unsigned long adr) {
    chip_cmd(map, 0x50, adr);
    chip_cmd(map, 0x70, adr);
}

// The error of a failed program: locked block, low voltage, or another status.
static __noinline __cold int program_error(flash_map *map, map_word status, unsigned long adr,
                                           const char *what) {
    u32 m = cfi_merge_status(status, map, map->chip_info);
    status_clear(map, adr);
    if (m & 0x02)
        return -EROFS;
    if (m & 0x08) {
        printk(KERN_ERR "%s: %s error (bad VPP)\n", map->map_name, what);
        return -EIO;
    }
    printk(KERN_ERR "%s: %s error (status 0x%lx)\n", map->map_name, what, (unsigned long)m);
    return -EINVAL;
}

static int intel_write_word(flash_map *map, flash_chip *chip, unsigned long ofs, map_word datum) {
    unsigned long adr = chip->base_offset + ofs;
    spin_guard g(chip->lock_ptr);
    int ret = grab_chip(map, chip, adr, CHIP_WRITING);
    if (ret)
        return ret;
    vpp_on(map);
    chip_cmd(map, primary_id(map) == 0x0200 ? 0x41 : 0x40, adr);
    map_write(map, datum, adr);
    chip->cur_state = CHIP_WRITING;
    ret = intel_wait_op_done(map, chip, adr, adr, map->bank_width, chip->word_write_us,
                             chip->word_write_max_us);
    if (ret) {
        printk(KERN_ERR "%s: word write error (status timeout)\n", map->map_name);
    } else {
        map_word status = map_read(map, adr);
        if (cfi_lanes_any(status, 0x1a, map, map->chip_info))
            ret = program_error(map, status, adr, "word write");
    }
    put_chip(map, chip, adr);
    return ret;
}

extern "C" int intel_write_words(mtd_device *mtd, u64 to, size_t len, size_t *retlen,
                                 const u8 *buf) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    int bw = map->bank_width;
    *retlen = 0;
    if (!len)
        return 0;
    int slot = (int)(to >> cfi->chip_span_log2);
    unsigned long ofs = (unsigned long)(to - ((u64)slot << cfi->chip_span_log2));
    auto advance = [&](size_t n) {
        ofs += n;
        buf += n;
        len -= n;
        *retlen += n;
        if (ofs >> cfi->chip_span_log2) {
            ofs = 0;
            slot++;
        }
        return slot < cfi->chip_count;
    };
    unsigned long gap = ofs & (bw - 1);
    if (gap) {
        size_t n = min(len, (size_t)(bw - gap));
        map_word w = word_load(map, map_word_ff(map), buf, (int)gap, (int)n);
        int ret = intel_write_word(map, &cfi->chip_slots[slot], ofs - gap, w);
        if (ret)
            return ret;
        if (!advance(n))
            return 0;
    }
    while (len >= (size_t)bw) {
        map_word w = word_load(map, 0, buf, 0, bw);
        int ret = intel_write_word(map, &cfi->chip_slots[slot], ofs, w);
        if (ret)
            return ret;
        if (!advance(bw))
            return 0;
    }
    if (len) {
        map_word w = word_load(map, map_word_ff(map), buf, 0, (int)len);
        int ret = intel_write_word(map, &cfi->chip_slots[slot], ofs, w);
        if (ret)
            return ret;
        *retlen += len;
    }
    return 0;
}

// The write buffer's size in bytes.
static u32 buffer_size(const cfi_bank_info *cfi) {
    return (u32)cfi->interleave_count << cfi->query->max_buf_log2;
}

// A byte command in every chip's lane is the byte times the word with 1
// in each lane: one lane layout worked out for the six.
extern "C" void intel_buffer_cmds_init(flash_map *map) {
    cfi_bank_info *cfi = map->chip_info;
    map_word ones = cfi_cmd_word(1, map, cfi);
    u32 log2 = cfi->chip_span_log2;
    bool window16 = !map->bus && map->bank_width == 2 && cfi->chip_count && log2 < 32 &&
                    (1u << log2) >= buffer_size(cfi);
    cfi->buffer_cmds = {
        .bsize = buffer_size(cfi),
        .width_log2 = __builtin_ctz((unsigned)map->bank_width),
        .c_status = 0x70 * ones,
        .c_load = (primary_id(map) == 0x0200 ? 0xe9 : 0xe8) * ones,
        .c_confirm = 0xd0 * ones,
        .c_read = 0xff * ones,
        .s_ready = 0x80 * ones,
        .s_stale = 0x30 * ones,
        .s_failed = 0x1a * ones,
        .window16_span = window16 ? 1u << log2 : 0,
        // A map that invalidates a cache after a program takes the general
        // cycle, whose wait calls the hook; the one-chip cycle never does.
        .one16_half = window16 && cfi->interleave_count == 1 && !map->inval_cache_hook
                          ? 1u << log2 >> 1
                          : 0,
    };
}

// Below 64 bus words from the 32-bit aligned w: two from each load, by a
// jump into a run of loads and stores that ends at the last whole load, so
// that there are no loop steps; an odd last word from a halfword load.
#define WINDOW16_PAIR(i)                                                                   \
    case i: {                                                                              \
        u32 x = we[-(i)];                                                                  \
        de[-2 * (i)] = (u16)(x >> 16);                                                     \
        de[-2 * (i) + 1] = (u16)x;                                                         \
    }                                                                                      \
        [[fallthrough]];
__attribute__((always_inline)) static inline volatile u16 *
window16_words_short(volatile u16 *d, const u32 *w, size_t n) {
    // The whole loads' bytes, which are also the run's stores' bytes and
    // the jump's index into its table.
    const size_t bytes = (n << 1) & 0x7c;
    volatile u16 *de = (volatile u16 *)((volatile u8 *)d + bytes);
    const u32 *we = (const u32 *)((const u8 *)w + bytes);
    switch (bytes >> 2) {
        WINDOW16_PAIR(31) WINDOW16_PAIR(30) WINDOW16_PAIR(29) WINDOW16_PAIR(28)
        WINDOW16_PAIR(27) WINDOW16_PAIR(26) WINDOW16_PAIR(25) WINDOW16_PAIR(24)
        WINDOW16_PAIR(23) WINDOW16_PAIR(22) WINDOW16_PAIR(21) WINDOW16_PAIR(20)
        WINDOW16_PAIR(19) WINDOW16_PAIR(18) WINDOW16_PAIR(17) WINDOW16_PAIR(16)
        WINDOW16_PAIR(15) WINDOW16_PAIR(14) WINDOW16_PAIR(13) WINDOW16_PAIR(12)
        WINDOW16_PAIR(11) WINDOW16_PAIR(10) WINDOW16_PAIR(9) WINDOW16_PAIR(8)
        WINDOW16_PAIR(7) WINDOW16_PAIR(6) WINDOW16_PAIR(5) WINDOW16_PAIR(4)
        WINDOW16_PAIR(3) WINDOW16_PAIR(2) WINDOW16_PAIR(1)
    case 0:
        break;
    default:
        __builtin_unreachable();
    }
    if (n & 1)
        *de++ = *(const u16 *)we;
    return de;
}
#undef WINDOW16_PAIR

// The same by a loop, four bus words a step: the form of the cursor's
// cycles, where the run's code would cost the long writes' loop registers.
__attribute__((always_inline)) static inline volatile u16 *
window16_words_looped(volatile u16 *d, const u32 *w, size_t n) {
    // Two loads a step, so that the loop's own steps come once for
    // four bus words.
    for (size_t k = n >> 2; k; k--, d += 4, w += 2) {
        u32 x = w[0], y = w[1];
        d[0] = (u16)(x >> 16);
        d[1] = (u16)x;
        d[2] = (u16)(y >> 16);
        d[3] = (u16)y;
    }
    if (n & 2) {
        u32 x = *w++;
        d[0] = (u16)(x >> 16);
        d[1] = (u16)x;
        d += 2;
    }
    if (n & 1)
        *d++ = *(const u16 *)w;
    return d;
}

// n bus words from s to d on the window's 16-bit bus, two from each 32-bit
// load when s allows; runs of a data node's length go through map_write_words.
// RUN: a short run from an aligned s by the unrolled run, else by the loop.
template <bool RUN = true>
__attribute__((always_inline)) static inline volatile u16 *
window16_words(flash_map *map, volatile u16 *d, const u8 *s, size_t n) {
    if (n >= 64) {
        map_write_words(map, (unsigned long)((volatile u8 *)d - (volatile u8 *)map->virt_base), s,
                        n);
        return d + n;
    }
    if (!((unsigned long)s & 3))
        return RUN ? window16_words_short(d, (const u32 *)s, n)
                   : window16_words_looped(d, (const u32 *)s, n);
    for (; n; n--, s += 2)
        *d++ = (u16)(s[0] << 8 | s[1]);
    return d;
}

// A write-buffer cycle's failures, out of line so that their messages and
// reads cost the common cycle nothing.
static __noinline __cold void buffer_stale_status(flash_map *map, unsigned long cmd_adr,
                                                  map_word status) {
    printk(KERN_WARNING "SR.4 or SR.5 bits set in buffer write (status %lx). Clearing.\n",
           (unsigned long)status);
    status_clear(map, cmd_adr);
}

static __noinline __cold void buffer_not_ready(flash_map *map, flash_chip *chip,
                                               unsigned long cmd_adr, map_word c_status)
    REQUIRES(chip->lock_ptr) {
    map_word xstatus = map_read(map, cmd_adr);
    map_write(map, c_status, cmd_adr);
    chip->cur_state = CHIP_STATUS;
    map_word status = map_read(map, cmd_adr);
    status_clear(map, cmd_adr);
    printk(KERN_ERR "%s: Chip not ready for buffer write. Xstatus = %lx, status = %lx\n",
           map->map_name, (unsigned long)xstatus, (unsigned long)status);
}

static __noinline __cold void buffer_timeout(flash_map *map, flash_chip *chip,
                                             unsigned long cmd_adr, map_word c_status)
    REQUIRES(chip->lock_ptr) {
    map_write(map, c_status, cmd_adr);
    chip->cur_state = CHIP_STATUS;
    printk(KERN_ERR "%s: buffer write error (status timeout)\n", map->map_name);
}

// A cycle's end past a first look at the status that found it not ready or
// failed: the wait at the buffer's program times, then the error bits.
static __noinline int buffer_done_slow(flash_map *map, flash_chip *chip, unsigned long cmd_adr,
                                       map_word status, unsigned long inval_adr,
                                       unsigned long inval_len) REQUIRES(chip->lock_ptr) {
    const cfi_buffer_cmds &k = map->chip_info->buffer_cmds;
    if ((status & k.s_ready) != k.s_ready) {
        int ret = intel_wait_op_poll(map, chip, cmd_adr, inval_adr, inval_len,
                                     chip->buffer_write_us, chip->buffer_write_max_us);
        if (ret) {
            buffer_timeout(map, chip, cmd_adr, k.c_status);
            return ret;
        }
        status = map_read(map, cmd_adr);
    }
    chip->cur_state = CHIP_STATUS;
    if (status & k.s_failed)
        return program_error(map, status, cmd_adr, "buffer write");
    return 0;
}

// The bus words of n bytes from s to d on the window's 16-bit bus after
// *carry, a byte a vector before left over (-1: none), which the first
// byte joins; an odd last byte left over in *carry. RUN as window16_words'.
template <bool RUN = true>
__attribute__((always_inline)) static inline volatile u16 *
window16_join(flash_map *map, volatile u16 *d, const u8 *s, size_t n, int *carry) {
    if (*carry >= 0 && n) {
        *d++ = (u16)(*carry << 8 | *s++);
        n--;
        *carry = -1;
    }
    d = window16_words<RUN>(map, d, s, n >> 1);
    if (n & 1)
        *carry = s[n - 1];
    return d;
}

// The last word at d of a byte left over, its second byte 0xFF; the stores
// in order, with no barrier after the last: the confirm's store that
// follows begins with one.
__attribute__((always_inline)) static inline void window16_end(volatile u16 *d, int carry) {
    if (carry >= 0)
        *d = (u16)(carry << 8 | 0xff);
    asm volatile("" ::: "memory"); // the compiler's order alone
}

// The bus words of one or two vectors on the window's 16-bit bus from d.
__attribute__((always_inline)) static inline void
window16_vectors(flash_map *map, volatile u16 *d, const kvec *v, unsigned long count) {
    const u8 *s = (const u8 *)v[0].iov_base;
    size_t n = v[0].iov_len;
    int carry = -1;
    if (count == 2) {
        d = window16_join(map, d, s, n, &carry);
        s = (const u8 *)v[1].iov_base;
        n = v[1].iov_len;
    }
    window16_end(window16_join(map, d, s, n, &carry), carry);
}

// Bus words of len bytes from the vectors at *v, *pos straight to d on the
// window's 16-bit bus; the cursor left after them.
__attribute__((always_inline)) static inline void window16_cursor(flash_map *map,
                                                                 volatile u16 *d,
                                                                 const kvec **vp, size_t *posp,
                                                                 size_t len) {
    const kvec *v = *vp;
    size_t pos = *posp;
    int carry = -1;
    while (len) {
        const u8 *s = (const u8 *)v->iov_base + pos;
        size_t n = min(v->iov_len - pos, len);
        len -= n;
        pos += n;
        if (pos == v->iov_len) {
            v++;
            pos = 0;
        }
        if (n)
            d = window16_join<false>(map, d, s, n, &carry);
    }
    window16_end(d, carry);
    *vp = v;
    *posp = pos;
}

// One write-buffer cycle of len bytes, not crossing a multiple of the
// buffer's size; load(io, adr, gap, datum) stores the bus words from adr
// (gap bytes of the first word already in datum). WINDOW16: the accesses
// are the window's 16-bit loads and stores, with no bus or width to test.
// ONE16: besides, one chip, an even offset and no cache to invalidate, so
// no gap, the count is the word count itself and the wait calls no hook.
template <bool WINDOW16, bool ONE16, typename Load>
__attribute__((always_inline)) static inline int
intel_write_buffer_as(flash_map *map, flash_chip *chip, unsigned long ofs, size_t len,
                      const map_io &given, const cfi_buffer_cmds &k, Load load) {
    const map_io io = WINDOW16 ? map_io{given.map, nullptr, given.virt, 2} : given;
    cfi_bank_info *cfi = map->chip_info;
    int bw = io.width;
    unsigned long adr = chip->base_offset + ofs;
    unsigned long cmd_adr = adr & ~(unsigned long)(k.bsize - 1);
    unsigned long inval_adr = adr, inval_len = len;
    spin_guard g(chip->lock_ptr);
    map_word status;
    int ret = grab_chip_for_buffer(io, chip, cmd_adr, k.s_ready, &status);
    if (ret < 0)
        return ret;
    vpp_on(map);
    // The commands a status read follows at once go with no barrier after
    // them: the read's own orders them.
    if (ret != GRAB_STATUS_READY) {
        if (ret == GRAB_ARRAY || chip->cur_state != CHIP_STATUS) {
            map_io_store(io, k.c_status, cmd_adr);
            chip->cur_state = CHIP_STATUS;
        }
        status = map_io_read(io, cmd_adr);
    }
    // A chip with a program or erase error refuses further buffer commands.
    if (unlikely(status & k.s_stale))
        buffer_stale_status(map, cmd_adr, status);
    chip->cur_state = CHIP_BUFFER_LOADING;
    map_io_store(io, k.c_load, cmd_adr);
    ret = intel_wait_ready(io, chip, cmd_adr, k.s_ready, 0, 0, 0, 0);
    if (unlikely(ret)) {
        buffer_not_ready(map, chip, cmd_adr, k.c_status);
        goto out;
    }
    if (ONE16) {
        // The words less one.
        map_io_write(io, (map_word)((len - 1) >> 1) & 0xffff, cmd_adr);
        load(io, adr, 0, 0);
    } else {
        int gap = (int)((-adr) & (bw - 1));
        // Never negative: the gap is below the width.
        int words = ((int)len - gap + bw - 1) >> k.width_log2;
        map_word datum = 0;
        if (!gap) {
            words--;
        } else {
            gap = bw - gap;
            adr -= gap;
            datum = map_word_ff(map);
        }
        // On the 16-bit bus one chip's count is the word itself.
        map_word count = WINDOW16 && cfi->interleave_count == 1
                             ? (map_word)words & 0xffff
                             : cfi_cmd_word((u32)words, map, cfi);
        map_io_write(io, count, cmd_adr);
        load(io, adr, gap, datum);
    }
    // The one-chip form reads the status next; the other may call the
    // invalidation hook first.
    if (ONE16)
        map_io_store(io, k.c_confirm, cmd_adr);
    else
        map_io_write(io, k.c_confirm, cmd_adr);
    chip->cur_state = CHIP_WRITING;
    if (ONE16) {
        // intel_wait_ready's first look, which also holds the error bits
        // once ready; the poll's times loaded only when it is needed; this
        // form's map has no hook to invalidate with.
        status = map_io_read(io, cmd_adr);
        if (likely((status & (k.s_ready | k.s_failed)) == k.s_ready))
            chip->cur_state = CHIP_STATUS;
        else
            ret = buffer_done_slow(map, chip, cmd_adr, status, inval_adr, inval_len);
        goto out;
    } else {
        ret = intel_wait_ready(io, chip, cmd_adr, k.s_ready, inval_adr, inval_len,
                               chip->buffer_write_us, chip->buffer_write_max_us);
    }
    if (unlikely(ret)) {
        buffer_timeout(map, chip, cmd_adr, k.c_status);
        goto out;
    }
    status = map_io_read(io, cmd_adr);
    if (unlikely(status & k.s_failed))
        ret = program_error(map, status, cmd_adr, "buffer write");
out:
    put_chip_in_line(map, chip, cmd_adr);
    return ret;
}

// A cycle's bytes from the vectors at *vec, *vec_pos, the cursor left after
// them.
template <bool WINDOW16>
__attribute__((always_inline)) static inline int
intel_write_buffer_vecs(flash_map *map, flash_chip *chip, unsigned long ofs, const kvec **vec,
                        size_t *vec_pos, size_t len, const map_io &given,
                        const cfi_buffer_cmds &k) {
    auto load = [&](const map_io &io, unsigned long adr, int gap, map_word datum) {
        int bw = io.width;
        const kvec *v = *vec;
        size_t pos = *vec_pos;
        if (WINDOW16 && !gap) {
            window16_cursor(map, (volatile u16 *)(io.virt + adr), &v, &pos, len);
            len = 0;
            asm volatile("sync" ::: "memory");
        }
        while (len) {
            // Whole words straight from the vector while it holds them.
            size_t whole = min(len, v->iov_len - pos) >> k.width_log2;
            if (!gap && whole) {
                map_write_words(map, adr, (const u8 *)v->iov_base + pos, whole);
                adr += whole << k.width_log2;
                pos += whole << k.width_log2;
                len -= whole << k.width_log2;
                if (pos == v->iov_len) {
                    v++;
                    pos = 0;
                }
                continue;
            }
            size_t n = min(min((size_t)(bw - gap), v->iov_len - pos), len);
            if (!gap && len < (size_t)bw)
                datum = map_word_ff(map);
            datum = word_load(map, datum, (const u8 *)v->iov_base + pos, gap, (int)n);
            len -= n;
            gap += (int)n;
            if (!len || gap == bw) {
                map_write(map, datum, adr);
                adr += bw;
                gap = 0;
            }
            pos += n;
            if (pos == v->iov_len) {
                v++;
                pos = 0;
            }
        }
        *vec = v;
        *vec_pos = pos;
    };
    return intel_write_buffer_as<WINDOW16, false>(map, chip, ofs, len, given, k, load);
}

static int intel_write_buffer(flash_map *map, flash_chip *chip, unsigned long ofs,
                              const kvec **vec, size_t *vec_pos, size_t len, const map_io &io,
                              const cfi_buffer_cmds &k) {
    return intel_write_buffer_vecs<false>(map, chip, ofs, vec, vec_pos, len, io, k);
}

static int intel_write_buffer16(flash_map *map, flash_chip *chip, unsigned long ofs,
                                const kvec **vec, size_t *vec_pos, size_t len, const map_io &io,
                                const cfi_buffer_cmds &k) {
    return intel_write_buffer_vecs<true>(map, chip, ofs, vec, vec_pos, len, io, k);
}

// The cycles of a write that takes more than one buffer, slot or form.
static __noinline int writev_cycles(flash_map *map, const kvec *vecs, size_t total, u64 to,
                                    size_t *retlen, const map_io &io) {
    cfi_bank_info *cfi = map->chip_info;
    const cfi_buffer_cmds &k = cfi->buffer_cmds;
    int slot = (int)(to >> cfi->chip_span_log2);
    unsigned long ofs = (unsigned long)(to - ((u64)slot << cfi->chip_span_log2));
    size_t pos = 0;
    const bool window16 = !io.bus && io.width == 2;
    do {
        size_t size = min((size_t)(k.bsize - (ofs & (k.bsize - 1))), total);
        flash_chip *chip = &cfi->chip_slots[slot];
        int ret = likely(window16)
                      ? intel_write_buffer16(map, chip, ofs, &vecs, &pos, size, io, k)
                      : intel_write_buffer(map, chip, ofs, &vecs, &pos, size, io, k);
        if (ret)
            return ret;
        ofs += size;
        *retlen += size;
        total -= size;
        if (ofs >> cfi->chip_span_log2) {
            ofs = 0;
            if (++slot == cfi->chip_count)
                return 0;
        }
        cond_resched();
    } while (total);
    return 0;
}

// The writes that take more than the usual form: any vectors, offset and
// length.
static __noinline int intel_writev_general(flash_map *map, const kvec *vecs, unsigned long count,
                                           u64 to, size_t *retlen) {
    cfi_bank_info *cfi = map->chip_info;
    const cfi_buffer_cmds &k = cfi->buffer_cmds;
    size_t total = 0;
    for (unsigned long i = 0; i < count; i++)
        total += vecs[i].iov_len;
    *retlen = 0;
    if (!total)
        return 0;
    const map_io io = map_io_of(map);
    // One buffer's worth on the window's 16-bit bus inside the first slot.
    u32 span = k.window16_span;
    if (span && !(u32)(to >> 32) && (u32)to < span &&
        total <= k.bsize - ((u32)to & (k.bsize - 1))) {
        size_t pos = 0;
        int ret = intel_write_buffer_vecs<true>(map, &cfi->chip_slots[0], (unsigned long)to,
                                                &vecs, &pos, total, io, k);
        if (ret)
            return ret;
        *retlen = total;
        cond_resched();
        return 0;
    }
    return writev_cycles(map, vecs, total, to, retlen, io);
}

// The usual form's offset: even and below the one-chip span. An even
// offset below the span is, rotated right by one, below half the span; an
// odd one then has its top bit set.
__attribute__((always_inline)) static inline bool one16_offset(const cfi_buffer_cmds &k, u64 to) {
    return !(u32)(to >> 32) && __builtin_rotateright32((u32)to, 1) < k.one16_half;
}

// 1 to total bytes from to, all inside the offset's buffer.
__attribute__((always_inline)) static inline bool in_one_buffer(const cfi_buffer_cmds &k, u64 to,
                                                               size_t total) {
    return total - 1 < k.bsize - ((u32)to & (k.bsize - 1));
}

// One buffer's cycle on the usual form's slot, load filling the buffer:
// all of it written or none.
template <typename Load>
__attribute__((always_inline)) static inline int write_one_cycle(flash_map *map, u64 to, size_t total,
                                                                size_t *retlen, Load load) {
    cfi_bank_info *cfi = map->chip_info;
    int ret = intel_write_buffer_as<true, true>(map, &cfi->chip_slots[0], (unsigned long)to, total,
                                                map_io_of(map), cfi->buffer_cmds, load);
    if (unlikely(ret)) {
        *retlen = 0;
        return ret;
    }
    *retlen = total;
    cond_resched();
    return 0;
}

// For a usual form's offset whose buffer cannot take total bytes: whether
// they end in the next buffer of the slot.
__attribute__((always_inline)) static inline bool in_two_buffers(const cfi_buffer_cmds &k, u64 to,
                                                                size_t total) {
    return total - (k.bsize - ((u32)to & (k.bsize - 1))) <= k.bsize &&
           (u32)to + total <= k.window16_span;
}

// A usual write over its first buffer's end into the next buffer of the
// slot: two one-chip cycles, the first up to the end, an even count from
// the even offset, so that no word spans them. Out of line: one node in
// some twenty crosses a buffer's end.
static __noinline int write_two_cycles(flash_map *map, const kvec *vecs, u64 to, size_t total,
                                       size_t *retlen) {
    cfi_bank_info *cfi = map->chip_info;
    const cfi_buffer_cmds &k = cfi->buffer_cmds;
    const kvec *v = vecs;
    size_t pos = 0;
    size_t part = k.bsize - ((u32)to & (k.bsize - 1));
    *retlen = 0;
    for (;;) {
        auto load = [&](const map_io &io, unsigned long adr, int, map_word) {
            window16_cursor(map, (volatile u16 *)(io.virt + adr), &v, &pos, part);
        };
        int ret = intel_write_buffer_as<true, true>(map, &cfi->chip_slots[0], (unsigned long)to,
                                                    part, map_io_of(map), cfi->buffer_cmds, load);
        if (ret)
            return ret;
        *retlen += part;
        cond_resched();
        if (*retlen == total)
            return 0;
        to += part;
        part = total - part;
    }
}

// The usual write: one or two vectors, one buffer's worth from an even
// offset inside the first slot of one chip on the window's 16-bit bus,
// worked out in 32 bits; the slot holds whole buffers, so a write that ends
// in the offset's buffer ends inside it.
__attribute__((always_inline)) static inline int intel_writev_as(mtd_device *mtd,
                                                                 const kvec *vecs,
                                                                 unsigned long count, u64 to,
                                                                 size_t *retlen) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    const cfi_buffer_cmds &k = cfi->buffer_cmds;
    if (likely(count - 1 < 2 && one16_offset(k, to))) {
        size_t total = vecs[0].iov_len + (count == 2 ? vecs[1].iov_len : 0);
        if (likely(in_one_buffer(k, to, total))) {
            auto load = [&](const map_io &io, unsigned long adr, int, map_word) {
                window16_vectors(map, (volatile u16 *)(io.virt + adr), vecs, count);
            };
            return write_one_cycle(map, to, total, retlen, load);
        }
        if (likely(in_two_buffers(k, to, total)))
            return write_two_cycles(map, vecs, to, total, retlen);
    }
    return intel_writev_general(map, vecs, count, to, retlen);
}

extern "C" int intel_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, u64 to,
                            size_t *retlen) {
    return intel_writev_as(mtd, vecs, count, to, retlen);
}

// The usual form in line here too, the bytes taken from the caller's
// registers with no vector made: a header's obsoleting writes it.
extern "C" int intel_write_via_buffer(mtd_device *mtd, u64 to, size_t len, size_t *retlen,
                                      const u8 *buf) {
    flash_map *map = (flash_map *)mtd->driver_priv;
    cfi_bank_info *cfi = map->chip_info;
    const cfi_buffer_cmds &k = cfi->buffer_cmds;
    if (likely(one16_offset(k, to) && in_one_buffer(k, to, len))) {
        auto load = [&](const map_io &io, unsigned long adr, int, map_word) {
            int carry = -1;
            window16_end(window16_join(map, (volatile u16 *)(io.virt + adr), buf, len, &carry), carry);
        };
        return write_one_cycle(map, to, len, retlen, load);
    }
    kvec v = { (void *)buf, len };
    if (one16_offset(k, to) && in_two_buffers(k, to, len))
        return write_two_cycles(map, &v, to, len, retlen);
    return intel_writev_general(map, &v, 1, to, retlen);
}

extern "C" int intel_erase_block(flash_map *map, flash_chip *chip, unsigned long ofs,
                                 unsigned long len, void *arg) {
    cfi_bank_info *cfi = map->chip_info;
    unsigned long adr = chip->base_offset + ofs;
    int retries = 3;
    spin_guard g(chip->lock_ptr);
    for (;;) {
        int ret = grab_chip(map, chip, adr, CHIP_ERASING);
        if (ret)
            return ret;
        vpp_on(map);
        chip_cmd(map, 0x50, adr);
        chip_cmd(map, 0x20, adr);
        chip_cmd(map, 0xd0, adr);
        chip->cur_state = CHIP_ERASING;
        chip->erase_was_suspended = 0;
        ret = intel_wait_op_done(map, chip, adr, adr, len, chip->erase_us, chip->erase_max_us);
        if (ret) {
            chip_cmd(map, 0x70, adr);
            chip->cur_state = CHIP_STATUS;
            printk(KERN_ERR "%s: block erase error: (status timeout)\n", map->map_name);
            put_chip(map, chip, adr);
            return ret;
        }
        chip_cmd(map, 0x70, adr);
        chip->cur_state = CHIP_STATUS;
        map_word status = map_read(map, adr);
        if (cfi_lanes_any(status, 0x3a, map, cfi)) {
            u32 m = cfi_merge_status(status, map, cfi);
            status_clear(map, adr);
            if ((m & 0x30) == 0x30) {
                printk(KERN_ERR "%s: block erase error: (bad command sequence, status 0x%lx)\n",
                       map->map_name, (unsigned long)m);
                ret = -EINVAL;
            } else if (m & 0x02) {
                ret = -EROFS;
            } else if (m & 0x08) {
                printk(KERN_ERR "%s: block erase error: (bad VPP)\n", map->map_name);
                ret = -EIO;
            } else if ((m & 0x20) && retries) {
                retries--;
                printk(KERN_DEBUG "block erase failed at 0x%08lx: status 0x%lx. Retrying...\n",
                       adr, (unsigned long)m);
                put_chip(map, chip, adr);
                continue;
            } else {
                printk(KERN_ERR "%s: block erase failed at 0x%08lx (status 0x%lx)\n",
                       map->map_name, adr, (unsigned long)m);
                ret = -EIO;
            }
        }
        put_chip(map, chip, adr);
        return ret;
    }
}

extern "C" int intel_erase(mtd_device *mtd, erase_info *req) {
    // The whole 64-bit range is checked: a length past 4 GiB is refused,
    // not cut to its low bits.
    int ret = cfi_varsize_frob(mtd, intel_erase_block, req->erase_start, req->erase_len, nullptr);
    if (ret)
        return ret;
    req->erase_state = MTD_ERASE_DONE;
    mtd_erase_callback(req);
    return 0;
}

enum : int {
    INTEL_LOCK = 1,
    INTEL_UNLOCK = 2,
};

extern "C" int intel_lock_block(flash_map *map, flash_chip *chip, unsigned long ofs,
                                unsigned long len, void *arg) {
    int which = (int)(unsigned long)arg;
    BUG_ON(which != INTEL_LOCK && which != INTEL_UNLOCK);
    cfi_pri_intelext *ext = (cfi_pri_intelext *)map->chip_info->ext_query;
    unsigned long adr = chip->base_offset + ofs;
    spin_guard g(chip->lock_ptr);
    int ret = grab_chip(map, chip, adr, CHIP_LOCKING);
    if (ret)
        return ret;
    vpp_on(map);
    chip_cmd(map, 0x60, adr);
    if (which == INTEL_LOCK) {
        chip_cmd(map, 0x01, adr);
        chip->cur_state = CHIP_LOCKING;
    } else {
        chip_cmd(map, 0xd0, adr);
        chip->cur_state = CHIP_UNLOCKING;
    }
    // Without instant locking the chip needs time to settle.
    bool instant = ext && (ext->feature & INTELEXT_INSTANT_LOCK);
    ret = intel_wait_op_done(map, chip, adr, 0, 0, instant ? 0 : 1000, instant ? 0 : 100000);
    if (ret) {
        chip_cmd(map, 0x70, adr);
        chip->cur_state = CHIP_STATUS;
        printk(KERN_ERR "%s: block unlock error: (status timeout)\n", map->map_name);
    }
    put_chip(map, chip, adr);
    return ret;
}

extern "C" int intel_lock_range(mtd_device *mtd, u64 ofs, u64 len) {
    return cfi_varsize_frob(mtd, intel_lock_block, ofs, len, (void *)INTEL_LOCK);
}

extern "C" int intel_unlock_range(mtd_device *mtd, u64 ofs, u64 len) {
    return cfi_varsize_frob(mtd, intel_lock_block, ofs, len, (void *)INTEL_UNLOCK);
}

extern "C" int intel_block_lock_status(flash_map *map, flash_chip *chip, unsigned long ofs,
                                       unsigned long len, void *arg) {
    unsigned long adr = chip->base_offset + ofs + 2 * cfi_factor(map->chip_info);
    chip_cmd(map, 0x90, adr);
    chip->cur_state = CHIP_ID_QUERY;
    return (u8)map_read(map, adr);
}

// A firmware-hub lock register write: the value, and the state meanwhile.
struct fwh_lock_arg {
    u8 value;
    int state;
};

extern "C" int fwh_lock_block(flash_map *map, flash_chip *chip, unsigned long ofs,
                              unsigned long len, void *arg) {
    const fwh_lock_arg *lock = (const fwh_lock_arg *)arg;
    // The register of the 64 KiB block lies 4 MiB below it.
    if (chip->base_offset < 0x400000)
        return -EIO;
    unsigned long reg = ((ofs & ~0xfffful) | 2) + chip->base_offset - 0x400000;
    spin_guard g(chip->lock_ptr);
    int ret = grab_chip(map, chip, reg, CHIP_LOCKING);
    if (ret)
        return ret;
    chip->saved_state = chip->cur_state;
    chip->cur_state = lock->state;
    chip_cmd(map, lock->value, reg);
    chip->cur_state = chip->saved_state;
    put_chip(map, chip, reg);
    // Nothing is suspended: a later sync must not wait for a resume.
    chip->saved_state = CHIP_READY;
    return 0;
}

extern "C" int fwh_lock_range(mtd_device *mtd, u64 ofs, u64 len) {
    static const fwh_lock_arg deny_write = { 1, CHIP_LOCKING };
    return cfi_varsize_frob(mtd, fwh_lock_block, ofs, len, (void *)&deny_write);
}

extern "C" int fwh_unlock_range(mtd_device *mtd, u64 ofs, u64 len) {
    static const fwh_lock_arg unlocked = { 0, CHIP_UNLOCKING };
    return cfi_varsize_frob(mtd, fwh_lock_block, ofs, len, (void *)&unlocked);
}
