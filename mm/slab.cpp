// The slab allocator: cache records and their slot layout, the choice of
// slab order, the per-processor fast paths and the locked slow paths, the
// partial lists, and cache creation with merging, shrinking and
// destruction.
#include <asm/leaf_branch.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/swap.h>

#include "slab_internal.h"

extern "C" {
int slab_sysfs_up;
list_head slab_caches = LIST_HEAD_INIT(slab_caches);
DECLARE_ANON_RWSEM(cache_list_lock);

int slub_min_order;
int slub_max_order = 3;
int slub_min_objects;
int slub_nomerge;
}

static constexpr int MAX_SLAB_ORDER = 14;
static constexpr unsigned MAX_OBJS_PER_SLAB = 65535;
static constexpr int CACHE_LINE = 32;

// Page-allocator flags a caller may pass down to a slab allocation, and
// those a slab can never satisfy (high memory, 32-bit DMA, unknown bits).
static constexpr gfp_t slab_page_gfp_pass = 0x71ef0;
static constexpr gfp_t slab_page_gfp_bad = 0xffc00006;

static int slab_get_order(unsigned long n) {
    return n <= PAGE_SIZE ? 0 : fls((unsigned)((n - 1) >> PAGE_SHIFT));
}

static inline u32 oo_make(int order, int slab_size) {
    return (u32)order << 16 | (u32)((PAGE_SIZE << order) / slab_size);
}

// Boot options.

static int slub_min_order_setup(char *str) {
    get_option(&str, &slub_min_order);
    return 0;
}
early_param("slub_min_order", slub_min_order_setup);

static int slub_max_order_setup(char *str) {
    get_option(&str, &slub_max_order);
    if (slub_max_order > MAX_SLAB_ORDER)
        slub_max_order = MAX_SLAB_ORDER;
    return 0;
}
early_param("slub_max_order", slub_max_order_setup);

static int slub_min_objects_setup(char *str) {
    get_option(&str, &slub_min_objects);
    return 0;
}
early_param("slub_min_objects", slub_min_objects_setup);

static int slub_nomerge_setup(char *) {
    slub_nomerge = 1;
    return 0;
}
early_param("slub_nomerge", slub_nomerge_setup);

// Layout.

static int slab_order_fit(int size, int min_objects, int max_order, int fraction) {
    if ((PAGE_SIZE << slub_min_order) / size > MAX_OBJS_PER_SLAB)
        return slab_get_order((unsigned long)size * MAX_OBJS_PER_SLAB) - 1;
    int order = max(slub_min_order, fls((unsigned)(min_objects * size - 1)) - PAGE_SHIFT);
    for (; order <= max_order; order++) {
        unsigned long slab_bytes = PAGE_SIZE << order;
        if (slab_bytes < (unsigned long)min_objects * size)
            continue;
        if (slab_bytes % size <= slab_bytes / fraction)
            break;
    }
    return order;
}

static int cache_order_choose(int size) {
    int min_objects = slub_min_objects ? slub_min_objects : 4 * (fls(1) + 1);
    min_objects = min(min_objects, (int)((PAGE_SIZE << slub_max_order) / size));
    for (; min_objects > 1; min_objects--) {
        for (int fraction = 16; fraction >= 4; fraction /= 2) {
            int order = slab_order_fit(size, min_objects, slub_max_order, fraction);
            if (order <= slub_max_order)
                return order;
        }
    }
    int order = slab_order_fit(size, 1, slub_max_order, 1);
    if (order <= slub_max_order)
        return order;
    order = slab_order_fit(size, 1, MAX_SLAB_ORDER + 1, 1);
    if (order <= MAX_SLAB_ORDER)
        return order;
    return -1;
}

static int slab_alignment(u32 flags, int align, int size) {
    if (flags & CACHE_HWCACHE_ALIGN) {
        int ralign = CACHE_LINE;
        while (ralign > 8 && size <= ralign / 2)
            ralign /= 2;
        align = max(align, ralign);
    }
    return align < 8 ? 8 : ALIGN(align, 4);
}

