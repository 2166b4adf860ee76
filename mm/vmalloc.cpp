// Virtually contiguous kernel areas: the spans of the window in their tree
// and address list with lazy reclaim, the kernel page tables behind them,
// the area records on vm_struct_list, vmalloc/vmap/vfree and the window
// readers. The per-processor blocks live in mm/vmap_blocks.cpp.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>
#include <asm/tlbflush.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/proc_fs.h>

#include "vmalloc_internal.h"

// What a nested allocation may keep of the caller's flags.
static const gfp_t gfp_reclaim_mask = 0x11ef0;

extern "C" {
// Tree and list hold the same spans in the same address order. Both change under vmap_span_lock,
// while the purge walks the list under RCU alone, so list edits use the _rcu helpers and spans are
// freed after a grace period.
rb_tree_root vmap_span_tree = RB_ROOT;
LIST_HEAD(vmap_span_list);
DEFINE_SPINLOCK(vmap_span_lock);
// Pages in spans marked VMAP_SPAN_LAZY that no purge has collected yet. Passing VMAP_LAZY_MAX
// triggers a purge.
atomic_t vmap_lazy_pages;
vm_struct *vm_struct_list;
DEFINE_RWLOCK(vm_struct_list_lock);
unsigned long vmap_congruent_ceiling;
}

// Held over a whole purge, so two purges never put the same span on their private lists. It is
// taken before vmap_span_lock.
static DEFINE_SPINLOCK(vmap_purge_lock);
// Offset from vmarea_start() at which the next boot area may begin.
static unsigned long vm_boot_offset;

static bool in_interrupt_context(void) {
    return current_thread_info()->preempt_count & PC_IRQ_MASK;
}

// Null passes through, so the null that rb_next() or rb_prev() gives at either end of the tree
// becomes a null span.
static vmap_span *span_of(rb_tree_node *n) { return n ? rb_entry(n, vmap_span, rb) : nullptr; }

static vmap_span *span_next(vmap_span *va) { return span_of(rb_next(&va->rb)); }

// Spans.

extern "C" vmap_span *vmap_span_find(unsigned long addr) {
    // Matches the exact start of a span; an address inside one is not found. The lock is dropped
    // on return, so the result stays valid only while the caller has a claim on the span.
    spin_guard g(&vmap_span_lock);
    rb_tree_node *n = vmap_span_tree.rb_node;
    while (n) {
        vmap_span *va = span_of(n);
        if (addr < va->start)
            n = n->rb_left;
        else if (addr > va->start)
            n = n->rb_right;
        else
            return va;
    }
    return nullptr;
}

// Into the tree by start, and into the list after its tree predecessor;
// vmap_span_lock held.
extern "C" void vmap_span_insert(vmap_span *va) {
    // link ends at the empty child slot where the span belongs, and parent at the node that owns
    // this slot.
    rb_tree_node **link = &vmap_span_tree.rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        vmap_span *tmp = span_of(parent);
        // Ends are exclusive, so spans that merely touch are accepted: [0x1000, 0x3000) and
        // [0x3000, 0x4000) can coexist. A real overlap falls through to BUG().
        if (va->end <= tmp->start)
            link = &parent->rb_left;
        else if (va->start >= tmp->end)
            link = &parent->rb_right;
        else
            BUG();
    }
    rb_link_node(&va->rb, parent, link);
    rb_insert_color(&va->rb, &vmap_span_tree);
    // The predecessor can be asked for only once the node is linked. Without one, the span goes to
    // the front of the list.
    vmap_span *prev = span_of(rb_prev(&va->rb));
    list_add_rcu(&va->list, prev ? &prev->list : &vmap_span_list);
}

static void vmap_span_free_rcu(rcu_head *head) { kfree(container_of(head, vmap_span, rcu)); }

// Called with vmap_span_lock held.
extern "C" void vmap_span_remove(vmap_span *va) {
    // The node is marked empty after the erase below, so removing a span twice stops here instead
    // of corrupting the tree.
    BUG_ON(RB_EMPTY_NODE(&va->rb));
    rb_erase(&va->rb, &vmap_span_tree);
    RB_CLEAR_NODE(&va->rb);
    // Leaves the span's forward pointer intact, so a walker standing on it under RCU can still go
    // on.
    list_del_rcu(&va->list);
    // The ceiling only rises here, to the end of a span freed inside the area window.
    if (va->end > vmarea_start() && va->end <= vmarea_end() && va->end > vmap_congruent_ceiling)
        vmap_congruent_ceiling = va->end;
    // A walker may still be reading the span, so the memory goes back after a grace period, though
    // its addresses can be reused as soon as the lock is dropped.
    call_rcu(&va->rcu, vmap_span_free_rcu);
}

// The first span that may collide with [addr, addr + size), or none.
static vmap_span *first_collision(unsigned long addr, unsigned long size) {
    vmap_span *first = nullptr;
    rb_tree_node *n = vmap_span_tree.rb_node;
    while (n) {
        vmap_span *tmp = span_of(n);
        // Strict on purpose: a span ending exactly at addr still counts as a collision, which
        // makes the caller move on and leave a page between them.
        if (tmp->end < addr) {
            first = tmp;
            n = n->rb_right;
        } else {
            if (!first && tmp->start < addr + size)
                first = tmp;
            n = n->rb_left;
        }
    }
    // The descent may stop on a span wholly below addr; its successor is then the candidate. With
    // spans [10, 20) and [30, 40) and addr 25, it may end on the first and step to the second. The
    // result need not overlap, so the caller tests it again.
    if (first && first->end < addr)
        first = span_next(first);
    return first;
}

