// What the slab allocator's own files share: the slab fields of a page
// descriptor, the slab lock, the cache list, the tuning options and the
// entry points between the allocator, its size classes and its checks.
#pragma once

#include <xumel/bug.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/rwsem.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/string.h>

// A slab's head page: inuse in the high and objects in the low half of the
// map-count word, the cache in the private word, the free list in index.
static inline unsigned slab_inuse(const page *p) { return (u32)p->_mapcount.counter >> 16; }
static inline unsigned slab_objects(const page *p) { return (u32)p->_mapcount.counter & 0xffff; }
static inline void slab_set_inuse(page *p, unsigned n) {
    p->_mapcount.counter = (int)((n << 16) | slab_objects(p));
}
static inline void slab_set_objects(page *p, unsigned n) {
    p->_mapcount.counter = (int)((slab_inuse(p) << 16) | (n & 0xffff));
}
static inline kmem_cache *slab_cache(const page *p) { return (kmem_cache *)p->private_data; }
static inline bool slab_debugged(const page *p) { return page_flag(p, pgf_error); }
static inline bool slab_frozen(const page *p) { return page_flag(p, pgf_active); }

static inline page *virt_to_head_page(const void *x) { return compound_head(virt_to_page(x)); }

static inline void *slab_address(const page *p) { return lowmem_page_address(p); }
static inline unsigned long slab_block_size(const page *p) { return PAGE_SIZE << compound_order(p); }

// The free pointer of an object.
static inline void *get_freepointer(const kmem_cache *s, void *object) {
    return *(void **)((char *)object + s->free_offset);
}
static inline void set_freepointer(const kmem_cache *s, void *object, void *fp) {
    *(void **)((char *)object + s->free_offset) = fp;
}

extern "C" {
extern list_head slab_caches;
extern anon_rwsem cache_list_lock;
// Set once the caches are shown in sysfs; later caches register themselves.
extern int slab_sysfs_up;
extern int slub_min_order, slub_max_order, slub_min_objects, slub_nomerge;

int kmem_cache_setup(kmem_cache *s, gfp_t gfpflags, const char *name, size_t size, size_t align,
                     unsigned long flags, void (*ctor)(void *));
int cache_layout_compute(kmem_cache *s, int forced_order);
void cpu_slab_flush(kmem_cache *s);
void slab_page_discard(kmem_cache *s, page *p);
void partial_slab_add(cache_node_lists *n, page *p, int tail);
unsigned long cache_lists_count(cache_node_lists *n, int counter);
// With interrupts off and the slot's list empty; the flags already masked.
void *slab_alloc_slow(kmem_cache *s, gfp_t gfpflags, int node, unsigned long caller,
                      cache_cpu_slot *c);
// With interrupts off, for an object the slot cannot take.
void slab_free_slow(kmem_cache *s, page *p, void *x, unsigned long caller, u32 offset);

// Checks on debug slabs (mm/slab_debug.cpp); each returns 1 to proceed.
int alloc_debug_checks(kmem_cache *s, page *p, void *object, unsigned long caller);
int free_debug_checks(kmem_cache *s, page *p, void *object, unsigned long caller);
void slab_free_checks(kmem_cache *s, page *p);
void slab_objects_report(kmem_cache *s, page *p, const char *text);
int slab_valid_pointer(kmem_cache *s, page *p, const void *object);
}

// Counters for cache_lists_count.
enum : int { count_free = 0, count_inuse = 1, count_total = 2 };

// The fast paths, inlined into the entry points (kmem_cache_alloc and
// kmem_cache_free, kmalloc and kfree): the slot's list with interrupts off.
// Everything else, and the masking of the flags, is the slow paths' work,
// reached by tail calls that also restore the interrupt state, so that the
// fast paths need no frame.
extern "C" {
void *slab_alloc_miss(kmem_cache *s, gfp_t gfpflags, int node, unsigned long caller,
                      unsigned long irq);
// A size class's empty slot, given size - 1 and the class (r3 is not an
// argument): before the classes exist, kmalloc_other.
void *kmalloc_slot_miss(void *unused, gfp_t gfpflags, size_t size_less_1, unsigned long caller,
                        unsigned long irq, kmem_cache *s);
void *kmalloc_other(size_t size, gfp_t flags, int node, unsigned long caller);
// The slow free of a debug slab (x the object), or the list work once the
// object is in (x null, prior and counts as slab_free_locked left them);
// restores the interrupt state.
void slab_free_miss_other(kmem_cache *s, void *x, page *p, unsigned long irq,
                          unsigned long caller, void *prior, u32 counts);
}

