// All of memory held for a scope (or from a later take()): every free block of the zones taken down
// to the emergency reserves, high memory first. With the out-of-memory
// killer off meanwhile, requests that reclaim cannot serve fail instead of
// killing.
#pragma once

#include <asm/pgalloc.h>
#include <mm/mm_internal.h>
#include <xumel/gfp.h>
#include <xumel/list.h>
#include <xumel/mm.h>

struct memory_drain {
    list_head held;
    unsigned long pages = 0;
    // The kept user tables, which serve a table without the allocator.
    pte_t *tables[8];
    int ntables = 0;
    int oom_was = 0;
    bool taken = false;

    memory_drain() {
        INIT_LIST_HEAD(&held);
        take();
    }
    // Nothing held until take().
    enum later_t { later };
    explicit memory_drain(later_t) { INIT_LIST_HEAD(&held); }
    void take() {
        oom_was = oom_killer_off;
        oom_killer_off = 1;
        static const gfp_t drains[] = { GFP_ATOMIC | __GFP_HIGHMEM, GFP_ATOMIC };
        for (gfp_t gfp : drains) {
            for (int order = MAX_ORDER - 1; order >= 0; order--) {
                page *p;
                while ((p = alloc_pages(gfp | __GFP_NOWARN, order))) {
                    p->index = order;
                    list_add(&p->lru, &held);
                    pages += 1UL << order;
                }
            }
        }
        while (ntables < 8 && (tables[ntables] = pte_page_spare_take()))
            ntables++;
        taken = true;
    }
    // Gives everything back; the destructor does it otherwise.
    void release() {
        if (!taken)
            return;
        taken = false;
        while (!list_empty(&held)) {
            page *p = list_entry(held.next, page, lru);
            list_del(&p->lru);
            unsigned order = (unsigned)p->index;
            p->index = 0;
            __free_pages(p, order);
        }
        while (ntables)
            pte_page_free(nullptr, tables[--ntables]);
        oom_killer_off = oom_was;
    }
    ~memory_drain() { release(); }
    memory_drain(const memory_drain &) = delete;
};
