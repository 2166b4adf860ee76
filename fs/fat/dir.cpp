// FAT directories: time stamps, walking the entries, long names, listing
// and searching by name; adding and removing entries, new directories.
#include <asm/uaccess.h>
#include <xumel/byteorder.h>
#include <xumel/err.h>
#include <xumel/ctype.h>
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/libfs.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "../fs_internal.h"
#include "fat_internal.h"

// Days before each month of a non-leap year; months 13 to 15 count none.
static const int days_in_year[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0};

// 1980-01-01 00:00:00, the first time FAT can hold, and the days to it.
#define FAT_EPOCH_SECS 315532800
#define FAT_EPOCH_DAYS 3652

static s64 fat_tz_secs(fat_volume *sbi) {
    return sbi->options.tz_utc ? 0 : (s64)kernel_timezone.tz_minuteswest * 60;
}

// The days from 1970 to a FAT date. Months 0 and 1 count no days before
// them, and neither is past February: month 0 needs no raise to 1.
static inline u32 fat_date_days(u32 date) {
    const u32 year = date >> 9, month = (date >> 5) & 0xf, day = date & 0x1f;
    const u32 leaps = (year + 3) / 4 + (year % 4 == 0 && month > 2);
    return year * 365 + leaps + (u32)days_in_year[month] + day - (day != 0) + FAT_EPOCH_DAYS;
}

// The seconds of a FAT time of day.
static inline u32 fat_clock_secs(u32 time) {
    return (time & 0x1f) * 2 + ((time >> 5) & 0x3f) * 60 + (time >> 11) * 3600;
}

// The seconds are 32-bit: the sums are made modulo 2^32.
void fat_time_to_unix(fat_volume *sbi, timespec *ts, u16 time, u16 date, u8 time_cs) {
    const u32 secs = fat_clock_secs(time) + fat_date_days(date) * 86400 + (u32)fat_tz_secs(sbi);
    ts->tv_sec = (s32)(secs + time_cs / 100u);
    ts->tv_nsec = (time_cs % 100u) * 10000000;
}

void fat_entry_times_to_unix(fat_volume *sbi, const msdos_dir_entry *de, timespec *mtime, timespec *ctime,
                             timespec *atime) {
    const u32 zone = (u32)fat_tz_secs(sbi);
    const u16 date = le16_to_cpu(de->date), cdate = le16_to_cpu(de->cdate), adate = le16_to_cpu(de->adate);
    // A new entry's three dates are one.
    const u32 day = fat_date_days(date) * 86400 + zone;
    const u32 cday = cdate == date ? day : fat_date_days(cdate) * 86400 + zone;
    const u32 cs = de->ctime_cs;
    mtime->tv_sec = (s32)(day + fat_clock_secs(le16_to_cpu(de->time)));
    mtime->tv_nsec = 0;
    ctime->tv_sec = (s32)(cday + fat_clock_secs(le16_to_cpu(de->ctime)) + cs / 100);
    ctime->tv_nsec = (cs % 100) * 10000000;
    atime->tv_sec = (s32)(adate == date ? day : fat_date_days(adate) * 86400 + zone);
    atime->tv_nsec = 0;
}

void fat_time_unix2fat(fat_volume *sbi, const timespec *ts, u16 *time, u16 *date, u8 *time_cs) {
    s64 secs = (s64)ts->tv_sec - fat_tz_secs(sbi);
    if (secs < FAT_EPOCH_SECS) {
        *time = 0;
        *date = (1 << 5) | 1;
        if (time_cs)
            *time_cs = 0;
        return;
    }
    // From here in 32 bits: a 32-bit time less a zone of hours fits them.
    const u32 s = (u32)secs, days = s / 86400, sod = s - days * 86400;
    u32 day = days - FAT_EPOCH_DAYS;
    // Four years from a leap year are 1461 days, and year y starts at day
    // 365 y + (y + 3) / 4: the year is the day's count of quarter years.
    const u32 year = day * 4 / 1461;
    day -= year * 365 + (year + 3) / 4;
    int month, mday;
    if (year % 4 == 0 && day == 59) {
        month = 2;
        mday = 29;
    } else {
        if (year % 4 == 0 && day > 59)
            day--;
        // A month has 28 to 31 days: the 32-day month a day falls in is
        // its own or the one before.
        month = (int)(day >> 5) + 1;
        if (month < 12 && (u32)days_in_year[month + 1] <= day)
            month++;
        mday = (int)(day - days_in_year[month]) + 1;
    }
    const u32 mins = sod / 60;
    *time = (u16)((mins / 60) << 11 | (mins % 60) << 5 | (sod - mins * 60) / 2);
    *date = (u16)(year << 9 | month << 5 | mday);
    if (time_cs)
        *time_cs = (u8)((ts->tv_sec & 1) * 100 + ts->tv_nsec / 10000000);
}

// Entering a cluster of a directory other than the fixed root reads the
// whole cluster ahead. The first block's buffer, when found cached up to
// date, is returned with its reference for the caller to use.
static buffer_head *fat_dir_readahead(inode *dir, u64 iblock, u64 phys) {
    super_block *sb = dir->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    if ((iblock & (sbi->sec_per_clus - 1)) || sbi->sec_per_clus == 1)
        return nullptr;
    if (fat_is_root(dir) && sbi->fat_bits != 32)
        return nullptr;
    buffer_head *bh = __find_get_block(sb->s_bdev, phys, (unsigned)sb->s_blocksize);
    if (bh && buffer_uptodate(bh))
        return bh;
    brelse(bh);
    for (u32 i = 0; i < sbi->sec_per_clus; i++)
        __breadahead(sb->s_bdev, phys + i, (unsigned)sb->s_blocksize);
    return nullptr;
}

int fat_dir_next_block(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de,
                       loff_t *i_pos) {
    super_block *sb = dir->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    const unsigned long bs = sb->s_blocksize;
    while (true) {
        if (*bh && *de) {
            u32 off = (u32)(*pos & (bs - 1));
            if (off && (u8 *)*de + sizeof(msdos_dir_entry) < (u8 *)(*bh)->b_addr + bs) {
                (*de)++;
                *i_pos = ((loff_t)(*bh)->b_blocknr << sbi->dir_per_block_bits) |
                         (off >> 5);
                *pos += sizeof(msdos_dir_entry);
                return 0;
            }
        }
        // Stepping on from the last entry of a block to the start of the next.
        buffer_head *prev = *bh;
        bool step = prev && *de && !(*pos & (bs - 1)) &&
                    (u8 *)*de + sizeof(msdos_dir_entry) == (u8 *)prev->b_addr + bs;
        *bh = nullptr;
        *de = nullptr;
        if (*pos & (sizeof(msdos_dir_entry) - 1)) {
            brelse(prev);
            return -ENOENT;
        }
        u64 phys, iblock = (u64)*pos >> sb->s_blocksize_bits;
        if (step && (iblock & (sbi->sec_per_clus - 1)) && !(fat_is_root(dir) && sbi->fat_bits != 32) &&
            iblock < (((u64)dir->i_size + bs - 1) >> sb->s_blocksize_bits)) {
            // The next sector of the same cluster: no mapping, and its
            // buffer from the page of the one left when it holds it.
            phys = prev->b_blocknr + 1;
            *bh = bh_next_block(prev);
            if (!*bh) {
                *bh = fat_bread(sb, phys);
            } else if (!bh_uptodate_or_lock(*bh) && bh_submit_read(*bh)) {
                brelse(*bh);
                *bh = nullptr;
            }
            brelse(prev);
        } else {
            unsigned long mapped;
            int err = fat_map_sector(dir, iblock, &phys, &mapped, 0);
            if (err || !phys) {
                brelse(prev);
                return -ENOENT;
            }
            // A block next to the one left on the volume, cached up to
            // date, is taken from the device's cache as it is.
            if (step && phys == prev->b_blocknr + 1) {
                *bh = bh_next_block(prev);
                if (*bh && !buffer_uptodate(*bh)) {
                    brelse(*bh);
                    *bh = nullptr;
                }
            }
            brelse(prev);
            if (!*bh)
                *bh = fat_dir_readahead(dir, iblock, phys);
            if (!*bh)
                *bh = fat_bread(sb, phys);
        }
        if (!*bh) {
            // An unreadable block is skipped without a word.
            *pos = (*pos + bs) & ~(loff_t)(bs - 1);
            continue;
        }
        u32 off = (u32)(*pos & (bs - 1));
        *de = (msdos_dir_entry *)((u8 *)(*bh)->b_addr + off);
        *i_pos = ((loff_t)phys << sbi->dir_per_block_bits) | (off >> 5);
        *pos += sizeof(msdos_dir_entry);
        return 0;
    }
}

// A walk of a directory a block at a time: the block held, of bs bytes,
// its entries [de, end), and pos, the position the next block starts at
// (where the walk ended, at its end), the held one's start bs before it;
// run, the blocks after the held one that follow it on the volume, its
// cluster's and those of the chain cache's run (id, the chain's generation
// that run holds for), up to the directory's size; 0 with no block held.
struct fat_dir_cursor {
    buffer_head *bh = nullptr;
    msdos_dir_entry *de = nullptr, *end = nullptr;
    loff_t pos = 0;
    u32 run = 0, bs = 0;
    int id = 0;
};

// The directory position of the held block's start.
static inline loff_t fat_cursor_base(const fat_dir_cursor *c) { return c->pos - (loff_t)c->bs; }

