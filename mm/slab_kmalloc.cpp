// The general allocator by size: the thirteen size classes and their DMA
// twins, kmalloc, kfree, ksize and krealloc, whole page blocks above 8192
// bytes, and the start of the slab allocator.
//
// Until the size classes exist requests are served from boot memory with a
// small header; such blocks sit in reserved pages, are never freed, and
// kfree and ksize recognise them.
#include <asm/leaf_branch.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "slab_internal.h"
#include "bootmem_internal.h"

static constexpr int KMALLOC_CLASSES = 14;
static constexpr size_t KMALLOC_MAX_CACHE_SIZE = 8192;

extern "C" {
alignas(32) kmem_cache kmalloc_size_caches[KMALLOC_CLASSES];
kmem_cache *kmalloc_dma_caches[KMALLOC_CLASSES];
}

// Class index for sizes 1 to 192, at (size - 1) / 8: kmalloc_class_index's
// map as a table.
struct kmalloc_small_table {
    u8 index[24];
};
static constexpr kmalloc_small_table kmalloc_small_index = [] {
    kmalloc_small_table t{};
    for (int i = 0; i < 24; i++)
        t.index[i] = (u8)kmalloc_class_index((size_t)i * 8 + 8);
    return t;
}();

static __always_inline int kmalloc_index(size_t size) {
    if (size <= 192)
        return kmalloc_small_index.index[(size - 1) / 8];
    return fls((unsigned)(size - 1));
}

static unsigned int kmalloc_large_order(size_t size) {
    return size <= PAGE_SIZE ? 0 : (unsigned)fls((unsigned)((size - 1) >> PAGE_SHIFT));
}

// Early blocks.

static constexpr u32 early_block_magic = 0x6b6d6c62;

struct early_block_header {
    u32 size;
    u32 magic;
};

static void *kmalloc_early(size_t size) {
    if (size > 0xffffffffUL - sizeof(early_block_header))
        return nullptr;
    auto *h = (early_block_header *)bootmem_try_alloc(size + sizeof(early_block_header), 8, 0);
    if (!h)
        return nullptr;
    h->size = (u32)size;
    h->magic = early_block_magic;
    return h + 1; // boot memory comes zeroed
}

// Before the size classes exist every block is early; afterwards an early
// block is one in a reserved page behind a header.
static const early_block_header *early_block(const void *block) {
    if (!slab_allocator_ready())
        return (const early_block_header *)block - 1;
    if (!PageReserved(virt_to_page(block)))
        return nullptr;
    auto *h = (const early_block_header *)block - 1;
    BUG_ON(h->magic != early_block_magic);
    return h;
}

// Directly mapped memory, or a fatal trap: the page behind any other
// address is not known.
static void block_address_check(const void *block) {
    unsigned long a = (unsigned long)block;
    BUG_ON(a < PAGE_OFFSET + sizeof(early_block_header) || (__pa(a) >> PAGE_SHIFT) >= max_mapnr);
}

// Size classes.

static kmem_cache *kmalloc_dma_cache_get(int index, gfp_t flags) {
    kmem_cache *s = __atomic_load_n(&kmalloc_dma_caches[index], __ATOMIC_ACQUIRE);
    if (s)
        return s;
    if (flags & __GFP_WAIT)
        anon_down_write(&cache_list_lock);
    else if (!anon_down_write_trylock(&cache_list_lock))
        return kmalloc_dma_caches[index];
    s = kmalloc_dma_caches[index];
    if (!s) {
        gfp_t gfp = flags & ~__GFP_DMA;
        int size = kmalloc_size_caches[index].object_size;
        char *name = kasprintf(gfp, "kmalloc_dma-%d", size);
        auto *rec = (kmem_cache *)__kmalloc(sizeof(kmem_cache), gfp);
        u32 cflags = CACHE_DMA | (slab_sysfs_up ? CACHE_SYSFS_DEFERRED : 0);
        if (name && rec && kmem_cache_setup(rec, flags, name, size, 8, cflags, nullptr)) {
            list_add(&rec->list, &slab_caches);
            __atomic_store_n(&kmalloc_dma_caches[index], rec, __ATOMIC_RELEASE);
            s = rec;
        } else {
            kfree(rec);
            kfree(name);
        }
    }
    anon_up_write(&cache_list_lock);
    return s;
}

static kmem_cache *kmalloc_cache_for_size(size_t size, gfp_t flags) {
    if (!size)
        return (kmem_cache *)KMALLOC_ZERO_BLOCK;
    int index = kmalloc_index(size);
    if (unlikely(flags & __GFP_DMA))
        return kmalloc_dma_cache_get(index, flags);
    return &kmalloc_size_caches[index];
}

