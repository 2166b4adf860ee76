// Hardware context numbers for address spaces: the PID each one runs under,
// handed out round-robin and stolen from the owner at the cursor once all
// are taken.
#include <asm/cputable.h>
#include <asm/keeping_call.h>
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <xumel/bitops.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/spinlock.h>

#include "mmu_internal.h"

extern "C" {
ctx_numbers ctx_rec = { .lock = __SPIN_LOCK_UNLOCKED(&ctx_lock) };
}

// The assignment's rare steps, as keeping calls: they cost the common
// assignment no saved registers.

// All numbers taken: the owner of n loses it, with its entries.
static void ctx_steal(unsigned n) {
    mm_struct *victim = ctx_owner[n];
    local_flush_tlb_mm(victim);
    victim->context.id = MMU_NO_CONTEXT;
    __clear_bit(n, ctx_stale);
}

// n is taken: the next free number from it, wrapping, claimed.
static unsigned ctx_search(unsigned n) {
    do {
        n = find_next_zero_bit(ctx_map, ctx_last + 1, n);
        if (n > ctx_last)
            n = ctx_first;
    } while (__test_and_set_bit(n, ctx_map));
    return n;
}

static void ctx_flush_stale(mm_struct *mm, int id) {
    local_flush_tlb_mm(mm);
    __clear_bit(id, ctx_stale);
}

// The lock reached from the record's own register (spin_acquire_at), as
// the inline switch reaches it: no copy of the address for the lock.
extern "C" void switch_mmu_context(mm_struct *prev, mm_struct *next)
    NO_THREAD_SAFETY_ANALYSIS {
    ctx_numbers *c = ctx_rec_kept();
    spin_acquire_at(&c->lock);
    int id = next->context.id;
    if (id == MMU_NO_CONTEXT) {
        unsigned n = c->next;
        if (n > c->last)
            n = c->first;
        if (unlikely(c->free_count == 0)) {
            keeping_call(ctx_steal, n);
        } else {
            c->free_count--;
            if (unlikely(__test_and_set_bit(n, c->map)))
                n = keeping_call(ctx_search, n);
        }
        c->next = n + 1;
        c->owner[n] = next;
        next->context.id = id = (int)n;
    }
    if (unlikely(test_bit(id, c->stale)))
        keeping_call(ctx_flush_stale, next, id);
    asm volatile("mtspr %0, %1; isync" : : "i"(SPRN_PID), "r"(id) : "memory");
    spin_release_at(&c->lock);
}

extern "C" void mmu_context_init(mm_struct *mm) {
    mm->context.id = MMU_NO_CONTEXT;
    mm->context.active = 0;
}

// Tested once, before the lock: the one processor runs nothing else
// between the test and the lock that could steal the number (a steal comes
// only with a switch, and no switch comes from here).
extern "C" void mmu_context_destroy(mm_struct *mm) NO_THREAD_SAFETY_ANALYSIS {
    int id = mm->context.id;
    if (id == MMU_NO_CONTEXT)
        return;
    WARN_ON(mm->context.active != 0);
    ctx_numbers *c = ctx_rec_kept();
    unsigned long irq = arch_local_irq_save();
    spin_acquire_at(&c->lock);
    __clear_bit(id, c->map);
    mm->context.id = MMU_NO_CONTEXT;
    c->owner[id] = nullptr;
    c->free_count++;
    spin_release_at(&c->lock);
    arch_local_irq_restore(irq);
}

extern "C" void __init mmu_context_maps_init(void) {
    kernel_mm.cpu_vm_mask |= 1;
    if (mmu_has_feature(MMU_FTR_16_CONTEXTS)) {
        ctx_first = 0;
        ctx_last = 15;
    } else {
        ctx_first = 1;
        ctx_last = 255;
    }
    size_t map_bytes = ctx_last / BITS_PER_LONG * 4 + 4;
    size_t owner_bytes = (ctx_last + 1) * sizeof(mm_struct *);
    ctx_map = (unsigned long *)bootmem_alloc(map_bytes, 32, 0);
    ctx_owner = (mm_struct **)bootmem_alloc(owner_bytes, 32, 0);
    ctx_stale = (unsigned long *)bootmem_alloc(map_bytes, 32, 0);
    printk(KERN_INFO "MMU: Allocated %zu bytes of context maps for %d contexts\n",
           2 * map_bytes + owner_bytes, (int)(ctx_last - ctx_first + 1));
    ctx_map[0] = (1ul << ctx_first) - 1;
    ctx_next = ctx_first;
    ctx_free_count = ctx_last - ctx_first + 1;
}