// The slot's next object, taken in a leaf with no frame (kmem_cache_alloc,
// __kmalloc, kmalloc_for_caller), which it returns: an empty slot goes on
// to miss and a zero fill to memset by a branch with the arguments in
// place, caller evaluated on the empty slot's way only. The miss takes
// the cache in r3 (slab_alloc_miss) or, with in_r8, in r8 (kmalloc_slot_miss:
// the leaf makes the class's address, which then need not take r3, where
// the object goes), arg in r5. A function using it leaves by an asm
// branch, so it is __noinline and frameless;
// tests/tools/frameless_branch_test.py finds it by its name.
#define SLAB_LEAF_TAKE(s, gfpflags, caller, miss, arg, in_r8)                                      \
    do {                                                                                           \
        kmem_cache *s_ = (s);                                                                      \
        gfp_t gfp_ = (gfpflags);                                                                   \
        unsigned long irq_ = arch_local_irq_save();                                                \
        cache_cpu_slot *c_ = &s_->cpu;                                                             \
        void **object_ = (void **)c_->freelist;                                                    \
        if (unlikely(!object_)) {                                                                  \
            unsigned long caller_ = (caller);                                                      \
            register gfp_t r4 asm("r4") = gfp_;                                                    \
            register long r5 asm("r5") = (long)(arg);                                              \
            register unsigned long r6 asm("r6") = caller_;                                         \
            register unsigned long r7 asm("r7") = irq_;                                            \
            if (in_r8) {                                                                           \
                register kmem_cache *r8 asm("r8") = s_;                                            \
                asm volatile("b " #miss ::"r"(r4), "r"(r5), "r"(r6), "r"(r7), "r"(r8) : "memory"); \
            } else {                                                                               \
                register kmem_cache *r3 asm("r3") = s_;                                            \
                asm volatile("b " #miss ::"r"(r3), "r"(r4), "r"(r5), "r"(r6), "r"(r7) : "memory"); \
            }                                                                                      \
            __builtin_unreachable();                                                               \
        }                                                                                          \
        c_->freelist = *slab_free_ptr(object_, c_->offset);                                        \
        arch_local_irq_restore(irq_);                                                              \
        if (unlikely(gfp_ & __GFP_ZERO)) { /* zero-fill is never masked off */                     \
            register void *r3 asm("r3") = object_;                                                 \
            register int r4 asm("r4") = 0;                                                         \
            register u32 r5 asm("r5") = c_->object_size;                                           \
            asm volatile("b memset" ::"r"(r3), "r"(r4), "r"(r5) : "memory");                       \
            __builtin_unreachable();                                                               \
        }                                                                                          \
        return object_;                                                                            \
    } while (0)
// The link register at a frameless leaf's entry: its caller's return.
#define LEAF_CALLER()                                                                              \
    ({                                                                                             \
        unsigned long lr_;                                                                         \
        asm("mflr %0" : "=r"(lr_));                                                                \
        lr_;                                                                                       \
    })

// The slow free in line in the entry points, in their frames; a debug slab
// (its checks) and the list work are calls of their own.
__attribute__((always_inline)) static inline void slab_free_miss(kmem_cache *s, page *p, void *x,
                                                                 unsigned long caller,
                                                                 unsigned long irq) {
    if (unlikely(slab_debugged(p))) // set for the slab's life
        return slab_free_miss_other(s, x, p, irq, caller, nullptr, 0);
    unsigned long f = slab_lock_flags(p);
    void *prior;
    u32 counts;
    if (slab_free_locked(s, p, x, s->cpu.offset, f, &prior, &counts))
        return slab_free_miss_other(s, nullptr, p, irq, caller, prior, counts);
    arch_local_irq_restore(irq);
}

__attribute__((always_inline)) static inline void *slab_alloc_fast(kmem_cache *s, gfp_t gfpflags,
                                                                   int node,
                                                                   unsigned long caller) {
    unsigned long irq = arch_local_irq_save();
    cache_cpu_slot *c = &s->cpu;
    void **object = (void **)c->freelist;
    if (unlikely(!object))
        return slab_alloc_miss(s, gfpflags, node, caller, irq);
    c->freelist = *slab_free_ptr(object, c->offset);
    u32 size = c->object_size;
    arch_local_irq_restore(irq);
    if (unlikely(gfpflags & __GFP_ZERO)) // zero-fill is never masked off
        return memset(object, 0, size);
    return object;
}

__attribute__((always_inline)) static inline void slab_free_fast(kmem_cache *s, page *p, void *x,
                                                                 unsigned long caller) {
    unsigned long irq = arch_local_irq_save();
    cache_cpu_slot *c = &s->cpu;
    if (unlikely(p != c->fast_page))
        return slab_free_miss(s, p, x, caller, irq);
    *slab_free_ptr(x, c->offset) = c->freelist;
    c->freelist = x;
    arch_local_irq_restore(irq);
}

extern "C" {
void *kmalloc_node_for_caller(size_t size, gfp_t flags, int node, unsigned long caller);

void slab_late_init_noop(void);

int kmem_cache_shrink(kmem_cache *cache);

unsigned int kmem_cache_size(kmem_cache *cache);

const char *kmem_cache_name(kmem_cache *cache);
}
