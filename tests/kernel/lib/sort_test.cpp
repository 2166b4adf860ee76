// The library heapsort: word-sized, odd-sized and custom-swapped elements,
// the trivial sizes, duplicates and presorted input.
#include <xumel/kernel.h>
#include <xumel/sort.h>
#include <tests/kernel/framework/xtest.h>

// Sorts small arrays with the library sort and checks the order and that no element was lost or
// torn. One comparison works on words and one on the key of a 3-byte record; a swap that counts
// its calls shows whether the caller's function is used.
static int cmp_u32(const void *a, const void *b) {
    u32 x = *(const u32 *)a, y = *(const u32 *)b;
    // A subtraction would give the wrong sign for values far apart, such as 0 and 0xffffffff.
    return x < y ? -1 : x > y;
}

struct triple {
    u8 key, a, b;
};
static_assert(sizeof(triple) == 3);

static int cmp_triple(const void *a, const void *b) {
    // Both keys widen to int, so the difference stays within -255 to 255.
    return ((const triple *)a)->key - ((const triple *)b)->key;
}

static int swaps;
// Handles u32 elements whatever size says, so it fits word arrays only.
static void counting_swap(void *a, void *b, int size) {
    swaps++;
    u32 t = *(u32 *)a;
    *(u32 *)a = *(u32 *)b;
    *(u32 *)b = t;
}

static void words(xtest *t) {
    static const struct {
        u32 in[9];
        unsigned n;
    } cases[] = {
        { { 5, 3, 9, 1, 7, 0xffffffff, 0, 0x80000000, 2 }, 9 },
        { { 1, 2, 3, 4, 5, 6, 7, 8 }, 8 },
        { { 8, 7, 6, 5, 4, 3, 2, 1 }, 8 },
        { { 4, 4, 1, 4, 1, 4, 1 }, 7 },
        { { 2, 1 }, 2 },
    };
    for (const auto &c : cases) {
        u32 v[9];
        // Order alone would also hold if a value were overwritten by its neighbour; the sum
        // catches that, and wraps alike on both sides.
        u32 sum_in = 0, sum_out = 0;
        for (unsigned i = 0; i < c.n; i++)
            sum_in += v[i] = c.in[i];
        sort(v, c.n, sizeof(u32), cmp_u32, nullptr);
        for (unsigned i = 0; i < c.n; i++) {
            sum_out += v[i];
            if (i)
                XT_EXPECT(t, v[i - 1] <= v[i]);
        }
        XT_EXPECT_EQ(t, sum_out, sum_in);
    }
}

// Sizes 0 and 1 leave the array alone and call nothing.
static void trivial_sizes(xtest *t) {
    // The pair is out of order on purpose, so sorting too many elements would show.
    u32 v[2] = { 9, 1 };
    swaps = 0;
    sort(v, 0, sizeof(u32), cmp_u32, counting_swap);
    sort(v, 1, sizeof(u32), cmp_u32, counting_swap);
    XT_EXPECT_EQ(t, swaps, 0);
    XT_EXPECT_EQ(t, v[0], 9u);
    XT_EXPECT_EQ(t, v[1], 1u);
}

// 3-byte elements are swapped byte by byte, whole; a given swap is used.
static void odd_sizes_and_swap(xtest *t) {
    // The other two bytes follow from the key, so a partly swapped element is noticed.
    triple v[] = { { 9, 90, 91 }, { 2, 20, 21 }, { 7, 70, 71 }, { 1, 10, 11 }, { 5, 50, 51 } };
    sort(v, ARRAY_SIZE(v), sizeof(triple), cmp_triple, nullptr);
    static const u8 keys[] = { 1, 2, 5, 7, 9 };
    for (unsigned i = 0; i < ARRAY_SIZE(v); i++) {
        XT_EXPECT_EQ(t, v[i].key, keys[i]);
        XT_EXPECT_EQ(t, v[i].a, keys[i] * 10);
        XT_EXPECT_EQ(t, v[i].b, keys[i] * 10 + 1);
    }
    u32 w[] = { 3, 1, 2 };
    swaps = 0;
    sort(w, 3, sizeof(u32), cmp_u32, counting_swap);
    XT_EXPECT(t, swaps > 0);
    XT_EXPECT(t, w[0] == 1 && w[1] == 2 && w[2] == 3);
}

XTEST_SUITE(sort,
    XTEST_CASE(words),
    XTEST_CASE(trivial_sizes),
    XTEST_CASE(odd_sizes_and_swap));
