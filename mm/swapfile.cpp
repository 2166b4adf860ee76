// Swap areas: activation and deactivation, the priority order, slot to
// sector translation, /proc/swaps; and the slots inside an area: their
// allocation and use counts.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/random.h>
#include <xumel/rmap.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/shmem_fs.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/swapfile.h>
#include <xumel/timer.h>
#include <xumel/vmalloc.h>
#include <xumel/vmstat.h>
#include <xumel/wait.h>
#include <xumel/writeback.h>

#include "mm_internal.h"
#include "mmap_internal.h"
#include "swap_internal.h"
#include "shmem_internal.h"

extern "C" {
// Manages swap areas from activation to removal and hands out their slots. sys_swapon takes a
// table entry, reads the header, builds the slot map and the extents, and only then links the area
// into the priority order, where swap_slot_alloc can find it. A slot's word holds a user count and
// a cache bit, and the slot is free when the word is 0. sys_swapoff unlinks the area first, drains
// its slots back into memory, waits for scanners and then tears it down. swap_area_lock guards
// words, order and counters; swapon_mutex, taken before it, keeps /proc/swaps readers away from a
// teardown.
swap_area swap_area_table[MAX_SWAP_AREAS];
// One past the highest entry ever taken. It does not shrink, so entries below it may be unused and
// their flags have to be tested.
unsigned swap_area_count;
// The head of the list by falling priority, and where the next allocation starts; -1 when there is
// none.
struct swap_area_order swap_area_order = {-1, -1};
// Signed because it can go below zero during a drain: with one area of 100 usable slots, 30 of
// them used, it goes from 70 to -30 when the area is disabled, and climbs back to 0 as slots are
// freed.
long free_swap_slots;
unsigned long total_swap_slots;
// The last default priority given out: the first area without a chosen priority gets -1, the next
// -2.
int lowest_default_priority;
unsigned dup_overflow_reports;
DEFINE_SPINLOCK(swap_area_lock);
DEFINE_MUTEX(swapon_mutex);
// Read-held by users of an area's device outside the area lock; deactivation passes through it
// once as a writer to wait them out.
DECLARE_ANON_RWSEM(swap_unplug_sem);
}

// There is no range check: type must be below MAX_SWAP_AREAS.
extern "C" swap_area *get_swap_info_struct(unsigned type) { return &swap_area_table[type]; }
EXPORT_KSYM(get_swap_info_struct);

static inline u32 slot_users(u16 word) { return word & SLOT_COUNT_MASK; }

// The extents.

extern "C" u64 swap_slot_to_sector(swap_area *area, u32 slot) {
    // The search starts at the extent that matched last, as neighbouring slots are mostly asked
    // for together. The result counts pages, not sectors; the discards in this file shift such
    // values by 3 to get sectors.
    swap_area_extent *se = area->cur_extent;
    swap_area_extent *start = se;
    for (;;) {
        if (se->first_slot <= slot && slot < se->first_slot + se->slot_run) {
            area->cur_extent = se;
            return se->first_block + (slot - se->first_slot);
        }
        // The list is a ring whose head is not an extent, so the head is stepped over.
        list_head *lh = se->list.next;
        if (lh == &area->extents)
            lh = lh->next;
        se = list_entry(lh, swap_area_extent, list);
        // A slot no extent covers: the caller's fault.
        BUG_ON(se == start);
    }
}

static void extents_free(swap_area *area) {
    while (!list_empty(&area->extents)) {
        swap_area_extent *se = list_first_entry(&area->extents, swap_area_extent, list);
        list_del(&se->list);
        kfree(se);
    }
    // Would otherwise point at freed memory.
    area->cur_extent = nullptr;
}

// Appends a run, merged into the last extent when contiguous in both.
static int extent_add(swap_area *area, u32 slot, u32 run, u64 block) {
    // If the last extent maps slots 0 to 9 to blocks 100 to 109, slot 10 at block 110 only
    // lengthens it and 0 is returned; at block 200 it starts a new extent and 1 is returned. The
    // caller sums these results into its extent count.
    if (!list_empty(&area->extents)) {
        swap_area_extent *last = list_entry(area->extents.prev, swap_area_extent, list);
        if (last->first_slot + last->slot_run == slot &&
            last->first_block + last->slot_run == block) {
            last->slot_run += run;
            return 0;
        }
    }
    swap_area_extent *se = (swap_area_extent *)kmalloc(sizeof(*se), GFP_KERNEL);
    if (!se)
        return -ENOMEM;
    se->first_slot = slot;
    se->slot_run = run;
    se->first_block = block;
    list_add_tail(&se->list, &area->extents);
    if (!area->cur_extent)
        area->cur_extent = se;
    return 1;
}

// The extent count, or an error; *span is the device pages spanned.
static int swap_extents_build(swap_area *area, u64 *span) {
    // A block device maps slot n to its page n, so one extent covers it. A file is probed block by
    // block for pages that lie aligned and unbroken on the device.
    inode *ino = area->file->f_mapping->host;
    if (S_ISBLK(ino->i_mode)) {
        int r = extent_add(area, 0, area->slot_count, 0);
        if (r < 0)
            return r;
        *span = area->usable_slots;
        return 1;
    }
    unsigned blkbits = ino->i_blkbits;
    // With 4 KiB pages and 1 KiB blocks this is 4: a slot needs four consecutive blocks starting
    // at a multiple of 4.
    u32 per_page = 1u << (PAGE_SHIFT - blkbits);
    u64 last_block = (u64)i_size_read(ino) >> blkbits;
    u32 probe = 0, page_no = 0;
    u64 lowest = ~0ull, highest = 0;
    int extents = 0;
    while ((u64)probe + per_page <= last_block && page_no < area->slot_count) {
        // bmap gives 0 for a hole. Swap I/O goes straight to the device and could not fill one, so
        // the file is refused.
        u32 first = bmap(ino, probe);
        if (!first)
            goto holes;
        // Moves on by one block, not by a page: with 4 blocks to a page and a file starting at
        // block 10, two blocks are skipped and the first slot begins at block 12.
        if (first & (per_page - 1)) {
            probe++;
            continue;
        }
        {
            bool contiguous = true;
            for (u32 k = 1; k < per_page; k++) {
                u32 b = bmap(ino, probe + k);
                if (!b)
                    goto holes;
                if (b != first + k) {
                    contiguous = false;
                    break;
                }
            }
            if (!contiguous) {
                probe++;
                continue;
            }
        }
        {
            u64 dev_page = first / per_page;
            // The header page takes no swap data and is left out of the span.
            if (page_no) {
                if (dev_page < lowest)
                    lowest = dev_page;
                if (dev_page > highest)
                    highest = dev_page;
            }
            int r = extent_add(area, page_no, 1, dev_page);
            if (r < 0)
                return r;
            extents += r;
        }
        // Advances only for a page that was found, so slot numbers stay dense even where parts of
        // the file were skipped.
        page_no++;
        probe += per_page;
    }
    // No page found at all: the count becomes 1 and usable_slots 0, which sys_swapon rejects as
    // empty.
    if (!page_no)
        page_no = 1;
    // Replaces the length taken from the header, since skipped blocks can leave fewer slots than
    // it promised.
    area->slot_count = page_no;
    area->usable_slots = page_no - 1;
    area->highest_free = page_no - 1;
    *span = highest >= lowest ? highest - lowest + 1 : 0;
    return extents;
// Extents added so far stay on the list; the caller's failure path frees them.
holes:
    printk(KERN_ERR "swapon: swapfile has holes\n");
    return -EINVAL;
}