extern "C" int cache_layout_compute(kmem_cache *s, int forced_order) {
    u32 flags = s->flags;
    int size = ALIGN(s->object_size, 4);

    if ((flags & CACHE_POISON) && !(flags & CACHE_DESTROY_BY_RCU) && !s->ctor)
        s->flags |= CACHE_POISON_OBJECT;
    else
        s->flags &= ~CACHE_POISON_OBJECT;

    if ((flags & CACHE_RED_ZONE) && size == s->object_size)
        size += sizeof(void *);
    s->meta_offset = size;

    if ((flags & (CACHE_DESTROY_BY_RCU | CACHE_POISON)) || s->ctor) {
        s->free_offset = size;
        size += sizeof(void *);
    } else {
        s->free_offset = 0;
    }
    if (flags & CACHE_STORE_USER)
        size += 32;
    if (flags & CACHE_RED_ZONE)
        size += sizeof(void *);

    s->align = slab_alignment(flags, s->align, s->object_size);
    s->slab_size = ALIGN(size, s->align);

    int order = forced_order >= 0 ? forced_order : cache_order_choose(s->slab_size);
    if (order < 0)
        return 0;

    s->alloc_flags = 0;
    if (order)
        s->alloc_flags |= __GFP_COMP;
    if (flags & CACHE_DMA)
        s->alloc_flags |= __GFP_DMA;
    if (flags & CACHE_RECLAIM_ACCOUNT)
        s->alloc_flags |= __GFP_RECLAIMABLE;

    s->order_objects = oo_make(order, s->slab_size);
    s->min_order_objects = oo_make(slab_get_order(s->slab_size), s->slab_size);
    if (oo_objects(s->order_objects) > oo_objects(s->max_order_objects))
        s->max_order_objects = s->order_objects;
    return oo_objects(s->order_objects) != 0;
}

extern "C" int kmem_cache_setup(kmem_cache *s, gfp_t gfpflags, const char *name, size_t size,
                                size_t align, unsigned long flags, void (*ctor)(void *)) {
    memset(s, 0, sizeof(*s));
    s->name = name;
    s->ctor = ctor;
    s->object_size = (s32)size;
    s->align = (s32)align;
    s->flags = (u32)flags;

    if (!cache_layout_compute(s, -1)) {
        if (flags & CACHE_PANIC)
            panic("Cannot create slab %s size=%lu realsize=%u order=%u offset=%u flags=%lx\n",
                  name, (unsigned long)size, s->slab_size, oo_order(s->order_objects),
                  s->free_offset, flags);
        return 0;
    }

    int log = fls((unsigned)s->slab_size) - 1;
    s->min_partial = (u32)clamp(log, 5, 10);
    s->refcount = 1;

    cache_node_lists *n = &s->node;
    __raw_spin_lock_init(&n->list_lock, "&(&n->list_lock)->rlock", nullptr);
    INIT_LIST_HEAD(&n->partial);
    INIT_LIST_HEAD(&n->full);

    s->cpu.offset = (u32)s->free_offset;
    s->cpu.object_size = (u32)s->object_size;
    return 1;
}

// Partial lists.

// In line in the slow free's list work, which takes one frame for it all.
__attribute__((always_inline)) static inline void partial_slab_link(cache_node_lists *n, page *p,
                                                                    int tail) {
    spin_guard g(&n->list_lock);
    n->nr_partial++;
    if (tail)
        list_add_tail(&p->lru, &n->partial);
    else
        list_add(&p->lru, &n->partial);
}

extern "C" void partial_slab_add(cache_node_lists *n, page *p, int tail) {
    partial_slab_link(n, p, tail);
}

__attribute__((always_inline)) static inline void partial_slab_remove(cache_node_lists *n, page *p) {
    spin_guard g(&n->list_lock);
    list_del(&p->lru);
    n->nr_partial--;
}

// The slab lock taken without waiting, and the slab then frozen; false
// when it is held. *f is the flags word as locked: a slab's flags only
// change under its lock, so the frozen bit is stored with the word found.
static inline bool slab_trylock_freeze(page *p, unsigned long *f) {
    unsigned long old = __atomic_fetch_or(&p->flags, 1UL << pgf_locked, __ATOMIC_RELAXED);
    if (old & (1UL << pgf_locked))
        return false;
    barrier();
    *f = old | (1UL << pgf_locked) | (1UL << pgf_active);
    __atomic_store_n(&p->flags, *f, __ATOMIC_RELAXED);
    return true;
}

