// Swap I/O: one page to or from its slot.
#include <xumel/backing-dev.h>
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/gfp.h>
#include <xumel/kdev_t.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/swapfile.h>
#include <xumel/writeback.h>
#include <xumel/writeback_states.h>

#include "mm_internal.h"
#include "swap_internal.h"

// Moves one page to or from its swap slot with a single-segment bio. Reading and writing both
// start from a locked page whose private_data holds the swap entry, and the completion callback
// finds the page again through the bio's first vector. A read holds the page lock until
// completion, while a write drops it before submission and leaves the write-back bit to mark the
// page busy.
static bio *swap_bio_build(gfp_t gfp, swp_entry_t entry, page *p, bio_end_io_t *done) {
    bio *b = bio_alloc(gfp, 1);
    if (!b)
        return nullptr;
    swap_area *si = &swap_area_table[swp_type(entry)];
    // Converts a page-sized slot block to 512-byte sectors: with 4 KiB pages the shift is 3, so
    // block 10 starts at sector 80.
    b->io_sector = swap_slot_block(si, (u32)swp_offset(entry)) << (PAGE_SHIFT - 9);
    b->io_dev = si->device;
    biovec *v = b->io_vecs; // loaded once: to the compiler the stores may change it
    v->bv_page = p;
    v->bv_len = PAGE_SIZE;
    v->bv_offset = 0;
    b->io_vec_count = 1;
    b->io_vec_index = 0;
    b->io_size = PAGE_SIZE;
    b->io_done = done;
    return b;
}

static void swap_io_error(const char *what, bio *b) {
    dev_t dev = b->io_dev->bd_devnum;
    printk(KERN_ALERT "%s on swap-device (%u:%u:%llu)\n", what, MAJOR(dev), MINOR(dev),
           (unsigned long long)b->io_sector);
}

static void swap_write_done(bio *b, int err) {
    page *p = b->io_vecs[0].bv_page;
    if (!bio_flagged(b, IOF_UPTODATE)) {
        SetPageError(p);
        // Kept dirty, so reclaim does not drop what never reached the disk.
        set_page_dirty(p);
        swap_io_error("Write-error", b);
        // Ending write-back on a page with this bit rotates it on the LRU for early reclaim, which
        // is no use while it is still dirty.
        ClearPageReclaim(p);
    }
    end_page_writeback_inline(p);
    bio_put(b);
}

static void swap_read_done(bio *b, int err) {
    page *p = b->io_vecs[0].bv_page;
    if (bio_flagged(b, IOF_UPTODATE)) {
        SetPageUptodate(p);
    } else {
        SetPageError(p);
        ClearPageUptodate(p);
        swap_io_error("Read-error", b);
    }
    unlock_page(p);
    bio_put(b);
}

extern "C" int swap_page_read(page *p) {
    BUG_ON(!PageLocked(p));
    BUG_ON(PageUptodate(p));
    bio *b = swap_bio_build(GFP_KERNEL, p->private_data, p, swap_read_done);
    if (!b) {
        // Without a bio no completion will run, so the lock is dropped here instead of in
        // swap_read_done.
        unlock_page(p);
        return -ENOMEM;
    }
    count_vm_event(vm_pswpin);
    submit_bio(0, b);
    return 0;
}

extern "C" int swap_page_write(page *p, writeback_request *wbc) {
    if (swap_cache_try_free_inline(p)) {
        unlock_page(p);
        return 0;
    }
    bio *b = swap_bio_build(GFP_NOIO, p->private_data, p, swap_write_done);
    if (!b) {
        set_page_dirty(p);
        unlock_page(p);
        return -ENOMEM;
    }
    u32 rw = wbc->sync_mode == WB_SYNC_ALL ? IOF_WRITE | IOF_SYNC | IOF_UNPLUG : IOF_WRITE;
    count_vm_event(vm_pswpout);
    // Set before the unlock, so the next lock holder sees the page busy, and before submission,
    // since the completion that ends write-back may run at once.
    writeback_test_set(p);
    unlock_page_inline(p);
    submit_bio(rw, b);
    return 0;
}

extern "C" void swap_io_unplug(backing_dev_info *unused, page *p) {
    anon_down_read(&swap_unplug_sem);
    // private_data is read as a swap entry only while the page is in the swap cache.
    if (PageSwapCache(p)) {
        swap_area *si = get_swap_info_struct(swp_type(p->private_data));
        WARN_ON(page_count(p) <= 1);
        backing_dev_info *bdi = si->device->bd_host_inode->i_mapping->backing_dev_info;
        if (bdi->unplug_io_fn)
            bdi->unplug_io_fn(bdi, p);
    }
    anon_up_read(&swap_unplug_sem);
}
