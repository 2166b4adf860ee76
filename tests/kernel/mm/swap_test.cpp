// Swap slots on areas made in memory: allocation across priorities, the
// cluster search, counts and the cache bit, saturation, the read-ahead
// window, and the swap token.
#include <xumel/mm.h>
#include <xumel/mm_types.h>
#include <xumel/string.h>
#include <xumel/swapfile.h>
#include <xumel/vmalloc.h>
#include <xumel/vmstat.h>
#include <mm/swap_internal.h>
#include <tests/kernel/framework/xtest.h>

// An area of slots pages with no device, in the order at prio.
struct mem_area {
    int type = -1;
    swap_area *a = nullptr;

    mem_area(u32 slots, int prio) {
        u16 *map = (u16 *)vmalloc(slots * sizeof(u16));
        if (!map)
            return;
        memset(map, 0, slots * sizeof(u16));
        spin_guard g(&swap_area_lock);
        unsigned i;
        for (i = 0; i < swap_area_count; i++)
            if (!(swap_area_table[i].flags & AREA_USED))
                break;
        if (i >= MAX_SWAP_AREAS) {
            vfree(map);
            return;
        }
        if (i == swap_area_count)
            swap_area_count++;
        a = &swap_area_table[i];
        memset(a, 0, sizeof(*a));
        a->flags = AREA_USED;
        a->priority = prio;
        a->next_area = -1;
        INIT_LIST_HEAD(&a->extents);
        a->slot_map = map;
        map[0] = SLOT_BAD;
        a->slot_count = slots;
        a->usable_slots = slots - 1;
        a->lowest_free = 1;
        a->highest_free = slots - 1;
        a->next_slot = 1;
        type = (int)i;
        swap_area_enable(type);
    }
    ~mem_area() {
        if (!a)
            return;
        spin_lock(&swap_area_lock);
        int prev = -1;
        for (int i = swap_area_order.first; i >= 0 && i != type; i = swap_area_table[i].next_area)
            prev = i;
        // Slots still held leave the counters with the area.
        free_swap_slots += a->used_slots;
        swap_area_disable(type, prev);
        u16 *map = a->slot_map;
        a->slot_map = nullptr;
        a->flags = 0;
        spin_unlock(&swap_area_lock);
        vfree(map);
    }
    u16 word(u32 slot) const { return a->slot_map[slot]; }
    swp_entry_t entry(u32 slot) const { return swp_entry((unsigned)type, slot); }
};

// Areas of one priority take turns; a lower one waits until both are full.
static void slots_by_priority(xtest *t) {
    mem_area a(64, 1), b(64, 1), c(64, 0);
    XT_ASSERT(t, a.a && b.a && c.a);
    static swp_entry_t got[200];
    int n = 0;
    int last = -1;
    for (; n < 126; n++) {
        got[n] = swap_slot_alloc();
        XT_ASSERT(t, got[n]);
        int type = (int)swp_type(got[n]);
        XT_EXPECT(t, type == a.type || type == b.type);
        XT_EXPECT(t, type != last);
        last = type;
    }
    XT_EXPECT_EQ(t, a.a->used_slots, 63u);
    XT_EXPECT_EQ(t, b.a->highest_free, 0u);
    got[n] = swap_slot_alloc();
    XT_EXPECT_EQ(t, (int)swp_type(got[n]), c.type);
    XT_EXPECT_EQ(t, c.word(swp_offset(got[n])), SLOT_CACHED);
    n++;
    // A freed slot of the higher priority is taken again first.
    swap_slot_put_cache(got[5]);
    swp_entry_t again = swap_slot_alloc();
    XT_EXPECT_EQ(t, again, got[5]);
    got[5] = again;
    for (int i = 0; i < n; i++)
        swap_slot_put_cache(got[i]);
    XT_EXPECT_EQ(t, a.a->used_slots + b.a->used_slots + c.a->used_slots, 0u);
}

// With 256 free slots an allocation looks for a free run of that length
// from the lowest free slot; with fewer it takes the next free one.
static void cluster_search(xtest *t) {
    {
        mem_area a(1024, 3);
        XT_ASSERT(t, a.a);
        spin_lock(&swap_area_lock);
        a.a->slot_map[100] = 1;
        a.a->used_slots++;
        free_swap_slots--;
        spin_unlock(&swap_area_lock);
        swp_entry_t e = swap_slot_alloc();
        XT_EXPECT_EQ(t, swp_offset(e), 101ul);
        swp_entry_t f = swap_slot_alloc();
        XT_EXPECT_EQ(t, swp_offset(f), 102ul);
        swap_slot_put_cache(e);
        swap_slot_put_cache(f);
        swap_slot_put(a.entry(100));
    }
    {
        mem_area a(200, 3);
        XT_ASSERT(t, a.a);
        a.a->next_slot = 150;
        swp_entry_t e = swap_slot_alloc();
        XT_EXPECT_EQ(t, swp_offset(e), 150ul);
        a.a->next_slot = 199;
        a.a->slot_map[199] = 1;
        swp_entry_t f = swap_slot_alloc();
        // Past the highest free slot the scan wraps to the one after the
        // lowest free slot.
        XT_EXPECT_EQ(t, swp_offset(f), 2ul);
        a.a->slot_map[199] = 0;
        swap_slot_put_cache(e);
        swap_slot_put_cache(f);
    }
}