// Discards every extent but the header page: 0 when all succeeded.
static int discard_area(swap_area *area) {
    swap_area_extent *se;
    list_for_each_entry(se, &area->extents, list) {
        u64 start = se->first_block << 3;
        u64 n = (u64)se->slot_run << 3;
        // A page is 8 sectors of 512 bytes. For an extent of 100 pages at block 0 the discard
        // starts at sector 8 and covers 792, leaving the header intact.
        if (se->first_slot == 0) {
            start += 8;
            n -= 8;
        }
        // An extent made of the header page alone has nothing left to discard.
        if (n) {
            int err = blkdev_issue_discard(area->device, start, n, GFP_KERNEL, DISCARD_FL_BARRIER);
            if (err)
                return err;
        }
        cond_resched();
    }
    return 0;
}

// The priority order.

static void order_insert(int type) REQUIRES(swap_area_lock) {
    swap_area *area = &swap_area_table[type];
    int prev = -1;
    int i;
    for (i = swap_area_order.first; i >= 0; i = swap_area_table[i].next_area) {
        // With >= a new area goes ahead of those of equal priority. Joining 5, 3, -1 with priority
        // 3 puts it between the 5 and the old 3.
        if (area->priority >= swap_area_table[i].priority)
            break;
        prev = i;
    }
    area->next_area = i;
    if (prev < 0) {
        swap_area_order.first = type;
        // A new head has the highest priority or shares it, so the next allocation should begin
        // there.
        swap_area_order.next_to_try = type;
    } else {
        swap_area_table[prev].next_area = type;
    }
}

extern "C" void swap_area_enable(int type) {
    swap_area *area = &swap_area_table[type];
    area->flags |= AREA_WRITABLE;
    // The full size is right for an area coming back from a failed drain too: in the example of
    // 100 slots with 30 used, ten slots freed leave the count at -20, and adding 100 gives 80, the
    // slots really free.
    free_swap_slots += area->usable_slots;
    total_swap_slots += area->usable_slots;
    order_insert(type);
}

// prev has to come from a walk under the same hold of the lock, or the unlinking would cut the
// wrong neighbour. Slots in use stay valid; the area merely gives out no new ones.
extern "C" void swap_area_disable(int type, int prev) {
    swap_area *area = &swap_area_table[type];
    if (prev < 0)
        swap_area_order.first = area->next_area;
    else
        swap_area_table[prev].next_area = area->next_area;
    // Allocation indexes the table with this value, so it must not keep naming an area outside the
    // order.
    if (type == swap_area_order.next_to_try)
        swap_area_order.next_to_try = swap_area_order.first;
    // Default priorities stay dense.
    if (area->priority < 0) {
        // The areas behind a negative priority are negative too. With -1, -2, -3 and the middle
        // one leaving, the last becomes -2 and lowest_default_priority rises from -3 to -2, so the
        // next default is -3 again.
        int prio = area->priority;
        for (int i = area->next_area; i >= 0; i = swap_area_table[i].next_area)
            swap_area_table[i].priority = prio--;
        lowest_default_priority++;
    }
    free_swap_slots -= area->usable_slots;
    total_swap_slots -= area->usable_slots;
    area->flags &= ~AREA_WRITABLE;
}

// Activation.

static const char swap_signature[10] = {'S', 'W', 'A', 'P', 'S', 'P', 'A', 'C', 'E', '2'};

// Checks the header (byte-swapping one of the other order in place) and
// fills the slot map: 0 or -EINVAL.
static int header_parse(swap_area *area, swap_header *h, bool regular, u64 size_pages,
                        u32 *map_length) {
    // Compared by size, because the array has no terminating zero.
    if (memcmp(h->signature, swap_signature, sizeof(swap_signature))) {
        printk(KERN_ERR "Unable to find swap-space signature\n");
        return -EINVAL;
    }
    // A version that reads as 1 once its bytes are swapped was written by a machine of the other
    // byte order.
    if (__builtin_bswap32(h->version) == 1) {
        h->version = 1;
        h->page_limit = __builtin_bswap32(h->page_limit);
        h->bad_page_count = __builtin_bswap32(h->bad_page_count);
        // The count has not been checked yet, so the loop is capped at the limit enforced further
        // down.
        u32 n = h->bad_page_count < 637 ? h->bad_page_count : 637;
        for (u32 i = 0; i < n; i++)
            h->bad_pages[i] = __builtin_bswap32(h->bad_pages[i]);
    }
    if (h->version != 1) {
        printk(KERN_WARNING "Unable to handle swap header version %d\n", (int)h->version);
        return -EINVAL;
    }
    // Slot 0 is the header, so both the free range and the first scan begin at 1.
    area->lowest_free = 1;
    area->next_slot = 1;
    u32 len = h->page_limit < SWAP_SLOT_LIMIT ? h->page_limit : SWAP_SLOT_LIMIT;
    // Has to come before the subtraction below, which would wrap for a length of 0.
    if (!h->page_limit)
        return -EINVAL;
    area->highest_free = len - 1;
    // A device size of 0 skips this comparison.
    if (size_pages && size_pages < len) {
        printk(KERN_WARNING "Swap area shorter than signature indicates\n");
        return -EINVAL;
    }
    // The bad page list counts pages from the start of the area, while a file's slots are
    // renumbered by the probing, so the two cannot be combined. The upper bound must hold before
    // bad_pages_mark walks the list.
    if ((h->bad_page_count && regular) || h->bad_page_count > 637)
        return -EINVAL;
    *map_length = len;
    return 0;
}

static int bad_pages_mark(swap_area *area, const swap_header *h, u32 map_length) {
    for (u32 i = 0; i < h->bad_page_count; i++) {
        u32 b = h->bad_pages[i];
        // map_length may be below page_limit: a bad page past the map
        // has no slot to mark.
        if ((int)b <= 0 || b >= h->page_limit || b >= map_length)
            return -EINVAL;
        area->slot_map[b] = SLOT_BAD;
    }
    // The 1 is the header: a limit of 1000 with 3 bad pages leaves 996.
    u32 good = h->page_limit - 1 - h->bad_page_count;
    if (!good) {
        printk(KERN_WARNING "Empty swap-file\n");
        return -EINVAL;
    }
    // Marked bad so that no lookup takes the header for a slot in use; entry 0 can then mean that
    // there is no slot.
    area->slot_map[0] = SLOT_BAD;
    area->slot_count = map_length;
    area->usable_slots = good;
    return 0;
}

