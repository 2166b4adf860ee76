// Bounce buffers for devices that cannot reach every page by DMA: pages
// above a queue's limit are replaced by pool pages for the I/O, and read
// data is copied back when it completes.
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/mempool.h>
#include <xumel/mm.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <xumel/vmstat.h>

// Swaps a request bound for a device of limited reach for a second bio whose out-of-reach pages
// come from a memory pool. blk_queue_bounce picks the pool, and bounce_bio builds the replacement
// and hands it back through the caller's pointer, keeping the original in io_owner_data.
// Completion runs the other way: a successful read is copied back, then bounce_end_io returns the
// pool pages and ends the original. Pages must return to the pool they came from, so the
// completion handler is chosen by pool as well as by direction.
#define POOL_SIZE 64
#define ISA_POOL_SIZE 16

static mempool *bounce_page_pool, *bounce_isa_pool;
static DEFINE_MUTEX(isa_pool_mutex);

extern "C" int bounce_highmem_pool_init(void) {
    sysinfo i = {};
    si_meminfo(&i);
    if (!i.totalhigh)
        return 0;
    bounce_page_pool = mempool_create(POOL_SIZE, mempool_alloc_pages, mempool_free_pages, nullptr);
    BUG_ON(!bounce_page_pool);
    printk(KERN_INFO "highmem bounce pool size: %d pages\n", POOL_SIZE);
    return 0;
}
device_initcall(bounce_highmem_pool_init);

static void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *data) {
    // The pool's allocator passes its own mask; adding __GFP_DMA here confines every page of this
    // pool to the DMA zone.
    return mempool_alloc_pages(gfp_mask | __GFP_DMA, data);
}

extern "C" int bounce_isa_pool_init(void) {
    // Callers may come more than once or at the same time: the mutex lets one build the pool, and
    // the rest find the pointer set and return 0.
    mutex_guard g(&isa_pool_mutex);
    if (bounce_isa_pool)
        return 0;
    bounce_isa_pool = mempool_create(ISA_POOL_SIZE, mempool_alloc_pages_isa, mempool_free_pages, nullptr);
    BUG_ON(!bounce_isa_pool);
    printk(KERN_INFO "isa bounce pool size: %d pages\n", ISA_POOL_SIZE);
    return 0;
}

static void bounce_end_io(bio *b, mempool *pool, int err) {
    bio *orig = (bio *)b->io_owner_data;
    if (bio_flagged(b, IOF_UNSUPPORTED))
        orig->io_flags |= IOF_UNSUPPORTED;
    for (unsigned i = 0; i < b->io_vec_count; i++) {
        page *p = b->io_vecs[i].bv_page;
        // The same page in both vectors means the slot was not bounced: the page is the caller's
        // and must not enter the pool.
        if (p == orig->io_vecs[i].bv_page)
            continue;
        zone_page_state_add(page_zone(p), vm_nr_bounce, -1);
        mempool_free(p, pool);
    }
    bio_endio(orig, err);
    bio_put(b);
}

// Copies the bounce pages' data back into the caller's pages.
static void bounce_copy_back(bio *b) {
    bio *orig = (bio *)b->io_owner_data;
    for (unsigned i = 0; i < b->io_vec_count; i++) {
        biovec *to = &orig->io_vecs[i], *from = &b->io_vecs[i];
        if (to->bv_page == from->bv_page)
            continue;
        unsigned long flags;
        // The atomic mapping slot belongs to the processor, so an interrupt that completed another
        // bounced read here could remap it in mid-copy.
        local_irq_save(flags);
        char *vto = (char *)kmap_atomic(to->bv_page, km_bounce_read);
        memcpy(vto + to->bv_offset, (char *)page_address(from->bv_page) + from->bv_offset,
               to->bv_len);
        kunmap_atomic(vto, km_bounce_read);
        local_irq_restore(flags);
        flush_dcache_page(to->bv_page);
    }
}

extern "C" void bounce_end_write_highmem(bio *b, int err) { bounce_end_io(b, bounce_page_pool, err); }
extern "C" void bounce_end_write_isa(bio *b, int err) { bounce_end_io(b, bounce_isa_pool, err); }