// Users and the cache bit through dup, claim and the puts.
static void counts_and_cache_bit(xtest *t) {
    mem_area a(16, 3);
    XT_ASSERT(t, a.a);
    swp_entry_t e = swap_slot_alloc();
    XT_ASSERT(t, e);
    u32 off = swp_offset(e);
    static const struct {
        int op; // 0 dup, 1 claim, 2 put, 3 put_cache
        int result;
        u16 word;
    } steps[] = {
        { 0, 0, 0x8001 }, { 1, -EEXIST, 0x8001 }, { 3, 0, 0x0001 }, { 1, 0, 0x8001 },
        { 0, 0, 0x8002 }, { 2, 0, 0x8001 }, { 2, 0, 0x8000 }, { 0, 0, 0x8001 },
        { 2, 0, 0x8000 }, { 3, 0, 0 }, { 0, -ENOENT, 0 }, { 1, -ENOENT, 0 },
    };
    for (auto &s : steps) {
        int r = 0;
        if (s.op == 0)
            r = swap_slot_dup(e);
        else if (s.op == 1)
            r = swap_slot_claim_cache(e);
        else if (s.op == 2)
            swap_slot_put(e);
        else
            swap_slot_put_cache(e);
        XT_EXPECT_EQ(t, r, s.result);
        XT_EXPECT_EQ(t, a.word(off), s.word);
    }
    XT_EXPECT_EQ(t, a.a->used_slots, 0u);
    // Foreign, bad and out-of-range entries.
    XT_EXPECT_EQ(t, swap_slot_dup(swp_entry(SWP_MIGRATION_READ, 5)), -EINVAL);
    XT_EXPECT_EQ(t, swap_slot_dup(swp_entry(SWP_MIGRATION_WRITE, 5)), -EINVAL);
    XT_EXPECT_EQ(t, swap_slot_dup(a.entry(0)), -EINVAL);
    XT_EXPECT_EQ(t, swap_slot_dup(a.entry(16)), -EINVAL);
    XT_EXPECT_EQ(t, swap_slot_dup(swp_entry(29, 1)), -EINVAL);
    XT_EXPECT_EQ(t, swap_slot_free_and_cache(swp_entry(SWP_MIGRATION_WRITE, 5)), 1);
    XT_EXPECT_EQ(t, swap_slot_free_and_cache(a.entry(3)), 0);
    // A free slot put: reported, nothing changes.
    swap_slot_put(a.entry(3));
    XT_EXPECT_EQ(t, a.word(3), 0);
}

// A count saturates at 0x7ffe, is never dropped, and warns five times.
static void saturation(xtest *t) {
    mem_area a(16, 3);
    XT_ASSERT(t, a.a);
    dup_overflow_reports = 0;
    static swp_entry_t e[7];
    for (int i = 0; i < 7; i++) {
        e[i] = swap_slot_alloc();
        XT_ASSERT(t, e[i]);
    }
    spin_lock(&swap_area_lock);
    for (int i = 0; i < 7; i++)
        a.a->slot_map[swp_offset(e[i])] = SLOT_CACHED | (SLOT_COUNT_MAX - 2);
    spin_unlock(&swap_area_lock);
    for (int i = 0; i < 7; i++) {
        XT_EXPECT_EQ(t, swap_slot_dup(e[i]), 0);
        XT_EXPECT_EQ(t, a.word(swp_offset(e[i])), SLOT_CACHED | (SLOT_COUNT_MAX - 1));
        XT_EXPECT_EQ(t, swap_slot_dup(e[i]), 0);
        XT_EXPECT_EQ(t, swap_slot_dup(e[i]), 0);
        XT_EXPECT_EQ(t, a.word(swp_offset(e[i])), SLOT_CACHED | SLOT_COUNT_MAX);
        swap_slot_put(e[i]);
        XT_EXPECT_EQ(t, a.word(swp_offset(e[i])), SLOT_CACHED | SLOT_COUNT_MAX);
    }
    XT_EXPECT_EQ(t, dup_overflow_reports, 14u);
    spin_lock(&swap_area_lock);
    for (int i = 0; i < 7; i++)
        a.a->slot_map[swp_offset(e[i])] = SLOT_CACHED;
    spin_unlock(&swap_area_lock);
    for (int i = 0; i < 7; i++)
        swap_slot_put_cache(e[i]);
    dup_overflow_reports = 0;
}

