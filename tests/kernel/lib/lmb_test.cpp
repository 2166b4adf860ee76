// Logical memory blocks: insertion with merging, removal, the early
// allocator below a limit, the memory limit and the configuration dump. Each
// case works on its own lists and puts the boot's lists back after.
#include <asm/mmu.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <lib/lib_internal.h>

// Runs the early memory allocator on scratch lists and compares the resulting entries with exact
// expected ranges. The allocator keeps its state in the global lmb, so every case first creates an
// lmb_scratch, which saves that state, empties the lists and restores everything at the end of its
// scope. Calls to add, reserve, remove or allocate then change the lists, and list_is or LIST_IS
// checks them. Within a scope the steps are cumulative, so their order matters.
static char log[2048];

// The boot's lists, put back when the guard ends; the lists start empty.
struct lmb_scratch {
    // There is one saved copy for all guards, so two must not be alive at once: the inner one
    // would overwrite the boot's state with scratch data. That is why cases with several setups
    // put each in its own block.
    static lmb_state saved;
    lmb_scratch() {
        saved = lmb;
        lmb_setup();
        // Cleared so that a case sees just the value its own calls produce; the debug flag is
        // cleared so that the dump starts out silent.
        lmb.rmo_size = 0;
        lmb.debug = 0;
    }
    // The whole structure is copied back, so lists, real-mode size and debug flag all return to
    // their earlier values.
    ~lmb_scratch() { lmb = saved; }
};
lmb_state lmb_scratch::saved;

struct range {
    u64 base, size;
};

// Whether a list holds exactly the given ranges, reporting the first
// difference.
static bool list_is(xtest *t, int line, const lmb_region &rgn, const range *want, u32 n) {
    // Comparing the counts first keeps the loop from running past the end of the shorter list.
    bool ok = rgn.cnt == n;
    for (u32 i = 0; ok && i < n; i++)
        ok = rgn.region[i].base == want[i].base && rgn.region[i].size == want[i].size;
    if (!ok)
        xtest_fail(t, __FILE__, line, "list has %u entries, first 0x%llx+0x%llx", rgn.cnt,
                   rgn.region[0].base, rgn.region[0].size);
    return ok;
}
// The braced ranges contain commas, which the preprocessor takes as argument separators;
// __VA_ARGS__ joins them again into one initialiser. __LINE__ expands where the macro is used, so
// a failure points at the check and not at list_is.
#define LIST_IS(t, rgn, ...)                                                   \
    do {                                                                       \
        static const range __want[] = { __VA_ARGS__ };                         \
        list_is((t), __LINE__, (rgn), __want, ARRAY_SIZE(__want));             \
    } while (0)