extern "C" vmap_span *vmap_span_alloc(unsigned long size, unsigned long align, unsigned long start,
                                      unsigned long end, int node, gfp_t gfp_mask) {
    // Size must be a nonzero multiple of the page size; align must be a power of two for ALIGN and
    // the mask check below.
    BUG_ON(!size || (size & ~PAGE_MASK));
    // Allocated before the spinlock is taken, because kmalloc may sleep with the caller's flags.
    vmap_span *va = (vmap_span *)kmalloc(sizeof(*va), gfp_mask & gfp_reclaim_mask);
    if (!va)
        return (vmap_span *)ERR_PTR(-ENOMEM);
    unsigned long addr0 = ALIGN(start, align);
    // Two attempts at most: the second follows a purge that gives the addresses of lazily freed
    // spans back.
    for (bool purged = false;; purged = true) {
        {
            spin_guard g(&vmap_span_lock);
            unsigned long addr = addr0;
            // False when the range wraps past the top of the address space.
            bool room = addr + size >= addr;
            if (room) {
                // First fit: step over each span in the way until the hole before the next is
                // large enough or the end limit is passed. The new span may end right at c->start.
                for (vmap_span *c = first_collision(addr, size);
                     c && addr + size > c->start && addr + size <= end; c = span_next(c)) {
                    // For example, a span ending at 0x3000 moves addr to 0x4000 with 4 KiB pages
                    // and align 1, or to 0x8000 with align 0x8000.
                    addr = ALIGN(c->end + PAGE_SIZE, align); // one unmapped page after a span
                    if (addr + size < addr) {
                        room = false;
                        break;
                    }
                }
            }
            if (room && addr + size <= end) {
                BUG_ON(addr & (align - 1));
                // Filled in and inserted under the same lock hold as the search, so no other
                // processor can take the hole in between.
                va->start = addr;
                va->end = addr + size;
                va->flags = 0;
                va->private_data = nullptr;
                vmap_span_insert(va);
                return va;
            }
        }
        if (purged)
            break;
        // An empty range, which the purge widens with min and max. The lock scope above has closed
        // by now; the purge takes vmap_span_lock itself and would deadlock otherwise.
        unsigned long s = ~0UL, e = 0;
        vmap_lazy_purge(&s, &e, 1, 0);
    }
    if (printk_ratelimit())
        printk(KERN_WARNING "vmap allocation for size %lu failed: "
                            "use vmalloc=<size> to increase size.\n", size);
    kfree(va);
    // Failure comes back as an error pointer, never null: callers must test with IS_ERR.
    return (vmap_span *)ERR_PTR(-EBUSY);
}

extern "C" void vmap_lazy_purge(unsigned long *start, unsigned long *end, int sync,
                                int force_flush) {
    // An opportunistic purge gives up if another is already running; a sync or forced one waits
    // its turn.
    if (!sync && !force_flush) {
        if (!spin_trylock(&vmap_purge_lock))
            return;
    } else {
        spin_lock(&vmap_purge_lock);
    }
    if (sync)
        vmap_chunk_purge_fragmented();

    LIST_HEAD(purge);
    unsigned long nr = 0;
    // Collects the lazy spans and widens the caller's range to cover them all, so that one TLB
    // flush serves the whole batch.
    rcu_read_lock();
    vmap_span *va;
    list_for_each_entry(va, &vmap_span_list, list) {
        if (!(va->flags & VMAP_SPAN_LAZY))
            continue;
        *start = min(*start, va->start);
        *end = max(*end, va->end);
        nr += (va->end - va->start) >> PAGE_SHIFT;
        // purge_list is a separate link: the span stays in the tree and on the main list, which
        // keeps its addresses taken until after the flush.
        list_add_tail(&va->purge_list, &purge);
        // PURGING replaces LAZY so that a later walk does not collect the span again, while
        // vm_area_remove still refuses it.
        va->flags = (va->flags & ~VMAP_SPAN_LAZY) | VMAP_SPAN_PURGING;
    }
    rcu_read_unlock();

    // Subtracts just what was collected; spans freed lazily in the meantime keep their share of
    // the count.
    __atomic_sub_fetch(&vmap_lazy_pages.counter, (int)nr, __ATOMIC_RELAXED);
    // Must come before the spans leave the tree. If the addresses were handed out first, a
    // processor could still reach the old pages through stale translations. A forced call flushes
    // the caller's range even when nothing was lazy.
    if (nr || force_flush)
        flush_tlb_kernel_range(*start, *end);
    if (nr) {
        spin_guard g(&vmap_span_lock);
        while (!list_empty(&purge)) {
            // Take the head each time, since vmap_span_remove gives up the span and the loop
            // cannot step on from it.
            va = list_entry(purge.next, vmap_span, purge_list);
            list_del(&va->purge_list);
            vmap_span_remove(va);
        }
    }
    spin_unlock(&vmap_purge_lock);
}

