// Memory pools: creation with a full reserve, allocation from the backing
// allocator first and the reserve second, frees that refill the reserve
// before anything goes back, and resizing.
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/mempool.h>
#include <xumel/mm.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/string.h>

#include "slab_internal.h"

static void add_element(mempool *pool, void *element) {
    BUG_ON(pool->cur_count >= pool->min_count);
    pool->elements[pool->cur_count++] = element;
}

static void *remove_element(mempool *pool) {
    BUG_ON(pool->cur_count <= 0);
    return pool->elements[--pool->cur_count];
}

static void mempool_free_all(mempool *pool) {
    while (pool->cur_count)
        pool->free(remove_element(pool), pool->pool_arg);
    kfree(pool->elements);
    kfree(pool);
}

// The node is ignored: there is one.
extern "C" mempool *mempool_create_node(int min_count, mempool_alloc_t alloc, mempool_free_t free,
                                        void *pool_arg, int node) {
    mempool *pool = (mempool *)kzalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool)
        return nullptr;
    pool->elements = (void **)kmalloc(min_count * sizeof(void *), GFP_KERNEL);
    if (!pool->elements) {
        kfree(pool);
        return nullptr;
    }
    __spin_lock_init(&pool->lock, "&(&pool->lock)->rlock");
    pool->min_count = min_count;
    pool->pool_arg = pool_arg;
    pool->alloc = alloc;
    pool->free = free;
    init_waitqueue_head(&pool->wait);
    while (pool->cur_count < pool->min_count) {
        void *element = pool->alloc(GFP_KERNEL, pool->pool_arg);
        if (!element) {
            mempool_free_all(pool);
            return nullptr;
        }
        add_element(pool, element);
    }
    return pool;
}
EXPORT_KSYM(mempool_create_node);

extern "C" mempool *mempool_create(int min_count, mempool_alloc_t alloc, mempool_free_t free,
                                   void *pool_arg) {
    return mempool_create_node(min_count, alloc, free, pool_arg, -1);
}
EXPORT_KSYM(mempool_create);

// Every element must have come back.
extern "C" void mempool_destroy(mempool *pool) {
    BUG_ON(pool->cur_count != pool->min_count);
    mempool_free_all(pool);
}
EXPORT_KSYM(mempool_destroy);

// Slab pools, the common kind, take and give back through the cache's
// per-processor slot in line, without the callback's frame or the cache
// call's; the slab's owner records name the pool's functions, as when they
// called the cache.
static inline void *pool_alloc_element(mempool *pool, gfp_t gfp) {
    if (pool->alloc == mempool_alloc_slab)
        return slab_alloc_fast((kmem_cache *)pool->pool_arg, gfp, -1,
                               (unsigned long)&mempool_alloc);
    return pool->alloc(gfp, pool->pool_arg);
}

static inline void pool_free_element(mempool *pool, void *element) {
    if (pool->free == mempool_free_slab)
        slab_free_fast((kmem_cache *)pool->pool_arg, virt_to_head_page(element), element,
                       (unsigned long)&mempool_free);
    else
        pool->free(element, pool->pool_arg);
}

// After the allocator's first refusal: the reserve, then, for a sleeping
// mode, a wait for an element to come back, trying the allocator again at
// least every 5 seconds.
static __noinline void *mempool_alloc_reserve(mempool *pool, gfp_t gfp_mask) {
    for (;;) {
        {
            irq_spin_guard g(&pool->lock);
            if (pool->cur_count > 0)
                return remove_element(pool);
        }
        if (!(gfp_mask & __GFP_WAIT))
            return nullptr;
        DEFINE_WAIT(wait);
        prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(pool->cur_count))
            io_schedule_timeout_counted(5 * HZ);
        finish_wait(&pool->wait, &wait);
        void *element = pool_alloc_element(pool, gfp_mask);
        if (element)
            return element;
    }
}