// fat_cursor_next_block for a block that is not the next sector of the
// held one's cluster in its page.
static __attribute__((noinline)) int fat_cursor_next_slow(inode *dir, fat_dir_cursor *c) {
    super_block *sb = dir->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    const unsigned long bs = sb->s_blocksize;
    // The next block of the run, in the device page after, or in the same
    // page past a cluster's end, cached up to date: taken as it is.
    if (c->run && c->id == READ_ONCE(MSDOS_I(dir)->cache_valid_id)) {
        buffer_head *next = bh_next_block(c->bh);
        if (next && buffer_uptodate(next)) {
            brelse(c->bh);
            c->bh = next;
            c->de = (msdos_dir_entry *)next->b_addr;
            c->end = (msdos_dir_entry *)(next->b_addr + bs);
            c->pos += (loff_t)bs;
            c->run--;
            return 0;
        }
        brelse(next);
    }
    // Past the size of a directory with clusters, no block is mapped.
    if (c->bh && c->pos >= dir->i_size && !(fat_is_root(dir) && sbi->fat_bits != 32)) {
        brelse(c->bh);
        c->bh = nullptr;
        c->run = 0;
        return -ENOENT;
    }
    msdos_dir_entry *de = c->bh ? c->end - 1 : nullptr;
    loff_t i_pos, base;
    c->run = 0;
    // A walk's first block, of a directory with clusters, is the first of
    // its first cluster: cached up to date, it is taken with no mapping.
    buffer_head *first;
    if (!c->bh && !c->pos && !(fat_is_root(dir) && sbi->fat_bits != 32) && dir->i_size > 0 &&
        MSDOS_I(dir)->i_start &&
        (first = __find_get_block(sb->s_bdev,
                                  fat_clus_to_blknr(sbi, (u32)MSDOS_I(dir)->i_start), (unsigned)bs))) {
        if (!buffer_uptodate(first)) {
            brelse(first);
            goto map;
        }
        c->bh = first;
        c->de = (msdos_dir_entry *)first->b_addr;
        base = 0;
    } else {
    map:
        int err = fat_dir_next_block(dir, &c->pos, &c->bh, &de, &i_pos);
        if (err)
            return err;
        base = (c->pos - (loff_t)sizeof(msdos_dir_entry)) & ~(loff_t)(bs - 1);
        c->de = de;
    }
    c->end = (msdos_dir_entry *)(c->bh->b_addr + bs);
    c->pos = base + (loff_t)bs;
    c->bs = (u32)bs;
    // The fixed root has no clusters to go on in; a run ends at the size,
    // which does not change while a walk runs.
    if (!(fat_is_root(dir) && sbi->fat_bits != 32) && c->pos < dir->i_size) {
        // The blocks to the size, at least 1: counted in 32 bits below
        // 4 GiB of them, else past any run.
        const u64 to = (u64)(dir->i_size - c->pos);
        const u32 left = to >> 32 ? ~0u : (((u32)to - 1) >> sb->s_blocksize_bits) + 1;
        // A run's steps add to the position's low word alone: the run ends
        // before that word would wrap, which only a damaged directory of
        // 4 GiB reaches.
        const u32 wrap = ~(u32)c->pos >> sb->s_blocksize_bits;
        u32 run = (u32)fat_blocks_after(dir, base, &c->id);
        run = run < left ? run : left;
        c->run = run < wrap ? run : wrap;
    }
    return 0;
}

// The step of a run past the held block's page, or to a buffer of it that
// the ring did not show up to date: the block after it, cached up to date,
// with the held one released; none, the held one kept.
static inline buffer_head *fat_cursor_cross(buffer_head *bh) {
    buffer_head *next = bh_next_block(bh);
    if (next && buffer_uptodate(next)) {
        put_bh(bh);
        return next;
    }
    brelse(next);
    return nullptr;
}

// The cursor on the next block, the first when none is held; -ENOENT at
// the directory's end, with no block held. The next sector of a cluster
// whose buffer the page of the one left holds up to date is taken as it
// is; any other block goes through fat_dir_next_block. local: the caller's
// cursor is its own variable, whose address nothing else takes. BS: the
// volume's block size when the caller has it as a constant, else 0.
template <bool local = false, u32 BS = 0>
static inline __attribute__((always_inline)) int fat_cursor_next_block(inode *dir,
                                                                       fat_dir_cursor *c) {
    if (c->run) {
        // A device page's mapped buffers hold blocks in a row: the low
        // words of their numbers tell the next one. The ring's head, which
        // follows the page's last buffer, holds the page's first block,
        // never the one after the held one.
        buffer_head *bh = c->bh, *next = bh->b_next_in_page;
        constexpr u32 ready = 1u << BHS_MAPPED | 1u << BHS_UPTODATE;
        if ((READ_ONCE(next->b_state) & ready) == ready &&
            (u32)next->b_blocknr == (u32)bh->b_blocknr + 1) {
            // Read before the references move, whose barriers would have
            // them read again.
            const u32 bs = BS ? BS : c->bs, run = c->run;
            const loff_t pos = c->pos;
            char *a = next->b_addr;
            // The held buffer keeps its page's buffers, so the new
            // reference needs no barrier; the held one's drop orders it
            // and the reads of the held block before it.
            __atomic_fetch_add(&next->b_refs.counter, 1, __ATOMIC_RELAXED);
            put_bh(bh);
            c->bh = next;
            c->de = (msdos_dir_entry *)a;
            c->end = (msdos_dir_entry *)(a + bs);
            c->pos = (loff_t)(((u64)pos & ~0xffffffffull) | ((u32)pos + bs));
            c->run = run - 1;
            return 0;
        }
        // The next block in the device page after, or one of the held
        // page's not up to date.
        if (local && c->id == READ_ONCE(MSDOS_I(dir)->cache_valid_id) && (next = fat_cursor_cross(bh))) {
            c->bh = next;
            c->de = (msdos_dir_entry *)next->b_addr;
            c->end = (msdos_dir_entry *)(next->b_addr + (BS ? BS : c->bs));
            c->pos += (loff_t)(BS ? BS : c->bs);
            c->run--;
            return 0;
        }
    }
    if (!local)
        return fat_cursor_next_slow(dir, c);
    // The slow step works on a copy, so that a walk's own cursor never has
    // its address taken and stays in registers across the references.
    fat_dir_cursor t = *c;
    int err = fat_cursor_next_slow(dir, &t);
    *c = t;
    return err;
}

// Where the cursor's entry de lies: its position in the directory and its
// i_pos.
static loff_t fat_cursor_off(const fat_dir_cursor *c, const msdos_dir_entry *de) {
    return fat_cursor_base(c) + ((const char *)de - c->bh->b_addr);
}
static loff_t fat_cursor_ipos(inode *dir, const fat_dir_cursor *c, const msdos_dir_entry *de) {
    return ((loff_t)c->bh->b_blocknr << MSDOS_SB(dir->i_sb)->dir_per_block_bits) |
           (loff_t)(de - (const msdos_dir_entry *)c->bh->b_addr);
}
// A name found at the cursor: its short entry de, its slots from ustart.
static inline void fat_cursor_found(fat_slot_ref *sinfo, inode *dir, const fat_dir_cursor *c,
                                    msdos_dir_entry *de, loff_t ustart) {
    sinfo->bh = c->bh;
    sinfo->de = de;
    sinfo->i_pos = fat_cursor_ipos(dir, c, de);
    sinfo->slot_off = ustart;
    sinfo->nr_slots = (int)((fat_cursor_off(c, de) + (loff_t)sizeof(*de) - ustart) >> 5);
}

// The first entry of [de, end) that test takes, or end: eight tested in
// each step of the loop.
template <typename T>
static inline __attribute__((always_inline)) msdos_dir_entry *fat_dir_find(msdos_dir_entry *de,
                                                                           msdos_dir_entry *end, T test) {
    for (; end - de >= 8; de += 8) {
#pragma clang loop unroll(full)
        for (int k = 0; k < 8; k++)
            if (test(de + k))
                return de + k;
    }
    for (; de < end; de++)
        if (test(de))
            return de;
    return end;
}

// The first entry of a whole block from its start, where a walk's cursor
// puts each block's entries, that test takes, in *found: steps of sixteen
// entries, at least one (a block holds a multiple of 512 bytes), with no
// rest; a block of BS 512 bytes, the sixteen alone. Found or not is a
// constant on each way out, which the caller's test folds away.
template <u32 BS = 0, typename T>
static inline __attribute__((always_inline)) bool fat_block_take(msdos_dir_entry *de, msdos_dir_entry *end,
                                                                 msdos_dir_entry **found, T test) {
    static_assert(BS == 0 || BS == 512);
    if constexpr (BS == 512) {
#pragma clang loop unroll(full)
        for (int k = 0; k < 16; k++)
            if (test(de + k)) {
                // The entry made from an index the compiler cannot see, on
                // this way out alone, so that each test loads from the
                // block's base with no pointer of its own.
                int i = k;
                asm("" : "+r"(i));
                *found = de + i;
                return true;
            }
        return false;
    }
    do {
#pragma clang loop unroll(full)
        for (int k = 0; k < 16; k++)
            if (test(de + k)) {
                *found = de + k;
                return true;
            }
        de += 16;
    } while (de != end);
    return false;
}

// fat_block_take's entry, or null.
template <u32 BS = 0, typename T>
static inline __attribute__((always_inline)) msdos_dir_entry *fat_block_find_from(msdos_dir_entry *de,
                                                                                  msdos_dir_entry *end,
                                                                                  T test) {
    msdos_dir_entry *found;
    return fat_block_take<BS>(de, end, &found, test) ? found : nullptr;
}

u8 fat_checksum(const u8 *name) {
    u8 s = name[0];
    for (int i = 1; i < MSDOS_NAME; i++)
        s = (u8)(((s & 1) << 7) + (s >> 1) + name[i]);
    return s;
}

#define FAT_MAX_UNI_CHARS ((20 * 13) + 1)
#define FAT_NAME_MAX 1024

// A long name gathered from its slots, in UCS-2.
struct fat_lname {
    u16 uni[FAT_MAX_UNI_CHARS];
    int len;  // characters, 0 = none; with the checksum left, the slots' room
    u8 alias; // the checksum the slots carry
};

static void slot_chars(const msdos_dir_slot *ds, u16 *out) {
    for (int i = 0; i < 5; i++)
        out[i] = get_unaligned_le16(ds->name0_4 + 2 * i);
    for (int i = 0; i < 6; i++)
        out[5 + i] = get_unaligned_le16(ds->name5_10 + 2 * i);
    for (int i = 0; i < 2; i++)
        out[11 + i] = get_unaligned_le16(ds->name11_12 + 2 * i);
}

// Reads the slots starting at *de (the last slot of a long name, stored
// first) up to the short entry, which it leaves in *de. Slots out of order
// or with a checksum that does not match the short entry's drop the long
// name; with check_later the checksum is the caller's to test (ln->alias
// against the short entry's) and ln->len is the slots' room, the name
// ending at the first 0 or 0xffff. Returns -ENOENT at the end of the
// directory.
static int fat_parse_long(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de,
                          loff_t *i_pos, fat_lname *ln, bool check_later) {
    ln->len = 0;
    while ((*de)->attr == ATTR_EXT && (*de)->name[0] != DELETED_FLAG && (*de)->name[0]) {
        const msdos_dir_slot *ds = (const msdos_dir_slot *)*de;
        if (!(ds->id & 0x40))
            goto skip;
        {
            int slots = ds->id & ~0x40;
            if (slots > 20 || !slots)
                goto skip;
            u8 alias = ds->alias_checksum;
            ln->uni[slots * 13] = 0;
            int id = slots;
            bool ok = true;
            while (true) {
                slot_chars(ds, ln->uni + (id - 1) * 13);
                if (--id == 0)
                    break;
                if (fat_dir_next(dir, pos, bh, de, i_pos) < 0)
                    return -ENOENT;
                ds = (const msdos_dir_slot *)*de;
                if (ds->attr != ATTR_EXT || (ds->id & ~0x40) != id || ds->alias_checksum != alias) {
                    ok = false;
                    break;
                }
            }
            if (!ok)
                continue; // *de is not a slot of this name: look at it afresh
            if (fat_dir_next(dir, pos, bh, de, i_pos) < 0)
                return -ENOENT;
            if ((*de)->attr == ATTR_EXT || (*de)->name[0] == DELETED_FLAG || !(*de)->name[0])
                continue;
            if (check_later) {
                ln->alias = alias;
                ln->len = slots * 13;
                return 0;
            }
            if (fat_checksum((*de)->name) != alias)
                continue;
            int n = 0;
            while (n < slots * 13 && ln->uni[n] && ln->uni[n] != 0xffff)
                n++;
            ln->len = n;
            return 0;
        }
    skip:
        if (fat_dir_next(dir, pos, bh, de, i_pos) < 0)
            return -ENOENT;
    }
    return 0;
}