extern "C" void vmap_span_free_lazy(vmap_span *va) {
    // The page table entries must be cleared already, because any purge may collect the span once
    // this flag is set.
    va->flags |= VMAP_SPAN_LAZY;
    int n = __atomic_add_fetch(&vmap_lazy_pages.counter, (int)((va->end - va->start) >> PAGE_SHIFT),
                               __ATOMIC_RELAXED);
    // Tries a purge without waiting: if one is running, the pages stay counted and a later free
    // tries again.
    if (n > VMAP_LAZY_MAX) {
        unsigned long s = ~0UL, e = 0;
        vmap_lazy_purge(&s, &e, 0, 0);
    }
}

extern "C" void vmap_span_unmap_free(vmap_span *va) {
    // Entries are cleared at once, but the TLB flush is left to the purge, so many frees share
    // one. The caller must not touch va afterwards.
    kernel_range_unmap_ptes(va->start, va->end);
    vmap_span_free_lazy(va);
}

extern "C" void vmap_lazy_force(void) {
    // Puts the count above the limit, so the next lazy free tries a purge however small its span
    // is, unless a purge lowers the count first.
    __atomic_store_n(&vmap_lazy_pages.counter, VMAP_LAZY_MAX + 1, __ATOMIC_RELAXED);
}

// Kernel page tables.

// The entry of va, with its table made if missing.
static pte_t *kernel_pte_alloc(unsigned long va) {
    // pgd_index selects the directory entry and pte_index the slot in its table. Null means the
    // table could not be made.
    pgd_t *dir = &swapper_pg_dir[pgd_index(va)];
    // A missing table is made by mapping nothing at va: the entry of a new
    // table is empty already, and va belongs to the caller's span.
    if (!pgd_present(*dir) && kernel_page_map(va, 0, 0))
        return nullptr;
    return pgd_table(*dir) + pte_index(va);
}

extern "C" int kernel_range_map_pages(unsigned long start, unsigned long end, u32 prot,
                                      page **pages) {
    BUG_ON(start >= end);
    // Returns the number of pages mapped, or -ENOMEM. On failure the entries already written stay,
    // and the caller has to unmap the range. pages needs one element for each page of the range.
    int nr = 0;
    for (unsigned long va = start; va < end; va += PAGE_SIZE) {
        pte_t *ptep = kernel_pte_alloc(va);
        if (!ptep)
            return -ENOMEM;
        page *p = pages[nr];
        // An occupied entry is never overwritten: it is reported and ends the mapping with the
        // same error as a lack of memory.
        if (WARN_ON(!pte_none(*ptep)) || WARN_ON(!p))
            return -ENOMEM;
        pte_store(ptep, pfn_pte(page_to_pfn(p), prot));
        nr++;
    }
    return nr;
}

extern "C" void kernel_range_unmap_ptes(unsigned long start, unsigned long end) {
    BUG_ON(start >= end);
    for (unsigned long va = start; va < end;) {
        // The end of this directory slot, or of the range if that is nearer. If PGDIR_SIZE were
        // 0x400000, a va of 0x401000 would give 0x800000. In the topmost slot the sum wraps to 0,
        // which the next test turns into end; without it the loop would start over at address 0.
        unsigned long next = min((va & ~(PGDIR_SIZE - 1)) + PGDIR_SIZE, end);
        if (!next)
            next = end;
        pgd_t d = swapper_pg_dir[pgd_index(va)];
        // A slot without a table has nothing to clear and is skipped whole, so an area that was
        // never mapped can be unmapped too.
        if (pgd_present(d)) {
            // ptep may simply advance, because next never lies beyond the table it points into.
            for (pte_t *ptep = pgd_table(d) + pte_index(va); va < next; va += PAGE_SIZE, ptep++) {
                WARN_ON(!pte_none(*ptep) && !pte_present(*ptep));
                pte_clear(ptep);
            }
        }
        va = next;
    }
}

extern "C" int map_kernel_range_noflush(unsigned long addr, unsigned long size, u32 prot,
                                        page **pages) {
    // The result is a page count on success, not 0 as map_vm_area returns.
    return kernel_range_map_pages(addr, addr + size, prot, pages);
}

extern "C" void kernel_range_unmap_noflush(unsigned long addr, unsigned long size) {
    // Stale translations remain until the caller flushes the range.
    kernel_range_unmap_ptes(addr, addr + size);
}

extern "C" void kernel_range_unmap(unsigned long addr, unsigned long size) {
    // Clear first, then flush: after a flush done earlier, a processor could load the old entry
    // again.
    kernel_range_unmap_ptes(addr, addr + size);
    flush_tlb_kernel_range(addr, addr + size);
}

extern "C" int map_vm_area(vm_struct *area, u32 prot, page ***pages) {
    unsigned long addr = (unsigned long)area->addr;
    // area->size includes the unmapped page at the end, which is left out here: a size of 0x4000
    // maps three 4 KiB pages.
    int err = kernel_range_map_pages(addr, addr + area->size - PAGE_SIZE, prot, *pages);
    // Turns the page count into 0 for success and moves the caller's pointer past the pages used,
    // so a caller that needs the start of the array must keep it elsewhere.
    if (err > 0) {
        *pages += err;
        err = 0;
    }
    return err;
}