// The first slab of the partial list that can be locked at once, unlinked,
// frozen and locked, with its flags as locked in *f.
__attribute__((always_inline)) static inline page *partial_slab_take(cache_node_lists *n,
                                                                     unsigned long *f) {
    if (!cache_partial_count(n))
        return nullptr;
    spin_guard g(&n->list_lock);
    page *p;
    list_for_each_entry(p, &n->partial, lru) {
        if (slab_trylock_freeze(p, f)) {
            // Unlinked only: the links are stored again wherever it goes.
            __list_del(p->lru.prev, p->lru.next);
            n->nr_partial--;
            return p;
        }
    }
    return nullptr;
}

extern "C" unsigned long cache_lists_count(cache_node_lists *n, int counter) {
    unsigned long x = 0;
    irq_spin_guard g(&n->list_lock);
    page *p;
    list_for_each_entry(p, &n->partial, lru) {
        if (counter == count_free)
            x += slab_objects(p) - slab_inuse(p);
        else if (counter == count_inuse)
            x += slab_inuse(p);
        else
            x += slab_objects(p);
    }
    return x;
}

// Slab pages.

// The slab made from new pages, locked and frozen for the slot that takes
// it: no one else can reach it yet, so the lock bit goes in with the
// others by a plain store.
static page *slab_page_new(kmem_cache *s, gfp_t flags) {
    BUG_ON(flags & slab_page_gfp_bad);
    gfp_t pflags = (flags & slab_page_gfp_pass) | s->alloc_flags;

    u32 oo = s->order_objects;
    page *p = alloc_pages((pflags & ~__GFP_NOFAIL) | __GFP_NOWARN | __GFP_NORETRY, oo_order(oo));
    if (!p) {
        oo = s->min_order_objects;
        p = alloc_pages(pflags, oo_order(oo));
        if (!p)
            return nullptr;
    }
    int order = (int)oo_order(oo);
    unsigned objects = oo_objects(oo);

    zone_page_state_add(page_zone(p),
                        (s->flags & CACHE_RECLAIM_ACCOUNT) ? vm_nr_slab_reclaimable
                                                           : vm_nr_slab_unreclaimable,
                        1L << order);
    __atomic_fetch_add(&s->node.nr_slabs.counter, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&s->node.total_objects.counter, (int)objects, __ATOMIC_RELAXED);

    p->private_data = (unsigned long)s;
    p->flags |= (1UL << pgf_slab) | (1UL << pgf_locked) | (1UL << pgf_active) |
                ((s->flags & CACHE_DEBUG_FLAGS) ? 1UL << pgf_error : 0);

    char *start = (char *)slab_address(p);
    if (s->flags & CACHE_POISON)
        memset(start, 0x5a, PAGE_SIZE << order);
    // The record's fields held apart: the stores through the slots would
    // otherwise have them loaded again for every slot.
    const int size = s->slab_size;
    const int offset = s->free_offset;
    void (*const ctor)(void *) = s->ctor;
    char *last = start + (objects - 1) * size;
    if (ctor) {
        for (char *x = start; x < last; x += size) {
            ctor(x);
            *(void **)(x + offset) = x + size;
        }
        ctor(last);
    } else if (objects > 1) {
        // Each slot's next pointer stored by one store with update, which
        // steps the address by the slot's size: three instructions a slot.
        char *next = start + size;
        char *at = start + offset - size;
        asm volatile("mtctr %3\n"
                     "1:\tstwux %0,%1,%2\n\t"
                     "add %0,%0,%2\n\t"
                     "bdnz 1b"
                     : "+&r"(next), "+&b"(at)
                     : "r"(size), "r"(objects - 1)
                     : "ctr", "memory");
    }
    *(void **)(last + offset) = nullptr;
    slab_set_freelist(p, start);
    p->_mapcount.counter = (int)objects; // inuse 0
    return p;
}