// UCS-2 to the mount's user-visible names: UTF-8, ':' escapes, or the I/O set.
static int fat_uni_to_x8(fat_volume *sbi, const u16 *uni, int len, char *out, int room) {
    if (sbi->options.utf8)
        return utf16s_to_utf8s(uni, len, UTF16_HOST_ENDIAN, (u8 *)out, room);
    nls_codepage *nls = sbi->nls_io;
    int n = 0;
    for (int i = 0; i < len; i++) {
        u16 c = uni[i];
        if (room - n < 6)
            return -ENAMETOOLONG;
        int r = nls ? nls->cp_from_unicode(c, (u8 *)out + n, room - n) : -EINVAL;
        if (r > 0) {
            n += r;
        } else if (sbi->options.unicode_xlate) {
            static const char hex[] = "0123456789abcdef";
            out[n++] = ':';
            out[n++] = hex[c & 0xf];
            out[n++] = hex[(c >> 4) & 0xf];
            out[n++] = hex[(c >> 8) & 0xf];
            out[n++] = hex[c >> 12];
        } else {
            out[n++] = '?';
        }
    }
    return n;
}

// The short name as shown: trailing blanks dropped, lower-cased by the
// entry's case bits or the mount's rule, converted through the disk set.
static int fat_short_name(fat_volume *sbi, const msdos_dir_entry *de, char *out) {
    u16 uni[MSDOS_NAME + 1];
    bool vfat = sbi->options.isvfat;
    u16 rule = sbi->options.shortname;
    bool lower_all = vfat ? (rule & VFAT_SFN_DISPLAY_LOWER) : !sbi->options.nocase;
    bool bits = vfat && (rule & VFAT_SFN_DISPLAY_WINNT);
    int n = 0;
    int base_end = 8;
    while (base_end > 0 && de->name[base_end - 1] == ' ')
        base_end--;
    int ext_end = MSDOS_NAME;
    while (ext_end > 8 && de->name[ext_end - 1] == ' ')
        ext_end--;
    // With dotsOK a hidden entry is shown with its leading dot back.
    if (!vfat && sbi->options.dotsOK && (de->attr & ATTR_HIDDEN))
        out[n++] = '.';
    for (int i = 0; i < ext_end; i++) {
        if (i == base_end && i < 8) {
            if (ext_end == 8)
                break;
            i = 8;
        }
        if (i == 8) {
            if (vfat)
                uni[n++] = '.';
            else
                out[n++] = '.';
        }
        u8 c = de->name[i];
        if (i == 0 && c == 0x05)
            c = 0xe5;
        bool low = lower_all || (bits && (de->lcase & (i < 8 ? CASE_LOWER_BASE : CASE_LOWER_EXT)));
        if (!vfat) {
            out[n++] = (char)(low && c >= 'A' && c <= 'Z' ? c + 32 : c);
            continue;
        }
        if (low)
            c = nls_tolower(sbi->nls_disk, c);
        u16 u;
        if (sbi->nls_disk->cp_to_unicode(&c, 1, &u) < 0)
            u = '?';
        uni[n++] = u;
    }
    if (!vfat)
        return n;
    return fat_uni_to_x8(sbi, uni, n, out, 64);
}

static bool fat_names_match(fat_volume *sbi, const char *a, int alen, const char *b, int blen) {
    if (alen != blen)
        return false;
    if (sbi->options.name_check == 's')
        return !memcmp(a, b, (size_t)alen);
    if (sbi->options.isvfat && sbi->options.utf8) {
        for (int i = 0; i < alen; i++)
            if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
                return false;
        return true;
    }
    nls_codepage *t = sbi->options.isvfat ? sbi->nls_io : sbi->nls_disk;
    for (int i = 0; i < alen; i++)
        if (nls_tolower(t, (u8)a[i]) != nls_tolower(t, (u8)b[i]))
            return false;
    return true;
}

// A walk of the directory: for each live entry, its long and short names.
struct fat_walk {
    loff_t pos = 0;
    loff_t start = 0; // where the current entry's first slot lies
    buffer_head *bh = nullptr;
    msdos_dir_entry *de = nullptr;
    loff_t i_pos = 0;
    fat_lname *ln = nullptr;
    bool long_names = true;
    bool check_later = false; // the long names' checksums (fat_parse_long)
};

// Passes the entries after *de in its block for which pass holds: the next
// fat_dir_next lands on the first that does not, or on the next block.
template <typename Pass>
static inline void fat_dir_pass(inode *dir, loff_t *pos, buffer_head *bh, msdos_dir_entry **de,
                                Pass pass) {
    msdos_dir_entry *last = (msdos_dir_entry *)((u8 *)bh->b_addr + dir->i_sb->s_blocksize) - 1;
    msdos_dir_entry *p = *de;
    while (p < last && pass(p + 1))
        p++;
    *pos += (u8 *)p - (u8 *)*de;
    *de = p;
}

// The next live entry, volume labels skipped; -ENOENT at the end.
__attribute__((always_inline)) static inline int fat_walk_next(inode *dir, fat_walk *w) {
    fat_volume *sbi = MSDOS_SB(dir->i_sb);
    while (true) {
        w->start = w->pos;
        int err = fat_dir_next(dir, &w->pos, &w->bh, &w->de, &w->i_pos);
        if (err)
            return err;
        if (!w->de->name[0] || w->de->name[0] == DELETED_FLAG) {
            fat_dir_pass(dir, &w->pos, w->bh, &w->de,
                         [](const msdos_dir_entry *e) { return IS_FREE(e->name); });
            continue;
        }
        w->ln->len = 0;
        if (w->de->attr == ATTR_EXT) {
            if (!sbi->options.isvfat || !w->long_names)
                continue;
            err = fat_parse_long(dir, &w->pos, &w->bh, &w->de, &w->i_pos, w->ln, w->check_later);
            if (err)
                return err;
            if (w->de->attr == ATTR_EXT || w->de->name[0] == DELETED_FLAG || !w->de->name[0])
                continue;
        }
        if (w->de->attr & ATTR_VOLUME)
            continue;
        return 0;
    }
}

static void fat_walk_end(fat_walk *w) {
    brelse(w->bh);
    kfree(w->ln);
}

// Single-byte I/O sets give one byte a character ('?' for none): a name
// is then matched while it is converted (fat_search_long_bytes).
static bool fat_one_byte_names(fat_volume *sbi) {
    return !sbi->options.utf8 && !sbi->options.unicode_xlate;
}

// The length of an entry's shown short name in a single-byte set.
static int fat_short_len(const msdos_dir_entry *de) {
    int base = 8, ext = MSDOS_NAME;
    while (base && de->name[base - 1] == ' ')
        base--;
    while (ext > 8 && de->name[ext - 1] == ' ')
        ext--;
    return base + (ext > 8 ? ext - 8 + 1 : 0);
}

// Whether the long name in the room of its slots is name, converted to
// the mount's names and then compared.
static bool fat_long_match(fat_volume *sbi, const u16 *uni, int room, const char *name, int len,
                           char *buf) {
    int n = 0;
    while (n < room && uni[n] && uni[n] != 0xffff)
        n++;
    if (!n)
        return false;
    n = fat_uni_to_x8(sbi, uni, n, buf, FAT_NAME_MAX);
    return n > 0 && fat_names_match(sbi, name, len, buf, n);
}

// A run of entries in use is passed by their first bytes, 32 apart.
static_assert(offsetof(msdos_dir_entry, name) == 0 && sizeof(msdos_dir_entry) == 32);