// The result of an add is the number of neighbours it merged with: 0 for a new entry, 1 when it
// touches one side, 2 when it closes a gap. In "gap filled", 0x1000 to 0x2000 touches both entries
// and leaves one of 0x3000 bytes. An exact repeat also gives 0 but adds nothing, and ranges that
// merely overlap are kept as separate entries.
static void lmb_add_merges(xtest *t) {
    static const struct {
        const char *what;
        range adds[3];
        long results[3];
        range want[3];
        u32 nwant;
    } cases[] = {
        { "upward then downward",
          { { 0x1000, 0x1000 }, { 0x2000, 0x1000 }, { 0x0, 0x1000 } },
          { 0, 1, 1 },
          { { 0x0, 0x3000 } }, 1 },
        { "gap filled",
          { { 0x0, 0x1000 }, { 0x2000, 0x1000 }, { 0x1000, 0x1000 } },
          { 0, 0, 2 },
          { { 0x0, 0x3000 } }, 1 },
        { "same range twice",
          { { 0x0, 0x100 }, { 0x0, 0x100 } },
          { 0, 0 },
          { { 0x0, 0x100 } }, 1 },
        { "overlap kept apart",
          { { 0x0, 0x2000 }, { 0x1000, 0x2000 } },
          { 0, 0 },
          { { 0x0, 0x2000 }, { 0x1000, 0x2000 } }, 2 },
        { "sorted by base",
          { { 0x5000, 0x100 }, { 0x1000, 0x100 }, { 0x3000, 0x100 } },
          { 0, 0, 0 },
          { { 0x1000, 0x100 }, { 0x3000, 0x100 }, { 0x5000, 0x100 } }, 3 },
        { "equal base after",
          { { 0x1000, 0x100 }, { 0x1000, 0x200 }, { 0x0, 0x10 } },
          { 0, 0, 0 },
          { { 0x0, 0x10 }, { 0x1000, 0x100 }, { 0x1000, 0x200 } }, 3 },
    };
    for (auto &c : cases) {
        lmb_scratch s;
        // Size 0 ends a row with fewer than three adds. The base cannot mark the end, since 0 is a
        // valid base.
        for (int i = 0; i < 3 && c.adds[i].size; i++) {
            long rc = lmb_add_memory(c.adds[i].base, c.adds[i].size);
            if (rc != c.results[i])
                xtest_fail(t, __FILE__, __LINE__, "%s: add %d gave %ld", c.what, i, rc);
        }
        if (!list_is(t, __LINE__, lmb.memory, c.want, c.nwant))
            xtest_fail(t, __FILE__, __LINE__, "%s", c.what);
    }

    // A range at 0 sets the real-mode area size.
    lmb_scratch s;
    lmb_add_memory(0x10000000, 0x1000);
    // The first range starts above 0 and so leaves the real-mode size alone.
    XT_EXPECT_EQ(t, lmb.rmo_size, 0ull);
    lmb_add_memory(0, 0x8000000);
    XT_EXPECT_EQ(t, lmb.rmo_size, 0x8000000ull);
    // The sum counts just the memory present, 0x8000000 + 0x1000, while the end below is the
    // highest address plus one, 0x10000000 + 0x1000, with the hole included.
    XT_EXPECT_EQ(t, lmb_sum_memory(), 0x8001000ull);
    XT_EXPECT_EQ(t, lmb_memory_size(), 0x8001000ull);
    XT_EXPECT_EQ(t, lmb_memory_end(), 0x10001000ull);
}

// Ranges of 0x1000 bytes every 0x2000 leave gaps, so none of them merge and each uses up an entry.
static void lmb_list_full(xtest *t) {
    lmb_scratch s;
    for (u64 i = 0; i < MAX_LMB_REGIONS; i++)
        XT_ASSERT(t, lmb_reserve_range(i * 0x2000, 0x1000) == 0);
    XT_EXPECT_EQ(t, lmb_reserve_range(MAX_LMB_REGIONS * 0x2000, 0x1000), -1L);
    XT_EXPECT_EQ(t, lmb.reserved.cnt, (u32)MAX_LMB_REGIONS);
    // Merging still works in a full list.
    XT_EXPECT_EQ(t, lmb_reserve_range(0x1000, 0x1000), 2L);
    XT_EXPECT_EQ(t, lmb.reserved.cnt, (u32)MAX_LMB_REGIONS - 1);
}