// Area records.

extern "C" void vm_struct_list_insert(vm_struct *area) {
    irq_write_guard g(&vm_struct_list_lock);
    // Cleared together with the insertion under the lock: the flag tells vm_area_remove whether
    // there is a list entry to unlink.
    area->flags &= ~VM_AREA_UNLISTED;
    vm_struct **p = &vm_struct_list;
    // Walks the links rather than the records, so inserting at the head needs no special case. The
    // list stays in ascending order, which the window copies and the usage count depend on.
    while (*p && (*p)->addr < area->addr)
        p = &(*p)->next;
    area->next = *p;
    *p = area;
}

static void vm_struct_list_unlink(vm_struct *area) {
    irq_write_guard g(&vm_struct_list_lock);
    // An area that is not on the list is simply not found; it still ends up flagged as unlisted.
    for (vm_struct **p = &vm_struct_list; *p; p = &(*p)->next) {
        if (*p == area) {
            *p = area->next;
            break;
        }
    }
    area->flags |= VM_AREA_UNLISTED;
}

extern "C" vm_struct *vm_area_get(unsigned long size, unsigned long align, unsigned long flags,
                                  unsigned long start, unsigned long end, int node,
                                  gfp_t gfp_mask, void *caller) {
    // The allocations below may sleep, and vm_struct_list_lock and the span lock are not meant to
    // be taken from here in an interrupt.
    BUG_ON(in_interrupt_context());
    if (flags & VM_AREA_IOREMAP) {
        // The caller's align is replaced by a power of two above the size, at least a page and at
        // most 512 KiB. For size 0x5000, fls gives 15 and the alignment is 0x8000.
        int bit = fls((unsigned int)size);
        bit = max(PAGE_SHIFT, min(bit, 19));
        align = 1UL << bit;
    }
    size = ALIGN(size, PAGE_SIZE);
    // Catches a size of zero and one so large that rounding it up wrapped to zero.
    if (!size)
        return nullptr;
    vm_struct *area = (vm_struct *)kzalloc(sizeof(*area), gfp_mask & gfp_reclaim_mask);
    if (!area)
        return nullptr;
    // One page more than asked for; it is never mapped, so running off the end of the area faults.
    vmap_span *va = vmap_span_alloc(size + PAGE_SIZE, align, start, end, node, gfp_mask);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    area->flags = flags;
    area->addr = (void *)va->start;
    // The recorded size includes the extra page. Code that wants the usable length subtracts
    // PAGE_SIZE.
    area->size = va->end - va->start;
    area->caller = caller;
    // This pointer and the flag are how vm_area_remove gets from an address back to its record.
    va->private_data = area;
    va->flags |= VMAP_SPAN_AREA;
    // The caller lists the area itself once it is built; until then the window readers and /proc
    // do not see it.
    if (flags & VM_AREA_UNLISTED)
        return area;
    vm_struct_list_insert(area);
    return area;
}

extern "C" vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                                    unsigned long end) {
    // Align 1 asks for nothing beyond the alignment of start. The return address is taken here,
    // not deeper down, so that the record names the code that called this function.
    return vm_area_get(size, 1, flags, start, end, -1, GFP_KERNEL, __builtin_return_address(0));
}

extern "C" vm_struct *vm_area_get_range_caller(unsigned long size, unsigned long flags,
                                               unsigned long start, unsigned long end,
                                               void *caller) {
    return vm_area_get(size, 1, flags, start, end, -1, GFP_KERNEL, caller);
}

extern "C" vm_struct *vm_area_get_default(unsigned long size, unsigned long flags) {
    return vm_area_get(size, 1, flags, vmarea_start(), vmarea_end(), -1, GFP_KERNEL,
                       __builtin_return_address(0));
}

extern "C" vm_struct *vm_area_reserve(unsigned long size, unsigned long flags, void *caller) {
    return vm_area_get(size, 1, flags, vmarea_start(), vmarea_end(), -1, GFP_KERNEL, caller);
}

extern "C" vm_struct *vm_area_get_on_node(unsigned long size, unsigned long flags, int node,
                                          gfp_t gfp_mask) {
    return vm_area_get(size, 1, flags, vmarea_start(), vmarea_end(), node, gfp_mask,
                       __builtin_return_address(0));
}

extern "C" vm_struct *vm_area_remove(const void *addr) {
    // addr must be the start of the area. The caller gets the record and has to kfree it; any
    // pages behind the area remain the caller's concern.
    vmap_span *va = vmap_span_find((unsigned long)addr);
    // A lazily freed span keeps its place in the tree: its record is gone.
    if (!va || !(va->flags & VMAP_SPAN_AREA) || (va->flags & (VMAP_SPAN_LAZY | VMAP_SPAN_PURGING)))
        return nullptr;
    vm_struct *area = (vm_struct *)va->private_data;
    // Unlinked before the unmapping: taking the write side waits for window readers that may be
    // copying through this mapping.
    if (!(area->flags & VM_AREA_UNLISTED))
        vm_struct_list_unlink(area);
    va->flags &= ~VMAP_SPAN_AREA;
    va->private_data = nullptr;
    // Last use of the span, which a purge may free from here on.
    vmap_span_unmap_free(va);
    // The returned record carries the usable size, without the extra page.
    area->size -= PAGE_SIZE;
    return area;
}