static void slab_page_free(kmem_cache *s, page *p) {
    int order = (int)compound_order(p);
    if (slab_debugged(p)) {
        slab_free_checks(s, p);
        page_flag_clear(p, pgf_error);
    }
    zone_page_state_add(page_zone(p),
                        (s->flags & CACHE_RECLAIM_ACCOUNT) ? vm_nr_slab_reclaimable
                                                           : vm_nr_slab_unreclaimable,
                        -(1L << order));
    page_flag_clear(p, pgf_slab);
    reset_page_mapcount(p);
    p->private_data = 0;
    p->index = 0;
    if (current->reclaim_state)
        current->reclaim_state->reclaimed_slab += 1UL << order;
    __free_pages(p, order);
}

static void slab_page_free_rcu(rcu_head *h) {
    page *p = container_of((list_head *)h, page, lru);
    slab_page_free(slab_cache(p), p);
}

extern "C" void slab_page_discard(kmem_cache *s, page *p) {
    __atomic_fetch_sub(&s->node.nr_slabs.counter, 1, __ATOMIC_RELAXED);
    __atomic_fetch_sub(&s->node.total_objects.counter, (int)slab_objects(p), __ATOMIC_RELAXED);
    if (s->flags & CACHE_DESTROY_BY_RCU) {
        static_assert(sizeof(rcu_head) <= sizeof(list_head));
        call_rcu((rcu_head *)&p->lru, slab_page_free_rcu);
    } else {
        slab_page_free(s, p);
    }
}

// The current slab.

// A slab leaves the slot, locked by the caller; unlocks it.
static void slab_unfreeze(kmem_cache *s, page *p, int tail) {
    cache_node_lists *n = &s->node;
    page_flag_clear(p, pgf_active);
    if (slab_inuse(p)) {
        if (slab_freelist(p)) {
            partial_slab_add(n, p, tail);
        } else if (slab_debugged(p) && (s->flags & CACHE_STORE_USER)) {
            spin_guard g(&n->list_lock);
            list_add(&p->lru, &n->full);
        }
        slab_unlock(p);
    } else if (cache_partial_count(n) < s->min_partial) {
        partial_slab_add(n, p, 1);
        slab_unlock(p);
    } else {
        slab_unlock(p);
        slab_page_discard(s, p);
    }
}

// With the slab lock held and interrupts off: objects of the slot go back
// to their slab, which leaves the slot.
static void cpu_slab_release(kmem_cache *s, cache_cpu_slot *c) {
    page *p = c->page;
    int tail = 1;
    while (c->freelist) {
        tail = 0;
        void **object = (void **)c->freelist;
        c->freelist = *slab_free_ptr(object, c->offset);
        *slab_free_ptr(object, c->offset) = slab_freelist(p);
        slab_set_freelist(p, object);
        slab_set_inuse(p, slab_inuse(p) - 1);
    }
    c->page = c->fast_page = nullptr;
    slab_unfreeze(s, p, tail);
}

extern "C" void cpu_slab_flush(kmem_cache *s) {
    irq_off_guard g;
    cache_cpu_slot *c = &s->cpu;
    if (c->page) {
        slab_lock(c->page);
        cpu_slab_release(s, c);
    }
}

// Allocation.

static void slab_out_of_memory(kmem_cache *s, gfp_t gfpflags, int nid) {
    printk(KERN_WARNING "SLUB: Unable to allocate memory on node %d (gfp=0x%x)\n", nid,
           gfpflags);
    printk(KERN_WARNING "  cache: %s, object size: %d, buffer size: %d, default order: %d, "
           "min order: %d\n", s->name, s->object_size, s->slab_size,
           oo_order(s->order_objects), oo_order(s->min_order_objects));
    if ((int)oo_order(s->min_order_objects) > slab_get_order(s->object_size))
        printk(KERN_WARNING "  %s debugging increased min order, use slub_debug=O to disable.\n",
               s->name);
    printk(KERN_WARNING "  node %d: slabs: %ld, objs: %ld, free: %ld\n", 0,
           (long)__atomic_load_n(&s->node.nr_slabs.counter, __ATOMIC_RELAXED),
           (long)__atomic_load_n(&s->node.total_objects.counter, __ATOMIC_RELAXED),
           (long)cache_lists_count(&s->node, count_free));
}