static bool mapping_in_use(address_space *mapping, int self) REQUIRES(swap_area_lock) {
    for (unsigned i = 0; i < swap_area_count; i++) {
        swap_area *a = &swap_area_table[i];
        // The caller's own entry already has its file set and would match itself. Comparing
        // mappings catches the same device opened through another path.
        if ((int)i != self && (a->flags & AREA_USED) && a->file &&
            a->file->f_mapping == mapping)
            return true;
    }
    return false;
}

// Reserves the first unused entry, or a new one at the end. AREA_USED keeps others from taking it,
// while the missing slot map and the missing AREA_WRITABLE hide it from /proc/swaps and
// sys_swapoff during the setup.
static swap_area *area_take(int *type_out) {
    spin_guard g(&swap_area_lock);
    unsigned type;
    for (type = 0; type < swap_area_count; type++)
        if (!(swap_area_table[type].flags & AREA_USED))
            break;
    if (type >= MAX_SWAP_AREAS)
        return nullptr;
    if (type == swap_area_count)
        swap_area_count++;
    swap_area *area = &swap_area_table[type];
    memset(area, 0, sizeof(*area));
    area->flags = AREA_USED;
    area->next_area = -1;
    INIT_LIST_HEAD(&area->extents);
    *type_out = (int)type;
    return area;
}

// The inode lock of a swap file is held from its checks to the mark.
extern "C" long sys_swapon(const char *specialfile, int swap_flags) NO_THREAD_SAFETY_ANALYSIS {
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    int type;
    swap_area *area = area_take(&type);
    if (!area)
        return -EPERM;

    block_device *bdev = nullptr;
    inode *ino = nullptr;
    page *hp = nullptr;
    u16 *map = nullptr;
    bool regular = false;
    int error;
    u32 map_length = 0;
    u64 span = 0;
    int extents = 0;
    char *name = getname(specialfile);
    if (IS_ERR(name)) {
        error = (int)PTR_ERR(name);
        // Cleared so that the exit path does not release an error pointer; hp below is treated the
        // same way.
        name = nullptr;
        goto fail;
    }
    {
        file *f = filp_open(name, O_RDWR | O_LARGEFILE, 0);
        if (IS_ERR(f)) {
            error = (int)PTR_ERR(f);
            goto fail;
        }
        // From here the failure path closes the file.
        area->file = f;
    }
    {
        address_space *mapping = area->file->f_mapping;
        ino = mapping->host;
        {
            spin_guard g(&swap_area_lock);
            if (mapping_in_use(mapping, type)) {
                error = -EBUSY;
                goto fail;
            }
        }
        if (S_ISBLK(ino->i_mode)) {
            bdev = I_BDEV(ino);
            if (bd_claim(bdev, (void *)sys_swapon)) {
                // The claim failed, so the failure path must neither release the device nor reset
                // its block size.
                bdev = nullptr;
                error = -EINVAL;
                goto fail;
            }
            // Kept for the failure path and for sys_swapoff, which put the device back as it was.
            area->saved_block_size = bdev->bd_blocksize;
            error = set_blocksize(bdev, PAGE_SIZE);
            if (error)
                goto fail;
            area->device = bdev;
        } else if (S_ISREG(ino->i_mode)) {
            area->device = ino->i_sb->s_bdev;
            // Keeps the file's size and blocks from changing between the checks and the S_SWAPFILE
            // mark. regular also records that this lock is held.
            mutex_lock(&ino->i_mutex);
            regular = true;
            if (IS_SWAPFILE(ino)) {
                error = -EBUSY;
                goto fail;
            }
        } else {
            error = -EINVAL;
            goto fail;
        }
        u64 size_pages = (u64)i_size_read(ino) >> PAGE_SHIFT;
        // A file shorter than the header page holds none; reading it would
        // leave a page past its end in its cache.
        if (!mapping->a_ops->readpage || (regular && !size_pages)) {
            error = -EINVAL;
            goto fail;
        }
        // A file with no block map cannot hold an area: refused before its
        // page 0 is read, which would fill a hole there.
        if (regular && !mapping->a_ops->bmap) {
            printk(KERN_ERR "swapon: swapfile has holes\n");
            error = -EINVAL;
            goto fail;
        }
        // The page stays referenced and mapped until the common exit, because h points into it.
        hp = read_mapping_page(mapping, 0, area->file);
        if (IS_ERR(hp)) {
            error = (int)PTR_ERR(hp);
            hp = nullptr;
            goto fail;
        }
        swap_header *h = (swap_header *)kmap(hp);
        error = header_parse(area, h, regular, size_pages, &map_length);
        if (error)
            goto fail;
        // From vmalloc because the map can be large: 262144 slots take 512 KiB.
        map = (u16 *)vmalloc(map_length * sizeof(u16));
        if (!map) {
            error = -ENOMEM;
            goto fail;
        }
        memset(map, 0, map_length * sizeof(u16));
        area->slot_map = map;
        error = bad_pages_mark(area, h, map_length);
        if (error)
            goto fail;
        // For a file this also lowers the slot count and the usable count set by bad_pages_mark,
        // hence the second test for an empty area.
        extents = swap_extents_build(area, &span);
        if (extents < 0) {
            error = extents;
            goto fail;
        }
        if (!area->usable_slots) {
            printk(KERN_WARNING "Empty swap-file\n");
            error = -EINVAL;
            goto fail;
        }
        if (area->device && blk_queue_flag(bdev_get_queue(area->device), QF_NON_ROTATIONAL)) {
            area->flags |= AREA_NONROTATIONAL;
            // Spreads wear on media without seek costs: with highest_free 99 the first scan starts
            // at a random slot from 1 to 99.
            area->next_slot = 1 + random32() % area->highest_free;
        }
        // The discard of the whole area doubles as the test: later clusters are discarded only if
        // this one succeeded.
        if (area->device && !discard_area(area))
            area->flags |= AREA_DISCARDABLE;
    }
    {
        mutex_guard m(&swapon_mutex);
        spin_guard g(&swap_area_lock);
        if (swap_flags & SWAP_FLAG_PREFER)
            area->priority = swap_flags & SWAP_FLAG_PRIO_MASK;
        else
            area->priority = --lowest_default_priority;
        printk(KERN_INFO "Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s\n",
               area->usable_slots * 4, name, area->priority, extents,
               (unsigned long long)span * 4, (area->flags & AREA_NONROTATIONAL) ? "SS" : "",
               (area->flags & AREA_DISCARDABLE) ? "D" : "");
        // The area must be complete by now, for slots can be handed out as soon as the lock is
        // dropped.
        swap_area_enable(type);
    }
    error = 0;
    goto out;

// Reached from any stage of the setup: what was not acquired is still null, false or an empty
// list.
fail:
    if (bdev) {
        set_blocksize(bdev, (int)area->saved_block_size);
        bd_release(bdev);
    }
    extents_free(area);
    {
        // Taken out before the entry is given up: once flags is 0, another swapon may claim and
        // clear it.
        file *f = area->file;
        spin_lock(&swap_area_lock);
        area->file = nullptr;
        area->slot_map = nullptr;
        area->flags = 0;
        spin_unlock(&swap_area_lock);
        vfree(map);
        if (f) {
            // Unlocked before the close, which may drop the last hold on the inode; clearing
            // regular stops the exit path from unlocking again.
            if (regular) {
                mutex_unlock(&ino->i_mutex);
                regular = false;
            }
            filp_close(f, nullptr);
        }
    }
out:
    if (hp) {
        kunmap(hp);
        page_cache_release(hp);
    }
    if (name)
        putname(name);
    if (regular) {
        // Set while the inode lock is still held, so the file goes from locked to marked with no
        // gap in which it could be truncated.
        if (!error)
            ino->i_flags |= S_SWAPFILE;
        mutex_unlock(&ino->i_mutex);
    }
    return error;
}