extern "C" void free_vm_area(vm_struct *area) {
    vm_struct *ret = vm_area_remove(area->addr);
    // Fails if the address no longer leads to this very record, for instance after an earlier
    // removal.
    BUG_ON(ret != area);
    kfree(area);
}

extern "C" vm_struct *alloc_vm_area(unsigned long size) {
    vm_struct *area = vm_area_get(size, 1, VM_AREA_IOREMAP, vmarea_start(), vmarea_end(), -1,
                                  GFP_KERNEL, __builtin_return_address(0));
    if (!area)
        return nullptr;
    // Every page table of the area, so that it can be mapped without sleeping.
    unsigned long start = (unsigned long)area->addr, end = start + area->size - PAGE_SIZE;
    // One step for each directory slot, since one entry brings in the whole table. The first step
    // rounds down to the slot start, so an area beginning in mid-slot misses none.
    for (unsigned long va = start; va < end; va = (va & ~(PGDIR_SIZE - 1)) + PGDIR_SIZE) {
        if (!kernel_pte_alloc(va)) {
            free_vm_area(area);
            return nullptr;
        }
        // In the topmost slot the next address wraps to 0, which is below end and would keep the
        // loop running.
        if (((va & ~(PGDIR_SIZE - 1)) + PGDIR_SIZE) == 0)
            break;
    }
    return area;
}

extern "C" void vm_area_register_boot(vm_struct *area, unsigned long align) {
    // Hands out addresses by moving an offset forward, with no span and no lock; vmalloc_area_init
    // makes the span later. area->size must be set by the caller. From offset 0 with a
    // page-aligned start, a size of 0x1800 puts the next area at offset 0x2000.
    unsigned long addr = ALIGN(vmarea_start() + vm_boot_offset, align);
    vm_boot_offset = ALIGN(addr + area->size, PAGE_SIZE) - vmarea_start();
    area->addr = (void *)addr;
    area->next = vm_struct_list;
    vm_struct_list = area;
}

// Release.