// The slot's new slab from the page allocator, which the wait flag lets
// run with interrupts on; frozen, locked and the slot's, or null. Apart
// from the refill, whose common way takes a slab from the partial list
// and keeps no values across calls.
static __noinline page *slab_new_for_slot(kmem_cache *s, gfp_t gfpflags, int node,
                                          cache_cpu_slot *c) {
    if (gfpflags & __GFP_WAIT)
        local_irq_enable();
    page *p = slab_page_new(s, gfpflags);
    // Tested again, not kept in a condition field the frame would save.
    asm("" : "+r"(gfpflags));
    if (gfpflags & __GFP_WAIT)
        local_irq_disable();
    if (!p) {
        if (!(gfpflags & __GFP_NOWARN) && printk_ratelimit())
            slab_out_of_memory(s, gfpflags, node);
        return nullptr;
    }
    if (c->page) {
        slab_lock(c->page);
        cpu_slab_release(s, c);
    }
    c->page = p;
    return p;
}

// The unlock by the holder, with flags f read under the lock and the
// lock bit cleared from them.
static inline void slab_unlock_with(page *p, unsigned long f) {
    slab_unlock_found(p, f & ~(1UL << pgf_locked));
}

// The slot takes the whole free list of p, locked with flags f, from its
// first object on, and unlocks it: inuse = objects, the low half copied to
// the high.
__attribute__((always_inline)) static inline void slot_take_free_list(cache_cpu_slot *c, page *p,
                                                                       void **object,
                                                                       unsigned long f) {
    c->freelist = *slab_free_ptr(object, c->offset);
    u32 counts = (u32)p->_mapcount.counter & 0xffff;
    p->_mapcount.counter = (int)(counts << 16 | counts);
    slab_set_freelist(p, nullptr);
    c->fast_page = p;
    slab_unlock_with(p, f);
}

// The slow allocation, in line in slab_alloc_miss, whose one frame then
// serves both.
__attribute__((always_inline)) static inline void *slab_alloc_slow_inline(kmem_cache *s,
                                                                          gfp_t gfpflags, int node,
                                                                          unsigned long caller,
                                                                          cache_cpu_slot *c) {
    gfpflags &= ~__GFP_ZERO;
    unsigned long f; // the flags as locked
    page *p = c->page;
    if (p) {
        f = slab_lock_flags(p) | (1UL << pgf_locked);
        goto load;
    }
new_slab:
    p = partial_slab_take(&s->node, &f);
    if (p) {
        c->page = p;
    } else {
        if (!(p = slab_new_for_slot(s, gfpflags, node, c)))
            return nullptr;
        f = p->flags;
    }

load:
    void **object = slab_freelist(p);
    if (!object) {
        // Full, and the slot's list is empty here: a plain slab leaves the
        // slot on no list, as cpu_slab_release would have it.
        if (unlikely(f & (1UL << pgf_error))) { // a debug slab
            cpu_slab_release(s, c);
            goto new_slab;
        }
        c->page = c->fast_page = nullptr;
        slab_unlock_with(p, f & ~(1UL << pgf_active));
        goto new_slab;
    }
    if (unlikely(f & (1UL << pgf_error))) {
        if (!alloc_debug_checks(s, p, object, caller)) {
            cpu_slab_release(s, c);
            goto new_slab;
        }
        slab_set_inuse(p, slab_inuse(p) + 1);
        slab_set_freelist(p, *slab_free_ptr(object, c->offset));
        c->fast_page = nullptr;
        slab_unlock(p);
        return object;
    }
    slot_take_free_list(c, p, object, f);
    return object;
}

extern "C" void *slab_alloc_slow(kmem_cache *s, gfp_t gfpflags, int node, unsigned long caller,
                                 cache_cpu_slot *c) {
    return slab_alloc_slow_inline(s, gfpflags, node, caller, c);
}

// The empty slot's refill from any state of the slot, in one frame.
extern "C" __noinline void *slab_alloc_miss_framed(kmem_cache *s, gfp_t gfpflags, int node,
                                                   unsigned long caller, unsigned long irq) {
    gfpflags &= gfp_allowed_bits;
    cache_cpu_slot *c = &s->cpu;
    u32 size = c->object_size;
    void *object = slab_alloc_slow_inline(s, gfpflags, node, caller, c);
    arch_local_irq_restore(irq);
    if (unlikely(gfpflags & __GFP_ZERO) && object)
        memset(object, 0, size);
    return object;
}