// Deactivation.

static int swap_unuse_in_mm(mm_struct *mm, swp_entry_t entry, page *p);

// The next slot in use after prev, wrapping once; 0 when none. A slot
// held by the swap cache alone is in use: its page may still be mapped,
// and reclaim would give it a swap entry after the drain has passed.
static u32 next_used_slot(swap_area *area, u32 prev) {
    u32 max = area->slot_count;
    u32 i = prev;
    for (;;) {
        // At the end of the map the search restarts at 1 and runs up to and including the old
        // prev. With 10 slots and prev 7 it looks at 8, 9, then 1 to 7. Clearing prev makes the
        // second arrival at the end final.
        if (++i >= max) {
            if (!prev)
                return 0;
            max = prev + 1;
            prev = 0;
            i = 1;
            if (i >= max)
                return 0;
        }
        // Read without the lock: the answer is a candidate, which the drain checks again with the
        // page locked.
        u16 w = area->slot_map[i];
        if (w && slot_users(w) != SLOT_BAD)
            return i;
        if (!(i & 255))
            cond_resched();
    }
}

// The shared-memory files: the page comes back locked with our reference.
static void unuse_shmem(swp_entry_t entry, page *p) {
    // An extra reference for shmem_swap_unuse to use up; the page also has to be locked again
    // afterwards.
    page_cache_get(p);
    shmem_swap_unuse(entry, p);
    lock_page(p);
}

// The drain's references: the kernel's own space is never torn down.
static void drain_mm_get(mm_struct *mm) {
    if (mm != &kernel_mm)
        atomic_inc(&mm->users);
}
static void drain_mm_put(mm_struct *mm) {
    if (mm != &kernel_mm)
        mmput(mm);
}

static int unuse_one(mm_struct *mm, swp_entry_t entry, page *p) {
    // The kernel's space has no user mappings to search; its place in the list stands for the
    // shared-memory files.
    if (mm == &kernel_mm) {
        unuse_shmem(entry, p);
        return 0;
    }
    return swap_unuse_in_mm(mm, entry, p);
}