// Every request but the common one: before the classes, none, above 8192
// bytes, and the DMA twins. __kmalloc and kfree branch to these with their
// callers' return addresses in place.
extern "C" void *kmalloc_other(size_t size, gfp_t flags, int node, unsigned long caller) {
    if (unlikely(!slab_allocator_ready()))
        return size ? kmalloc_early(size) : KMALLOC_ZERO_BLOCK;
    if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
        return (void *)__get_free_pages(flags | __GFP_COMP, kmalloc_large_order(size));
    kmem_cache *s = kmalloc_cache_for_size(size, flags);
    if (unlikely(ZERO_OR_NULL_PTR(s)))
        return s;
    return slab_alloc_fast(s, flags, node, caller);
}

// A request a size class serves, once the classes exist.
static __always_inline bool kmalloc_class_size(size_t size, gfp_t flags) {
    return size - 1 < KMALLOC_MAX_CACHE_SIZE && !(flags & __GFP_DMA);
}

static __always_inline bool kmalloc_common(size_t size, gfp_t flags) {
    return kmalloc_class_size(size, flags) && slab_allocator_ready();
}

// A size class of its own with the slot's fast path inlined: one call from
// the caller to the object.
__attribute__((always_inline)) static inline void *kmalloc_core(size_t size, gfp_t flags, int node,
                                                                unsigned long caller) {
    if (likely(kmalloc_common(size, flags)))
        return slab_alloc_fast(&kmalloc_size_caches[kmalloc_index(size)], flags, node, caller);
    return kmalloc_other(size, flags, node, caller);
}

extern "C" void *kmalloc_node_for_caller(size_t size, gfp_t flags, int node,
                                         unsigned long caller) {
    return kmalloc_core(size, flags, node, caller);
}

// A frameless leaf's way on to kmalloc_other: a branch with the arguments
// in place, so that it sees the leaf's caller's return address.
[[noreturn]] static __always_inline void kmalloc_other_branch(size_t size, gfp_t flags,
                                                             unsigned long caller) {
    LEAF_BRANCH4(kmalloc_other, size, flags, -1, caller);
}

// The leaves' empty slot, with size - 1, the value their range test
// leaves in a register, and the class in r8. Before the classes exist
// every slot is empty, so the leaves test for them only here. A leaf with
// no frame, as they are: it goes on by a branch with their caller's return
// address in place.
extern "C" __noinline void *kmalloc_slot_miss(void *unused, gfp_t flags, size_t size_less_1,
                                              unsigned long caller, unsigned long irq,
                                              kmem_cache *s) {
    if (likely(slab_allocator_ready())) {
        LEAF_BRANCH5(slab_alloc_miss, s, flags, -1, caller, irq);
    }
    arch_local_irq_restore(irq);
    kmalloc_other_branch(size_less_1 + 1, flags, caller);
}

// A leaf with no frame, as __kmalloc: an empty slot goes on to
// kmalloc_slot_miss, a zero fill to memset and any other request to
// kmalloc_other, by a branch with the arguments in place.
extern "C" __noinline void *kmalloc_for_caller(size_t size, gfp_t flags, unsigned long caller) {
    if (likely(kmalloc_class_size(size, flags)))
        SLAB_LEAF_TAKE(&kmalloc_size_caches[kmalloc_index(size)], flags, caller, kmalloc_slot_miss,
                       size - 1, true);
    kmalloc_other_branch(size, flags, caller);
}

// A leaf with no frame: the common request takes its class's slot in line;
// an empty slot goes on to kmalloc_slot_miss, a zero fill to memset and any
// other request to kmalloc_other, by a branch, so that the slow paths see
// the caller's return address.
extern "C" __noinline void *__kmalloc(size_t size, gfp_t flags) {
    if (likely(kmalloc_class_size(size, flags)))
        SLAB_LEAF_TAKE(&kmalloc_size_caches[kmalloc_index(size)], flags, LEAF_CALLER(),
                       kmalloc_slot_miss, size - 1, true);
    kmalloc_other_branch(size, flags, LEAF_CALLER());
}

// A leaf with no frame, as __kmalloc, for a request whose class its caller
// found: size is 1 to 8192 bytes and flags ask for no DMA zone.
extern "C" __noinline void *kmalloc_class(kmem_cache *s, gfp_t flags, size_t size) {
    SLAB_LEAF_TAKE(s, flags, LEAF_CALLER(), kmalloc_slot_miss, size - 1, true);
}

