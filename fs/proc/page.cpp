// /proc/kpagecount and /proc/kpageflags: one 64-bit big-endian word per
// page frame, its map count or its flags.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/mm.h>
#include <xumel/proc_fs.h>
#include <xumel/rmap.h>

#include "proc_internal.h"

// The word of a frame; frames beyond the map have none.
typedef u64 (*kpage_word)(const page *p);

// The read rule both files share.
static ssize_t kpage_read(char *buf, size_t count, loff_t *ppos, kpage_word word, u64 beyond) {
    loff_t pos = *ppos;
    if (pos & 7)
        return -EINVAL;
    loff_t end = (loff_t)max_mapnr * 8;
    if (pos >= end)
        return 0;
    if ((loff_t)count > end - pos)
        count = (size_t)(end - pos);
    if (count & 7)
        return -EINVAL;
    ssize_t done = 0;
    for (unsigned long pfn = (unsigned long)(pos / 8); done < (ssize_t)count; pfn++) {
        u64 w = pfn < max_mapnr ? word(pfn_to_page(pfn)) : beyond;
        // Stored as the big-endian processor holds it.
        if (copy_to_user(buf + done, &w, 8)) {
            *ppos += done;
            return -EFAULT;
        }
        done += 8;
    }
    *ppos += done;
    return done;
}

static u64 kpagecount_word(const page *p) {
    return page_flag(p, pgf_slab) ? 0 : (u64)page_mapcount(p);
}

static ssize_t proc_kpagecount_read(file *f, char *buf, size_t count, loff_t *ppos) {
    return kpage_read(buf, count, ppos, kpagecount_word, 0);
}

// Frame flags by the bit they are shown as.
enum : int {
    KPF_LOCKED = 0,
    KPF_ERROR = 1,
    KPF_REFERENCED = 2,
    KPF_UPTODATE = 3,
    KPF_DIRTY = 4,
    KPF_LRU = 5,
    KPF_ACTIVE = 6,
    KPF_SLAB = 7,
    KPF_WRITEBACK = 8,
    KPF_RECLAIM = 9,
    KPF_BUDDY = 10,
    KPF_MMAP = 11,
    KPF_ANON = 12,
    KPF_SWAPCACHE = 13,
    KPF_SWAPBACKED = 14,
    KPF_COMPOUND_HEAD = 15,
    KPF_COMPOUND_TAIL = 16,
    KPF_UNEVICTABLE = 18,
    KPF_NOPAGE = 20,
    KPF_RESERVED = 32,
    KPF_MLOCKED = 33,
    KPF_MAPPEDTODISK = 34,
    KPF_PRIVATE = 35,
    KPF_PRIVATE_2 = 36,
    KPF_OWNER_PRIVATE = 37,
    KPF_ARCH = 38,
};

static u64 kpageflags_word(const page *p) {
    static const struct {
        unsigned from;
        int to;
    } copied[] = {
        { pgf_locked, KPF_LOCKED },         { pgf_error, KPF_ERROR },
        { pgf_referenced, KPF_REFERENCED }, { pgf_uptodate, KPF_UPTODATE },
        { pgf_dirty, KPF_DIRTY },           { pgf_lru, KPF_LRU },
        { pgf_active, KPF_ACTIVE },         { pgf_slab, KPF_SLAB },
        { pgf_writeback, KPF_WRITEBACK },   { pgf_reclaim, KPF_RECLAIM },
        { pgf_buddy, KPF_BUDDY },           { pgf_swapcache, KPF_SWAPCACHE },
        { pgf_swapbacked, KPF_SWAPBACKED }, { pgf_head, KPF_COMPOUND_HEAD },
        { pgf_tail, KPF_COMPOUND_TAIL },    { pgf_unevictable, KPF_UNEVICTABLE },
        { pgf_reserved, KPF_RESERVED },     { pgf_mlocked, KPF_MLOCKED },
        { pgf_mapped_to_disk, KPF_MAPPEDTODISK }, { pgf_private, KPF_PRIVATE },
        { pgf_private2, KPF_PRIVATE_2 },    { pgf_fs_private, KPF_OWNER_PRIVATE },
        { pgf_arch, KPF_ARCH },
    };
    u64 w = 0;
    for (auto &c : copied)
        if (page_flag(p, c.from))
            w |= 1ull << c.to;
    if (!page_flag(p, pgf_slab) && page_mapcount(p) > 0)
        w |= 1ull << KPF_MMAP;
    if (PageAnon(p))
        w |= 1ull << KPF_ANON;
    return w;
}

static ssize_t proc_kpageflags_read(file *f, char *buf, size_t count, loff_t *ppos) {
    return kpage_read(buf, count, ppos, kpageflags_word, 1ull << KPF_NOPAGE);
}

static const file_operations proc_kpagecount_fops = {
    .seek = proc_mem_seek,
    .read = proc_kpagecount_read,
};

static const file_operations proc_kpageflags_fops = {
    .seek = proc_mem_seek,
    .read = proc_kpageflags_read,
};

static int __init proc_page_init(void) {
    proc_create("kpagecount", 0400, nullptr, &proc_kpagecount_fops);
    proc_create("kpageflags", 0400, nullptr, &proc_kpageflags_fops);
    return 0;
}
fs_initcall(proc_page_init);
