// Bounce buffers for devices that cannot reach every page by DMA.
//
// Least form until bouncing is built: with no high memory on these boards
// no bio has a page above a queue's limit, so none is copied; the ISA pool
// is made once for the devices that reach only the DMA zone.
#include <xumel/blkdev.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/mempool.h>
#include <xumel/mutex.h>
#include <xumel/printk.h>

#define ISA_POOL_SIZE 16

static mempool *isa_page_pool;
static DEFINE_MUTEX(isa_pool_mutex);

static void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *data) {
    return mempool_alloc_pages(gfp_mask | __GFP_DMA, data);
}

extern "C" int bounce_isa_pool_init(void) {
    mutex_guard g(&isa_pool_mutex);
    if (isa_page_pool)
        return 0;
    isa_page_pool = mempool_create(ISA_POOL_SIZE, mempool_alloc_pages_isa, mempool_free_pages, nullptr);
    if (!isa_page_pool)
        return -ENOMEM;
    printk(KERN_INFO "isa bounce pool size: %d pages\n", ISA_POOL_SIZE);
    return 0;
}

extern "C" void blk_queue_bounce(blkdev_queue *q, bio **bio_orig) {}
EXPORT_KSYM(blk_queue_bounce);