static void lmb_remove(xtest *t) {
    {
        lmb_scratch s;
        lmb_add_memory(0x0, 0x10000);
        lmb_add_memory(0x20000, 0x10000);
        // A cut from the middle splits the entry: 0x4000 bytes remain below, and 0x10000 - 0x5000
        // = 0xb000 above.
        XT_EXPECT_EQ(t, lmb_remove_memory(0x4000, 0x1000), 0L);
        LIST_IS(t, lmb.memory, { 0x0, 0x4000 }, { 0x5000, 0xb000 }, { 0x20000, 0x10000 });
        // 0x8000 + 0x20000 ends at 0x28000, inside another entry. A removal has to lie within a
        // single entry.
        XT_EXPECT_EQ(t, lmb_remove_memory(0x8000, 0x20000), -1L); // spans two entries
        XT_EXPECT_EQ(t, lmb_remove_memory(0x0, 0x1000), 0L);      // same start
        XT_EXPECT_EQ(t, lmb_remove_memory(0xf000, 0x1000), 0L);   // same end
        XT_EXPECT_EQ(t, lmb_remove_memory(0x20000, 0x10000), 0L); // whole entry
        LIST_IS(t, lmb.memory, { 0x1000, 0x3000 }, { 0x5000, 0xa000 });
        XT_EXPECT_EQ(t, lmb_remove_memory(0x40000, 0x1000), -1L);
    }
    {
        // The last entry removed leaves the empty list.
        lmb_scratch s;
        lmb_add_memory(0x1000, 0x1000);
        XT_EXPECT_EQ(t, lmb_remove_memory(0x1000, 0x1000), 0L);
        // An empty list still has a count of 1, with one entry of base 0 and size 0.
        LIST_IS(t, lmb.memory, { 0, 0 });
    }
    {
        // A middle cut in a full list is refused and changes nothing.
        lmb_scratch s;
        for (u64 i = 0; i < MAX_LMB_REGIONS; i++)
            lmb_add_memory(i * 0x20000, 0x10000);
        // The split would need one more entry than the list can hold, so it must fail before the
        // first entry is shortened.
        XT_EXPECT_EQ(t, lmb_remove_memory(0x4000, 0x1000), -1L);
        XT_EXPECT_EQ(t, lmb.memory.region[0].size, 0x10000ull);
        XT_EXPECT_EQ(t, lmb.memory.cnt, (u32)MAX_LMB_REGIONS);
    }
}

static void lmb_alloc(xtest *t) {
    {
        lmb_scratch s;
        lmb_add_memory(0, 0x20000000);
        // The search runs downward from the limit: 0x10000000 - 0x1000 is 0x0ffff000. The next
        // request lands just below, and the two reservations merge.
        XT_EXPECT_EQ(t, lmb_alloc_below(0x1000, 0x1000, 0x10000000), 0x0ffff000ull);
        XT_EXPECT_EQ(t, lmb_alloc_below(0x1000, 0x1000, 0x10000000), 0x0fffe000ull);
        LIST_IS(t, lmb.reserved, { 0x0fffe000, 0x2000 });
        // Below a reservation that blocks the top, with the size rounded up.
        lmb_reserve_range(0x0f000000, 0xffe000);
        // The reservation above closes up with the earlier ones, so 0x0f000000 to 0x10000000 is
        // taken. The 0x10 bytes asked for are reserved as 0x1000, which the merged size of
        // 0x1001000 shows.
        XT_EXPECT_EQ(t, lmb_alloc_below(0x10, 0x1000, 0x10000000), 0x0efff000ull);
        LIST_IS(t, lmb.reserved, { 0x0efff000, 0x1001000 });
        // No limit: the top of the highest entry.
        XT_EXPECT_EQ(t, lmb_alloc_below(0x100, 0x100, ~0ull), 0x1fffff00ull);
        // A limit below the size finds nothing.
        XT_EXPECT_EQ(t, lmb_alloc_below(0x1000, 0x1000, 0x800), 0ull);
        // The four checks sit on the edges of the reserved block: its first and last byte are
        // inside, the byte after and the byte before are not.
        XT_EXPECT(t, lmb_address_is_reserved(0x0efff000));
        XT_EXPECT(t, lmb_address_is_reserved(0x0fffffff));
        XT_EXPECT(t, !lmb_address_is_reserved(0x10000000));
        XT_EXPECT(t, !lmb_address_is_reserved(0x0effefff));
    }
    {
        // Entries are tried from the highest; one starting at the limit is skipped.
        lmb_scratch s;
        lmb_add_memory(0x0, 0x1000000);
        lmb_add_memory(0x2000000, 0x1000000);
        XT_EXPECT_EQ(t, lmb_alloc_below(0x1000, 0x1000, ~0ull), 0x2fff000ull);
        // The upper entry starts exactly at the limit, so the block comes from the top of the
        // lower one, 0x1000000 - 0x1000.
        XT_EXPECT_EQ(t, lmb_alloc_below(0x1000, 0x1000, 0x2000000), 0xfff000ull);
        // An entry smaller than the size is skipped.
        XT_EXPECT_EQ(t, lmb_alloc_below(0x1800000, 0x1000, ~0ull), 0ull);
    }
    {
        // Base 0 is never handed out.
        lmb_scratch s;
        lmb_add_memory(0x0, 0x2000);
        lmb_reserve_range(0x1000, 0x1000);
        // The one free page is at 0, and 0 is also the failure result, so that page cannot be
        // given out. The check below shows it was not reserved either.
        XT_EXPECT_EQ(t, lmb_alloc_below(0x1000, 0x1000, ~0ull), 0ull);
        XT_EXPECT(t, !lmb_address_is_reserved(0x0));
    }
    {
        // Limit 0 is the end of low memory once that is known.
        lmb_scratch s;
        XT_ASSERT(t, lowmem_end != 0);
        // Memory reaches past lowmem_end, so a block just below lowmem_end proves that the limit
        // was applied and not merely the end of memory.
        lmb_add_memory(0, lowmem_end + 0x10000000);
        XT_EXPECT_EQ(t, lmb_alloc_below(0x1000, 0x1000, 0), lowmem_end - 0x1000);
        XT_EXPECT_EQ(t, lmb_alloc_anywhere(0x1000, 0x1000), lowmem_end - 0x2000);
    }
    {
        lmb_scratch s;
        lmb_add_memory(0, 0x20000000);
        // Tells the allocator which node a start address belongs to and where that node's part of
        // the range ends. Node 0 lies below 0x10000000 and node 1 above, so one memory entry
        // covers both.
        auto split = [](u64 start, u64 end, int *nid) -> u64 {
            *nid = start < 0x10000000 ? 0 : 1;
            return start < 0x10000000 ? min(end, 0x10000000ull) : end;
        };
        XT_EXPECT_EQ(t, lmb_alloc_on_node(0x1000, 0x1000, 0, split), 0x0ffff000ull);
        XT_EXPECT_EQ(t, lmb_alloc_on_node(0x1000, 0x1000, 1, split), 0x1ffff000ull);
    }
}