// The read-ahead window: the aligned block of the slot, never slot 0, and
// only the used, good slots next to it on either side.
static void readahead_window(xtest *t) {
    mem_area a(20, 3);
    XT_ASSERT(t, a.a);
    int saved = page_cluster;
    static const struct {
        int cluster;
        u32 target;
        const char *used; // one letter a slot: u used, b bad, . free
        unsigned count;
        u32 start;
    } rows[] = {
        { 3, 10, "buuuuuuuuuuuuuuuuuuu", 8, 8 },
        { 3, 10, "buuuuuuuuuuu.uuuuuuu", 4, 8 },
        { 3, 10, "buuuuuuuubuuuuuuuuuu", 6, 10 },
        { 3, 2, "buuuuuuuuuuuuuuuuuuu", 7, 1 },
        { 3, 18, "buuuuuuuuuuuuuuuuuuu", 4, 16 },
        { 3, 10, "buuuuuuuu.u.uuuuuuuu", 0, 10 },
        { 2, 5, "buuuuuuuuuuuuuuuuuuu", 4, 4 },
        { 0, 10, "buuuuuuuuuuuuuuuuuuu", 0, 10 },
    };
    for (auto &r : rows) {

        page_cluster = r.cluster;
        for (u32 s = 1; s < 20; s++)
            a.a->slot_map[s] = r.used[s] == 'u' ? 1 : r.used[s] == 'b' ? SLOT_BAD : 0;
        u32 start = 0;
        XT_EXPECT_EQ(t, swap_readahead_window(a.entry(r.target), &start), r.count);
        XT_EXPECT_EQ(t, start, r.start);
    }
    page_cluster = saved;
    memset(a.a->slot_map + 1, 0, 19 * sizeof(u16));
    // An entry of no area reads nothing around it.
    u32 start;
    XT_EXPECT_EQ(t, swap_readahead_window(swp_entry(29, 3), &start), 0u);
}

// The token goes to the first faulter; another gains priority by faulting
// at a shorter interval than before, loses it otherwise, and takes the
// token when it passes the holder.
static void swap_token(xtest *t) {
    static mm_struct x, y;
    memset(&x, 0, sizeof(x));
    memset(&y, 0, sizeof(y));
    mm_struct *saved = swap_token_holder;
    swap_token_holder = nullptr;
    swap_token_take(&x);
    XT_EXPECT(t, swap_token_holder == &x);
    XT_EXPECT_EQ(t, x.token_priority, 2ul);
    swap_token_take(&x);
    XT_EXPECT_EQ(t, x.token_priority, 4ul);
    y.token_priority = 4;
    swap_token_take(&y);
    XT_EXPECT_EQ(t, y.token_priority, 3ul);
    XT_EXPECT(t, y.token_interval >= 3);
    swap_token_take(&y);
    XT_EXPECT_EQ(t, y.token_priority, 4ul);
    XT_EXPECT_EQ(t, y.token_interval, 1ul);
    XT_EXPECT(t, swap_token_holder == &x);
    y.token_interval = ~0ul;
    swap_token_take(&y);
    XT_EXPECT(t, swap_token_holder == &y);
    XT_EXPECT_EQ(t, y.token_priority, 7ul);
    swap_token_take(&y);
    XT_EXPECT_EQ(t, y.token_priority, 9ul);
    swap_token_drop(&x);
    XT_EXPECT(t, swap_token_holder == &y);
    swap_token_drop(&y);
    XT_EXPECT(t, swap_token_holder == nullptr);
    swap_token_holder = saved;
}

// An area taken out of use for its drain still counts its used slots as
// free and total swap, so sysinfo's figures do not drop while it drains.
static void sysinfo_while_draining(xtest *t) {
    sysinfo before = {}, on = {}, draining = {}, after = {};
    swap_fill_sysinfo(&before);
    {
        mem_area a(64, 2);
        XT_ASSERT(t, a.a);
        swp_entry_t got[10];
        for (int i = 0; i < 10; i++) {
            got[i] = swap_slot_alloc();
            XT_ASSERT(t, swp_type(got[i]) == (unsigned)a.type);
        }
        swap_fill_sysinfo(&on);
        XT_EXPECT_EQ(t, on.totalswap - before.totalswap, 63ul);
        XT_EXPECT_EQ(t, on.freeswap - before.freeswap, 53ul);
        int prev = -1;
        spin_lock(&swap_area_lock);
        for (int i = swap_area_order.first; i >= 0 && i != a.type; i = swap_area_table[i].next_area)
            prev = i;
        swap_area_disable(a.type, prev);
        spin_unlock(&swap_area_lock);
        swap_fill_sysinfo(&draining);
        XT_EXPECT_EQ(t, draining.totalswap - before.totalswap, 10ul);
        XT_EXPECT_EQ(t, draining.freeswap, before.freeswap);
        spin_lock(&swap_area_lock);
        swap_area_enable(a.type);
        spin_unlock(&swap_area_lock);
        for (int i = 0; i < 10; i++)
            swap_slot_put_cache(got[i]);
    }
    swap_fill_sysinfo(&after);
    XT_EXPECT_EQ(t, after.totalswap, before.totalswap);
    XT_EXPECT_EQ(t, after.freeswap, before.freeswap);
}

XTEST_SUITE(mm_swap, XTEST_CASE(slots_by_priority), XTEST_CASE(cluster_search), XTEST_CASE(sysinfo_while_draining),
            XTEST_CASE(counts_and_cache_bit), XTEST_CASE(saturation), XTEST_CASE(readahead_window),
            XTEST_CASE(swap_token));
