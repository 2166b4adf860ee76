// Caches that give objects back under memory pressure (mm/vmscan.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

// shrink(0, mask) answers how many objects could be freed; shrink(n, mask)
// frees up to n and answers what is left, or -1 when it cannot work with
// that mask. seeks: what recreating an object costs.
struct shrinker {
    int (*shrink)(int nr_to_scan, gfp_t gfp_mask);
    int seeks;
    list_head list;
    long nr; // objects still to scan
};
#define DEFAULT_SEEKS 2

extern "C" {
void register_shrinker(shrinker *s);
void unregister_shrinker(shrinker *s);
// Asks every shrinker for objects in proportion to the pages scanned of
// lru_pages; the number freed.
unsigned long shrink_slab(unsigned long scanned, gfp_t gfp_mask, unsigned long lru_pages);
}