// The offsets of a long-name slot's 13 characters.
static constexpr u8 fat_slot_char_off[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// 1 for the printable ASCII bytes but '?'.
struct fat_plain_key_bytes {
    u8 b[256];
    constexpr fat_plain_key_bytes() : b{} {
        for (int c = 0x20; c < 0x7f; c++)
            b[c] = c != '?';
    }
};
static constexpr fat_plain_key_bytes fat_plain_key_table;
static constexpr const u8 *fat_plain_key_byte = fat_plain_key_table.b;

// A name searched for in a single-byte I/O set. plain: every byte printable
// ASCII and the set shows those as themselves, so that a character equal
// to the byte matches at once.
struct fat_byte_key {
    nls_codepage *nls;
    const u8 *name;
    int len;
    bool exact, ascii, plain;
    // A plain key of 5 bytes or more: its first four characters as a slot
    // holds them, two to a word (low byte, a zero high byte).
    u32 w0, w1;
    // The slots the name fills, and the offset in the last of them of the
    // character that must end it (0 when the name fills that slot).
    int slots, term;
    // The first slot's image of a key passed over the slots of id 1.
    const struct fat_slot1_image *im = nullptr;
};

// Whether a name of n slots, whose last slot (stored first) is ds, may be
// the key's by its length: it holds the key's length at most, and where its
// last slot would end the key it ends there (0 or 0xffff).
static inline __attribute__((always_inline)) bool fat_unit_len_may_match(const fat_byte_key *k,
                                                                        const msdos_dir_slot *ds, int n) {
    int last = (n - 1) * 13, at;
    if (n == k->slots)
        at = k->term;
    else if (k->len > last + 13)
        return false;
    else
        at = k->len >= last && k->len < last + 13 ? fat_slot_char_off[k->len - last] : 0;
    if (!at)
        return true;
    u16 u = get_unaligned_le16((const u8 *)ds + at);
    return !u || u == 0xffff;
}

// Whether a long name's character u stands for the byte c.
static bool fat_char_match(const fat_byte_key *k, u16 u, u8 c) {
    if (!u || u == 0xffff)
        return false;
    u8 b;
    if (k->ascii && u >= 0x20 && u < 0x7f)
        b = (u8)u;
    else if (k->nls->cp_from_unicode(u, &b, 1) != 1)
        b = '?';
    return b == c || (!k->exact && nls_tolower(k->nls, b) == nls_tolower(k->nls, c));
}

// fat_slot_match from the slot's character j on, each tested in full.
static __attribute__((noinline)) bool fat_slot_match_rest(const fat_byte_key *k, const u8 *p,
                                                          const u8 *name, int j, int n) {
    for (; j < n; j++)
        if (!fat_char_match(k, get_unaligned_le16(p + fat_slot_char_off[j]), name[j]))
            return false;
    if (n == 13)
        return true;
    u16 u = get_unaligned_le16(p + fat_slot_char_off[n]);
    return !u || u == 0xffff;
}

// How many of a slot's first n characters equal the name's bytes, u the
// first that differs; unrolled, each character's place a constant.
template <int M>
static __attribute__((always_inline)) inline int fat_slot_plain_run(const u8 *p, const u8 *name, int n,
                                                                   u16 *u) {
    if constexpr (M == 13) {
        return 13;
    } else {
        if (M == n || (*u = get_unaligned_le16(p + fat_slot_char_off[M])) != name[M])
            return M;
        return fat_slot_plain_run<M + 1>(p, name, n, u);
    }
}

// Whether the characters of slot id (the name's 13 from (id - 1) x 13 on)
// agree with the key: those within the name's length match its bytes, and
// the one at its length, where the slot holds it, ends the name (0 or
// 0xffff). The characters of a plain name equal to its bytes are passed
// in line.
__attribute__((always_inline)) static inline bool fat_slot_match(const fat_byte_key *k,
                                                                 const msdos_dir_slot *ds, int id) {
    int first = (id - 1) * 13;
    if (first > k->len)
        return true;
    int n = k->len - first < 13 ? k->len - first : 13;
    const u8 *p = (const u8 *)ds, *name = k->name + first;
    int j = 0;
    if (k->plain) {
        u16 u = 0;
        j = fat_slot_plain_run<0>(p, name, n, &u);
        // A printable character that differs from the byte, folded too in
        // a folding mount, ends the match.
        if (j < n && u >= 0x20 && u < 0x7f &&
            (k->exact || nls_tolower(k->nls, (u8)u) != nls_tolower(k->nls, name[j])))
            return false;
    }
    return fat_slot_match_rest(k, p, name, j, n);
}

// Whether the n - 1 entries after the slot de, the last part of a name of
// n slots, are its other slots in order (ids n - 1 down to 1, the 0x40 bit
// aside) with its checksum, followed by a short entry in use that is no
// volume label.
static inline bool fat_unit_whole(const msdos_dir_entry *de, int n) {
    const u8 alias = ((const msdos_dir_slot *)de)->alias_checksum;
    for (int k = 1; k < n; k++) {
        const msdos_dir_slot *ds = (const msdos_dir_slot *)(de + k);
        if (ds->attr != ATTR_EXT || (ds->id & ~0x40) != n - k || ds->alias_checksum != alias)
            return false;
    }
    const msdos_dir_entry *se = de + n;
    return !IS_FREE(se->name) && se->attr != ATTR_EXT && !(se->attr & ATTR_VOLUME);
}

// Whether a plain key may still be the long name whose slot next to the
// short entry de holds its start: false when one of the first five
// characters there is a printable one that differs from the key's, folded
// too in a folding mount, as fat_slot_match would find.
static inline __attribute__((always_inline)) bool fat_unit_head_may_match(const fat_byte_key *key,
                                                                         const msdos_dir_entry *de) {
    const u8 *p = (const u8 *)(de - 1);
    const int n1 = key->len < 5 ? key->len : 5;
    int j = 0;
    u16 u = 0;
    // The first four characters two at a time, then one by one.
    if (n1 == 5 && get_unaligned_be32(p + 1) == key->w0)
        j = get_unaligned_be32(p + 5) == key->w1 ? 4 : 2;
    while (j < n1 && (u = (u16)(p[1 + 2 * j] | p[2 + 2 * j] << 8)) == key->name[j])
        j++;
    return !(j < n1 && u >= 0x20 && u < 0x7f &&
             (key->exact || nls_tolower(key->nls, (u8)u) != nls_tolower(key->nls, key->name[j])));
}

// Whether the long name of the short entry de, whose pend_id slots lie just
// before it (none when 0: they lay in an earlier block and were compared
// there), is the key's, its length already tested; the checksum, alias,
// must be the short entry's. A plain key's first five characters are tried
// first (fat_unit_head_may_match).
static inline __attribute__((always_inline)) bool fat_unit_long_match(const fat_byte_key *key,
                                                                      const msdos_dir_entry *de, int pend_id,
                                                                      u8 alias) {
    if (pend_id && key->plain && !fat_unit_head_may_match(key, de))
        return false;
    for (int k = 1; k <= pend_id; k++)
        if (!fat_slot_match(key, (const msdos_dir_slot *)(de - k), k))
            return false;
    // A checksum that does not match the short entry's drops the long name.
    return fat_checksum(de->name) == alias;
}

// The walk of fat_search_long in a single-byte set on a vfat volume: the
// entries are taken as they come, with the state of the walk fat_walk_next
// makes (a unit of entries starts after a free entry, a volume label or a
// short entry; slots count when they follow each other in order with one
// checksum, and name the short entry after the last). A long name is
// compared in place: its slots' characters when the walk leaves their
// block, or at the short entry, the slot that holds the name's start first.
// The walk goes on with the cursor c from its entry from (with the next
// block when null), where the state is that at the start of a unit. stop:
// where it may end (1) once it has taken the block that holds that
// position, or -1 for the directory's end.
static int fat_search_long_walk(inode *dir, const fat_byte_key &key, fat_dir_cursor *cp,
                                msdos_dir_entry *from, loff_t stop, fat_slot_ref *sinfo) {
    fat_volume *sbi = MSDOS_SB(dir->i_sb);
    const char *name = (const char *)key.name;
    const int len = key.len;
    // A short name shows at most 12 characters.
    const bool short_may_match = len <= MSDOS_NAME + 1;
    enum { IDLE, NONE, GATHER, DONE } st = IDLE; // NONE: a unit with no long name yet
    int id = 0, pend_id = 0;                       // the slot expected, the first pending
    u8 alias = 0;
    bool cand = false; // the long name may still match
    msdos_dir_entry *pend = nullptr; // the first slot held but not compared
    loff_t ustart = 0;
    fat_dir_cursor &c = *cp;
    int err = 0;
    while (from || !(err = fat_cursor_next_block(dir, &c))) {
        msdos_dir_entry *de = from ? from : c.de;
        from = nullptr;
        for (; de < c.end; de++) {
            u8 c0 = de->name[0];
            if (!c0 || c0 == DELETED_FLAG) {
                // A run of free entries, passed in one loop.
                st = IDLE;
                while (de + 1 < c.end && (de[1].name[0] == DELETED_FLAG || !de[1].name[0]))
                    de++;
                continue;
            }
            if (st == IDLE) {
                // A whole unit in the block, its slots in order with one
                // checksum before a short entry: taken at once, as the
                // steps below would take it.
                int n = c0 & ~0x40;
                if (de->attr == ATTR_EXT && (c0 & 0x40) && n && n <= 20 && !short_may_match &&
                    c.end - de > n && fat_unit_whole(de, n)) {
                    msdos_dir_entry *se = de + n;
                    // fat_unit_long_match tries a plain key's head first.
                    if (fat_unit_len_may_match(&key, (const msdos_dir_slot *)de, n) &&
                        fat_unit_long_match(&key, se, n, ((const msdos_dir_slot *)de)->alias_checksum)) {
                        fat_cursor_found(sinfo, dir, &c, se, fat_cursor_off(&c, de));
                        return 0;
                    }
                    de = se;
                    continue;
                }
                ustart = fat_cursor_off(&c, de);
                st = NONE;
            }
            if (de->attr == ATTR_EXT) {
                const msdos_dir_slot *ds = (const msdos_dir_slot *)de;
                int n = c0 & ~0x40;
                if (st == GATHER && n == id && ds->alias_checksum == alias) {
                    if (!pend) {
                        pend = de;
                        pend_id = id;
                    }
                    if (!--id)
                        st = DONE;
                    continue;
                }
                if (!(c0 & 0x40) || !n || n > 20) {
                    st = NONE;
                    continue;
                }
                // The last slot of a name, stored first: its length
                // tested where this slot would end it.
                alias = ds->alias_checksum;
                id = n - 1;
                st = id ? GATHER : DONE;
                pend = de;
                pend_id = n;
                cand = fat_unit_len_may_match(&key, ds, n);
                continue;
            }
            if (de->attr & ATTR_VOLUME) {
                st = IDLE;
                continue;
            }
            bool found = false;
            if (short_may_match && fat_short_len(de) == len) {
                char sbuf[64];
                int n = fat_short_name(sbi, de, sbuf);
                found = fat_names_match(sbi, name, len, sbuf, n);
            }
            if (!found && st == DONE && cand)
                found = fat_unit_long_match(&key, de, pend ? pend_id : 0, alias);
            if (found) {
                fat_cursor_found(sinfo, dir, &c, de, ustart);
                return 0;
            }
            st = IDLE;
        }
        // Leaving the block: the slots of a name it holds are compared now.
        if ((st == GATHER || st == DONE) && pend) {
            for (int k = id + 1; cand && k <= pend_id; k++)
                cand = fat_slot_match(&key, (const msdos_dir_slot *)(pend + (pend_id - k)), k);
            pend = nullptr;
        }
        if (stop >= 0 && c.pos > stop)
            return 1;
    }
    return err;
}

// A key's first slot as it must lie on the volume for the key to be its
// name, compared a word at a time (big-endian loads): the 13 characters,
// low byte and a zero high byte each, and the attribute; mask clears the
// reserved byte and each character's 0x20 bit, on which a printable ASCII
// character and its other case differ. A plain key without '?' is matched
// by a character only where the two agree under the mask: no character
// beyond ASCII stands for an ASCII byte in the built-in sets, and their
// case tables fold A-Z alone among the ASCII bytes.
static constexpr u8 fat_slot1_word_off[7] = {1, 5, 9, 14, 18, 22, 28};
struct fat_slot1_image {
    u32 w[7];
};
// The words' masks: two characters each, but the third word's, the
// character 4, the attribute and the reserved byte.
static constexpr u32 fat_slot1_mask(int i) { return i == 2 ? 0xdfffff00u : 0xdfffdfffu; }

// The image of a key of 13 bytes or more: characters 0-4 at bytes 1-10, the
// attribute at 11, characters 5-10 at 14-25 and 11-12 at 28-31.
static void fat_slot1_image_make(fat_slot1_image *im, const u8 *name) {
    const auto two = [name](int j) { return (u32)name[j] << 24 | (u32)name[j + 1] << 8; };
    im->w[0] = two(0);
    im->w[1] = two(2);
    im->w[2] = (u32)name[4] << 24 | (u32)ATTR_EXT << 8;
    im->w[3] = two(5);
    im->w[4] = two(7);
    im->w[5] = two(9);
    im->w[6] = two(11);
}

// Whether the entry p (id 1) may be the first slot of the key's name.
static inline __attribute__((always_inline)) bool fat_slot1_may_match(const fat_slot1_image *im,
                                                                     const u8 *p) {
#pragma clang loop unroll(full)
    for (int i = 0; i < 7; i++) {
        u32 v;
        __builtin_memcpy(&v, p + fat_slot1_word_off[i], 4);
        if ((v ^ im->w[i]) & fat_slot1_mask(i))
            return false;
    }
    return true;
}

// Whether the unit of n slots before the short entry de, whose first slot
// (id 1, just before de) agreed with the key's image, names the key. A
// slot equal to the image, the reserved byte aside, holds the key's first
// 13 bytes as they are: then only the other slots are compared.
static inline __attribute__((always_inline)) bool fat_unit_image_match(const fat_byte_key *key,
                                                                      const msdos_dir_entry *de, int n,
                                                                      u8 alias) {
    const u8 *p = (const u8 *)(de - 1);
#pragma clang loop unroll(full)
    for (int i = 0; i < 7; i++) {
        u32 v;
        __builtin_memcpy(&v, p + fat_slot1_word_off[i], 4);
        if ((v ^ key->im->w[i]) & (i == 2 ? 0xffffff00u : 0xffffffffu))
            return fat_unit_long_match(key, de, n, alias);
    }
    // A name of 14 to 26 characters, the usual, with its second slot's
    // place a constant.
    if (n == 2) {
        if (!fat_slot_match(key, (const msdos_dir_slot *)(de - 2), 2))
            return false;
    } else {
        for (int k = 2; k <= n; k++)
            if (!fat_slot_match(key, (const msdos_dir_slot *)(de - k), k))
                return false;
    }
    return fat_checksum(de->name) == alias;
}

// A candidate's first slot E at the cursor: the walk decides from where
// its unit may start, the entry after the last one before E that is not
// a slot in use (a free entry, a volume label or a short entry), which is
// the start of a unit. 0 when found, 1 when not, the cursor then holding
// the block with the entry after E, walked to its end; or an error.
static __attribute__((noinline)) int fat_search_long_confirm(inode *dir, const fat_byte_key &key,
                                                            fat_dir_cursor *c, msdos_dir_entry *e,
                                                            fat_slot_ref *sinfo) {
    const loff_t bs = (loff_t)dir->i_sb->s_blocksize;
    const loff_t stop = fat_cursor_off(c, e) + (loff_t)sizeof(*e);
    msdos_dir_entry *f = e;
    while (f > c->de && f[-1].attr == ATTR_EXT && !IS_FREE(f[-1].name))
        f--;
    if (f > c->de || !fat_cursor_base(c)) {
        // The usual unit, whole in the block from f: decided here as the
        // walk's first step from f would decide it.
        const u8 c0 = f->name[0];
        const int n = c0 & ~0x40;
        if (c0 != DELETED_FLAG && f->attr == ATTR_EXT && (c0 & 0x40) && n && n <= 20 &&
            key.len > MSDOS_NAME + 1 && c->end - f > n && fat_unit_whole(f, n) &&
            fat_unit_len_may_match(&key, (const msdos_dir_slot *)f, n) &&
            fat_unit_image_match(&key, f + n, n, ((const msdos_dir_slot *)f)->alias_checksum)) {
            fat_cursor_found(sinfo, dir, c, f + n, fat_cursor_off(c, f));
            return 0;
        }
        return fat_search_long_walk(dir, key, c, f, stop, sinfo);
    }
    // The unit may start in the block before: the walk goes from there
    // with a cursor of its own, or from the directory's start when that
    // block too holds nothing but slots.
    fat_dir_cursor p;
    p.pos = fat_cursor_base(c) - bs;
    f = nullptr;
    if (!fat_cursor_next_block(dir, &p)) {
        if (fat_cursor_base(&p) == fat_cursor_base(c) - bs) {
            f = p.end;
            while (f > p.de && f[-1].attr == ATTR_EXT && !IS_FREE(f[-1].name))
                f--;
        }
        if (f == p.de || !f) {
            brelse(p.bh);
            p = fat_dir_cursor();
            f = nullptr;
        }
    } else {
        p = fat_dir_cursor();
    }
    int r = fat_search_long_walk(dir, key, &p, f, stop, sinfo);
    brelse(c->bh);
    c->bh = nullptr;
    c->run = 0;
    if (r == 1)
        *c = p;
    return r;
}

template <u32 BS>
static __attribute__((noinline)) int fat_search_long_pass(inode *dir, const fat_byte_key &key,
                                                          const fat_slot1_image &im, fat_slot_ref *sinfo);

// fat_search_long in a single-byte set on a vfat volume. A plain key of 14
// bytes or more, without '?', is matched only at a short entry whose entry
// before is a slot of id 1 that agrees with the key's first slot image: the
// entries are passed by their first bytes, and each such slot found has its
// name decided by the walk (fat_search_long_confirm). Any other key is
// walked from the start.
static int fat_search_long_bytes(inode *dir, const char *name, int len, fat_slot_ref *sinfo) {
    fat_volume *sbi = MSDOS_SB(dir->i_sb);
    fat_byte_key key = {sbi->nls_io, (const u8 *)name, len, sbi->options.name_check == 's',
                        sbi->io_ascii, sbi->io_ascii};
    // The printable ASCII bytes but '?' in one pass; the rest, if any, as
    // plain or not and with a '?' or not.
    int i = 0;
    if (key.plain)
        while (i < len && fat_plain_key_byte[key.name[i]])
            i++;
    bool no_query = true;
    for (; i < len && key.plain; i++) {
        key.plain = key.name[i] >= 0x20 && key.name[i] < 0x7f;
        no_query &= key.name[i] != '?';
    }
    if (len >= 5) {
        key.w0 = (u32)key.name[0] << 24 | (u32)key.name[1] << 8;
        key.w1 = (u32)key.name[2] << 24 | (u32)key.name[3] << 8;
    }
    key.slots = (len + 12) / 13;
    key.term = len - (key.slots - 1) * 13 < 13 ? fat_slot_char_off[len - (key.slots - 1) * 13] : 0;
    if (!key.plain || !no_query || len < 14) {
        fat_dir_cursor w;
        return fat_search_long_walk(dir, key, &w, nullptr, -1, sinfo);
    }
    fat_slot1_image im;
    fat_slot1_image_make(&im, key.name);
    key.im = &im;
    if (dir->i_sb->s_blocksize == 512)
        return fat_search_long_pass<512>(dir, key, im, sinfo);
    return fat_search_long_pass<0>(dir, key, im, sinfo);
}

// fat_search_long_bytes' pass of a plain key over the slots of id 1, on
// blocks of BS bytes (0: the volume's).
template <u32 BS>
static __attribute__((noinline)) int fat_search_long_pass(inode *dir, const fat_byte_key &key,
                                                          const fat_slot1_image &image, fat_slot_ref *sinfo) {
    // The image in registers, not read again across the references.
    const fat_slot1_image im = image;
    fat_dir_cursor c;
    int err;
    while (!(err = fat_cursor_next_block<true, BS>(dir, &c))) {
        // A slot that fails the image is passed in the loop's step.
        msdos_dir_entry *e = fat_block_find_from<BS>(c.de, c.end, [&im](const msdos_dir_entry *d) {
            return d->name[0] == 1 && fat_slot1_may_match(&im, d->name);
        });
        if (!e)
            continue;
        fat_dir_cursor t = c;
        int r = fat_search_long_confirm(dir, key, &t, e, sinfo);
        c = t;
        if (r != 1)
            return r;
    }
    return err;
}

int fat_search_long(inode *dir, const char *name, int len, fat_slot_ref *sinfo) {
    fat_volume *sbi = MSDOS_SB(dir->i_sb);
    if (sbi->options.isvfat && fat_one_byte_names(sbi))
        return fat_search_long_bytes(dir, name, len, sinfo);
    fat_walk w;
    w.ln = (fat_lname *)kmalloc(sizeof(fat_lname), GFP_KERNEL);
    w.check_later = true;
    char *buf = (char *)kmalloc(FAT_NAME_MAX, GFP_KERNEL);
    int err = -ENOMEM;
    if (!w.ln || !buf)
        goto out;
    while (!(err = fat_walk_next(dir, &w))) {
        int n = fat_short_name(sbi, w.de, buf);
        if (fat_names_match(sbi, name, len, buf, n))
            break;
        // A checksum that does not match the short entry's drops the long name.
        if (w.ln->len && fat_long_match(sbi, w.ln->uni, w.ln->len, name, len, buf) &&
            fat_checksum(w.de->name) == w.ln->alias)
            break;
    }
    if (!err) {
        sinfo->bh = w.bh;
        sinfo->de = w.de;
        sinfo->i_pos = w.i_pos;
        sinfo->slot_off = w.start;
        sinfo->nr_slots = (int)((w.pos - w.start) >> 5);
        w.bh = nullptr;
    }
out:
    kfree(buf);
    fat_walk_end(&w);
    return err;
}

int fat_count_subdirs(inode *dir) {
    fat_walk w;
    w.ln = (fat_lname *)kmalloc(sizeof(fat_lname), GFP_KERNEL);
    if (!w.ln)
        return 0;
    int count = 0;
    while (!fat_walk_next(dir, &w))
        if (w.de->attr & ATTR_DIR)
            count++;
    fat_walk_end(&w);
    return count;
}

// The next entry in use that is neither a volume label nor a long-name slot.
static int fat_dir_next_short(inode *dir, loff_t *pos, buffer_head **bh, msdos_dir_entry **de,
                              loff_t *i_pos) {
    while (fat_dir_next(dir, pos, bh, de, i_pos) >= 0) {
        if (!IS_FREE((*de)->name) && !((*de)->attr & ATTR_VOLUME))
            return 0;
    }
    return -ENOENT;
}

// fat_scan on blocks of BS bytes (0: the volume's).
template <u32 BS>
static __attribute__((noinline)) int fat_scan_pass(inode *dir, const u8 *name, fat_slot_ref *sinfo) {
    // The name's first eight bytes as two words, compared with each entry's.
    u32 w0, w1;
    __builtin_memcpy(&w0, name, 4);
    __builtin_memcpy(&w1, name + 4, 4);
    fat_dir_cursor c;
    while (!fat_cursor_next_block<true, BS>(dir, &c)) {
        msdos_dir_entry *de = nullptr;
        // Found or not told by a constant on each way out of the pass.
        if (fat_block_take<BS>(c.de, c.end, &de, [w0, w1, name](const msdos_dir_entry *e) {
                u32 e0, e1;
                __builtin_memcpy(&e0, e->name, 4);
                if (e0 != w0)
                    return false;
                __builtin_memcpy(&e1, e->name + 4, 4);
                return e1 == w1 && e->name[8] == name[8] && e->name[9] == name[9] &&
                       e->name[10] == name[10] && !IS_FREE(e->name) && !(e->attr & ATTR_VOLUME);
            })) {
            sinfo->bh = c.bh;
            sinfo->de = de;
            sinfo->i_pos = fat_cursor_ipos(dir, &c, de);
            sinfo->slot_off = fat_cursor_off(&c, de);
            sinfo->nr_slots = 1;
            return 0;
        }
    }
    sinfo->bh = nullptr;
    sinfo->de = nullptr;
    return -ENOENT;
}

int fat_scan(inode *dir, const u8 *name, fat_slot_ref *sinfo) {
    if (dir->i_sb->s_blocksize == 512)
        return fat_scan_pass<512>(dir, name, sinfo);
    return fat_scan_pass<0>(dir, name, sinfo);
}

// The first bytes of a free entry (IS_FREE), told by one load.
static const u8 fat_free_byte[256] = {[0] = 1, [DELETED_FLAG] = 1};

// By an entry's first byte, 0 for a free entry and all ones for one in use:
// and-ed with the exclusive or of the entry's first word and a name's, 0
// for an entry free or like the name, told by one test.
struct fat_busy_words {
    u32 w[256];
    constexpr fat_busy_words() : w() {
        for (int i = 0; i < 256; i++)
            w[i] = i == 0 || i == DELETED_FLAG ? 0 : ~0u;
    }
};
static constexpr fat_busy_words fat_busy;

// A numeric-tail pass's alias, its masks and what it found.
struct fat_tails_state {
    // The alias's first eight bytes as two words, the tail digit's byte
    // masked out, and the masks.
    u32 w0, w1, m0, m1;
    const u8 *name;
    int at, nr_slots;
    // NONE: no free run going on; RUN: one going on, of run slots from the
    // block at run_base; DONE: a run of nr_slots found there.
    enum { NONE, RUN, DONE } mode;
    int run;
    loff_t run_base;
    u32 used;
    // A run began in the block last taken.
    bool began;
};

// The tail pass's test of an entry, by its first word: like the alias, or
// (free) free.
template <bool head, bool free>
static inline __attribute__((always_inline)) bool fat_tails_stop(const msdos_dir_entry *e, u32 w0, u32 m0) {
    u32 e0;
    __builtin_memcpy(&e0, e->name, 4);
    if (head)
        e0 &= m0;
    if (free)
        return !((e0 ^ w0) & fat_busy.w[e->name[0]]);
    return e0 == w0;
}

// The entries of a block at base from the first the pass stops at: the free
// runs followed and the tails found.
template <bool head>
static __attribute__((noinline)) void fat_tails_block(fat_tails_state *st, const msdos_dir_entry *de,
                                                      const msdos_dir_entry *end, loff_t base) {
    const u32 w0 = st->w0, m0 = st->m0;
    const auto stop = [=](const msdos_dir_entry *e) { return fat_tails_stop<head, true>(e, w0, m0); };
    const auto like = [=](const msdos_dir_entry *e) { return fat_tails_stop<head, false>(e, w0, m0); };
    const u8 *name = st->name;
    for (; de < end; de++) {
        // With no run going on, on to the next entry free or like the
        // name; with the run found, to the next like it.
        if (st->mode == fat_tails_state::NONE)
            de = fat_dir_find((msdos_dir_entry *)de, (msdos_dir_entry *)end, stop);
        else if (st->mode == fat_tails_state::DONE)
            de = fat_dir_find((msdos_dir_entry *)de, (msdos_dir_entry *)end, like);
        if (de == end)
            break;
        if (fat_free_byte[de->name[0]]) {
            if (st->mode == fat_tails_state::NONE) {
                st->mode = fat_tails_state::RUN;
                st->run = 0;
                st->run_base = base;
                st->began = true;
            }
            if (st->mode == fat_tails_state::RUN && ++st->run == st->nr_slots)
                st->mode = fat_tails_state::DONE;
            continue;
        }
        if (st->mode == fat_tails_state::RUN)
            st->mode = fat_tails_state::NONE;
        const unsigned digit = (unsigned)de->name[st->at] - '0';
        u32 e1;
        __builtin_memcpy(&e1, de->name + 4, 4);
        if (fat_tails_stop<head, false>(de, w0, m0) && digit - 1 < 9 && (e1 & st->m1) == st->w1 &&
            de->name[8] == name[8] && de->name[9] == name[9] && de->name[10] == name[10] &&
            !(de->attr & ATTR_VOLUME))
            st->used |= 1u << digit;
    }
}

// fat_scan_tails on blocks of BS bytes (0: the volume's); head: the tail's
// digit lies in the name's first word.
template <u32 BS, bool head>
static __attribute__((noinline)) u32 fat_scan_tails_pass(inode *dir, const u8 *name, int at, int nr_slots,
                                                         fat_place *place) {
    fat_tails_state st;
    u32 w0, w1, m0 = ~0u, m1 = ~0u;
    __builtin_memcpy(&w0, name, 4);
    __builtin_memcpy(&w1, name + 4, 4);
    // Big-endian words: byte i of a word is bits 31 - 8i to 24 - 8i.
    if (at < 4)
        m0 = ~(0xffu << (24 - 8 * at));
    else
        m1 = ~(0xffu << (24 - 8 * (at - 4)));
    w0 &= m0;
    st.w0 = w0;
    st.w1 = w1 & m1;
    st.m0 = m0;
    st.m1 = m1;
    st.name = name;
    st.at = at;
    st.nr_slots = nr_slots;
    st.mode = fat_tails_state::NONE;
    st.run = 0;
    st.run_base = 0;
    st.used = 0;
    st.began = false;
    // The block where the last run began, kept for the placing.
    buffer_head *kept = nullptr;
    fat_dir_cursor c;
    while (!fat_cursor_next_block<true, BS>(dir, &c)) {
        msdos_dir_entry *hit;
        // A block is passed sixteen at a time when it has no entry that
        // the pass stops at: with no free run going on, free or like the
        // name; with the run found, like the name. Else, and with a run
        // going on, its entries are taken one by one out of line.
        const auto mode = st.mode;
        if (mode == fat_tails_state::NONE) {
            if (!fat_block_take<BS>(c.de, c.end, &hit, [=](const msdos_dir_entry *e) {
                    return fat_tails_stop<head, true>(e, w0, m0);
                }))
                continue;
        } else if (mode == fat_tails_state::DONE) {
            if (!fat_block_take<BS>(c.de, c.end, &hit, [=](const msdos_dir_entry *e) {
                    return fat_tails_stop<head, false>(e, w0, m0);
                }))
                continue;
        }
        fat_tails_block<head>(&st, c.de, c.end, fat_cursor_base(&c));
        if (st.began) {
            st.began = false;
            brelse(kept);
            get_bh(c.bh);
            kept = c.bh;
        }
    }
    if (st.mode != fat_tails_state::NONE) {
        place->pos = st.run_base;
        place->bh = kept;
    } else {
        // With no run going on at the end, the add passes the last block.
        brelse(kept);
        place->pos = c.pos >= (loff_t)c.bs ? c.pos - (loff_t)c.bs : 0;
        place->bh = nullptr;
    }
    return st.used;
}

u32 fat_scan_tails(inode *dir, const u8 *name, int at, int nr_slots, fat_place *place) {
    const bool bs512 = dir->i_sb->s_blocksize == 512;
    if (at < 4)
        return bs512 ? fat_scan_tails_pass<512, true>(dir, name, at, nr_slots, place)
                     : fat_scan_tails_pass<0, true>(dir, name, at, nr_slots, place);
    return bs512 ? fat_scan_tails_pass<512, false>(dir, name, at, nr_slots, place)
                 : fat_scan_tails_pass<0, false>(dir, name, at, nr_slots, place);
}

int fat_dir_empty(inode *dir) {
    loff_t pos = 0, i_pos;
    buffer_head *bh = nullptr;
    msdos_dir_entry *de = nullptr;
    int result = 0;
    while (!fat_dir_next_short(dir, &pos, &bh, &de, &i_pos)) {
        if (memcmp(de->name, MSDOS_DOT, MSDOS_NAME) && memcmp(de->name, MSDOS_DOTDOT, MSDOS_NAME)) {
            result = -ENOTEMPTY;
            break;
        }
    }
    brelse(bh);
    return result;
}

int fat_get_dotdot_entry(inode *dir, buffer_head **bh, msdos_dir_entry **de, loff_t *i_pos) {
    loff_t pos = 0;
    *bh = nullptr;
    *de = nullptr;
    while (!fat_dir_next_short(dir, &pos, bh, de, i_pos)) {
        if (!memcmp((*de)->name, MSDOS_DOTDOT, MSDOS_NAME))
            return 0;
    }
    brelse(*bh);
    *bh = nullptr;
    return -ENOENT;
}

// Where a listing puts an entry: its long name (or none), its short name,
// the offset of its first slot, its number and type; non-zero refuses it.
typedef int (*fat_list_sink)(void *ctx, const char *lname, int llen, const char *sname, int slen,
                             loff_t off, u64 ino, unsigned type);

// Listing: "." and ".." first for the fixed root, which has neither on disk.
// short_only leaves long names out; both hands long and short names together.
static int fat_dir_list(file *f, fat_list_sink put, void *ctx, bool short_only, bool both) {
    inode *dir = f->f_path.dentry->d_inode;
    fat_volume *sbi = MSDOS_SB(dir->i_sb);
    loff_t cpos = f->f_pos;
    bool root = dir->i_ino == MSDOS_ROOT_INO;
    if (root) {
        while (cpos < 2) {
            if (put(ctx, nullptr, 0, "..", (int)cpos + 1, cpos, MSDOS_ROOT_INO, DT_DIR))
                return 0;
            cpos++;
            f->f_pos++;
        }
        if (cpos == 2)
            cpos = 0;
    }
    if (cpos & (sizeof(msdos_dir_entry) - 1))
        return -ENOENT;
    fat_walk w;
    w.pos = cpos;
    w.long_names = !short_only;
    w.ln = (fat_lname *)kmalloc(sizeof(fat_lname), GFP_KERNEL);
    char *lbuf = (char *)kmalloc(FAT_NAME_MAX, GFP_KERNEL);
    char sbuf[64];
    int err = -ENOMEM;
    if (!w.ln || !lbuf)
        goto out;
    err = 0;
    while (!fat_walk_next(dir, &w)) {
        const char *sname = sbuf;
        int slen, llen = 0;
        u64 ino;
        if (!memcmp(w.de->name, ".          ", MSDOS_NAME)) {
            sname = ".";
            slen = 1;
            ino = dir->i_ino;
        } else if (!memcmp(w.de->name, "..         ", MSDOS_NAME)) {
            sname = "..";
            slen = 2;
            ino = f->f_path.dentry->d_parent->d_inode->i_ino;
        } else {
            if (w.ln->len)
                llen = fat_uni_to_x8(sbi, w.ln->uni, w.ln->len, lbuf, FAT_NAME_MAX);
            slen = fat_short_name(sbi, w.de, sbuf);
            inode *found = fat_build_inode(dir->i_sb, w.de, w.i_pos);
            if (!IS_ERR(found)) {
                ino = found->i_ino;
                iput(found);
            } else {
                ino = iunique(dir->i_sb, MSDOS_ROOT_INO);
            }
        }
        unsigned type = (w.de->attr & ATTR_DIR) ? DT_DIR : DT_REG;
        loff_t off = root && !w.start ? 2 : w.start;
        int refused;
        if (llen > 0 && !both)
            refused = put(ctx, nullptr, 0, lbuf, llen, off, ino, type);
        else
            refused = put(ctx, llen > 0 ? lbuf : nullptr, llen > 0 ? llen : 0, sname, slen, off, ino,
                          type);
        if (refused)
            break;
        f->f_pos = w.pos;
    }
out:
    kfree(lbuf);
    fat_walk_end(&w);
    return err;
}

struct fat_fill_ctx {
    void *ctx;
    int (*fill)(void *ctx, const char *name, int len, loff_t off, u64 ino, unsigned d_type);
};

static int fat_fill_put(void *c, const char *lname, int llen, const char *sname, int slen,
                        loff_t off, u64 ino, unsigned type) {
    fat_fill_ctx *fc = (fat_fill_ctx *)c;
    return fc->fill(fc->ctx, sname, slen, off, ino, type) < 0;
}

static int fat_readdir(file *f, void *ctx,
                       int (*fill)(void *ctx, const char *name, int len, loff_t off, u64 ino,
                                   unsigned d_type)) {
    fat_fill_ctx fc = {ctx, fill};
    return fat_dir_list(f, fat_fill_put, &fc, false, false);
}

// The listing ioctls' user records: two in a row.
struct fat_user_dirent {
    u32 d_ino;
    u32 d_off;
    u16 d_reclen;
    char d_name[256];
    u16 pad;
};
static_assert(sizeof(fat_user_dirent) == 268);

struct fat_user_sink {
    fat_user_dirent *d;
    int count; // entries accepted; -EFAULT when a copy failed
};

static int fat_put_name(fat_user_dirent *d, const char *name, int len) {
    if (len > 255)
        len = 255;
    u16 ulen = (u16)len;
    char nul = 0;
    if (copy_to_user(d->d_name, name, (unsigned long)len) || copy_to_user(d->d_name + len, &nul, 1) ||
        copy_to_user(&d->d_reclen, &ulen, 2))
        return -EFAULT;
    return 0;
}

static int fat_list_put_user(void *c, const char *lname, int llen, const char *sname, int slen,
                             loff_t off, u64 ino, unsigned type) {
    fat_user_sink *s = (fat_user_sink *)c;
    if (s->count)
        return 1;
    s->count = 1;
    fat_user_dirent *d1 = s->d, *d2 = s->d + 1;
    int err;
    if (lname) {
        u32 uino = (u32)ino, uoff = (u32)off;
        err = fat_put_name(d2, lname, llen);
        if (!err && (copy_to_user(&d2->d_ino, &uino, 4) || copy_to_user(&d2->d_off, &uoff, 4)))
            err = -EFAULT;
    } else {
        err = fat_put_name(d2, "", 0);
    }
    if (!err)
        err = fat_put_name(d1, sname, slen);
    if (err)
        s->count = err;
    return 0;
}

static long fat_dir_control(file *f, unsigned cmd, unsigned long arg) {
    if (cmd != VFAT_IOCTL_READDIR_BOTH && cmd != VFAT_IOCTL_READDIR_SHORT)
        return fat_attr_ioctl(f, cmd, arg);
    fat_user_dirent *d = (fat_user_dirent *)arg;
    if (!access_ok(d, 2 * sizeof(*d)))
        return -EFAULT;
    u16 zero = 0;
    if (copy_to_user(&d->d_reclen, &zero, 2))
        return -EFAULT;
    inode *dir = f->f_path.dentry->d_inode;
    fat_user_sink s = {d, 0};
    mutex_guard g(&dir->i_mutex);
    if (!dir->i_nlink)
        return -ENOENT;
    int err = fat_dir_list(f, fat_list_put_user, &s, cmd == VFAT_IOCTL_READDIR_SHORT,
                           cmd == VFAT_IOCTL_READDIR_BOTH);
    return err ? err : s.count;
}

const file_operations fat_dir_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .list_dir = fat_readdir,
    .ioctl_nolock = fat_dir_control,
    .fsync = fat_file_sync,
};