static void lmb_memory_limit(xtest *t) {
    {
        lmb_scratch s;
        lmb_add_memory(0, 0x10000000);
        lmb_reserve_range(0x1000, 0x1000);
        // A limit of 0 means no limit, and both lists stay as they are.
        lmb_apply_memory_limit(0);
        LIST_IS(t, lmb.memory, { 0, 0x10000000 });
        LIST_IS(t, lmb.reserved, { 0x1000, 0x1000 });
    }
    {
        // Smaller than the first entry: one entry left, reservations above it dropped or cut.
        lmb_scratch s;
        lmb_add_memory(0, 0x10000000);
        lmb_add_memory(0x20000000, 0x10000000);
        lmb_reserve_range(0x1000, 0x1000);
        lmb_reserve_range(0x3ff000, 0x2000);
        lmb_reserve_range(0x400000, 0x1000);
        lmb_reserve_range(0x8000000, 0x1000);
        lmb_reserve_range(0x20000000, 0x1000);
        // The reservation at 0x3ff000 crosses the limit and is cut from 0x2000 to 0x1000 bytes;
        // those starting at 0x400000 or higher are dropped.
        lmb_apply_memory_limit(0x400000);
        LIST_IS(t, lmb.memory, { 0, 0x400000 });
        LIST_IS(t, lmb.reserved, { 0x1000, 0x1000 }, { 0x3ff000, 0x1000 });
        XT_EXPECT_EQ(t, lmb.rmo_size, 0x400000ull);
    }
    {
        // Running out in the second entry; everything reserved above goes.
        lmb_scratch s;
        lmb_add_memory(0, 0x10000000);
        lmb_add_memory(0x20000000, 0x10000000);
        lmb_add_memory(0x40000000, 0x10000000);
        lmb_reserve_range(0x48000000, 0x1000);
        // The limit counts bytes of memory, not addresses. The first entry uses 0x10000000,
        // leaving 0x8000000 for the second, so memory ends at 0x28000000 and the third entry is
        // gone.
        lmb_apply_memory_limit(0x18000000);
        LIST_IS(t, lmb.memory, { 0, 0x10000000 }, { 0x20000000, 0x8000000 });
        LIST_IS(t, lmb.reserved, { 0, 0 });
        XT_EXPECT_EQ(t, lmb.rmo_size, 0x10000000ull);
        XT_EXPECT_EQ(t, lmb_memory_end(), 0x28000000ull);
    }
}