// The empty slot's common refill in a leaf with no frame: the current
// slab, full, leaves the slot on no list and the partial list's first slab
// takes its place, as slab_alloc_slow_inline has it. Every other way (a
// current slab with objects on its own list, a debug slab, no partial
// slab) goes on to slab_alloc_miss_framed by a branch with the arguments
// as they came and the slot as the leaf has left it (a full plain slab
// already out of it), each slab it locked unlocked.
extern "C" __noinline void *slab_alloc_miss(kmem_cache *s, gfp_t gfpflags, int node,
                                            unsigned long caller, unsigned long irq) {
    cache_cpu_slot *c = &s->cpu;
    page *p = c->page;
    unsigned long f;
    if (p) {
        f = slab_lock_flags(p);
        if (unlikely(slab_freelist(p) || (f & (1UL << pgf_error)))) {
            slab_unlock_found(p, f);
            goto framed;
        }
        c->page = c->fast_page = nullptr;
        slab_unlock_found(p, f & ~(1UL << pgf_active));
    }
    if (!cache_partial_count(&s->node))
        goto framed;
    {
        // partial_slab_take's walk; a debug slab, or one with no object,
        // stays on the list for the framed way's own take.
        bool taken = false;
        spin_guard g(&s->node.list_lock);
        list_for_each_entry(p, &s->node.partial, lru) {
            if (slab_trylock_freeze(p, &f)) {
                if (likely(!(f & (1UL << pgf_error))) && likely(slab_freelist(p))) {
                    __list_del(p->lru.prev, p->lru.next);
                    s->node.nr_partial--;
                    taken = true;
                } else {
                    slab_unlock_found(p, f & ~((1UL << pgf_locked) | (1UL << pgf_active)));
                }
                break;
            }
        }
        if (!taken)
            goto framed;
    }
    c->page = p;
    {
        // Loaded again after the unlock, which keeps one register fewer
        // live across its checks.
        void **object = slab_freelist(p);
        slot_take_free_list(c, p, object, f);
        arch_local_irq_restore(irq);
        if (unlikely(gfpflags & gfp_allowed_bits & __GFP_ZERO))
            LEAF_BRANCH3(memset, object, 0, c->object_size);
        return object;
    }
framed:
    LEAF_BRANCH5(slab_alloc_miss_framed, s, gfpflags, node, caller, irq);
}

// The slot's next object in a leaf with no frame, as kmem_cache_free's
// below: an empty slot goes on to slab_alloc_miss, and a zero fill to
// memset, which answers the object, by a branch with this function's
// arguments and its caller's return address still in place.
extern "C" __noinline void *kmem_cache_alloc(kmem_cache *s, gfp_t gfpflags) {
    SLAB_LEAF_TAKE(s, gfpflags, LEAF_CALLER(), slab_alloc_miss, -1, false);
}

// Free.

// The slow free's list work once the object is back in its slab, not
// current: a full slab becomes partial, an empty one is returned.
__attribute__((always_inline)) static inline void slab_free_lists_inline(kmem_cache *s, page *p,
                                                                         void *prior, u32 counts) {
    if (counts < (1u << 16)) { // no object left in use
        if (prior)
            partial_slab_remove(&s->node, p);
        slab_unlock(p);
        slab_page_discard(s, p);
        return;
    }
    if (!prior)
        partial_slab_link(&s->node, p, 1);
    slab_unlock(p);
}

// A leaf with no frame: the discard goes on by a branch, and the caller
// restores the interrupts.
extern "C" __noinline void slab_free_lists(kmem_cache *s, page *p, void *prior, u32 counts) {
    if (counts < (1u << 16)) { // no object left in use
        if (prior)
            partial_slab_remove(&s->node, p);
        slab_unlock(p);
        LEAF_BRANCH2(slab_page_discard, s, p);
    }
    if (!prior)
        partial_slab_link(&s->node, p, 1);
    slab_unlock(p);
}

