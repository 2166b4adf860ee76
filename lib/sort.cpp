// In-place heapsort over an array of fixed-size elements.
#include <xumel/sort.h>

static void u32_swap(void *a, void *b, int size) {
    u32 t = *(u32 *)a;
    *(u32 *)a = *(u32 *)b;
    *(u32 *)b = t;
}

static void generic_swap(void *a, void *b, int size) {
    u8 *x = (u8 *)a, *y = (u8 *)b;
    for (int i = 0; i < size; i++) {
        u8 t = x[i];
        x[i] = y[i];
        y[i] = t;
    }
}

// Positions are byte offsets; the children of r are at 2r + size and
// 2r + 2 * size. Sifts the element at r down a heap of n bytes.
static void sift_down(char *b, int r, int n, int size, sort_cmp_fn cmp, sort_swap_fn swap) {
    while (r * 2 + size < n) {
        int c = r * 2 + size;
        if (c < n - size && cmp(b + c, b + c + size) < 0)
            c += size;
        if (cmp(b + r, b + c) >= 0)
            break;
        swap(b + r, b + c, size);
        r = c;
    }
}

extern "C" void sort(void *base, size_t num, size_t size, sort_cmp_fn cmp, sort_swap_fn swap) {
    char *b = (char *)base;
    int sz = (int)size;
    int n = (int)(num * size);
    if (!swap)
        swap = size == 4 ? u32_swap : generic_swap;
    for (int i = ((int)num / 2 - 1) * sz; i >= 0; i -= sz)
        sift_down(b, i, n, sz, cmp, swap);
    for (int i = n - sz; i > 0; i -= sz) {
        swap(b, b + i, sz);
        sift_down(b, 0, i, sz, cmp, swap);
    }
}