// Zero-fills the blocks of the cluster at blknr after the nr_used ones
// in bhs (which it releases); bhs has room for nr_bhs.
static int fat_zero_cluster_rest(inode *dir, u64 blknr, int nr_used, buffer_head **bhs,
                                 int nr_bhs) {
    super_block *sb = dir->i_sb;
    u64 last_blknr = blknr + MSDOS_SB(sb)->sec_per_clus;
    bool sync = fat_dir_sync(dir);
    int n = nr_used, err = 0;
    for (blknr += (u64)nr_used; blknr < last_blknr; blknr++) {
        bhs[n] = fat_getblk(sb, blknr);
        if (!bhs[n]) {
            err = -ENOMEM;
            goto error;
        }
        lock_buffer(bhs[n]);
        memset(bhs[n]->b_addr, 0, sb->s_blocksize);
        set_buffer_uptodate(bhs[n]);
        unlock_buffer(bhs[n]);
        mark_buffer_dirty_inode(bhs[n], dir);
        n++;
        if (n == nr_bhs) {
            if (sync && (err = fat_write_buffers_wait(bhs, n)))
                goto error;
            for (int i = 0; i < n; i++)
                brelse(bhs[i]);
            n = 0;
        }
    }
    if (sync && (err = fat_write_buffers_wait(bhs, n)))
        goto error;
    for (int i = 0; i < n; i++)
        brelse(bhs[i]);
    return 0;
error:
    for (int i = 0; i < n; i++)
        bforget(bhs[i]);
    return err;
}

