// The cost of finding the mapping of an address: a repeated lookup in one
// mapping (the fault path's case) is answered by the one-entry cache; a
// lookup that misses descends the tree of 64 mappings.
//
// Floor 12 for the cached hit, which the lookup answers in line: the
// cached record's load and null test (3), start and end with the one
// unsigned compare (6) and the loop with its sum (3).
// Floor 52 for the tree walk: the cache test that fails (7), six levels of
// the descent with a load, a compare and a branch on each side (36), the
// store into the cache (2) and the loop (7); the walk is called directly,
// so its call, frame and return price nothing.
#include <asm/time.h>
#include <xumel/mm.h>
#include <tests/kernel/framework/xtest.h>

#include "mm_fixture.h"

static const unsigned long BASE = 0x20000000;
static const int MAPPINGS = 64;
static const int LOOKUPS = 4096;

static void find_vma_bench(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    for (int i = 0; i < MAPPINGS; i++)
        XT_ASSERT(t, mm_fixture_map(mm, BASE + 2 * i * PAGE_SIZE, BASE + (2 * i + 1) * PAGE_SIZE,
                                    MAPF_READ | MAPF_MAYREAD, nullptr, nullptr, 0));
    unsigned long sink = 0, misses = 0;
    u64 t0 = get_tb();
    for (int i = 0; i < LOOKUPS; i++)
        sink += (unsigned long)mm_find_vma_now(mm, BASE + 8 * PAGE_SIZE + 16);
    u64 t1 = get_tb();
    for (int i = 0; i < LOOKUPS; i++) {
        unsigned long a = BASE + 2 * ((i * 37) % MAPPINGS) * PAGE_SIZE;
        vm_area_struct *v = mm_find_vma_now(mm, a);
        misses += v->start != a;
        sink += (unsigned long)v;
    }
    u64 t2 = get_tb();
    XT_EXPECT_EQ(t, misses, 0ul);
    XT_EXPECT(t, sink != 0);
    mm_fixture_destroy(mm);
    xtest_bench("find_vma cached hit", t1 - t0, LOOKUPS, 12);
    xtest_bench("find_vma tree walk, 64 mappings", t2 - t1, LOOKUPS, 52);
}

XTEST_SUITE(mm_mapping_bench, XTEST_CASE(find_vma_bench));