static void vm_area_release(const void *addr, int free_pages) {
    BUG_ON(in_interrupt_context());
    if (!addr)
        return;
    // Areas start on a page boundary, so such an address cannot be one. It is reported and nothing
    // is freed.
    if ((unsigned long)addr & ~PAGE_MASK) {
        printk(KERN_ERR "Trying to vfree() bad address (%p)\n", addr);
        WARN_ON(1);
        return;
    }
    // The area is off the list and its entries are cleared before any page is given back.
    vm_struct *area = vm_area_remove(addr);
    if (!area) {
        // A second vfree of the same address ends here too, as its span is lazy, purging or gone.
        printk(KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        WARN_ON(1);
        return;
    }
    if (free_pages) {
        // nr_pages counts the pages really obtained, so a half-built area is released the same way
        // as a finished one.
        for (unsigned int i = 0; i < area->nr_pages; i++) {
            BUG_ON(!area->pages[i]);
            __free_page(area->pages[i]);
        }
        // The pointer array of a large area is itself a vmalloc area, so this recurses. Each level
        // is far smaller than the one before, and the recursion ends at an array that came from
        // kmalloc.
        if (area->flags & VM_AREA_PAGES_VMALLOCED)
            vfree(area->pages);
        else
            kfree(area->pages);
    }
    kfree(area);
}

extern "C" void vfree(const void *addr) { vm_area_release(addr, 1); }

// Leaves the pages and any page array alone: whoever supplied them still owns them.
extern "C" void vunmap(const void *addr) { vm_area_release(addr, 0); }

// vmalloc.

static void *vm_area_populate(vm_struct *area, gfp_t gfp_mask, u32 prot, int node, void *caller) {
    unsigned int nr_pages = (area->size - PAGE_SIZE) >> PAGE_SHIFT;
    unsigned long array_size = nr_pages * sizeof(page *);
    page **pages;
    // With 4 KiB pages and 4-byte pointers, up to 1024 pages (4 MiB) fit an array from kmalloc;
    // above that, the array gets an area of its own.
    if (array_size > PAGE_SIZE) {
        pages = (page **)vmalloc_range_alloc(array_size, 1, gfp_mask | __GFP_ZERO, PAGE_KERNEL,
                                             node, caller);
        area->flags |= VM_AREA_PAGES_VMALLOCED;
    } else {
        pages = (page **)kmalloc(array_size, (gfp_mask & gfp_reclaim_mask) | __GFP_ZERO);
    }
    // Recorded before any page is allocated, so that vfree can clean up after the failures below.
    area->nr_pages = nr_pages;
    area->pages = pages;
    area->caller = caller;
    if (!pages) {
        // Without an array there are no pages to free, so the area and its record are dropped
        // directly instead of through vfree.
        vm_area_remove(area->addr);
        kfree(area);
        return nullptr;
    }
    // High pages have no direct address to zero them at: a writable area is
    // zeroed through its mapping, other zeroed areas stay in low memory.
    bool zero = (gfp_mask & __GFP_ZERO) && (prot & _PAGE_SW);
    gfp_t page_gfp = zero ? gfp_mask & ~__GFP_ZERO
                          : gfp_mask & __GFP_ZERO ? gfp_mask & ~__GFP_HIGHMEM : gfp_mask;
    for (unsigned int i = 0; i < nr_pages; i++) {
        page *p = alloc_pages(page_gfp, 0);
        if (!p) {
            // Cuts the count to the pages obtained, because the release stops with a BUG on a null
            // entry. vfree also frees the array and the record, so area is gone when null is
            // returned.
            area->nr_pages = i;
            vfree(area->addr);
            return nullptr;
        }
        pages[i] = p;
    }
    // Moves the local pages pointer forward; area->pages keeps the start of the array for the
    // release.
    if (map_vm_area(area, prot, &pages)) {
        vfree(area->addr);
        return nullptr;
    }
    // Possible only after the mapping is in place, as it writes through area->addr.
    if (zero)
        memset(area->addr, 0, (unsigned long)nr_pages << PAGE_SHIFT);
    return area->addr;
}

extern "C" void *vmalloc_range_alloc(unsigned long size, unsigned long align, gfp_t gfp_mask,
                                     u32 prot, int node, void *caller) {
    size = ALIGN(size, PAGE_SIZE);
    // Refuses an empty or wrapped size, and one with more pages than the machine has, before any
    // address space is taken.
    if (!size || (size >> PAGE_SHIFT) > totalram_pages)
        return nullptr;
    vm_struct *area = vm_area_get(size, align, VM_AREA_VMALLOC | VM_AREA_UNLISTED, vmarea_start(),
                                  vmarea_end(), node, gfp_mask, caller);
    if (!area)
        return nullptr;
    // On failure the area and its record are freed already, so there is nothing to undo here.
    void *addr = vm_area_populate(area, gfp_mask, prot, node, caller);
    if (!addr)
        return nullptr;
    // Visible only now, fully built.
    vm_struct_list_insert(area);
    return addr;
}

// High memory will do, since the pages are reached through the new mapping and need no direct
// address.
static const gfp_t gfp_vmalloc = GFP_KERNEL | __GFP_HIGHMEM;

extern "C" void *vmalloc(unsigned long size) {
    return vmalloc_range_alloc(size, 1, gfp_vmalloc, PAGE_KERNEL, -1, __builtin_return_address(0));
}

extern "C" void *vmalloc_node(unsigned long size, int node) {
    return vmalloc_range_alloc(size, 1, gfp_vmalloc, PAGE_KERNEL, node,
                               __builtin_return_address(0));
}

// The record of an area this file just handed out.
static vm_struct *area_of(void *addr) {
    // The lookup needs the exact start of the area, and the record is used after the lock is
    // dropped. That holds only while no one else can free the address, as right after allocation.
    vmap_span *va = vmap_span_find((unsigned long)addr);
    return va ? (vm_struct *)va->private_data : nullptr;
}

extern "C" void *vmalloc_user(unsigned long size) {
    void *addr = vmalloc_range_alloc(size, PAGE_SIZE, gfp_vmalloc | __GFP_ZERO, PAGE_KERNEL, -1,
                                     __builtin_return_address(0));
    // The flag is added after the area is listed, so a reader of the list may briefly see the area
    // without it.
    if (addr)
        area_of(addr)->flags |= VM_AREA_USER;
    return addr;
}

extern "C" void *vmalloc_32(unsigned long size) {
    // Leaves out __GFP_HIGHMEM, so the pages come from low memory.
    return vmalloc_range_alloc(size, 1, GFP_KERNEL, PAGE_KERNEL, -1, __builtin_return_address(0));
}

extern "C" void *vmalloc_32_user(unsigned long size) {
    void *addr = vmalloc_range_alloc(size, 1, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, -1,
                                     __builtin_return_address(0));
    if (addr)
        area_of(addr)->flags |= VM_AREA_USER;
    return addr;
}

extern "C" void *vmalloc_executable(unsigned long size) {
    return vmalloc_range_alloc(size, 1, gfp_vmalloc, PAGE_KERNEL_RWX, -1,
                               __builtin_return_address(0));
}

extern "C" void *__vmalloc(unsigned long size, gfp_t gfp_mask, u32 prot) {
    return vmalloc_range_alloc(size, 1, gfp_mask, prot, -1, __builtin_return_address(0));
}

extern "C" void *vm_area_fill(vm_struct *area, gfp_t gfp_mask, u32 prot) {
    // Fills an area the caller already reserved. On failure the area itself is freed, so the
    // caller must not touch it after a null return.
    return vm_area_populate(area, gfp_mask, prot, -1, __builtin_return_address(0));
}

extern "C" void *vmap(page **pages, unsigned int count, unsigned long flags, u32 prot) {
    // A count of 0 passes this test but fails in vm_area_get, which rejects an empty size.
    if (count > totalram_pages)
        return nullptr;
    vm_struct *area = vm_area_get((unsigned long)count << PAGE_SHIFT, 1, flags, vmarea_start(),
                                  vmarea_end(), -1, GFP_KERNEL, __builtin_return_address(0));
    if (!area)
        return nullptr;
    // On failure vunmap clears the entries made so far and frees the record. The pages stay with
    // the caller, as nothing about them is stored in the area.
    if (map_vm_area(area, prot, &pages)) {
        vunmap(area->addr);
        return nullptr;
    }
    return area->addr;
}

extern "C" page *vmalloc_to_page(const void *addr) {
    pte_t *ptep;
    // Goes through the kernel page tables, so any address within a mapped page will do, not just
    // the start of an area.
    if (!mm_pte_lookup(&kernel_mm, (unsigned long)addr, &ptep, nullptr))
        return nullptr;
    pte_t pte = *ptep;
    // A frame at or above max_mapnr has no page structure to return, even though it is mapped.
    if (!pte_present(pte) || pte_pfn(pte) >= max_mapnr)
        return nullptr;
    return pfn_to_page(pte_pfn(pte));
}

extern "C" unsigned long vmalloc_to_pfn(const void *addr) {
    page *p = vmalloc_to_page(addr);
    // 0 stands for no page.
    return p ? page_to_pfn(p) : 0;
}

// The window copies. Areas stay mapped while vm_struct_list_lock is read
// held (removal unlinks under the write side first), so a page with an
// entry is copied through the area's own address.

static void window_read(char *buf, char *addr, unsigned long n) {
    while (n) {
        // Never crosses a page boundary, because each page may or may not be mapped. With 4 KiB
        // pages, 0x20 bytes at an address ending in 0xff0 go as two chunks of 0x10.
        unsigned long chunk = min(n, PAGE_SIZE - ((unsigned long)addr & ~PAGE_MASK));
        if (vmalloc_to_page(addr))
            memcpy(buf, addr, chunk);
        else
            memset(buf, 0, chunk);
        buf += chunk;
        addr += chunk;
        n -= chunk;
    }
}

static void window_write(const char *buf, char *addr, unsigned long n) {
    while (n) {
        unsigned long chunk = min(n, PAGE_SIZE - ((unsigned long)addr & ~PAGE_MASK));
        // Bytes meant for an unmapped page are dropped, while the source still advances, so later
        // pages get the right data.
        if (vmalloc_to_page(addr))
            memcpy(addr, buf, chunk);
        buf += chunk;
        addr += chunk;
        n -= chunk;
    }
}

extern "C" long vmalloc_area_read(char *buf, char *addr, unsigned long count) {
    // Cuts the range at the top of the address space. With 32-bit addresses, 0xfffff000 plus
    // 0x2000 wraps to 0x1000, and count becomes 0x1000.
    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;
    char *const buf_start = buf;
    const unsigned long buflen = count;
    {
        irq_read_guard g(&vm_struct_list_lock);
        for (vm_struct *v = vm_struct_list; count && v; v = v->next) {
            char *vaddr = (char *)v->addr;
            char *vend = vaddr + v->size - PAGE_SIZE;
            if (vend <= addr)
                continue;
            // The gap before an area reads as zeros. If count runs out here, the n below is 0 and
            // the copy does nothing.
            while (addr < vaddr && count) {
                *buf++ = 0;
                addr++;
                count--;
            }
            unsigned long n = min(count, (unsigned long)(vend - addr));
            // Reading device registers can have side effects, so these areas read as zeros.
            if (v->flags & VM_AREA_IOREMAP)
                memset(buf, 0, n);
            else
                window_read(buf, addr, n);
            buf += n;
            addr += n;
            count -= n;
        }
    }
    // buf has not moved, so no area ends above addr. Once an area or the gap before one was
    // covered, the rest is zeroed and the full length returned.
    if (buf == buf_start)
        return 0;
    memset(buf, 0, buflen - (unsigned long)(buf - buf_start));
    return (long)buflen;
}

extern "C" long vmalloc_area_write(char *buf, char *addr, unsigned long count) {
    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;
    const unsigned long buflen = count;
    bool written = false;
    irq_read_guard g(&vm_struct_list_lock);
    for (vm_struct *v = vm_struct_list; count && v; v = v->next) {
        char *vaddr = (char *)v->addr;
        char *vend = vaddr + v->size - PAGE_SIZE;
        if (vend <= addr)
            continue;
        // Input that falls between areas is skipped, not stored.
        if (addr < vaddr) {
            unsigned long gap = min(count, (unsigned long)(vaddr - addr));
            buf += gap;
            addr += gap;
            count -= gap;
        }
        unsigned long n = min(count, (unsigned long)(vend - addr));
        // Device areas are passed over, and an empty n must not count as a write.
        if (!(v->flags & VM_AREA_IOREMAP) && n) {
            window_write(buf, addr, n);
            written = true;
        }
        buf += n;
        addr += n;
        count -= n;
    }
    // All or nothing: the full length if any ordinary area was in the range, even when parts of it
    // were skipped, otherwise 0.
    return written ? (long)buflen : 0;
}

// Nothing to do: the kernel directory is shared by every address space.
extern "C" void vmalloc_sync_all(void) {}

extern "C" void vmalloc_area_init(void) {
    spin_lock_init(&vmap_chunk_queue_cpu0.lock);
    INIT_LIST_HEAD(&vmap_chunk_queue_cpu0.free);
    for (vm_struct *v = vm_struct_list; v; v = v->next) {
        // Areas made through the span level already have their span.
        if (vmap_span_find((unsigned long)v->addr))
            continue;
        // Allocated outside the lock, which is taken just for the insertion.
        vmap_span *va = (vmap_span *)kzalloc(sizeof(*va), 0);
        BUG_ON(!va);
        va->flags = VMAP_SPAN_AREA;
        va->start = (unsigned long)v->addr;
        // The end comes from the recorded size unchanged, so the span covers just what the boot
        // record claims.
        va->end = va->start + v->size;
        va->private_data = v;
        spin_guard g(&vmap_span_lock);
        vmap_span_insert(va);
    }
    vmap_congruent_ceiling = vmarea_end();
    // Comes last, once the boot areas have their spans and new allocations will avoid them.
    mem_phase_advance(mem_phase_vmalloc);
}

// The used bytes of the vmalloc area and its largest free chunk, for
// /proc/meminfo.
extern "C" void vmalloc_usage_info(vmalloc_usage *out) {
    unsigned long start = VMALLOC_START, end = VMALLOC_END;
    out->used = 0;
    out->largest_chunk = 0;
    if (!vm_struct_list) {
        out->largest_chunk = end - start;
        return;
    }
    // End of the last record seen. Each gap is measured from here, which relies on ascending
    // addresses. In a window of 0x10000 with records at offsets 0x2000 (size 0x3000) and 0x8000
    // (size 0x2000), the gaps are 0x2000, 0x3000 and 0x6000, so used is 0x5000 and the largest
    // chunk 0x6000.
    unsigned long prev_end = start;
    read_guard g(&vm_struct_list_lock);
    for (vm_struct *v = vm_struct_list; v; v = v->next) {
        unsigned long addr = (unsigned long)v->addr;
        if (addr < start)
            continue;
        if (addr >= end)
            break;
        // Counts the unmapped page at the end of each area as used.
        out->used += v->size;
        unsigned long free_area = addr - prev_end;
        if (out->largest_chunk < free_area)
            out->largest_chunk = free_area;
        prev_end = v->size + addr;
    }
    // The space behind the last record is a gap too, and the loop does not see it.
    if (end - prev_end > out->largest_chunk)
        out->largest_chunk = end - prev_end;
}

// /proc/vmallocinfo: one line per record in address order, the read side
// held from start to stop.

// Taken here, let go in stop.
static void *vmallocinfo_start(seq_file *m, loff_t *pos) ACQUIRE_SHARED(vm_struct_list_lock) {
    // Taken even when the position lies past the last record, since stop releases the lock without
    // looking at the result.
    read_lock(&vm_struct_list_lock);
    vm_struct *v = vm_struct_list;
    // Each start walks again from the head, as records may have come or gone since the last read;
    // null ends the output.
    for (loff_t n = *pos; v && n > 0; n--)
        v = v->next;
    return v;
}

static void *vmallocinfo_next(seq_file *m, void *p, loff_t *pos) {
    ++*pos;
    return ((vm_struct *)p)->next;
}

static void vmallocinfo_stop(seq_file *m, void *p) RELEASE_SHARED(vm_struct_list_lock) {
    read_unlock(&vm_struct_list_lock);
}

static int vmallocinfo_show(seq_file *m, void *p) {
    const vm_struct *v = (const vm_struct *)p;
    // The printed end and size include the unmapped page at the end of the area.
    seq_printf(m, "0x%p-0x%p %7ld", v->addr, (char *)v->addr + v->size, (long)v->size);
    if (v->caller)
        seq_printf(m, " %pS", v->caller);
    if (v->nr_pages)
        seq_printf(m, " pages=%d", (int)v->nr_pages);
    if (v->phys_addr)
        seq_printf(m, " phys=%lx", v->phys_addr);
    // Indexed by flag bit: entry i names bit i, so the order must follow the flag values.
    static const char *const names[] = { " ioremap", " vmalloc", " vmap", " user", " vpages" };
    for (unsigned i = 0; i < ARRAY_SIZE(names); i++)
        if (v->flags & (1UL << i))
            seq_puts(m, names[i]);
    seq_putc(m, '\n');
    return 0;
}

extern "C" const seq_iter_ops vmallocinfo_op = {
    .start = vmallocinfo_start,
    .stop = vmallocinfo_stop,
    .next = vmallocinfo_next,
    .show = vmallocinfo_show,
};

// /proc/vmallocinfo.

static int vmallocinfo_open(inode *ino, file *f) { return seq_open(f, &vmallocinfo_op); }

static const file_operations vmallocinfo_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = vmallocinfo_open,
    .release = seq_release,
};

static int __init vmallocinfo_proc_init(void) {
    // Mode 0400 lets only the owner read the file, which shows kernel addresses.
    proc_create("vmallocinfo", 0400, nullptr, &vmallocinfo_fops);
    return 0;
}
device_initcall(vmallocinfo_proc_init);