static void lmb_lookups(xtest *t) {
    lmb_scratch s;
    XT_EXPECT(t, !lmb_address_is_reserved(0)); // the empty list holds nothing
    lmb_add_memory(0x1000, 0x1000);
    lmb_add_memory(0x4000, 0x2000);
    static const struct {
        range req;
        int rc;
        // What the request holds afterwards: the part inside the first entry it meets, or the
        // unchanged request when the result is -1. For example, 0x3000+0x2000 ends at 0x5000 and
        // is clipped to 0x4000+0x1000.
        range clipped;
    } cases[] = {
        { { 0x1800, 0x1000 }, 0, { 0x1800, 0x800 } },
        { { 0x0, 0x5000 }, 0, { 0x1000, 0x1000 } },
        { { 0x3000, 0x2000 }, 0, { 0x4000, 0x1000 } },
        { { 0x2000, 0x1000 }, -1, { 0x2000, 0x1000 } },
        { { 0x8000, 0x1000 }, -1, { 0x8000, 0x1000 } },
    };
    for (auto &c : cases) {
        lmb_property p = { c.req.base, c.req.size };
        // The request is clipped in place, so each case works on a fresh copy.
        int rc = lmb_find_overlap(&p);
        if (rc != c.rc || p.base != c.clipped.base || p.size != c.clipped.size)
            xtest_fail(t, __FILE__, __LINE__, "0x%llx+0x%llx: %d 0x%llx+0x%llx", c.req.base,
                       c.req.size, rc, p.base, p.size);
    }
    // 0x5fff is the last byte of the second entry, so index 1 comes back. The next request exactly
    // fills the gap and touches neither entry, and the last reaches one byte into the first.
    XT_EXPECT_EQ(t, lmb_overlapping_region(&lmb.memory, 0x5fff, 0x10), 1L);
    XT_EXPECT_EQ(t, lmb_overlapping_region(&lmb.memory, 0x2000, 0x2000), -1L);
    XT_EXPECT_EQ(t, lmb_overlapping_region(&lmb.memory, 0x0, 0x1001), 0L);
}

static void lmb_dump(xtest *t) {
    lmb_scratch s;
    lmb_add_memory(0, 0x10000000);
    lmb_reserve_range(0x1000, 0x2000);
    // Taken before the dump, which is expected to print the total as memory.size.
    lmb_sum_memory();
    u32 mark = log_mark();
    lmb_dump_config();
    XT_EXPECT_EQ(t, log_mark(), mark); // silent without the debug flag

    // A writable array, not a literal, is handed to the option parser. The flag it sets goes away
    // when the guard restores lmb.
    static char option[] = "lmb=debug";
    early_options_parse(option);
    XT_EXPECT(t, lmb.debug);
    lmb_dump_config();
    const char *text = log_since(mark, log, sizeof(log));
    static const char *const lines[] = {
        "LMB configuration:\n",
        " rmo_size    = 0x10000000\n",
        " memory.size = 0x10000000\n",
        " memory.cnt  = 0x1\n",
        " memory[0x0]\t0x0000000000000000 - 0x000000000fffffff, 0x10000000 bytes\n",
        " reserved.cnt  = 0x1\n",
        " reserved[0x0]\t0x0000000000001000 - 0x0000000000002fff, 0x2000 bytes\n",
    };
    // Each line is searched for separately, so other messages in the log do no harm. The end
    // addresses are inclusive: 0x10000000 bytes from 0 end at 0x0fffffff.
    for (const char *l : lines)
        if (!strstr(text, l))
            xtest_fail(t, __FILE__, __LINE__, "no \"%s\" in the dump", l);
}

XTEST_SUITE(lmb,
    XTEST_CASE(lmb_add_merges),
    XTEST_CASE(lmb_list_full),
    XTEST_CASE(lmb_remove),
    XTEST_CASE(lmb_alloc),
    XTEST_CASE(lmb_memory_limit),
    XTEST_CASE(lmb_lookups),
    XTEST_CASE(lmb_dump));