// Every block the fast path does not take: null and the zero block, before
// the classes, bad addresses, early blocks and page blocks.
extern "C" void kfree_other(const void *block, unsigned long caller) {
    if (unlikely(ZERO_OR_NULL_PTR(block)))
        return;
    if (unlikely(!slab_allocator_ready()))
        return;
    block_address_check(block);
    if (unlikely(early_block(block)))
        return;
    page *p = virt_to_head_page(block);
    if (unlikely(!PageSlab(p))) {
        BUG_ON(!PageHead(p));
        __free_pages(p, compound_order(p));
        return;
    }
    slab_free_fast(slab_cache(p), p, (void *)block, caller);
}

// The fast path, a leaf with no frame: a block of a slab (kfree_slab_page)
// goes back on the slot's list, or to kmem_cache_free_miss; any other block
// to kfree_other; both by a branch with the caller's return address in
// place. The early block's header is kfree_other's to look at.
extern "C" __noinline void kfree(const void *block) {
    page *p;
    if (likely(kfree_slab_page(block, &p))) {
        kmem_cache *s = slab_cache(p);
        unsigned long irq = arch_local_irq_save();
        if (likely(slab_slot_free(&s->cpu, p, (void *)block, irq)))
            return;
        LEAF_BRANCH4(kmem_cache_free_miss, s, block, p, irq);
    }
    unsigned long caller;
    asm("mflr %0" : "=r"(caller));
    LEAF_BRANCH2(kfree_other, block, caller);
}

extern "C" size_t ksize(const void *block) {
    if (unlikely(ZERO_OR_NULL_PTR(block)))
        return 0;
    if (slab_allocator_ready())
        block_address_check(block);
    if (const early_block_header *h = early_block(block))
        return h->size;
    page *p = virt_to_head_page(block);
    if (unlikely(!PageSlab(p))) {
        WARN_ON(!PageHead(p));
        return PAGE_SIZE << compound_order(p);
    }
    kmem_cache *s = slab_cache(p);
    if (s->flags & (CACHE_RED_ZONE | CACHE_POISON))
        return s->object_size;
    if (s->flags & (CACHE_DESTROY_BY_RCU | CACHE_STORE_USER))
        return s->meta_offset;
    return s->slab_size;
}

// The block itself when it already holds size bytes, else a copy in a new
// block; the old block stays allocated.
extern "C" void *__krealloc(const void *block, size_t size, gfp_t flags) {
    if (unlikely(!size))
        return KMALLOC_ZERO_BLOCK;
    size_t ks = ksize(block);
    if (ks >= size)
        return (void *)block;
    void *ret = kmalloc_for_caller(size, flags, (unsigned long)__builtin_return_address(0));
    if (ret && ks)
        memcpy(ret, block, ks);
    return ret;
}

// As __krealloc, but the old block is freed once moved; size 0 frees it.
extern "C" void *krealloc(const void *block, size_t size, gfp_t flags) {
    if (unlikely(!size)) {
        kfree(block);
        return KMALLOC_ZERO_BLOCK;
    }
    void *ret = __krealloc(block, size, flags);
    if (ret && ret != block)
        kfree(block);
    return ret;
}

// Start-up.

static void kmalloc_class_create(int index, const char *name, int size) {
    kmem_cache *s = &kmalloc_size_caches[index];
    if (!kmem_cache_setup(s, 0, name, size, 8, 0, nullptr))
        panic("Creation of kmalloc slab %s size=%d failed.\n", name, size);
    list_add(&s->list, &slab_caches);
}

extern "C" void kmalloc_caches_init(void) {
    kmalloc_class_create(1, "kmalloc-96", 96);
    kmalloc_class_create(2, "kmalloc-192", 192);
    for (int i = 3; i < KMALLOC_CLASSES; i++)
        kmalloc_class_create(i, "kmalloc", 1 << i);
    mem_phase_advance(mem_phase_slab);

    for (int i = 3; i < KMALLOC_CLASSES; i++) {
        char *name = kasprintf(0, "kmalloc-%d", kmalloc_size_caches[i].object_size);
        BUG_ON(!name);
        kmalloc_size_caches[i].name = name;
    }
    printk(KERN_INFO "SLUB: Genslabs=%d, HWalign=%d, Order=%d-%d, MinObjects=%d, CPUs=%d, "
           "Nodes=%d\n", KMALLOC_CLASSES - 1, 32, slub_min_order, slub_max_order,
           slub_min_objects, 1, 1);
}

extern "C" void slab_late_init_noop(void) {}
