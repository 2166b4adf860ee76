// Large hash tables sized once at start-up from the amount of memory: a
// power of two of buckets from the boot allocator or from whole pages,
// halved while memory is short.
#include <asm/page.h>
#include <xumel/bitops.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/mm.h>
#include <xumel/printk.h>

#include "mm_internal.h"
#include "bootmem_internal.h"

static int ilog2_u64(u64 x) { return fls64(x) - 1; }

static u64 roundup_pow_of_two_u64(u64 x) { return x <= 1 ? 1 : 1ULL << fls64(x - 1); }

// The bucket count the request and the memory ask for, before the limit.
static u64 hash_entries_wanted(unsigned long bucketsize, unsigned long numentries, int scale,
                               int flags, const unsigned int *shift) {
    u64 n = numentries;
    if (!n) {
        const unsigned long mb_pages = 1UL << (20 - PAGE_SHIFT);
        n = ALIGN(kernel_zone_pages, mb_pages);
        if (scale > PAGE_SHIFT)
            n >>= scale - PAGE_SHIFT;
        else
            n <<= PAGE_SHIFT - scale;
        if ((flags & HASH_MIN_SHIFT) && shift) {
            n = max(n, 1ULL << min(*shift, 31u));
        } else if (n * bucketsize < PAGE_SIZE) {
            n = max(1UL, PAGE_SIZE / bucketsize); // at least a page
        }
    }
    return roundup_pow_of_two_u64(n);
}

static void *hash_table_try_alloc(u64 size, int flags) {
    if (size > ULONG_MAX)
        return nullptr;
    if (flags & HASH_BOOT_MEMORY)
        return bootmem_try_alloc((unsigned long)size, 32, 0x3fffffff);
    if (size > (PAGE_SIZE << (MAX_ORDER - 1)))
        return nullptr;
    return alloc_pages_exact((size_t)size, GFP_ATOMIC);
}

extern "C" void *boot_hash_table_alloc(const char *name, unsigned long bucketsize,
                                       unsigned long numentries, int scale, int flags,
                                       unsigned int *shift, unsigned int *mask,
                                       unsigned long limit) {
    if (WARN_ON(bucketsize == 0))
        return nullptr;
    WARN_ON((flags & HASH_MIN_SHIFT) && !(flags & HASH_BOOT_MEMORY));

    u64 n = hash_entries_wanted(bucketsize, numentries, scale, flags, shift);
    u64 cap = limit;
    if (!cap) {
        cap = ((u64)all_zone_pages << PAGE_SHIFT) >> 4; // a sixteenth of memory
        do_div(cap, bucketsize);
    }
    n = min(n, max(cap, 1ULL));
    int log2qty = ilog2_u64(n);
    if (log2qty > 31)
        log2qty = 31;

    void *table;
    u64 size;
    do {
        size = (u64)bucketsize << log2qty;
        table = hash_table_try_alloc(size, flags);
    } while (!table && size > PAGE_SIZE && --log2qty);
    if (!table)
        panic("Failed to allocate %s hash table\n", name);

    printk(KERN_INFO "%s hash table entries: %d (order: %d, %lu bytes)\n", name, 1 << log2qty,
           ilog2_u64(size) - PAGE_SHIFT, (unsigned long)size);
    if (shift)
        *shift = log2qty;
    if (mask)
        *mask = (1U << log2qty) - 1;
    return table;
}
