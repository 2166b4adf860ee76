// Page vectors: batches of eight pages that amortise one LRU-lock hold over
// several list operations (mm/swap.cpp).
#pragma once

#include <xumel/types.h>

struct page;
struct address_space;

#define PAGEVEC_SIZE 8

struct pagevec {
    unsigned int nr;
    int cold; // passed on when the pages are freed
    page *pages[PAGEVEC_SIZE];
};

static inline void pagevec_init(pagevec *pvec, int cold) {
    pvec->nr = 0;
    pvec->cold = cold;
}
static inline void pagevec_reinit(pagevec *pvec) { pvec->nr = 0; }
static inline unsigned pagevec_count(const pagevec *pvec) { return pvec->nr; }
static inline unsigned pagevec_space(const pagevec *pvec) { return PAGEVEC_SIZE - pvec->nr; }
// Adds a page; the room left, 0 once full.
static inline unsigned pagevec_add(pagevec *pvec, page *p) {
    unsigned nr = pvec->nr;
    pvec->pages[nr++] = p;
    pvec->nr = nr;
    return PAGEVEC_SIZE - nr;
}

extern "C" {
unsigned pagevec_lookup(pagevec *pvec, address_space *mapping, unsigned long start,
                        unsigned nr_pages);
unsigned pagevec_lookup_tag(pagevec *pvec, address_space *mapping, unsigned long *index,
                            int tag, unsigned nr_pages);
void __pagevec_release(pagevec *pvec);
void ____pagevec_lru_add(pagevec *pvec, int lru);
}

static inline void pagevec_release(pagevec *pvec) {
    if (pagevec_count(pvec))
        __pagevec_release(pvec);
}