int fat_alloc_new_dir(inode *dir, const timespec *ts) {
    super_block *sb = dir->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    buffer_head *bhs[FAT_DIR_BATCH];
    int cluster, err = fat_claim_clusters(dir, &cluster, 1);
    if (err)
        return err;
    u64 blknr = fat_clus_to_blknr(sbi, (u32)cluster);
    bhs[0] = fat_getblk(sb, blknr);
    if (!bhs[0]) {
        err = -ENOMEM;
        goto error_free;
    }
    {
        u16 time, date;
        u8 time_cs;
        fat_time_unix2fat(sbi, ts, &time, &date, &time_cs);
        lock_buffer(bhs[0]);
        memset(bhs[0]->b_addr, 0, sb->s_blocksize);
        msdos_dir_entry *de = (msdos_dir_entry *)bhs[0]->b_addr;
        memcpy(de[0].name, MSDOS_DOT, MSDOS_NAME);
        memcpy(de[1].name, MSDOS_DOTDOT, MSDOS_NAME);
        for (int i = 0; i < 2; i++) {
            de[i].attr = ATTR_DIR;
            de[i].time = cpu_to_le16(time);
            de[i].date = cpu_to_le16(date);
            if (sbi->options.isvfat) {
                de[i].ctime = de[i].time;
                de[i].ctime_cs = time_cs;
                de[i].cdate = de[i].adate = de[i].date;
            }
        }
        fat_set_start(&de[0], cluster);
        fat_set_start(&de[1], MSDOS_I(dir)->i_logstart);
        set_buffer_uptodate(bhs[0]);
        unlock_buffer(bhs[0]);
        mark_buffer_dirty_inode(bhs[0], dir);
    }
    err = fat_zero_cluster_rest(dir, blknr, 1, bhs, FAT_DIR_BATCH);
    if (err)
        goto error_free;
    return cluster;
error_free:
    fat_free_clusters(dir, cluster);
    return err;
}

