// Short-lived small mappings (vm_map_ram) carved out of 4 MB blocks of the
// window in power-of-two runs, their lazy reclaim and alias flush, and sets
// of areas placed at fixed offsets from one base (congruent sets).
#include <asm/page.h>
#include <asm/pgtable.h>
#include <xumel/bitmap.h>
#include <xumel/bitops.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/radix-tree.h>
#include <xumel/slab.h>
#include <xumel/vmalloc.h>

#include "vmalloc_internal.h"
#include "mm_internal.h"

static const gfp_t gfp_reclaim_mask = 0x11ef0;

extern "C" {
vmap_chunk_queue vmap_chunk_queue_cpu0 = {
    .lock = __SPIN_LOCK_UNLOCKED(vmap_chunk_queue_cpu0.lock),
    .free = LIST_HEAD_INIT(vmap_chunk_queue_cpu0.free),
};
}

static RADIX_TREE(vmap_chunk_tree, GFP_ATOMIC);
static DEFINE_SPINLOCK(vmap_chunk_tree_lock);

static unsigned long chunk_index(unsigned long addr) {
    return (addr - vmarea_start()) / VMAP_CHUNK_SIZE;
}

// Pages of a run: the power of two at or above size in pages.
static int run_order(unsigned long size) {
    int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

static void vmap_chunk_free_rcu(rcu_head *head) { kfree(container_of(head, vmap_chunk, rcu)); }

static vmap_chunk *vmap_chunk_new(gfp_t gfp_mask) {
    vmap_chunk *vb = (vmap_chunk *)kmalloc(sizeof(*vb), gfp_mask & gfp_reclaim_mask);
    if (!vb)
        return (vmap_chunk *)ERR_PTR(-ENOMEM);
    vmap_span *va = vmap_span_alloc(VMAP_CHUNK_SIZE, VMAP_CHUNK_SIZE, vmarea_start(), vmarea_end(),
                                    -1, gfp_mask);
    if (IS_ERR(va)) {
        kfree(vb);
        return (vmap_chunk *)va;
    }
    int err = radix_tree_preload(gfp_mask);
    if (err) {
        kfree(vb);
        spin_guard g(&vmap_span_lock);
        vmap_span_remove(va);
        return (vmap_chunk *)ERR_PTR(err);
    }
    spin_lock_init(&vb->lock);
    vb->span = va;
    vb->free = VMAP_CHUNK_PAGES;
    vb->dirty = 0;
    bitmap_zero(vb->alloc_map, VMAP_CHUNK_PAGES);
    bitmap_zero(vb->dirty_map, VMAP_CHUNK_PAGES);
    {
        spin_guard g(&vmap_chunk_tree_lock);
        err = radix_tree_insert(&vmap_chunk_tree, chunk_index(va->start), vb);
        BUG_ON(err);
    }
    vmap_chunk_queue *vbq = &vmap_chunk_queue_cpu0;
    vb->queue = vbq;
    spin_guard g(&vbq->lock);
    list_add_rcu(&vb->free_list, &vbq->free);
    return vb;
}

static void vmap_chunk_release(vmap_chunk *vb) {
    {
        spin_guard g(&vmap_chunk_tree_lock);
        vmap_chunk *tmp = (vmap_chunk *)radix_tree_delete(&vmap_chunk_tree,
                                                          chunk_index(vb->span->start));
        BUG_ON(tmp != vb);
    }
    vmap_span_free_lazy(vb->span); // its entries are clear already
    call_rcu(&vb->rcu, vmap_chunk_free_rcu);
}

extern "C" void vmap_chunk_purge_fragmented(void) {
    LIST_HEAD(purge);
    vmap_chunk_queue *vbq = &vmap_chunk_queue_cpu0;
    rcu_read_lock();
    for (list_head *n = vbq->free.next, *next; n != &vbq->free; n = next) {
        next = n->next;
        vmap_chunk *vb = list_entry(n, vmap_chunk, free_list);
        if (!(vb->free + vb->dirty == VMAP_CHUNK_PAGES && vb->dirty != VMAP_CHUNK_PAGES))
            continue;
        spin_guard g(&vb->lock);
        if (vb->free + vb->dirty == VMAP_CHUNK_PAGES && vb->dirty != VMAP_CHUNK_PAGES) {
            vb->free = 0;
            vb->dirty = VMAP_CHUNK_PAGES;
            bitmap_fill(vb->alloc_map, VMAP_CHUNK_PAGES);
            bitmap_fill(vb->dirty_map, VMAP_CHUNK_PAGES);
            {
                spin_guard q(&vbq->lock);
                list_del_rcu(&vb->free_list);
            }
            list_add_tail(&vb->purge, &purge);
        }
    }
    rcu_read_unlock();
    while (!list_empty(&purge)) {
        vmap_chunk *vb = list_entry(purge.next, vmap_chunk, purge);
        list_del(&vb->purge);
        vmap_chunk_release(vb);
    }
}

static void *vmap_chunk_alloc(unsigned long size, gfp_t gfp_mask) {
    BUG_ON(size > VMAP_CHUNK_MAX_PAGES * PAGE_SIZE);
    int order = run_order(size);
    vmap_chunk_queue *vbq = &vmap_chunk_queue_cpu0;
    for (;;) {
        unsigned long addr = 0;
        bool purge = false;
        rcu_read_lock();
        vmap_chunk *vb;
        list_for_each_entry(vb, &vbq->free, free_list) {
            spin_guard g(&vb->lock);
            if (vb->free < (1UL << order))
                continue;
            int i = bitmap_find_free_region(vb->alloc_map, VMAP_CHUNK_PAGES, order);
            if (i < 0) {
                // Every page not free is dirty: only a purge makes it usable.
                if (vb->free + vb->dirty == VMAP_CHUNK_PAGES)
                    purge = true;
                continue;
            }
            addr = vb->span->start + ((unsigned long)i << PAGE_SHIFT);
            BUG_ON(addr < vb->span->start || addr >= vb->span->end);
            vb->free -= 1UL << order;
            if (!vb->free) {
                spin_guard q(&vbq->lock);
                list_del_rcu(&vb->free_list);
            }
            break;
        }
        rcu_read_unlock();
        if (purge)
            vmap_chunk_purge_fragmented();
        if (addr)
            return (void *)addr;
        vb = vmap_chunk_new(gfp_mask);
        if (IS_ERR(vb))
            return vb;
    }
}

extern "C" void *vm_map_ram(page **pages, unsigned int count, int node, u32 prot) {
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr;
    if (count > VMAP_CHUNK_MAX_PAGES) {
        vmap_span *va = vmap_span_alloc(size, PAGE_SIZE, vmarea_start(), vmarea_end(), node,
                                        GFP_KERNEL);
        if (IS_ERR(va))
            return nullptr;
        addr = va->start;
    } else {
        void *p = vmap_chunk_alloc(size, GFP_KERNEL);
        if (IS_ERR(p))
            return nullptr;
        addr = (unsigned long)p;
    }
    if (kernel_range_map_pages(addr, addr + size, prot, pages) < 0) {
        vm_unmap_ram((void *)addr, count);
        return nullptr;
    }
    return (void *)addr;
}

extern "C" void vm_unmap_ram(const void *mem, unsigned int count) {
    unsigned long addr = (unsigned long)mem;
    BUG_ON(!addr || !addr_in_vmalloc_range(addr) || (addr & ~PAGE_MASK));
    if (count > VMAP_CHUNK_MAX_PAGES) {
        vmap_span *va = vmap_span_find(addr);
        BUG_ON(!va);
        vmap_span_unmap_free(va);
        return;
    }
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    BUG_ON(size > VMAP_CHUNK_MAX_PAGES * PAGE_SIZE);
    int order = run_order(size);
    vmap_chunk *vb;
    {
        spin_guard g(&vmap_chunk_tree_lock);
        vb = (vmap_chunk *)radix_tree_lookup(&vmap_chunk_tree, chunk_index(addr));
    }
    BUG_ON(!vb);
    kernel_range_unmap_ptes(addr, addr + size);

    bool release;
    {
        spin_guard g(&vb->lock);
        int err = bitmap_allocate_region(vb->dirty_map,
                                         (int)((addr >> PAGE_SHIFT) & (VMAP_CHUNK_PAGES - 1)), order);
        BUG_ON(err);
        vb->dirty += 1UL << order;
        release = vb->dirty == VMAP_CHUNK_PAGES;
        BUG_ON(release && vb->free);
    }
    if (release)
        vmap_chunk_release(vb);
}

extern "C" void vm_unmap_aliases(void) {
    if (mem_phase_now() < mem_phase_vmalloc)
        return;
    unsigned long start = ~0UL, end = 0;
    int flush = 0;
    // Every block: runs of a block whose pages are all handed out are as
    // stale as those of a block still on the queue.
    unsigned long index = 0;
    for (;;) {
        void *batch[16];
        unsigned int n;
        {
            spin_guard g(&vmap_chunk_tree_lock);
            n = radix_tree_gang_lookup(&vmap_chunk_tree, batch, index, ARRAY_SIZE(batch));
            for (unsigned int k = 0; k < n; k++) {
                vmap_chunk *vb = (vmap_chunk *)batch[k];
                spin_guard b(&vb->lock);
                unsigned long i = find_first_bit(vb->dirty_map, VMAP_CHUNK_PAGES);
                while (i < VMAP_CHUNK_PAGES) {
                    unsigned long j = find_next_zero_bit(vb->dirty_map, VMAP_CHUNK_PAGES, i);
                    start = min(start, vb->span->start + (i << PAGE_SHIFT));
                    end = max(end, vb->span->start + (j << PAGE_SHIFT));
                    flush = 1;
                    i = find_next_bit(vb->dirty_map, VMAP_CHUNK_PAGES, j);
                }
                index = chunk_index(vb->span->start) + 1;
            }
        }
        if (n < ARRAY_SIZE(batch))
            break;
    }
    vmap_lazy_purge(&start, &end, 1, flush);
}

// Congruent sets.

static vmap_span *span_prev(vmap_span *va) {
    rb_tree_node *n = rb_prev(&va->rb);
    return n ? rb_entry(n, vmap_span, rb) : nullptr;
}

// The spans around addr: next is the first ending above it, prev the one
// before next (the last span when none ends above). False for an empty tree.
static bool spans_around(unsigned long addr, vmap_span **next, vmap_span **prev) {
    rb_tree_node *n = vmap_span_tree.rb_node;
    if (!n)
        return false;
    vmap_span *above = nullptr;
    while (n) {
        vmap_span *va = rb_entry(n, vmap_span, rb);
        if (va->end > addr) {
            above = va;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    *next = above;
    if (above) {
        *prev = span_prev(above);
    } else {
        rb_tree_node *last = rb_last(&vmap_span_tree);
        *prev = rb_entry(last, vmap_span, rb);
    }
    return true;
}

// The highest aligned address at or below the next span's start that no
// previous span reaches over, moving the pair down as needed.
static unsigned long spans_top(vmap_span **next, vmap_span **prev, unsigned long align,
                               unsigned long wend) {
    unsigned long addr = *next ? min(ALIGN_DOWN((*next)->start, align), wend) : wend;
    while (*prev && (*prev)->end > addr) {
        *next = *prev;
        *prev = span_prev(*next);
    }
    return addr;
}

extern "C" vm_struct **vm_area_get_congruent_set(const unsigned long *offsets,
                                                 const unsigned long *sizes, int count,
                                                 unsigned long align, gfp_t gfp_mask)
    NO_THREAD_SAFETY_ANALYSIS {
    gfp_mask &= gfp_reclaim_mask;
    BUG_ON(!align || (align & (align - 1)) || (align & ~PAGE_MASK));
    int top = 0;
    for (int a = 0; a < count; a++) {
        BUG_ON(!IS_ALIGNED(offsets[a], align) || !IS_ALIGNED(sizes[a], align));
        if (offsets[a] > offsets[top])
            top = a;
        for (int b = 0; b < count; b++) {
            if (b == a)
                continue;
            BUG_ON(offsets[b] >= offsets[a] && offsets[b] < offsets[a] + sizes[a]);
            BUG_ON(offsets[b] + sizes[b] <= offsets[a] + sizes[a] &&
                   offsets[b] + sizes[b] > offsets[a]);
        }
    }
    const unsigned long last_end = offsets[top] + sizes[top];
    const unsigned long wstart = ALIGN(vmarea_start(), align);
    const unsigned long wend = ALIGN_DOWN(vmarea_end(), align);
    if (wend < wstart || wend - wstart < last_end) {
        WARN_ON(1);
        return nullptr;
    }

    vm_struct **vms = (vm_struct **)kzalloc(count * sizeof(*vms), gfp_mask);
    vmap_span **vas = (vmap_span **)kzalloc(count * sizeof(*vas), gfp_mask);
    bool ok = vms && vas;
    for (int a = 0; ok && a < count; a++) {
        vas[a] = (vmap_span *)kzalloc(sizeof(vmap_span), gfp_mask);
        vms[a] = (vm_struct *)kzalloc(sizeof(vm_struct), gfp_mask);
        ok = vas[a] && vms[a];
    }

    unsigned long base = 0;
    for (bool purged = false; ok;) {
        spin_lock(&vmap_span_lock);
        int area = top, term = top;
        vmap_span *next = nullptr, *prev = nullptr;
        if (!spans_around(vmap_congruent_ceiling, &next, &prev)) {
            base = wend - last_end;
            break;
        }
        unsigned long aend = offsets[area] + sizes[area];
        base = spans_top(&next, &prev, align, wend) - aend;
        bool found = false;
        for (;;) {
            // base may have wrapped below 0: compare with last_end added.
            if (base + last_end < wstart + last_end)
                break;
            if (next && next->start < base + aend) {
                base = spans_top(&next, &prev, align, wend) - aend;
                term = area;
                continue;
            }
            if (prev && prev->end > base + offsets[area]) {
                next = prev;
                prev = span_prev(next);
                base = spans_top(&next, &prev, align, wend) - aend;
                term = area;
                continue;
            }
            area = (area + count - 1) % count;
            if (area == term) {
                found = true;
                break;
            }
            aend = offsets[area] + sizes[area];
            spans_around(base + aend, &next, &prev);
        }
        if (found)
            break;
        spin_unlock(&vmap_span_lock);
        if (purged) {
            ok = false;
            break;
        }
        purged = true;
        unsigned long s = ~0UL, e = 0;
        vmap_lazy_purge(&s, &e, 1, 0);
    }
    if (!ok) {
        for (int a = 0; vms && vas && a < count; a++) {
            kfree(vas[a]);
            kfree(vms[a]);
        }
        kfree(vas);
        kfree(vms);
        return nullptr;
    }

    for (int a = 0; a < count; a++) {
        vas[a]->start = base + offsets[a];
        vas[a]->end = vas[a]->start + sizes[a];
        vmap_span_insert(vas[a]);
    }
    vmap_congruent_ceiling = base + offsets[top];
    spin_unlock(&vmap_span_lock);

    for (int a = 0; a < count; a++) {
        vm_struct *v = vms[a];
        v->flags = VM_AREA_VMALLOC | VM_AREA_UNLISTED;
        v->addr = (void *)vas[a]->start;
        v->size = sizes[a];
        v->caller = (void *)vm_area_get_congruent_set;
        vas[a]->private_data = v;
        vas[a]->flags |= VMAP_SPAN_AREA;
        vm_struct_list_insert(v);
    }
    kfree(vas);
    return vms;
}

extern "C" void vm_area_free_set(vm_struct **areas, int count) {
    for (int a = 0; a < count; a++)
        free_vm_area(areas[a]);
    kfree(areas);
}
