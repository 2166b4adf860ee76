// In-place heapsort (lib/sort.cpp).
#pragma once

#include <xumel/types.h>

typedef int (*sort_cmp_fn)(const void *a, const void *b);
typedef void (*sort_swap_fn)(void *a, void *b, int size);

extern "C" {
// Ascending order of cmp (negative: a sorts first); not stable. Without a
// swap function 4-byte elements are swapped as words, others byte by byte.
void sort(void *base, size_t num, size_t size, sort_cmp_fn cmp, sort_swap_fn swap);
}