int fat_mark_slots_deleted(inode *dir, loff_t pos, int nr_slots) {
    super_block *sb = dir->i_sb;
    buffer_head *bh = nullptr;
    msdos_dir_entry *de = nullptr;
    loff_t i_pos;
    int err = 0;
    while (nr_slots) {
        de = nullptr;
        if (fat_dir_next(dir, &pos, &bh, &de, &i_pos) < 0)
            return -EIO;
        msdos_dir_entry *endp = (msdos_dir_entry *)((u8 *)bh->b_addr + sb->s_blocksize);
        while (nr_slots && de < endp) {
            de->name[0] = DELETED_FLAG;
            de++;
            nr_slots--;
        }
        mark_buffer_dirty_inode_in_line(bh, dir);
        if (fat_dir_sync(dir))
            err = sync_dirty_buffer(bh);
        brelse(bh);
        bh = nullptr;
        if (err)
            break;
        // On to the next block.
        pos = ((pos - 1) & ~(loff_t)(sb->s_blocksize - 1)) + (loff_t)sb->s_blocksize;
    }
    return err;
}

int fat_remove_entries(inode *dir, fat_slot_ref *sinfo) {
    msdos_dir_entry *de = sinfo->de;
    buffer_head *bh = sinfo->bh;
    int nr_slots = sinfo->nr_slots;
    sinfo->de = nullptr;
    sinfo->bh = nullptr;
    // The short entry goes first: a failure later leaves only orphan slots.
    while (nr_slots && de >= (msdos_dir_entry *)bh->b_addr) {
        de->name[0] = DELETED_FLAG;
        de--;
        nr_slots--;
    }
    mark_buffer_dirty_inode_in_line(bh, dir);
    int err = 0;
    if (fat_dir_sync(dir))
        err = sync_dirty_buffer(bh);
    brelse(bh);
    if (err)
        return err;
    dir->i_version++;
    if (nr_slots && fat_mark_slots_deleted(dir, sinfo->slot_off, nr_slots))
        printk("<4>FAT: Couldn't remove the long name slots\n");
    dir->i_mtime = dir->i_atime = fat_now_sec(dir->i_sb);
    if (fat_dir_sync(dir))
        fat_sync_inode(dir);
    else
        mark_inode_dirty(dir);
    return 0;
}

// Copies the slots into buffers that follow each other in the directory,
// from offset off of the first.
static void fat_copy_slots(inode *dir, buffer_head **bhs, int nr_bhs, int off, const u8 *slots,
                           int nr_slots) {
    unsigned long bs = dir->i_sb->s_blocksize;
    for (int i = 0; i < nr_bhs && nr_slots; i++) {
        int n = (int)((bs - (unsigned long)off) >> 5);
        if (n > nr_slots)
            n = nr_slots;
        memcpy((u8 *)bhs[i]->b_addr + off, slots, (size_t)n << 5);
        mark_buffer_dirty_inode_in_line(bhs[i], dir);
        slots += n << 5;
        nr_slots -= n;
        off = 0;
    }
}

// Places the slots that did not fit in new clusters; the last slot is the
// short entry, which sinfo receives.
static int fat_add_new_clusters(inode *dir, const u8 *slots, int nr_slots, int *cluster,
                                int *nr_cluster, fat_slot_ref *sinfo) {
    super_block *sb = dir->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    buffer_head *bhs[FAT_DIR_BATCH];
    unsigned long bs = sb->s_blocksize;
    int n = (int)((((unsigned long)nr_slots << 5) + sbi->cluster_size - 1) >> sbi->cluster_bits);
    BUG_ON(n > 2);
    int err = fat_claim_clusters(dir, cluster, n);
    if (err)
        return err;
    *nr_cluster = n;
    int left = nr_slots, nr_bhs = 0;
    u64 blknr = 0, first = 0;
    for (int c = 0; c < n && left; c++) {
        first = fat_clus_to_blknr(sbi, (u32)cluster[c]);
        nr_bhs = 0;
        for (blknr = first; blknr < first + sbi->sec_per_clus && left; blknr++) {
            buffer_head *bh = fat_getblk(sb, blknr);
            if (!bh) {
                for (int i = 0; i < nr_bhs; i++)
                    bforget(bhs[i]);
                fat_free_clusters(dir, cluster[0]);
                return -ENOMEM;
            }
            int k = left < (int)(bs >> 5) ? left : (int)(bs >> 5);
            lock_buffer(bh);
            memcpy(bh->b_addr, slots, (size_t)k << 5);
            memset((u8 *)bh->b_addr + (k << 5), 0, bs - ((unsigned long)k << 5));
            set_buffer_uptodate(bh);
            unlock_buffer(bh);
            mark_buffer_dirty_inode(bh, dir);
            slots += k << 5;
            left -= k;
            if (!left) {
                get_bh(bh);
                sinfo->bh = bh;
                sinfo->de = (msdos_dir_entry *)bh->b_addr + (k - 1);
                sinfo->i_pos = ((loff_t)blknr << sbi->dir_per_block_bits) | (k - 1);
            }
            if (nr_bhs == FAT_DIR_BATCH) {
                for (int i = 0; i < nr_bhs; i++)
                    brelse(bhs[i]);
                nr_bhs = 0;
            }
            bhs[nr_bhs++] = bh;
        }
        if (left) {
            if (fat_dir_sync(dir))
                err = fat_write_buffers_wait(bhs, nr_bhs);
            for (int i = 0; i < nr_bhs; i++)
                brelse(bhs[i]);
            nr_bhs = 0;
        }
    }
    if (!err)
        err = fat_zero_cluster_rest(dir, first, (int)(blknr - first), bhs, FAT_DIR_BATCH);
    if (err) {
        brelse(sinfo->bh);
        sinfo->bh = nullptr;
        fat_free_clusters(dir, cluster[0]);
    }
    return err;
}