extern "C" void bounce_end_read_highmem(bio *b, int err) {
    // A failed read has no data worth copying. The copy must come before bounce_end_io, which
    // frees the bounce pages and completes the original.
    if (bio_flagged(b, IOF_UPTODATE))
        bounce_copy_back(b);
    bounce_end_io(b, bounce_page_pool, err);
}

extern "C" void bounce_end_read_isa(bio *b, int err) {
    if (bio_flagged(b, IOF_UPTODATE))
        bounce_copy_back(b);
    bounce_end_io(b, bounce_isa_pool, err);
}

static void bounce_bio(blkdev_queue *q, bio **bio_orig, mempool *pool) {
    bio *orig = *bio_orig;
    bio *b = nullptr;
    bool write = bio_data_dir_write(orig);
    for (unsigned i = orig->io_vec_index; i < orig->io_vec_count; i++) {
        biovec *from = &orig->io_vecs[i];
        if (page_to_pfn(from->bv_page) <= q->limits.bounce_pfn)
            continue;
        if (!b) {
            // Allocated at the first page above the limit, so a request that needs no bouncing
            // costs nothing. GFP_NOIO keeps reclaim from starting more I/O from within the I/O
            // path.
            b = bio_alloc(GFP_NOIO, orig->io_vec_count);
            // Zeroed slots let the second loop tell a bounced slot, whose page is set, from one
            // still to be filled.
            memset(b->io_vecs, 0, orig->io_vec_count * sizeof(biovec));
        }
        biovec *to = &b->io_vecs[i];
        to->bv_page = (page *)mempool_alloc(pool, q->bounce_gfp);
        to->bv_len = from->bv_len;
        to->bv_offset = from->bv_offset;
        zone_page_state_add(page_zone(to->bv_page), vm_nr_bounce, 1);
        if (write) {
            // Writes made through a user mapping may still sit in an aliasing cache line; they
            // must reach memory before the kernel mapping is read.
            flush_dcache_page(from->bv_page);
            char *vfrom = (char *)kmap(from->bv_page);
            memcpy((char *)page_address(to->bv_page) + to->bv_offset, vfrom + from->bv_offset,
                   to->bv_len);
            kunmap(from->bv_page);
        }
    }
    if (!b)
        return;
    // If only page 1 of three lies above the limit, slot 1 keeps its pool page and slots 0 and 2
    // take the original's entries. It starts at 0, not at io_vec_index, because completion
    // compares every slot.
    for (unsigned i = 0; i < orig->io_vec_count; i++) {
        if (b->io_vecs[i].bv_page)
            continue;
        b->io_vecs[i] = orig->io_vecs[i];
    }
    b->io_dev = orig->io_dev;
    b->io_sector = orig->io_sector;
    b->io_rw = orig->io_rw;
    b->io_vec_count = orig->io_vec_count;
    b->io_vec_index = orig->io_vec_index;
    b->io_size = orig->io_size;
    b->io_flags |= IOF_BOUNCED;
    if (pool == bounce_page_pool)
        b->io_done = write ? bounce_end_write_highmem : bounce_end_read_highmem;
    else
        b->io_done = write ? bounce_end_write_isa : bounce_end_read_isa;
    b->io_owner_data = orig;
    *bio_orig = b;
}

extern "C" void blk_queue_bounce(blkdev_queue *q, bio **bio_orig) {
    if (!*bio_orig || !(*bio_orig)->io_vecs)
        return;
    mempool *pool;
    // A DMA-only queue skips the limit test below, but bounce_bio still tests each page.
    // bounce_isa_pool_init must have run before such a queue gets here.
    if (q->bounce_gfp & __GFP_DMA) {
        BUG_ON(!bounce_isa_pool);
        pool = bounce_isa_pool;
    } else {
        if (q->limits.bounce_pfn >= blk_highest_pfn)
            return;
        pool = bounce_page_pool;
    }
    bounce_bio(q, bio_orig, pool);
}
EXPORT_KSYM(blk_queue_bounce);