extern "C" void slab_free_slow(kmem_cache *s, page *p, void *x, unsigned long caller,
                               u32 offset) {
    unsigned long f = slab_lock_flags(p);
    if (slab_debugged(p) && !free_debug_checks(s, p, x, caller)) {
        slab_unlock(p);
        return;
    }
    void *prior;
    u32 counts;
    if (slab_free_locked(s, p, x, offset, f, &prior, &counts))
        slab_free_lists(s, p, prior, counts);
}

extern "C" void slab_free_miss_other(kmem_cache *s, void *x, page *p, unsigned long irq,
                                     unsigned long caller, void *prior, u32 counts) {
    if (unlikely(x))
        slab_free_slow(s, p, x, caller, s->cpu.offset);
    else
        slab_free_lists_inline(s, p, prior, counts);
    arch_local_irq_restore(irq);
}

// kmem_cache_free_fast's object for a slab that is not the slot's, with
// interrupts off since its test: the slow free, which restores them. A
// leaf with no frame, as kmem_cache_free is, which branches here: a full
// slab goes on the partial list here; a debug slab and a slab that
// empties go on to slab_free_miss_other by a branch, with the caller's
// return address.
extern "C" __noinline void kmem_cache_free_miss(kmem_cache *s, void *x, page *p, unsigned long irq) {
    void *prior = nullptr;
    u32 counts = 0;
    unsigned long f = slab_lock_flags(p);
    if (likely(!(f & (1UL << pgf_error)))) { // not a debug slab, which it is for life
        if (likely(!slab_free_locked(s, p, x, s->cpu.offset, f, &prior, &counts))) {
            arch_local_irq_restore(irq);
            return;
        }
        if (likely(counts >= (1u << 16))) { // was full: onto the partial list's tail
            // The cache from the slab: s then need not outlive the push.
            partial_slab_link(&slab_cache(p)->node, p, 1);
            slab_unlock_found(p, f);
            arch_local_irq_restore(irq);
            return;
        }
        x = nullptr; // emptied: the list work alone
    } else {
        slab_unlock_found(p, f); // the slow free takes it again for the checks
    }
    unsigned long caller;
    asm("mflr %0" : "=r"(caller));
    LEAF_BRANCH7(slab_free_miss_other, s, x, p, irq, caller, prior, counts);
}

// The slot's free in a leaf with no frame; an object the slot cannot take
// goes on to kmem_cache_free_miss by a branch, not a call, so that the
// miss's return address is still the caller's, as its debug checks record
// it. The branch is only sound while this function keeps no frame: it
// calls nothing, and its few values fit the volatile registers.
extern "C" __noinline void kmem_cache_free(kmem_cache *s, void *x) {
    if (unlikely(!x))
        return;
    page *p = virt_to_head_page(x);
    unsigned long irq = arch_local_irq_save();
    if (likely(slab_slot_free(&s->cpu, p, x, irq)))
        return;
    LEAF_BRANCH4(kmem_cache_free_miss, s, x, p, irq);
}

// Creation and destruction.

// A cache that can serve a new one of this size, alignment and flags.
static kmem_cache *cache_merge_find(size_t size, size_t align, unsigned long flags,
                                    const char *name, void (*ctor)(void *)) {
    if (slub_nomerge || (flags & CACHE_NEVER_MERGE) || ctor)
        return nullptr;
    int s4 = ALIGN((int)size, 4);
    int a = slab_alignment((u32)flags, (int)align, s4);
    int sz = ALIGN(s4, a);
    kmem_cache *s;
    list_for_each_entry(s, &slab_caches, list) {
        if ((s->flags & CACHE_NEVER_MERGE) || s->ctor)
            continue;
        if (s->slab_size < sz)
            continue;
        if ((flags & CACHE_MERGE_SAME) != (s->flags & CACHE_MERGE_SAME))
            continue;
        if (s->slab_size % a)
            continue;
        if (s->slab_size - sz > 3)
            continue;
        return s;
    }
    return nullptr;
}