// fat_add_entries on blocks of BS bytes (0: the volume's), from the place's
// block, whose reference, when it holds one, it takes.
template <u32 BS>
static __attribute__((noinline)) int fat_add_entries_in(inode *dir, void *slots, int nr_slots,
                                                        fat_slot_ref *sinfo, const fat_place *place) {
    super_block *sb = dir->i_sb;
    fat_volume *sbi = MSDOS_SB(sb);
    buffer_head *bh = nullptr, *prev = nullptr, *bhs[3];
    msdos_dir_entry *de = nullptr;
    int err = 0, free_slots = 0, nr_bhs = 0;
    loff_t pos = 0, i_pos = 0;
    fat_dir_cursor c;
    c.pos = place->pos;
    bool held = place->bh;
    if (held) {
        // The held block first, then on as a walk goes.
        const u32 bs = BS ? BS : (u32)sb->s_blocksize;
        c.bh = place->bh;
        c.de = (msdos_dir_entry *)c.bh->b_addr;
        c.end = (msdos_dir_entry *)(c.bh->b_addr + bs);
        c.pos += bs;
        c.bs = bs;
    }
    while (held || !fat_cursor_next_block<true, BS>(dir, &c)) {
        held = false;
        msdos_dir_entry *lim = c.end;
        de = c.de;
        // The held block's end, a multiple of its size, reaches the largest
        // directory's end: no entry at or past its last is used. The walk
        // ends at the first such block, so its end's low word tells.
        // Both tests of the usual block, that neither holds, made as one.
        if (__builtin_expect(((u32)c.pos >= FAT_MAX_DIR_SIZE) | (nr_bhs != 0), 0)) {
            if ((u32)c.pos >= FAT_MAX_DIR_SIZE)
                lim = fat_cursor_base(&c) >= FAT_MAX_DIR_SIZE - (loff_t)sizeof(*de)
                          ? c.de
                          : c.de + ((FAT_MAX_DIR_SIZE - sizeof(*de) - fat_cursor_base(&c)) >> 5);
        } else {
            // With no free run going on, the entries in use are passed a
            // block's sixteen at a time up to the first free one; a block
            // with none is left at once.
            if (!fat_block_take<BS>(de, lim, &de, [](const msdos_dir_entry *e) {
                    return fat_free_byte[e->name[0]] != 0;
                }))
                continue;
        }
        for (; de < lim; de++) {
            if (IS_FREE(de->name)) {
                if (prev != c.bh) {
                    get_bh(c.bh);
                    bhs[nr_bhs++] = prev = c.bh;
                }
                if (++free_slots == nr_slots) {
                    bh = c.bh;
                    pos = fat_cursor_off(&c, de) + (loff_t)sizeof(*de);
                    i_pos = fat_cursor_ipos(dir, &c, de);
                    goto found;
                }
            } else {
                if (nr_bhs) {
                    for (int i = 0; i < nr_bhs; i++)
                        brelse(bhs[i]);
                    prev = nullptr;
                    free_slots = nr_bhs = 0;
                }
                // A run of entries in use, passed by their first bytes from
                // this one, so that a block's run is taken eight at a time.
                de = fat_dir_find(de, lim, [](const msdos_dir_entry *e) {
                         return fat_free_byte[e->name[0]] != 0;
                     }) - 1;
            }
        }
        if (lim != c.end) {
            bh = c.bh;
            err = -ENOSPC;
            goto error;
        }
    }
    pos = c.pos;
    if (fat_is_root(dir) && sbi->fat_bits != 32) {
        err = -ENOSPC;
        goto error;
    }
    if (!MSDOS_I(dir)->i_start) {
        printk("<3>FAT: Corrupted directory (i_pos %lld)\n", MSDOS_I(dir)->i_pos);
        err = -EIO;
        goto error;
    }
found:
    {
        const u8 *s = (const u8 *)slots;
        loff_t start = pos - ((loff_t)free_slots << 5);
        int cluster[2], nr_cluster = 0;
        if (free_slots) {
            int off = (int)(start & (loff_t)(sb->s_blocksize - 1));
            fat_copy_slots(dir, bhs, nr_bhs, off, s, free_slots);
            if (fat_dir_sync(dir)) {
                // Long-name blocks first, the short entry's last.
                int last = free_slots == nr_slots ? nr_bhs - 1 : nr_bhs;
                err = fat_write_buffers_wait(bhs, last);
                if (!err && last < nr_bhs)
                    err = fat_write_buffers_wait(bhs + last, 1);
            }
            for (int i = 0; i < nr_bhs; i++)
                brelse(bhs[i]);
            nr_bhs = 0;
            if (err)
                goto error_remove;
        }
        sinfo->slot_off = start;
        sinfo->nr_slots = nr_slots;
        if (free_slots == nr_slots) {
            sinfo->bh = bh;
            sinfo->de = de;
            sinfo->i_pos = i_pos;
            return 0;
        }
        brelse(bh);
        bh = nullptr;
        err = fat_add_new_clusters(dir, s + ((size_t)free_slots << 5), nr_slots - free_slots,
                                   cluster, &nr_cluster, sinfo);
        if (err)
            goto error_remove;
        err = fat_chain_append(dir, cluster[0], nr_cluster);
        if (err) {
            brelse(sinfo->bh);
            sinfo->bh = nullptr;
            fat_free_clusters(dir, cluster[0]);
            goto error_remove;
        }
        if (dir->i_size & (sbi->cluster_size - 1)) {
            fat_fs_error(sb, "Odd directory size");
            dir->i_size = (dir->i_size + sbi->cluster_size - 1) & ~(loff_t)(sbi->cluster_size - 1);
        }
        dir->i_size += (loff_t)nr_cluster << sbi->cluster_bits;
        MSDOS_I(dir)->mmu_private += (loff_t)nr_cluster << sbi->cluster_bits;
        return 0;
error_remove:
        if (free_slots)
            fat_mark_slots_deleted(dir, start, free_slots);
    }
error:
    for (int i = 0; i < nr_bhs; i++)
        brelse(bhs[i]);
    brelse(bh);
    return err;
}

int fat_add_entries_from(inode *dir, void *slots, int nr_slots, fat_slot_ref *sinfo, const fat_place *place) {
    if (dir->i_sb->s_blocksize == 512)
        return fat_add_entries_in<512>(dir, slots, nr_slots, sinfo, place);
    return fat_add_entries_in<0>(dir, slots, nr_slots, sinfo, place);
}

int fat_add_entries(inode *dir, void *slots, int nr_slots, fat_slot_ref *sinfo) {
    const fat_place start = {0, nullptr};
    return fat_add_entries_from(dir, slots, nr_slots, sinfo, &start);
}

// The part of a rename both name spaces share, once the old name is found
// and the new one placed (or the target detached): the moved inode takes
// the new entry, ".." follows a directory to its new parent, the old slots
// go, and a failure puts everything back, reporting a failed repair.
int fat_rename_move(fat_rename_req *r) {
    inode *old_dir = r->old_dir, *new_dir = r->new_dir;
    inode *old_inode = r->old_inode, *new_inode = r->new_inode;
    bool update_dotdot = r->dotdot_bh != nullptr;
    int err, corrupt = 0;
    new_dir->i_version++;
    fat_detach(old_inode);
    fat_attach(old_inode, r->new_i_pos);
    if (r->hidden >= 0) {
        if (r->hidden)
            MSDOS_I(old_inode)->i_attrs |= ATTR_HIDDEN;
        else
            MSDOS_I(old_inode)->i_attrs &= ~ATTR_HIDDEN;
    }
    if (fat_dir_sync(new_dir)) {
        if ((err = fat_sync_inode(old_inode)))
            goto error_inode;
    } else {
        mark_inode_dirty(old_inode);
    }
    if (update_dotdot) {
        fat_set_start(r->dotdot_de, MSDOS_I(new_dir)->i_logstart);
        mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
        if (fat_dir_sync(new_dir) && (err = sync_dirty_buffer(r->dotdot_bh)))
            goto error_dotdot;
        old_dir->i_nlink--;
        if (!new_inode)
            new_dir->i_nlink++;
    }
    err = fat_remove_entries(old_dir, r->old_sinfo);
    if (err)
        goto error_dotdot;
    old_dir->i_version++;
    old_dir->i_ctime = old_dir->i_mtime = r->ts;
    if (fat_dir_sync(old_dir))
        fat_sync_inode(old_dir);
    else
        mark_inode_dirty(old_dir);
    if (new_inode) {
        unsigned links = S_ISDIR(old_inode->i_mode) ? 2 : 1;
        new_inode->i_nlink = new_inode->i_nlink > links ? new_inode->i_nlink - links : 0;
        new_inode->i_ctime = r->ts;
    }
    return 0;

error_dotdot:
    // The data may already be shared by two entries: check the repair.
    corrupt = 1;
    if (update_dotdot) {
        fat_set_start(r->dotdot_de, MSDOS_I(old_dir)->i_logstart);
        mark_buffer_dirty_inode(r->dotdot_bh, old_inode);
        corrupt |= sync_dirty_buffer(r->dotdot_bh);
    }
error_inode:
    fat_detach(old_inode);
    fat_attach(old_inode, r->old_sinfo->i_pos);
    MSDOS_I(old_inode)->i_attrs = r->old_attrs;
    if (new_inode) {
        fat_attach(new_inode, r->new_i_pos);
        if (corrupt)
            corrupt |= fat_sync_inode(new_inode);
    } else {
        int err2 = fat_remove_entries(new_dir, r->new_sinfo);
        if (corrupt)
            corrupt |= err2;
    }
    if (corrupt < 0)
        fat_fs_error(new_dir->i_sb, "%s: Filesystem corrupted (i_pos %lld)", r->who, r->new_i_pos);
    return err;
}