// The allocation past a slab pool's per-processor slot, or from any other
// kind of pool: the allocator, then the reserve.
static __noinline void *mempool_alloc_miss(mempool *pool, gfp_t gfp_mask) {
    gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    void *element = pool_alloc_element(pool, gfp_mask & ~(__GFP_WAIT | __GFP_IO));
    if (likely(element))
        return element;
    return mempool_alloc_reserve(pool, gfp_mask);
}

// A slab pool's element from the cache's slot in line, without a frame:
// everything else, the zero fill included, is mempool_alloc_miss's, which
// takes the same slot again.
extern "C" void *mempool_alloc(mempool *pool, gfp_t gfp_mask) {
    void *element = mempool_slot_take(pool, gfp_mask);
    return likely(element) ? element : mempool_alloc_miss(pool, gfp_mask);
}
EXPORT_KSYM(mempool_alloc);

extern "C" void mempool_free(void *element, mempool *pool) {
    if (!element)
        return;
    if (READ_ONCE(pool->cur_count) < pool->min_count) {
        irq_spin_guard g(&pool->lock);
        if (pool->cur_count < pool->min_count) {
            add_element(pool, element);
            g.unlock();
            wake_up(&pool->wait);
            return;
        }
    }
    pool_free_element(pool, element);
}
EXPORT_KSYM(mempool_free);

extern "C" int mempool_resize(mempool *pool, int new_min_count, gfp_t gfp_mask) {
    BUG_ON(new_min_count <= 0);
    irq_spin_guard g(&pool->lock);
    if (new_min_count <= pool->min_count) {
        while (new_min_count < pool->cur_count) {
            void *element = remove_element(pool);
            g.unlock();
            pool->free(element, pool->pool_arg);
            g.relock();
        }
        pool->min_count = new_min_count;
        return 0;
    }
    g.unlock();

    void **new_elements = (void **)kmalloc(new_min_count * sizeof(void *), gfp_mask);
    if (!new_elements)
        return -ENOMEM;
    g.relock();
    if (new_min_count <= pool->min_count) {
        // Another resize grew it meanwhile.
        g.unlock();
        kfree(new_elements);
        return 0;
    }
    memcpy(new_elements, pool->elements, pool->cur_count * sizeof(void *));
    kfree(pool->elements);
    pool->elements = new_elements;
    pool->min_count = new_min_count;
    while (pool->cur_count < pool->min_count) {
        g.unlock();
        void *element = pool->alloc(gfp_mask, pool->pool_arg);
        if (!element)
            return 0; // the reserve stays short
        g.relock();
        if (pool->cur_count >= pool->min_count) {
            g.unlock();
            pool->free(element, pool->pool_arg); // filled meanwhile
            return 0;
        }
        add_element(pool, element);
    }
    return 0;
}
EXPORT_KSYM(mempool_resize);

// The standard callback pairs.

extern "C" void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_arg) {
    return kmem_cache_alloc((kmem_cache *)pool_arg, gfp_mask);
}
EXPORT_KSYM(mempool_alloc_slab);

extern "C" void mempool_free_slab(void *element, void *pool_arg) {
    kmem_cache_free((kmem_cache *)pool_arg, element);
}
EXPORT_KSYM(mempool_free_slab);

extern "C" void *mempool_kmalloc(gfp_t gfp_mask, void *pool_arg) {
    return __kmalloc((size_t)pool_arg, gfp_mask);
}
EXPORT_KSYM(mempool_kmalloc);

extern "C" void mempool_kfree(void *element, void *pool_arg) { kfree(element); }
EXPORT_KSYM(mempool_kfree);

extern "C" void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_arg) {
    return alloc_pages(gfp_mask, (unsigned int)(unsigned long)pool_arg);
}
EXPORT_KSYM(mempool_alloc_pages);

extern "C" void mempool_free_pages(void *element, void *pool_arg) {
    __free_pages((page *)element, (unsigned int)(unsigned long)pool_arg);
}
EXPORT_KSYM(mempool_free_pages);