extern "C" kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                         unsigned long flags, void (*ctor)(void *)) {
    if (WARN_ON(!name))
        return nullptr;
    rwsem_write_guard g(&cache_list_lock);
    kmem_cache *s = cache_merge_find(size, align, flags, name, ctor);
    if (s) {
        s->refcount++;
        s->object_size = max(s->object_size, (s32)size);
        s->cpu.object_size = (u32)s->object_size;
        s->meta_offset = max(s->meta_offset, (s32)ALIGN(size, 4));
        return s;
    }
    s = (kmem_cache *)__kmalloc(sizeof(kmem_cache), GFP_KERNEL);
    if (s && kmem_cache_setup(s, GFP_KERNEL, name, size, align, flags, ctor)) {
        list_add(&s->list, &slab_caches);
        return s;
    }
    kfree(s);
    g.unlock();
    if (flags & CACHE_PANIC)
        panic("Cannot create slabcache %s\n", name);
    return nullptr;
}

static void cache_close(kmem_cache *s) {
    cache_node_lists *n = &s->node;
    cpu_slab_flush(s);
    irq_spin_guard g(&n->list_lock);
    page *p, *tmp;
    list_for_each_entry_safe(p, tmp, &n->partial, lru) {
        if (!slab_inuse(p)) {
            list_del(&p->lru);
            n->nr_partial--;
            slab_page_discard(s, p);
        } else {
            slab_objects_report(s, p, "Objects remaining on kmem_cache_close()");
        }
    }
}

extern "C" void kmem_cache_destroy(kmem_cache *s) {
    rwsem_write_guard g(&cache_list_lock);
    if (--s->refcount > 0)
        return;
    list_del(&s->list);
    g.unlock();

    cache_close(s);
    if (cache_partial_count(&s->node) || __atomic_load_n(&s->node.nr_slabs.counter, __ATOMIC_RELAXED)) {
        printk(KERN_ERR "SLUB %s: %s called for cache that still has objects.\n", s->name,
               "kmem_cache_destroy");
        dump_stack();
    }
    // Slabs queued for RCU free themselves through the cache record.
    if (s->flags & CACHE_DESTROY_BY_RCU)
        rcu_barrier();
    kfree(s);
}

extern "C" int kmem_cache_shrink(kmem_cache *s) {
    cache_node_lists *n = &s->node;
    unsigned objects = oo_objects(s->max_order_objects);
    list_head *by_inuse = (list_head *)__kmalloc(sizeof(list_head) * objects, GFP_KERNEL);
    if (!by_inuse)
        return -ENOMEM;

    cpu_slab_flush(s);
    if (cache_partial_count(n)) {
        for (unsigned i = 0; i < objects; i++)
            INIT_LIST_HEAD(&by_inuse[i]);
        irq_spin_guard g(&n->list_lock);
        page *p, *tmp;
        list_for_each_entry_safe(p, tmp, &n->partial, lru) {
            if (!slab_inuse(p) && slab_trylock(p)) {
                list_del(&p->lru);
                n->nr_partial--;
                slab_unlock(p);
                slab_page_discard(s, p);
            } else {
                list_move(&p->lru, &by_inuse[slab_inuse(p)]);
            }
        }
        for (int i = (int)objects - 1; i >= 0; i--)
            list_splice_tail_init(&by_inuse[i], &n->partial);
    }
    kfree(by_inuse);
    return 0;
}

extern "C" unsigned int kmem_cache_size(kmem_cache *s) { return (unsigned)s->object_size; }
extern "C" const char *kmem_cache_name(kmem_cache *s) { return s->name; }

extern "C" int slab_valid_pointer(kmem_cache *s, page *p, const void *object) {
    unsigned long base = (unsigned long)slab_address(p);
    unsigned long off = (unsigned long)object - base;
    if ((unsigned long)object < base || off >= (unsigned long)slab_objects(p) * s->slab_size)
        return 0;
    return off % s->slab_size == 0;
}

extern "C" int kmem_ptr_validate(kmem_cache *s, const void *ptr) {
    unsigned long pa = __pa(ptr);
    if ((unsigned long)ptr < PAGE_OFFSET || (pa >> PAGE_SHIFT) >= max_mapnr)
        return 0;
    page *p = virt_to_head_page(ptr);
    if (!PageSlab(p) || slab_cache(p) != s)
        return 0;
    return slab_valid_pointer(s, p, ptr);
}