// Empties an area that swap_area_disable has already taken out of the order, so no new slots
// appear meanwhile. For each slot in use it reads the page in, puts it back wherever the entry is
// still held, and drops it from the cache. Returns 0, -EINTR or -ENOMEM; after an error the
// remaining slots are still valid and the area can be enabled again.
extern "C" int swap_area_drain(unsigned type) {
    swap_area *area = &swap_area_table[type];
    mm_struct *start_mm = &kernel_mm;
    bool reset_overflow = false;
    int retval = 0;
    u32 i = 0;
    while ((i = next_used_slot(area, i)) != 0) {
        if (signal_pending(current)) {
            retval = -EINTR;
            break;
        }
        swp_entry_t entry = swp_entry(type, i);
        u16 *map = &area->slot_map[i];
        page *p = swap_cache_read_async(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
        if (!p) {
            // No page and no users: the slot was freed while it was being looked up, which is no
            // failure.
            if (!slot_users(*map))
                continue;
            retval = -ENOMEM;
            break;
        }
        // The reference held here is the last one: the process has exited, and keeping its space
        // would only delay the teardown.
        if (start_mm != &kernel_mm && atomic_read(&start_mm->users) == 1) {
            mmput(start_mm);
            start_mm = &kernel_mm;
        }
        // The first waits let the read and an older write finish without holding the lock. A new
        // write can start before the lock is gained, hence the second wait for write-back.
        wait_on_page_locked(p);
        wait_on_page_writeback(p);
        lock_page(p);
        wait_on_page_writeback(p);

        u32 count = slot_users(*map);
        if (count && count != SLOT_BAD)
            retval = unuse_one(start_mm, entry, p);
        if (slot_users(*map) && !retval) {
            // True when the starting space held no entry for this slot, so a better starting point
            // is wanted.
            bool set_start = slot_users(*map) >= count;
            mm_struct *new_start = start_mm;
            mm_struct *prev_mm = start_mm;
            // Three holds are in play: start_mm's from before, one for new_start and one for
            // prev_mm. The last two drops below leave just new_start's, which becomes the next
            // start.
            drain_mm_get(new_start);
            drain_mm_get(prev_mm);
            list_head *lh = &start_mm->swap_list_link;
            spin_lock(&mm_list_lock);
            while (slot_users(*map) && !retval && (lh = lh->next) != &start_mm->swap_list_link) {
                mm_struct *mm = list_entry(lh, mm_struct, swap_list_link);
                // A count of 0 means the space is being torn down and will drop its entries
                // itself.
                if (mm != &kernel_mm && !atomic_inc_not_zero(&mm->users))
                    continue;
                // The work below can sleep. The old prev_mm is let go only after mm is pinned, so
                // the list position stays valid while the lock is dropped.
                spin_unlock(&mm_list_lock);
                drain_mm_put(prev_mm);
                prev_mm = mm;
                cond_resched();
                count = slot_users(*map);
                if (count)
                    retval = unuse_one(mm, entry, p);
                // The first space that gave up an entry becomes the next start, since nearby slots
                // often belong to the same process.
                if (set_start && slot_users(*map) < count) {
                    drain_mm_put(new_start);
                    drain_mm_get(mm);
                    new_start = mm;
                    set_start = false;
                }
                spin_lock(&mm_list_lock);
            }
            spin_unlock(&mm_list_lock);
            drain_mm_put(prev_mm);
            drain_mm_put(start_mm);
            start_mm = new_start;
        }
        if (retval) {
            unlock_page(p);
            page_cache_release(p);
            break;
        }
        // A saturated count has lost the true number and does not come down by puts. The walk has
        // visited the spaces by now, so the word is reset to the cache bit alone.
        if (slot_users(*map) == SLOT_COUNT_MAX) {
            spin_lock(&swap_area_lock);
            *map = SLOT_CACHED;
            spin_unlock(&swap_area_lock);
            reset_overflow = true;
        }
        // An entry that was missed must still find its data after the page leaves the cache, so a
        // dirty page is written to the slot first. The write gives up the page lock, which is why
        // it is taken again.
        if (slot_users(*map) && PageDirty(p) && PageSwapCache(p)) {
            writeback_request wbc = {};
            wbc.sync_mode = WB_SYNC_NONE;
            swap_page_write(p, &wbc);
            lock_page(p);
            wait_on_page_writeback(p);
        }
        // Checked again because the page may have left the cache, or moved to another slot, while
        // it was unlocked.
        if (PageSwapCache(p) && p->private_data == entry)
            swap_cache_remove(p);
        // The copy in swap is being given up, so reclaim must write this page out again instead of
        // dropping it.
        SetPageDirty(p);
        unlock_page(p);
        page_cache_release(p);
        cond_resched();
    }
    drain_mm_put(start_mm);
    if (reset_overflow) {
        printk(KERN_WARNING "swapoff: cleared swap entry overflow\n");
        dup_overflow_reports = 0;
    }
    return retval;
}

// Puts the page back at one page-table entry of the mapping holding
// entry: 1 when one was replaced.
static int unuse_range(vm_area_struct *vma, unsigned long start, unsigned long end,
                       swp_entry_t entry, page *p) {
    mm_struct *mm = vma->mm;
    u32 want = pte_low(swp_entry_to_pte(entry));
    for (unsigned long addr = start; addr < end;) {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t *dir = &mm->page_dir[pgd_index(addr)];
        pgd_t d = *dir;
        if (!pgd_present(d)) {
            addr = next;
            continue;
        }
        if (pgd_bad(d)) {
            printk(KERN_ERR "%s:%d: bad pgd %08lx.\n", __FILE__, __LINE__, (unsigned long)d);
            *dir = 0;
            addr = next;
            continue;
        }
        pte_t *table = pgd_table(d);
        for (; addr < next; addr += PAGE_SIZE) {
            pte_t *ptep = &table[pte_index(addr)];
            // A cheap look without the lock, repeated under it because a fault may replace the
            // entry in between.
            if (pte_low(*ptep) != want)
                continue;
            spin_guard g(&mm->page_table_lock);
            if (pte_low(*ptep) != want)
                continue;
            mm->anon_resident++;
            page_cache_get(p);
            // Installed without the accessed bit, so the page does not pass for recently used
            // merely because of the drain.
            pte_install_filtered(mm, addr, ptep,
                                 pfn_pte(page_to_pfn(p), vma->page_prot & ~_PAGE_ACCESSED));
            rmap_add_anon(p, vma, addr);
            // The page table no longer holds the entry, so its user goes, as the new mapping has
            // its own page reference.
            swap_slot_put(entry);
            page_activate(p);
            return 1;
        }
    }
    return 0;
}

static int swap_unuse_in_mm(mm_struct *mm, swp_entry_t entry, page *p) {
    // A fault takes the page lock while holding mmap_sem, so sleeping on mmap_sem with the page
    // locked could deadlock. The page is activated first to keep reclaim off it while it is
    // unlocked.
    if (!anon_down_read_trylock(&mm->mmap_sem)) {
        page_activate(p);
        unlock_page(p);
        anon_down_read(&mm->mmap_sem);
        lock_page(p);
    }
    for (vm_area_struct *vma = mm->vma_list; vma; vma = vma->next) {
        // A mapping without an anon_vma has had no anonymous pages, and so holds no swap entries.
        if (!vma->anon_vma)
            continue;
        unsigned long start = vma->start, end = vma->end;
        // A page already mapped somewhere knows its offset, which gives one address to test;
        // otherwise the whole mapping has to be searched.
        if (PageAnon(p)) {
            unsigned long a = rmap_address_in_vma(p, vma);
            if (a == (unsigned long)-EFAULT)
                continue;
            start = a;
            end = a + PAGE_SIZE;
        }
        if (unuse_range(vma, start, end, entry, p))
            break;
    }
    anon_up_read(&mm->mmap_sem);
    return 0;
}

extern "C" long sys_swapoff(const char *specialfile) {
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    char *name = getname(specialfile);
    if (IS_ERR(name))
        return PTR_ERR(name);
    // Opened just to learn which mapping the path leads to; the area keeps its own open file.
    file *victim = filp_open(name, O_RDWR | O_LARGEFILE, 0);
    putname(name);
    if (IS_ERR(victim))
        return PTR_ERR(victim);
    address_space *mapping = victim->f_mapping;
    int err;
    int type, prev = -1;
    swap_area *area;

    spin_guard g(&swap_area_lock);
    for (type = swap_area_order.first; type >= 0; type = swap_area_table[type].next_area) {
        area = &swap_area_table[type];
        if ((area->flags & (AREA_USED | AREA_WRITABLE)) == (AREA_USED | AREA_WRITABLE) &&
            area->file->f_mapping == mapping)
            break;
        prev = type;
    }
    if (type < 0) {
        // The guard is released by hand because closing the file at the exit may sleep.
        g.unlock();
        err = -EINVAL;
        goto out;
    }
    // Asks whether memory and the other areas could carry this area's full size. The charge is a
    // test and is taken back at once.
    if (mm_commit_pages(current->addr_space, (long)area->usable_slots)) {
        g.unlock();
        err = -ENOMEM;
        goto out;
    }
    vm_uncommit((long)area->usable_slots);
    swap_area_disable(type, prev);
    g.unlock();

    // The drain can use up memory; the mark makes this task the first choice of the out-of-memory
    // killer.
    current->flags |= PF_OOM_ORIGIN;
    err = swap_area_drain((unsigned)type);
    current->flags &= ~PF_OOM_ORIGIN;

    if (err) {
        spin_guard g(&swap_area_lock);
        // Disabling closed the gap in the default priorities, so the old number may now belong to
        // another area.
        if (area->priority < 0)
            area->priority = --lowest_default_priority;
        swap_area_enable(type);
        goto out;
    }

    // Gaining the semaphore for writing proves that earlier readers are done with the area;
    // nothing needs doing while it is held.
    anon_down_write(&swap_unplug_sem);
    anon_up_write(&swap_unplug_sem);
    extents_free(area);
    {
        u16 *map;
        file *swap_file;
        {
            mutex_guard m(&swapon_mutex);
            spin_guard s(&swap_area_lock);
            bool any = false;
            for (unsigned i = 0; i < swap_area_count; i++)
                if ((swap_area_table[i].flags & AREA_USED) && swap_area_table[i].used_slots)
                    any = true;
            if (!any) {
                // Every space leaves the list, so that the next swap-out
                // puts it back behind the kernel's.
                spin_guard g(&mm_list_lock);
                while (!list_empty(&kernel_mm.swap_list_link))
                    list_del_init(kernel_mm.swap_list_link.next);
            }
            // A scanner that retakes the lock sees 0 here and gives up.
            area->highest_free = 0;
            // Scanners are counted in the upper part of flags, so a value of AREA_SCANNER or more
            // means one is still reading the slot map. The lock is dropped to let it finish.
            while (area->flags >= AREA_SCANNER) {
                s.unlock();
                schedule_timeout_uninterruptible(1);
                s.relock();
            }
            // Saved before flags becomes 0 and frees the table entry; the freeing and closing can
            // sleep and are done without the lock.
            swap_file = area->file;
            map = area->slot_map;
            area->file = nullptr;
            area->slot_count = 0;
            area->slot_map = nullptr;
            area->flags = 0;
        }
        vfree(map);
        inode *ino = swap_file->f_mapping->host;
        if (S_ISBLK(ino->i_mode)) {
            block_device *bdev = I_BDEV(ino);
            set_blocksize(bdev, (int)area->saved_block_size);
            bd_release(bdev);
        } else {
            mutex_lock(&ino->i_mutex);
            ino->i_flags &= ~S_SWAPFILE;
            mutex_unlock(&ino->i_mutex);
        }
        filp_close(swap_file, nullptr);
    }
    err = 0;
out:
    filp_close(victim, nullptr);
    return err;
}

extern "C" void swap_fill_sysinfo(sysinfo *val) {
    spin_guard g(&swap_area_lock);
    // An area being drained has left both counters with its full size. For 100 slots with 30 used,
    // free goes from -30 to 0 and total from 0 to 30, so what is left counts as used.
    unsigned long draining = 0;
    for (unsigned i = 0; i < swap_area_count; i++) {
        swap_area *a = &swap_area_table[i];
        if ((a->flags & (AREA_USED | AREA_WRITABLE)) == AREA_USED)
            draining += a->used_slots;
    }
    val->freeswap = (unsigned long)free_swap_slots + draining;
    val->totalswap = total_swap_slots + draining;
}

extern "C" void qvr_dump_swap_files(void) {
    mutex_guard m(&swapon_mutex);
    for (int i = swap_area_order.first; i >= 0; i = swap_area_table[i].next_area) {
    }
}
EXPORT_KSYM(qvr_dump_swap_files);

// /proc/swaps.

#define SWAPS_HEADER ((void *)1)

static void *swaps_start(seq_file *m, loff_t *pos) ACQUIRE(swapon_mutex) {
    // Held until swaps_stop, which seq_file calls even when this returns null.
    mutex_lock(&swapon_mutex);
    if (!*pos)
        return SWAPS_HEADER;
    // Position 0 is the heading, so position 1 is the first listed area; skipped entries do not
    // count.
    loff_t l = *pos;
    for (unsigned i = 0; i < swap_area_count; i++) {
        swap_area *a = &swap_area_table[i];
        if (!(a->flags & AREA_USED) || !a->slot_map)
            continue;
        if (!--l)
            return a;
    }
    return nullptr;
}

static void *swaps_next(seq_file *m, void *v, loff_t *pos) {
    swap_area *a = v == SWAPS_HEADER ? swap_area_table : (swap_area *)v + 1;
    for (; a < swap_area_table + swap_area_count; a++) {
        if (!(a->flags & AREA_USED) || !a->slot_map)
            continue;
        ++*pos;
        return a;
    }
    return nullptr;
}

static void swaps_stop(seq_file *m, void *v) RELEASE(swapon_mutex) { mutex_unlock(&swapon_mutex); }

static int swaps_show(seq_file *m, void *v) {
    if (v == SWAPS_HEADER) {
        seq_puts(m, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
        return 0;
    }
    swap_area *a = (swap_area *)v;
    // Blanks, tabs, newlines and backslashes in the path are escaped, so the columns can still be
    // told apart.
    int len = seq_path(m, &a->file->f_path, " \t\n\\");
    inode *ino = a->file->f_mapping->host;
    // Pads the name to 40 columns: a path of 10 characters is followed by 30 blanks, one of 40 or
    // more by a single blank.
    seq_printf(m, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
               S_ISBLK(ino->i_mode) ? "partition" : "file\t", a->usable_slots * 4,
               a->used_slots * 4, a->priority);
    return 0;
}

static const seq_iter_ops swaps_op = {
    .start = swaps_start,
    .stop = swaps_stop,
    .next = swaps_next,
    .show = swaps_show,
};

static int swaps_open(inode *ino, file *f) { return seq_open(f, &swaps_op); }

static const file_operations proc_swaps_operations = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = swaps_open,
    .release = seq_release,
};

extern "C" int swaps_proc_init(void) {
    proc_create("swaps", 0, nullptr, &proc_swaps_operations);
    return 0;
}
device_initcall(swaps_proc_init);

// Slots.

// Discards n slots from slot on; the list is sorted, so one walk finds
// every extent of the run.
static void swap_discard_slots(swap_area *si, u32 slot, u32 n) {
    bool first = true;
    swap_area_extent *se;
    list_for_each_entry(se, &si->extents, list) {
        if (!n)
            return;
        if (slot < se->first_slot || slot >= se->first_slot + se->slot_run)
            continue;
        // What this extent still holds from slot on. For 5 slots from 10 and an extent of slots 8
        // to 11, 2 are discarded here and 3, from slot 12, in a later extent.
        u32 run = se->first_slot + se->slot_run - slot;
        if (run > n)
            run = n;
        if (first) {
            // The caller is about to write to these slots, so their extent is made the first one
            // looked at.
            si->cur_extent = se;
            first = false;
        }
        u64 start = (se->first_block + (slot - se->first_slot)) << 3;
        // GFP_NOIO because this runs while memory is being reclaimed. A failure ends the discard
        // early but leaves the slots usable.
        if (blkdev_issue_discard(si->device, start, (u64)run << 3, GFP_NOIO, DISCARD_FL_BARRIER))
            return;
        slot += run;
        n -= run;
    }
}

static int swap_discard_wait(void *word) {
    schedule();
    return 0;
}

// The cast keeps the comparison signed, as the free count can be negative. With 100 slots it is
// true from 49 free downwards.
static inline bool swap_half_full(void) { return free_swap_slots * 2 < (long)total_swap_slots; }

// Free, or held by the swap cache only while swap is more than half used.
static inline bool slot_takeable(swap_area *si, u32 slot) {
    // Read without the lock, so this is a hint that the scan confirms under it.
    u16 w = si->slot_map[slot];
    return !w || (swap_half_full() && w == SLOT_CACHED);
}

// A voluntary reschedule every SWAP_SCAN_BATCH slots looked at.
static inline void scan_yield(int *latency) {
    if (--*latency == 0) {
        cond_resched();
        *latency = SWAP_SCAN_BATCH;
    }
}

// The first run of SWAP_CLUSTER_SLOTS free slots from *slot whose last
// slot lies below end: true with *slot at its start.
static bool cluster_run_find(swap_area *si, u32 *slot, u32 end, int *latency) {
    u32 s = *slot;
    // last is where the current run would be complete. If a cluster were 4 slots, a search from 10
    // would aim at 13; slot 11 in use moves that to 15, and reaching 15 gives a run starting at
    // 12.
    for (u32 last = s + SWAP_CLUSTER_SLOTS - 1; last < end; s++) {
        if (si->slot_map[s])
            last = s + SWAP_CLUSTER_SLOTS;
        else if (s == last) {
            *slot = last - (SWAP_CLUSTER_SLOTS - 1);
            return true;
        }
        scan_yield(latency);
    }
    return false;
}

// A free slot becomes the area's with its first count: the free range
// shrinks round it, a full area has none, and the next scan starts after.
static inline void swap_slot_claim(swap_area *si, u32 slot, u16 usage) REQUIRES(swap_area_lock) {
    // Moved by one step only: the two limits enclose the free slots but need not be free
    // themselves.
    if (slot == si->lowest_free)
        si->lowest_free++;
    if (slot == si->highest_free)
        si->highest_free--;
    // A highest_free of 0 is what the allocator tests to pass over a full area.
    if (++si->used_slots == si->usable_slots) {
        si->lowest_free = si->slot_count;
        si->highest_free = 0;
    }
    si->slot_map[slot] = usage;
    si->next_slot = slot + 1;
}

// The common case of the scan, with the lock held throughout: the next
// slot of the current cluster is free, writable and in range, and no
// discard is pending. 0 leaves everything as it was for the full scan.
static inline u32 swap_area_take_next(swap_area *si, u16 usage) REQUIRES(swap_area_lock) {
    u32 slot = si->next_slot;
    // Slot 0 is never handed out, so 0 can mean failure. A pending discard is left to the full
    // scan, which knows how to wait for it or record the slot.
    if (!si->cluster_left || si->discard_low || !(si->flags & AREA_WRITABLE) || slot > si->highest_free ||
        si->slot_map[slot])
        return 0;
    si->cluster_left--;
    swap_slot_claim(si, slot, usage);
    return slot;
}

// Scanning drops the lock while it looks; the scanner count in flags tells
// deactivation to wait.
static __attribute__((noinline)) u32 swap_area_scan(swap_area *si, u16 usage) REQUIRES(swap_area_lock)
{
    si->flags += AREA_SCANNER;
    u32 slot = si->next_slot, scan_base = slot;
    int latency = SWAP_SCAN_BATCH;
    bool found_free_cluster = false;

    if (si->cluster_left-- == 0) {
        // With less than a cluster free the search would be wasted, so single slots are taken; the
        // refilled count puts off the next try.
        if (si->usable_slots - si->used_slots < SWAP_CLUSTER_SLOTS) {
            si->cluster_left = SWAP_CLUSTER_SLOTS - 1;
            goto checks;
        }
        if (si->flags & AREA_DISCARDABLE) {
            // Another task is already searching for a cluster to discard, so this one just takes a
            // slot.
            if (si->discard_low)
                goto checks;
            // An empty range to begin with. Tasks that claim slots during the search widen it, and
            // it shows which part of the cluster must be spared.
            si->discard_low = si->slot_count;
            si->discard_high = 0;
        }
        spin_unlock(&swap_area_lock);
        // On a rotating disk the search starts at the bottom to keep data together; otherwise it
        // goes on from the last slot.
        if (!(si->flags & AREA_NONROTATIONAL))
            slot = scan_base = si->lowest_free;
        u32 from = slot;
        // Looks from the start point to the end of the free range, then from the bottom up to the
        // start point.
        if (cluster_run_find(si, &from, si->highest_free + 1, &latency) ||
            (from = si->lowest_free, cluster_run_find(si, &from, scan_base, &latency))) {
            spin_lock(&swap_area_lock);
            slot = from;
            si->next_slot = slot;
            // One less than a cluster, since this call takes the first slot itself.
            si->cluster_left = SWAP_CLUSTER_SLOTS - 1;
            found_free_cluster = true;
        } else {
            slot = scan_base;
            spin_lock(&swap_area_lock);
            si->cluster_left = SWAP_CLUSTER_SLOTS - 1;
            si->discard_low = 0;
        }
    }

checks:
    // Tested after each return of the lock: the area may have been disabled or filled up in the
    // meantime.
    if (!(si->flags & AREA_WRITABLE) || !si->highest_free)
        goto no_slot;
    if (slot > si->highest_free)
        slot = scan_base = si->lowest_free;
    // When swap is more than half used, a slot kept by the cache alone is won back by dropping its
    // page. The lock is released first because swap_cache_try_free takes it too.
    if (swap_half_full() && si->slot_map[slot] == SLOT_CACHED) {
        spin_unlock(&swap_area_lock);
        page *p = swap_cache_lookup(swp_entry((unsigned)(si - swap_area_table), slot));
        bool freed = false;
        if (p) {
            if (trylock_page(p)) {
                freed = swap_cache_try_free(p);
                unlock_page(p);
            }
            page_cache_release(p);
        }
        spin_lock(&swap_area_lock);
        // The slot was open to others until the lock came back, so it is tested anew.
        if (freed)
            goto checks;
        goto scan;
    }
    if (si->slot_map[slot])
        goto scan;

    swap_slot_claim(si, slot, usage);
    // From here the claimed slot itself holds up a drain, whose read waits while the cache bit is
    // set and no page is in the cache.
    si->flags -= AREA_SCANNER;

    if (si->discard_low) {
        if (found_free_cluster) {
            // The last slot of the cluster. With clusters of 4 and slot 100 this is 103; if
            // another task claimed 102 meanwhile, the discard ends at 101 so that its data
            // survives.
            u32 end = si->next_slot - 1 + SWAP_CLUSTER_SLOTS - 1;
            if (slot < si->discard_high && si->discard_low <= end)
                end = si->discard_low - 1;
            si->flags |= AREA_DISCARDING;
            spin_unlock(&swap_area_lock);
            if (slot < end)
                swap_discard_slots(si, slot, end + 1 - slot);
            spin_lock(&swap_area_lock);
            si->discard_low = 0;
            si->flags &= ~AREA_DISCARDING;
            wake_up_bit(&si->flags, 3);
        } else if (si->flags & AREA_DISCARDING) {
            spin_unlock(&swap_area_lock);
            out_of_line_wait_on_bit(&si->flags, 3, swap_discard_wait, RS_UNINTERRUPTIBLE);
            spin_lock(&swap_area_lock);
        } else {
            // The search is still running: the slot is recorded so that the searcher leaves it out
            // of its discard.
            if (slot < si->discard_low)
                si->discard_low = slot;
            if (slot > si->discard_high)
                si->discard_high = slot;
        }
    }
    return slot;

scan:
    spin_unlock(&swap_area_lock);
    // The walk runs without the lock, and a slot that looks takeable is tested again under it at
    // checks.
    while (++slot <= si->highest_free) {
        if (slot_takeable(si, slot)) {
            spin_lock(&swap_area_lock);
            goto checks;
        }
        scan_yield(&latency);
    }
    // Nothing found above, so the slots below the starting point are tried.
    slot = si->lowest_free;
    while (++slot < scan_base) {
        if (slot_takeable(si, slot)) {
            spin_lock(&swap_area_lock);
            goto checks;
        }
        scan_yield(&latency);
    }
    spin_lock(&swap_area_lock);
no_slot:
    si->flags -= AREA_SCANNER;
    return 0;
}

// The walk of the areas in priority order from type on, the lock held and
// the free count lowered; scan: the area the caller found without a slot
// in its current cluster, scanned first.
static __noinline swp_entry_t swap_slot_alloc_walk(int type, int wrapped, swap_area *scan)
    REQUIRES(swap_area_lock) {
    if (scan) {
        u32 slot = swap_area_scan(scan, SLOT_CACHED);
        if (slot)
            return swp_entry((unsigned)type, slot);
        // The scan may have dropped the lock, so the order is read afresh instead of relying on
        // the caller's next.
        type = swap_area_order.next_to_try;
    }
    while (type >= 0 && wrapped < 2) {
        swap_area *si = &swap_area_table[type];
        int next = si->next_area;
        if (next < 0) {
            next = swap_area_order.first;
            wrapped++;
        } else if (!wrapped && si->priority != swap_area_table[next].priority) {
            next = swap_area_order.first;
            wrapped = 1;
        }
        if (!si->highest_free || !(si->flags & AREA_WRITABLE)) {
            type = next;
            continue;
        }
        // Areas of equal priority take turns: with A and B at 5 and C at 3, A points to B, and B
        // points back to A, since C is lower.
        swap_area_order.next_to_try = next;
        u32 slot = swap_area_take_next(si, SLOT_CACHED);
        if (!slot)
            slot = swap_area_scan(si, SLOT_CACHED);
        if (slot)
            return swp_entry((unsigned)type, slot);
        type = swap_area_order.next_to_try;
    }
    // Gives back the slot that swap_slot_alloc had already counted as taken.
    free_swap_slots++;
    return 0;
}

// The walk's first step in line: the area to try next gives the next slot
// of its cluster.
extern "C" swp_entry_t swap_slot_alloc(void) {
    swp_entry_t entry = 0;
    spin_lock(&swap_area_lock);
    int type = swap_area_order.next_to_try;
    if (free_swap_slots > 0 && type >= 0) {
        // Counted before the search, which may drop the lock, so that other tasks do not rely on
        // the same free slot.
        free_swap_slots--;
        swap_area *si = &swap_area_table[type];
        int next = si->next_area, wrapped = 0;
        if (next < 0 || si->priority != swap_area_table[next].priority) {
            next = swap_area_order.first;
            wrapped = 1;
        }
        if (si->highest_free && (si->flags & AREA_WRITABLE)) {
            swap_area_order.next_to_try = next;
            u32 slot = swap_area_take_next(si, SLOT_CACHED);
            entry = slot ? swp_entry((unsigned)type, slot) : swap_slot_alloc_walk(type, wrapped, si);
        } else {
            entry = swap_slot_alloc_walk(next, wrapped, nullptr);
        }
    }
    spin_unlock(&swap_area_lock);
    return entry;
}

extern "C" int swap_slot_dup(swp_entry_t entry) { return swap_slot_dup_inline(entry, false); }
extern "C" int swap_slot_claim_cache(swp_entry_t entry) { return swap_slot_dup_inline(entry, true); }

extern "C" __attribute__((noinline)) void swap_bad_entry_report(const char *why, swp_entry_t entry) {
    // There is no reason text for entry 0, which is passed over silently.
    if (why)
        printk(KERN_ERR "swap_free: %s%08lx\n", why, entry);
}

extern "C" swap_area *swap_area_of_entry(swp_entry_t entry) NO_THREAD_SAFETY_ANALYSIS {
    // A non-null result obliges the caller to release swap_area_lock; after null it is not held.
    const char *why;
    swap_area *si = swap_entry_area(entry, &why);
    if (unlikely(!si)) {
        swap_bad_entry_report(why, entry);
        return nullptr;
    }
    spin_lock(&swap_area_lock);
    return si;
}

// Lock held: drops a user or the cache bit; the new word.
static u16 swap_slot_release(swap_area *si, swp_entry_t entry, bool cache)
    REQUIRES(swap_area_lock) {
    u32 off = swp_offset(entry);
    u16 w = si->slot_map[off];
    if (cache) {
        BUG_ON(!(w & SLOT_CACHED));
        w &= ~SLOT_CACHED;
    } else if (slot_users(w) && slot_users(w) < SLOT_COUNT_MAX) {
        w--;
    }
    si->slot_map[off] = w;
    if (!w)
        swap_slot_freed(si, off);
    return w;
}

extern "C" void swap_slot_freed(swap_area *si, u32 off) {
    // Widens the free range to take in the slot; for an area that was full, this makes it eligible
    // again.
    if (off < si->lowest_free)
        si->lowest_free = off;
    if (off > si->highest_free)
        si->highest_free = off;
    int nt = swap_area_order.next_to_try;
    // A slot freed in an area of higher priority is preferred to going on with a lower one.
    if (nt >= 0 && si->priority > swap_area_table[nt].priority)
        swap_area_order.next_to_try = (int)(si - swap_area_table);
    free_swap_slots++;
    si->used_slots--;
}

extern "C" void swap_slot_put(swp_entry_t entry) { swap_slot_put_inline(entry); }

extern "C" void swap_slot_put_cache(swp_entry_t entry) NO_THREAD_SAFETY_ANALYSIS {
    swap_area *si = swap_area_of_entry(entry);
    if (si) {
        swap_slot_release(si, entry, true);
        spin_unlock(&swap_area_lock);
    }
}

extern "C" int swap_slot_refcount(page *p) { return swap_slot_refcount_inline(p); }

extern "C" bool swap_cache_try_free(page *p) { return swap_cache_try_free_inline(p); }

extern "C" bool swap_page_reuse_check(page *p) {
    BUG_ON(!PageLocked(p));
    // Mappings and swapped-out users are added up: a page mapped once whose slot has one user
    // counts 2 and has to be copied, while a count of 1 leaves the writer as its sole user.
    int count = page_mapcount(p);
    if (count <= 1 && PageSwapCache(p)) {
        count += swap_slot_refcount(p);
        // Under write-back the page must stay in the cache, but the answer is still true.
        if (count == 1 && !PageWriteback(p)) {
            swap_cache_remove(p);
            SetPageDirty(p);
        }
    }
    return count <= 1;
}

extern "C" int swap_slot_free_and_cache(swp_entry_t entry) NO_THREAD_SAFETY_ANALYSIS {
    if (swp_is_migration(entry))
        return 1;
    page *p = nullptr;
    swap_area *si = swap_area_of_entry(entry);
    if (!si)
        return 0;
    // The last user is gone and just the cache keeps the slot, so the cached page is worth
    // dropping now.
    if (swap_slot_release(si, entry, false) == SLOT_CACHED) {
        p = find_get_page(&swap_cache_space, entry);
        // A spin lock is held, so the page lock can only be tried. If that fails, the page stays
        // cached and the scan can win the slot back later.
        if (p && !trylock_page(p)) {
            page_cache_release(p);
            p = nullptr;
        }
    }
    spin_unlock(&swap_area_lock);
    if (p) {
        // The state is tested again with the page locked. A page still mapped keeps its slot while
        // swap is plentiful, which may spare a later write.
        if (PageSwapCache(p) && !PageWriteback(p) && (!page_mapped(p) || swap_half_full())) {
            swap_cache_remove(p);
            SetPageDirty(p);
        }
        unlock_page(p);
        page_cache_release(p);
    }
    return 1;
}
