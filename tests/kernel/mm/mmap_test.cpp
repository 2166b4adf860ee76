// Process mappings: mmap's and munmap's argument errors, placement and the
// hint, merging with neighbours, splits at munmap, lookup with its cache,
// the free-area search with its gap cache, brk, stack growth, and the
// committed-memory accounting under the three overcommit policies.
#include <mm/mm_internal.h>
#include <mm/mmap_internal.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/fs.h>
#include <xumel/rwsem.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/mmzone.h>
#include <xumel/sched_signal.h>
#include <xumel/swap.h>
#include <tests/kernel/framework/xtest.h>

#include "mapping_check.h"
#include <mm/mmap_internal.h>

static const unsigned long RW = PROT_READ | PROT_WRITE;
static const unsigned long BASE = 0x40000000;
static const unsigned long P = PAGE_SIZE;

static unsigned long pg(unsigned long addr) { return addr >> PAGE_SHIFT; }

// Every refused call leaves no mapping and no charge behind.
static void mmap_bad_input(xtest *t) {
    struct bad_mmap {
        const char *what;
        unsigned long addr, len, prot, flags, fd;
        long err;
    };
    const unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS;
    static const bad_mmap cases[] = {
        { "length 0", 0, 0, RW, anon, ~0UL, -EINVAL },
        { "within a page of 4 GB", 0, 0xfffff001, RW, anon, ~0UL, -ENOMEM },
        { "larger than user space", 0, TASK_SIZE + P, RW, anon, ~0UL, -ENOMEM },
        { "no type", 0, P, RW, MAP_ANONYMOUS, ~0UL, -EINVAL },
        { "both types", 0, P, RW, MAP_ANONYMOUS | MAP_SHARED | MAP_PRIVATE, ~0UL, -EINVAL },
        { "fixed past the top", TASK_SIZE - P, 2 * P, RW, anon | MAP_FIXED, ~0UL, -ENOMEM },
        { "fixed unaligned", BASE + 0x800, P, RW, anon | MAP_FIXED, ~0UL, -EINVAL },
        { "huge anonymous", 0, P, RW, anon | MAP_HUGETLB, ~0UL, -ENOSYS },
        { "huge file", 0, P, RW, MAP_PRIVATE | MAP_HUGETLB, 3, -EINVAL },
        { "no such descriptor", 0, P, RW, MAP_PRIVATE, 3, -EBADF },
    };
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    s64 committed = committed_pages;
    for (const bad_mmap &c : cases) {
        long r = mmap_syscall_body(c.addr, c.len, c.prot, c.flags, c.fd, 0);
        if (r != c.err)
            xtest_fail(t, __FILE__, __LINE__, "%s: %ld, want %ld", c.what, r, c.err);
        XT_EXPECT_EQ(t, mm_vma_count_now(mm), 0);
        XT_EXPECT_EQ(t, committed_pages, committed);
    }

    XT_ASSERT(t, map_anon(BASE, 2 * P, RW, MAP_FIXED) == (long)BASE);
    struct bad_munmap {
        unsigned long addr, len;
        long err;
    };
    static const bad_munmap unmaps[] = {
        { BASE + 0x10, P, -EINVAL },        // unaligned start
        { BASE, 0, -EINVAL },               // nothing to remove
        { TASK_SIZE + P, P, -EINVAL },      // beyond user space
        { BASE, TASK_SIZE - BASE + P, -EINVAL },
        { BASE + 8 * P, P, 0 },             // a hole
    };
    for (const bad_munmap &u : unmaps)
        XT_EXPECT_EQ(t, sys_munmap(u.addr, u.len), u.err);
    const vma_row whole[] = { { 0, 2, pg(BASE) } };
    expect_layout(t, mm, BASE, whole, 1);
    mm_fixture_destroy(mm);
}

// A hint is honoured when free; below the minimum address it moves up to it.
static void mmap_placement(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    unsigned long saved = mmap_min_addr;
    {
        mm_switch_guard g(mm);
        mmap_min_addr = 0x10000;
        XT_EXPECT_EQ(t, map_anon(0x3123, P, RW), 0x10000L);
        mmap_min_addr = saved;
        XT_EXPECT_EQ(t, map_anon(BASE + 0x123, P, RW), (long)BASE);
        // Taken: the search starts at the mapping base.
        XT_EXPECT_EQ(t, map_anon(BASE, P, PROT_READ), (long)TASK_UNMAPPED_BASE);
    }
    mm_fixture_destroy(mm);
}

// Below the minimum address only the raw-I/O capability may map, fixed or
// through brk.
static void mmap_low_address(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    in_thread_with_mm(mm, [&] {
        XT_EXPECT_EQ(t, map_anon(0, P, RW, MAP_FIXED), 0L);
        XT_EXPECT_EQ(t, sys_munmap(0, P), 0);
        XT_ASSERT(t, drop_capability(PRIV_RAW_IO) == 0);
        XT_EXPECT_EQ(t, map_anon(0, P, RW, MAP_FIXED), (long)-EPERM);
        XT_EXPECT_EQ(t, map_anon(mmap_min_addr, P, RW, MAP_FIXED), (long)mmap_min_addr);
        anon_down_write(&mm->mmap_sem);
        XT_EXPECT_EQ(t, do_brk(0, P), (unsigned long)-EPERM);
        anon_up_write(&mm->mmap_sem);
        XT_EXPECT_EQ(t, mm_vma_count_now(mm), 1);
    });
    mm_fixture_destroy(mm);
}

// Adjacent anonymous mappings with equal flags become one; other flags stay
// apart. A fixed mapping over others removes what it covers, splitting the
// mappings that straddle its ends.
static void mmap_merge_and_replace(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_EXPECT_EQ(t, map_anon(BASE, 2 * P, RW, MAP_FIXED), (long)BASE);
    XT_EXPECT_EQ(t, map_anon(BASE + 2 * P, 2 * P, RW, MAP_FIXED), (long)(BASE + 2 * P));
    XT_EXPECT_EQ(t, mm_vma_count_now(mm), 1);
    XT_EXPECT_EQ(t, map_anon(BASE + 4 * P, P, PROT_READ, MAP_FIXED), (long)(BASE + 4 * P));
    XT_EXPECT_EQ(t, map_anon(BASE + 6 * P, 4 * P, RW, MAP_FIXED), (long)(BASE + 6 * P));
    const vma_row before[] = { { 0, 4, pg(BASE) }, { 4, 5, pg(BASE) + 4 }, { 6, 10, pg(BASE) + 6 } };
    expect_layout(t, mm, BASE, before, 3);

    XT_EXPECT_EQ(t, map_anon(BASE + 2 * P, 6 * P, PROT_READ, MAP_FIXED), (long)(BASE + 2 * P));
    const vma_row after[] = { { 0, 2, pg(BASE) }, { 2, 8, pg(BASE) + 2 }, { 8, 10, pg(BASE) + 8 } };
    expect_layout(t, mm, BASE, after, 3);
    mm_fixture_destroy(mm);
}

// munmap of the middle page leaves two mappings; at max_map_count that
// split is refused and nothing changes.
static void munmap_middle(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(BASE, 3 * P, RW, MAP_FIXED) == (long)BASE);
    XT_ASSERT(t, map_anon(BASE + 8 * P, 3 * P, RW, MAP_FIXED) == (long)(BASE + 8 * P));
    XT_EXPECT_EQ(t, sys_munmap(BASE + P, 1), 0); // a partial page is a page
    const vma_row split[] = { { 0, 1, pg(BASE) }, { 2, 3, pg(BASE) + 2 }, { 8, 11, pg(BASE) + 8 } };
    expect_layout(t, mm, BASE, split, 3);

    int saved = max_map_count;
    max_map_count = mm_vma_count_now(mm);
    XT_EXPECT_EQ(t, sys_munmap(BASE + 9 * P, P), -ENOMEM);
    max_map_count = saved;
    expect_layout(t, mm, BASE, split, 3);
    mm_fixture_destroy(mm);
}

// A space without a record has no semaphore to take: find_vma answers it
// with none.
static vm_area_struct *find_vma_no_space(unsigned long addr) NO_THREAD_SAFETY_ANALYSIS {
    return find_vma(nullptr, addr);
}

// A lookup in a hole gives the mapping above; above all, none. The cache
// holds the last hit until munmap clears it.
static void find_vma_lookup(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(BASE, 2 * P, RW, MAP_FIXED) == (long)BASE);
    XT_ASSERT(t, map_anon(BASE + 4 * P, 2 * P, PROT_READ, MAP_FIXED) == (long)(BASE + 4 * P));
    vm_area_struct *low = mm_find_vma_now(mm, BASE), *high = mm_find_vma_now(mm, BASE + 3 * P);
    XT_EXPECT_EQ(t, high->start, BASE + 4 * P);
    XT_EXPECT(t, mm_last_vma_now(mm) == high);
    XT_EXPECT(t, mm_find_vma_now(mm, BASE + 6 * P) == nullptr);
    XT_EXPECT(t, find_vma_no_space(BASE) == nullptr);

    {
        rwsem_read_guard r(&mm->mmap_sem);
        vm_area_struct *prev;
        XT_EXPECT(t, find_vma_with_prev(mm, BASE + 3 * P, &prev) == high && prev == low);
        XT_EXPECT(t, find_vma_with_prev(mm, BASE + 7 * P, &prev) == nullptr && prev == high);
        XT_EXPECT(t, find_vma_with_prev(mm, BASE - P, &prev) == low && prev == nullptr);
    }

    XT_EXPECT_EQ(t, sys_munmap(BASE + 4 * P, 2 * P), 0);
    XT_EXPECT(t, mm_last_vma_now(mm) == nullptr);
    mm_fixture_destroy(mm);
}

static vm_area_struct *fault_lookup(mm_struct *mm, unsigned long addr) {
    rwsem_read_guard g(&mm->mmap_sem);
    return find_vma_fault(mm, addr);
}

// The fault lookup's two entries: the mapping held before answers an
// alternation, the neighbour a step, the tree the rest; a lookup above every
// mapping changes neither. munmap clears both, and a merge that frees the
// mapping held before moves it to the survivor.
static void find_vma_fault_cache(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    XT_ASSERT(t, map_anon(BASE, 2 * P, RW, MAP_FIXED) == (long)BASE);
    XT_ASSERT(t, map_anon(BASE + 4 * P, 2 * P, PROT_READ, MAP_FIXED) == (long)(BASE + 4 * P));
    XT_ASSERT(t, map_anon(BASE + 8 * P, 2 * P, RW, MAP_FIXED) == (long)(BASE + 8 * P));
    vm_area_struct *a = mm_find_vma_now(mm, BASE), *b = mm_find_vma_now(mm, BASE + 4 * P),
                   *c = mm_find_vma_now(mm, BASE + 8 * P);
    XT_ASSERT(t, a && b && c && a != b && b != c);
    // An unmapping empties the cache.
    XT_ASSERT(t, map_anon(BASE + 12 * P, P, PROT_READ, MAP_FIXED) == (long)(BASE + 12 * P));
    XT_ASSERT(t, sys_munmap(BASE + 12 * P, P) == 0);
    enum { A, B, C, NONE };
    vm_area_struct *const by[] = { a, b, c, nullptr };
    struct lookup {
        const char *what;
        unsigned long page;
        int found, last, before;
    };
    static const lookup steps[] = {
        { "empty, tree", 0, A, A, NONE },
        { "tree", 9, C, C, A },
        { "held before", 1, A, A, C },
        { "neighbour", 5, B, B, A },
        { "hole, tree", 7, C, C, B },
        { "cached", 8, C, C, B },
        { "above all", 20, NONE, C, B },
    };
    for (const lookup &s : steps) {
        XT_CASE_EQ(t, s.what, fault_lookup(mm, BASE + s.page * P), by[s.found]);
        XT_CASE_EQ(t, s.what, mm_last_vma_now(mm), by[s.last]);
        XT_CASE_EQ(t, s.what, mm_last_vma_before_now(mm), by[s.before]);
    }

    XT_EXPECT_EQ(t, sys_munmap(BASE + 4 * P, 2 * P), 0);
    XT_EXPECT(t, mm_last_vma_now(mm) == nullptr);
    XT_EXPECT(t, mm_last_vma_before_now(mm) == nullptr);

    // a [0, 2) and c [8, 10) joined by [2, 8): c's record goes.
    XT_EXPECT(t, fault_lookup(mm, BASE + 8 * P) == c);
    XT_EXPECT(t, fault_lookup(mm, BASE) == a);
    XT_EXPECT(t, mm_last_vma_before_now(mm) == c);
    XT_ASSERT(t, map_anon(BASE + 2 * P, 6 * P, RW, MAP_FIXED) == (long)(BASE + 2 * P));
    vm_area_struct *joined = mm_find_vma_now(mm, BASE);
    XT_EXPECT_EQ(t, mm_vma_count_now(mm), 1);
    XT_EXPECT_EQ(t, joined->end, BASE + 10 * P);
    XT_EXPECT(t, mm_last_vma_before_now(mm) == joined);
    XT_EXPECT(t, fault_lookup(mm, BASE + 9 * P) == joined);
    mm_fixture_destroy(mm);
}

struct free_area_search {
    unsigned long start, gap;
};
static free_area_search mm_search_now(mm_struct *mm) {
    rwsem_read_guard g(&mm->mmap_sem);
    return { mm->search_start, mm->gap_size_cache };
}

static int grow_stack(vm_area_struct *vma, unsigned long addr) {
    rwsem_read_guard g(&vma->mm->mmap_sem);
    return vma_grow_stack(vma, addr);
}

static vm_area_struct *find_or_grow(mm_struct *mm, unsigned long addr) {
    rwsem_read_guard g(&mm->mmap_sem);
    return vma_find_or_grow(mm, addr);
}

// The search remembers where it stopped and the largest hole it passed: a
// hole freed below the stop is found first, a request larger than every
// passed hole continues from the stop, and one that fits restarts low.
static void free_area_gap_cache(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    const unsigned long B = TASK_UNMAPPED_BASE;
    XT_ASSERT(t, map_anon(0, 2 * P, RW) == (long)B);
    XT_ASSERT(t, map_anon(0, 4 * P, PROT_READ) == (long)(B + 2 * P));
    XT_ASSERT(t, map_anon(0, 2 * P, RW | PROT_EXEC) == (long)(B + 6 * P));
    XT_EXPECT_EQ(t, mm_search_now(mm).start, B + 8 * P);

    XT_EXPECT_EQ(t, sys_munmap(B + 2 * P, 4 * P), 0);
    XT_EXPECT_EQ(t, mm_search_now(mm).start, B + 2 * P);
    XT_EXPECT_EQ(t, mm_search_now(mm).gap, ~0UL);
    XT_EXPECT_EQ(t, map_anon(0, 3 * P, PROT_READ), (long)(B + 2 * P));
    XT_EXPECT_EQ(t, map_anon(0, 4 * P, PROT_READ), (long)(B + 8 * P));
    XT_EXPECT_EQ(t, mm_search_now(mm).gap, P); // the page left at B + 5 pages
    XT_EXPECT_EQ(t, map_anon(0, P, PROT_EXEC), (long)(B + 5 * P));
    mm_fixture_destroy(mm);
}

// A special mapping's place from a hint, as the vDSO's is found: a free
// hint, aligned, is taken with the place its descent found; a taken or
// misaligned hint, or one too near the top, goes to the free-area search.
// Either way the mapping lands there, linked in order, made by the two
// calls or by the one that joins them and stores the base.
static page *special_test_pages[] = { nullptr };

static void special_area_placement(xtest *t) {
    struct special_case {
        const char *what;
        unsigned long taken_start, taken_end; // a mapping already there, or none
        unsigned long hint, len, align;
        unsigned long want;
        bool placed; // the hint's descent gave the place
    };
    const unsigned long H = 0x100000, L = 3 * P + 0x10000, A = 0x10000;
    const unsigned long B = TASK_UNMAPPED_BASE;
    static const special_case cases[] = {
        { "empty space", 0, 0, H, L, A, H, true },
        { "a neighbour right above", H + L, H + L + P, H, L, A, H, true },
        { "a neighbour right below", H - P, H, H, L, A, H, true },
        { "the hint's range taken", H + 2 * P, H + 3 * P, H, L, A, B, false },
        { "the hint inside a mapping", H - P, H + P, H, L, A, B, false },
        { "a mapping at the room's last page", H + L - P, H + L, H, L, A, B, false },
        { "a hint off the alignment", 0, 0, H + P, L, A, H + A, false },
        { "a hint too near the top", 0, 0, TASK_SIZE - P, 2 * P, A, B, false },
    };
    // Each case twice: by the two calls, then by the joined one.
    for (size_t run = 0; run < 2 * sizeof(cases) / sizeof(cases[0]); run++) {
        const special_case &c = cases[run / 2];
        const bool joined = run % 2;
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            mm_switch_guard g(mm);
            if (c.taken_end)
                XT_CASE_EQ(t, c.what, map_anon(c.taken_start, c.taken_end - c.taken_start, RW,
                                               MAP_FIXED),
                           c.taken_start);
            // The vDSO's search asks for its alignment's worth more than it maps.
            unsigned long total = mm->total_pages, len = c.len > A ? c.len - A : c.len;
            rwsem_write_guard w(&mm->mmap_sem);
            unsigned long addr = 1;
            if (!joined) {
                vma_place place;
                addr = special_area_find(mm, c.hint, c.len, c.align, &place);
                XT_CASE_EQ(t, c.what, place.link != nullptr, c.placed);
                XT_CASE_EQ(t, c.what,
                           mm_map_special_pages_at(mm, addr, len, MAPF_READ | MAPF_MAYREAD,
                                                   special_test_pages, &place),
                           0);
            } else {
                XT_CASE_EQ(t, c.what,
                           mm_map_special_pages_near(mm, c.hint, c.len, c.align, len,
                                                     MAPF_READ | MAPF_MAYREAD,
                                                     special_test_pages, &addr),
                           0);
            }
            XT_CASE_EQ(t, c.what, addr, c.want);
            vm_area_struct *vma = find_vma(mm, addr);
            XT_CASE_EQ(t, c.what, vma && vma->start == addr && vma->end == addr + len, 1);
            if (vma) {
                XT_CASE_EQ(t, c.what, vma->pgoff, pg(addr));
                XT_CASE_EQ(t, c.what, vma->vm_flags, MAPF_READ | MAPF_MAYREAD | MAPF_NOEXPAND);
            }
            XT_CASE_EQ(t, c.what, mm->total_pages, total + len / P);
            w.unlock();
            expect_mm_consistent(t, mm);
        }
        mm_fixture_destroy(mm);
    }
}

// brk below the code end and growth that would touch the next mapping
// leave the end as it was; growth and shrinking map and unmap pages.
static void brk_moves_heap_end(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    mm->code_end = BASE;
    mm->heap_start = mm->heap_end = BASE + 2 * P;
    XT_ASSERT(t, map_anon(BASE + 8 * P, P, PROT_READ, MAP_FIXED) == (long)(BASE + 8 * P));
    s64 committed = committed_pages;

    XT_EXPECT_EQ(t, sys_brk(BASE - P), (long)(BASE + 2 * P));
    XT_EXPECT_EQ(t, sys_brk(BASE + 5 * P + 100), (long)(BASE + 5 * P + 100));
    const vma_row grown[] = { { 2, 6, pg(BASE) + 2 }, { 8, 9, pg(BASE) + 8 } };
    expect_layout(t, mm, BASE, grown, 2);
    XT_EXPECT_EQ(t, committed_pages, committed + 4);
    XT_EXPECT(t, mm_find_vma_now(mm, BASE + 2 * P)->vm_flags & MAPF_ACCOUNT);

    XT_EXPECT_EQ(t, sys_brk(BASE + 7 * P + 1), (long)(BASE + 5 * P + 100)); // one free page must stay
    XT_EXPECT_EQ(t, sys_brk(BASE + 7 * P), (long)(BASE + 7 * P));
    XT_EXPECT_EQ(t, sys_brk(BASE + 3 * P), (long)(BASE + 3 * P));
    const vma_row shrunk[] = { { 2, 3, pg(BASE) + 2 }, { 8, 9, pg(BASE) + 8 } };
    expect_layout(t, mm, BASE, shrunk, 2);
    XT_EXPECT_EQ(t, committed_pages, committed + 1);
    mm_fixture_destroy(mm);
    XT_EXPECT_EQ(t, committed_pages, committed);
}

// A grow-down mapping grows by the pages a fault below it asks for, up to
// the stack limit; it never grows into the mapping below.
static void stack_growth(xtest *t) {
    const unsigned long top = 0x80000000;
    const unsigned long limit = task_rlimit(current, RLIMIT_STACK);
    XT_ASSERT(t, limit == 8 * 1024 * 1024);
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    s64 before = committed_pages;
    XT_ASSERT(t, map_anon(top - 16 * P, 16 * P, RW, MAP_FIXED | MAP_GROWSDOWN) == (long)(top - 16 * P));
    vm_area_struct *stack = mm_find_vma_now(mm, top - P);
    s64 committed = committed_pages;

    XT_EXPECT(t, find_or_grow(mm, top - 80 * P + 12) == stack);
    XT_EXPECT_EQ(t, stack->start, top - 80 * P);
    XT_EXPECT_EQ(t, stack->pgoff, pg(top) - 80);
    XT_EXPECT_EQ(t, mm->stack_pages, 80ul);
    XT_EXPECT_EQ(t, committed_pages, committed + 64);
    expect_mm_consistent(t, mm);

    // Never into the mapping below.
    XT_ASSERT(t, map_anon(top - 100 * P, 10 * P, RW, MAP_FIXED) == (long)(top - 100 * P));
    XT_EXPECT_EQ(t, grow_stack(stack, top - 95 * P), -ENOMEM);
    XT_EXPECT_EQ(t, grow_stack(stack, top - 90 * P), 0);
    XT_EXPECT_EQ(t, sys_munmap(top - 100 * P, 10 * P), 0);

    XT_EXPECT(t, find_or_grow(mm, top - limit - P) == nullptr);
    XT_EXPECT_EQ(t, stack->start, top - 90 * P);
    XT_EXPECT(t, find_or_grow(mm, top - limit) == stack);
    XT_EXPECT_EQ(t, stack->start, top - limit);
    expect_mm_consistent(t, mm);
    mm_fixture_destroy(mm);
    XT_EXPECT_EQ(t, committed_pages, before);
}

// A stack's growth counts its pages by the mapping's kind: a private
// one's as the stack's, a locked one's also as locked; each growth is
// charged. A shared one, its offset at 0, cannot grow below it: refused,
// with nothing counted or charged.
static void stack_growth_counts(xtest *t) {
    const unsigned long top = 0x80000000;
    static const struct {
        const char *what;
        unsigned long flags;
        int result;
        unsigned long stack, locked, total;
        s64 charged;
    } cases[] = {
        { "private", MAP_PRIVATE, 0, 4, 0, 4, 4 },
        { "locked", MAP_PRIVATE | MAP_LOCKED, 0, 4, 4, 4, 4 },
        { "shared", MAP_SHARED, -ENOMEM, 0, 0, 0, 0 },
    };
    for (const auto &c : cases) {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        s64 mapped = committed_pages;
        {
            mm_switch_guard g(mm);
            long r = mmap_syscall_body(top - 4 * P, 4 * P, RW,
                                       c.flags | MAP_FIXED | MAP_ANONYMOUS | MAP_GROWSDOWN, ~0UL, 0);
            XT_CASE_EQ(t, c.what, r, (long)(top - 4 * P));
            vm_area_struct *stack = mm_find_vma_now(mm, top - P);
            XT_ASSERT(t, stack);
            unsigned long stack0 = mm->stack_pages, shared0 = mm->shared_pages;
            unsigned long locked0 = mm->locked_pages, total0 = mm->total_pages;
            s64 committed = committed_pages;
            XT_CASE_EQ(t, c.what, grow_stack(stack, top - 8 * P), c.result);
            XT_CASE_EQ(t, c.what, stack->start, c.result ? top - 4 * P : top - 8 * P);
            XT_CASE_EQ(t, c.what, mm->stack_pages - stack0, c.stack);
            XT_CASE_EQ(t, c.what, mm->shared_pages - shared0, 0ul);
            XT_CASE_EQ(t, c.what, mm->locked_pages - locked0, c.locked);
            XT_CASE_EQ(t, c.what, mm->total_pages - total0, c.total);
            XT_CASE_EQ(t, c.what, committed_pages - committed, c.charged);
            expect_mm_consistent(t, mm);
        }
        s64 committed = committed_pages;
        mm_fixture_destroy(mm);
        // The teardown gives back the mapping's charge and the growth's.
        XT_CASE_EQ(t, c.what, committed - committed_pages, committed - mapped);
    }
}

// Private writable mappings are charged; read-only and shared ones are
// not; munmap and teardown give the charge back.
static void commit_charges(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    s64 committed = committed_pages;
    {
        mm_switch_guard g(mm);
        XT_ASSERT(t, map_anon(BASE, 4 * P, RW, MAP_FIXED) == (long)BASE);
        XT_EXPECT_EQ(t, committed_pages, committed + 4);
        XT_ASSERT(t, map_anon(BASE + 8 * P, 4 * P, PROT_READ, MAP_FIXED) == (long)(BASE + 8 * P));
        XT_ASSERT(t, map_anon(BASE + 16 * P, 4 * P, RW, MAP_FIXED | MAP_NORESERVE) ==
                     (long)(BASE + 16 * P));
        XT_EXPECT_EQ(t, committed_pages, committed + 4);
        XT_EXPECT_EQ(t, sys_munmap(BASE + P, P), 0);
        XT_EXPECT_EQ(t, committed_pages, committed + 3);
    }
    mm_fixture_destroy(mm);
    XT_EXPECT_EQ(t, committed_pages, committed);
}

// The admission rule of each policy, at its boundary.
static void overcommit_policies(xtest *t) {
    int saved_policy = overcommit_memory, saved_ratio = overcommit_ratio;
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm->total_pages = 3200;
    s64 base = committed_pages;

    // Always: admitted and counted, however much.
    overcommit_memory = 1;
    XT_EXPECT_EQ(t, vm_commit_check(mm, 0x40000000, 0), 0);
    XT_EXPECT_EQ(t, committed_pages, base + 0x40000000);
    vm_uncommit(0x40000000);

    // Strict, ratio 50, no swap: admitted while below a - a/32 - total/32.
    overcommit_memory = 2;
    overcommit_ratio = 50;
    XT_ASSERT(t, total_swap_slots == 0);
    unsigned long a = totalram_pages * 50 / 100;
    s64 allowed = (s64)(a - a / 32 - mm->total_pages / 32);
    long room = (long)(allowed - committed_pages);
    XT_ASSERT(t, room > 1);
    XT_EXPECT_EQ(t, vm_commit_check(mm, room, 0), -ENOMEM);
    XT_EXPECT_EQ(t, committed_pages, base);
    XT_EXPECT_EQ(t, vm_commit_check(mm, room - 1, 0), 0);
    XT_EXPECT_EQ(t, committed_pages, base + room - 1);
    vm_uncommit(room - 1);
    // The administrator keeps the thirty-second held back from others.
    XT_EXPECT_EQ(t, vm_commit_check(mm, room, 1), 0);
    vm_uncommit(room);
    overcommit_ratio = 100;
    XT_EXPECT_EQ(t, vm_commit_check(mm, room, 0), 0);
    vm_uncommit(room);

    // Heuristic: anything the free and reclaimable pages cover.
    overcommit_memory = 0;
    unsigned long free = global_page_state(vm_nr_free_pages) - reserve_pages_total;
    XT_EXPECT_EQ(t, vm_commit_check(mm, (long)(free / 2), 0), 0);
    vm_uncommit((long)(free / 2));
    XT_EXPECT_EQ(t, vm_commit_check(mm, (long)totalram_pages * 2, 0), -ENOMEM);
    XT_EXPECT_EQ(t, committed_pages, base);

    overcommit_memory = saved_policy;
    overcommit_ratio = saved_ratio;
    mm->total_pages = 0;
    mm_fixture_destroy(mm);
}

// File mappings through do_mmap_pgoff: the open mode, the mount and the
// inode decide what may be mapped; a failing mmap operation leaves nothing
// behind; a deny-write mapping holds the inode's writers off while it
// lasts.
static int file_mmaps;
static int test_file_mmap(file *f, vm_area_struct *vma) {
    file_mmaps++;
    return 0;
}
static int failing_file_mmap(file *f, vm_area_struct *vma) { return -EIO; }
static const file_operations mappable = { .mmap = test_file_mmap };
static const file_operations unmappable = {};
static const file_operations failing = { .mmap = failing_file_mmap };
// The operation fails at its second call.
static int second_failing_file_mmap(file *f, vm_area_struct *vma) {
    return ++file_mmaps == 2 ? -EIO : 0;
}
static const file_operations second_failing = { .mmap = second_failing_file_mmap };

static long file_mmap(file *f, unsigned long prot, unsigned long flags) {
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    long r = (long)do_mmap_pgoff(f, BASE, 2 * P, prot, flags | MAP_FIXED, 0);
    anon_up_write(&mm->mmap_sem);
    return r;
}

static void mmap_file_rules(xtest *t) {
    test_file tf;
    test_file_init(&tf, nullptr);
    vfsmount noexec = {}, plain = {};
    noexec.mnt_flags = MNT_NOEXEC;
    struct file_case {
        const char *what;
        unsigned int mode;
        const file_operations *ops;
        vfsmount *mnt;
        unsigned int inode_flags;
        unsigned long prot, flags;
        long ret;
        unsigned long want_flags; // of the mapping, when made
    };
    const unsigned long R = MAPF_READ | MAPF_MAYREAD;
    const file_case cases[] = {
        { "shared write, opened read-only", file_can_read, &mappable, &plain, 0, RW, MAP_SHARED,
          -EACCES, 0 },
        { "shared read, opened read-only", file_can_read, &mappable, &plain, 0, PROT_READ,
          MAP_SHARED, (long)BASE, R | MAPF_MAYEXEC | MAPF_MAYSHARE },
        { "shared, opened read-write", file_can_read | file_can_write, &mappable, &plain, 0, RW,
          MAP_SHARED, (long)BASE,
          R | MAPF_WRITE | MAPF_MAYWRITE | MAPF_MAYEXEC | MAPF_SHARED | MAPF_MAYSHARE },
        { "private write, opened read-only", file_can_read, &mappable, &plain, 0, RW, MAP_PRIVATE,
          (long)BASE, R | MAPF_WRITE | MAPF_MAYWRITE | MAPF_MAYEXEC | MAPF_ACCOUNT },
        { "opened write-only", file_can_write, &mappable, &plain, 0, PROT_READ, MAP_PRIVATE,
          -EACCES, 0 },
        { "exec on a no-exec mount", file_can_read, &mappable, &noexec, 0, PROT_EXEC,
          MAP_PRIVATE, -EPERM, 0 },
        { "read on a no-exec mount", file_can_read, &mappable, &noexec, 0, PROT_READ, MAP_PRIVATE,
          (long)BASE, R | MAPF_MAYWRITE },
        { "append-only, shared", file_can_read | file_can_write, &mappable, &plain, S_APPEND,
          PROT_READ, MAP_SHARED, -EACCES, 0 },
        { "no mmap operation", file_can_read, &unmappable, &plain, 0, PROT_READ, MAP_PRIVATE,
          -ENODEV, 0 },
        { "a file stack", file_can_read, &mappable, &plain, 0, PROT_READ,
          MAP_PRIVATE | MAP_GROWSDOWN, -EINVAL, 0 },
        { "the operation fails", file_can_read, &failing, &plain, 0, RW, MAP_PRIVATE, -EIO, 0 },
    };
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    s64 committed = committed_pages;
    for (const file_case &c : cases) {
        tf.f.f_mode = c.mode;
        tf.f.f_op = c.ops;
        tf.f.f_path.mnt = c.mnt;
        tf.ino.i_flags = c.inode_flags;
        file_mmaps = 0;
        long r = file_mmap(&tf.f, c.prot, c.flags);
        vm_area_struct *v = mm_find_vma_now(mm, BASE);
        if (r != c.ret || (r == (long)BASE) != (v != nullptr) ||
            (v && (v->vm_flags != c.want_flags || v->file != &tf.f || file_mmaps != 1)))
            xtest_fail(t, __FILE__, __LINE__, "%s: %ld, flags %lx", c.what, r,
                       v ? v->vm_flags : 0);
        XT_EXPECT_EQ(t, atomic_read(&tf.f.f_count), v ? 2 : 1);
        if (v)
            XT_EXPECT_EQ(t, sys_munmap(BASE, 2 * P), 0);
        XT_EXPECT_EQ(t, atomic_read(&tf.f.f_count), 1);
        XT_EXPECT_EQ(t, committed_pages, committed);
        XT_EXPECT_EQ(t, mm_vma_count_now(mm), 0);
    }

    // Deny-write: refused while the file is open for writing; while mapped,
    // writing is denied, and it comes back with the last mapping.
    tf.f.f_op = &mappable;
    tf.f.f_path.mnt = &plain;
    tf.ino.i_flags = 0;
    atomic_set(&tf.ino.i_writecount, 1);
    XT_EXPECT_EQ(t, file_mmap(&tf.f, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE), -ETXTBSY);
    atomic_set(&tf.ino.i_writecount, 0);
    XT_EXPECT_EQ(t, file_mmap(&tf.f, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE), (long)BASE);
    XT_EXPECT_EQ(t, atomic_read(&tf.ino.i_writecount), -1);
    XT_EXPECT_EQ(t, inode_deny_write(&tf.f), 0);
    inode_allow_write(&tf.f);
    XT_EXPECT_EQ(t, sys_munmap(BASE, P), 0); // a split: both halves hold it
    XT_EXPECT_EQ(t, atomic_read(&tf.ino.i_writecount), -1);
    XT_EXPECT_EQ(t, sys_munmap(BASE + P, P), 0);
    XT_EXPECT_EQ(t, atomic_read(&tf.ino.i_writecount), 0);
    mm_fixture_destroy(mm);
}

// The records the file's tree holds over the whole file.
static int file_tree_records(address_space *as) {
    spin_guard l(&as->i_mmap_lock);
    prio_tree_iter iter;
    vm_area_struct *v;
    int n = 0;
    vma_file_tree_foreach(v, &iter, &as->i_mmap, 0, ~0UL) n++;
    return n;
}

// A program image's segments mapped in one call, in the orders and shapes a
// loader may give them: each lands in its place, the list and the tree agree,
// and the file's writers stay denied only while a segment maps it.
static void image_segments_placed(xtest *t) {
    struct image_case {
        const char *what;
        int anons; // pages mapped before, in this order
        int anon[3];
        int n;
        image_segment seg[4]; // addresses and lengths in pages from BASE
        int rows;
        vma_row want[5];
    };
    const unsigned long R = PROT_READ, RX = PROT_READ | PROT_EXEC, A = pg(BASE);
    const image_case cases[] = {
        { "ascending, gaps between", 0, {}, 3,
          { { 0, 1, RX, 0 }, { 2, 1, RW, 1 }, { 4, 2, R, 2 } }, 3,
          { { 0, 1, 0 }, { 2, 3, 1 }, { 4, 6, 2 } } },
        { "descending", 0, {}, 3, { { 4, 1, R, 4 }, { 2, 1, RW, 2 }, { 0, 1, RX, 0 } }, 3,
          { { 0, 1, 0 }, { 2, 3, 2 }, { 4, 5, 4 } } },
        { "between two earlier ones", 0, {}, 3,
          { { 0, 1, RX, 0 }, { 4, 1, R, 4 }, { 2, 1, RW, 2 } }, 3,
          { { 0, 1, 0 }, { 2, 3, 2 }, { 4, 5, 4 } } },
        { "adjacent, merged, then one above", 0, {}, 3,
          { { 0, 1, R, 0 }, { 1, 1, R, 1 }, { 3, 1, R, 3 } }, 2, { { 0, 2, 0 }, { 3, 4, 3 } } },
        { "adjacent, protections differ", 0, {}, 2, { { 0, 1, RX, 0 }, { 1, 1, RW, 1 } }, 2,
          { { 0, 1, 0 }, { 1, 2, 1 } } },
        { "overlapping the one before", 0, {}, 2, { { 0, 3, R, 0 }, { 2, 2, RW, 10 } }, 2,
          { { 0, 2, 0 }, { 2, 4, 10 } } },
        // The second segment's record rises above the first with the
        // mapping made before as its right child.
        { "after a record with a right child", 1, { 4 }, 3,
          { { 0, 1, RX, 0 }, { 2, 1, RW, 2 }, { 3, 1, R, 9 } }, 4,
          { { 0, 1, 0 }, { 2, 3, 2 }, { 3, 4, 9 }, { 4, 5, A + 4 } } },
        // Segments on the same file pages: the tree gives each for them.
        { "two on one file page", 0, {}, 2, { { 0, 1, R, 0 }, { 2, 1, RW, 0 } }, 2,
          { { 0, 1, 0 }, { 2, 3, 0 } } },
        { "the last two on one file page", 0, {}, 3,
          { { 0, 2, RX, 0 }, { 2, 1, R, 1 }, { 4, 1, RW, 1 } }, 3,
          { { 0, 2, 0 }, { 2, 3, 1 }, { 4, 5, 1 } } },
        { "one page apart in the batch", 0, {}, 3,
          { { 0, 1, R, 0 }, { 2, 1, RW, 1 }, { 4, 1, R, 0 } }, 3,
          { { 0, 1, 0 }, { 2, 3, 1 }, { 4, 5, 0 } } },
        { "one start, sizes differ", 0, {}, 2, { { 0, 1, R, 0 }, { 2, 2, RW, 0 } }, 2,
          { { 0, 1, 0 }, { 2, 4, 0 } } },
        // The first segment's record is a leaf whose next mapping, above
        // the second segment's start, is in the second's way.
        { "a leaf's next mapping in the way", 3, { 4, 2, 6 }, 2,
          { { 0, 1, RX, 0 }, { 1, 2, RW, 1 } }, 4,
          { { 0, 1, 0 }, { 1, 3, 1 }, { 4, 5, A + 4 }, { 6, 7, A + 6 } } },
    };
    test_file tf;
    test_file_init(&tf, nullptr);
    vfsmount plain = {};
    tf.f.f_mode = file_can_read;
    tf.f.f_op = &mappable;
    tf.f.f_path.mnt = &plain;
    atomic_set(&tf.ino.i_writecount, -1); // the loader's own denial
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_switch_guard g(mm);
    for (const image_case &c : cases) {
        for (int i = 0; i < c.anons; i++)
            XT_ASSERT(t, map_anon(BASE + c.anon[i] * P, P, RW, MAP_FIXED) ==
                             (long)(BASE + c.anon[i] * P));
        image_segment seg[4];
        for (int i = 0; i < c.n; i++)
            seg[i] = { BASE + c.seg[i].addr * P, c.seg[i].len * P, c.seg[i].prot, c.seg[i].pgoff };
        // The pages of the space's records charged to the commitment.
        auto charged = [mm]() {
            unsigned long n = 0;
            for (vm_area_struct *v = mm_vma_list_now(mm); v; v = v->next)
                n += v->vm_flags & MAPF_ACCOUNT ? vma_pages(v) : 0;
            return n;
        };
        const unsigned long charged_before = charged();
        const s64 committed = committed_pages;
        anon_down_write(&mm->mmap_sem);
        long r = do_mmap_image_segments(&tf.f, seg, c.n);
        anon_up_write(&mm->mmap_sem);
        int failures = t->failures;
        XT_EXPECT_EQ(t, r, 0);
        expect_layout(t, mm, BASE, c.want, c.rows);
        if (t->failures != failures)
            xtest_fail(t, __FILE__, __LINE__, "the case above: %s", c.what);
        // The space's file counts and the commit charge follow its records,
        // however the call took the segments (expect_layout checks the
        // total).
        int file_maps = 0;
        unsigned long file_pages = 0, exec_pages = 0;
        for (vm_area_struct *v = mm_vma_list_now(mm); v; v = v->next) {
            if (v->file != &tf.f)
                continue;
            file_maps++;
            file_pages += vma_pages(v);
            if ((v->vm_flags & (MAPF_EXEC | MAPF_WRITE)) == MAPF_EXEC)
                exec_pages += vma_pages(v);
        }
        XT_CASE_EQ(t, c.what, mm->shared_pages, file_pages);
        XT_CASE_EQ(t, c.what, mm->exec_pages, exec_pages);
        XT_CASE_EQ(t, c.what, (long)(committed_pages - committed),
                   (long)(charged() - charged_before));
        XT_EXPECT_EQ(t, atomic_read(&tf.ino.i_writecount), -1 - file_maps);
        // The file's tree gives every record for its own pages, and no
        // other record over the whole file.
        {
            address_space *as = tf.f.f_mapping;
            XT_CASE_EQ(t, c.what, file_tree_records(as), file_maps);
            spin_guard l(&as->i_mmap_lock);
            prio_tree_iter iter;
            vm_area_struct *f;
            for (vm_area_struct *v = mm_vma_list_now(mm); v; v = v->next) {
                if (v->file != &tf.f)
                    continue;
                int own = 0;
                vma_file_tree_foreach(f, &iter, &as->i_mmap, v->pgoff,
                                      v->pgoff + vma_pages(v) - 1) own += f == v;
                XT_CASE_EQ(t, c.what, own, 1);
            }
            // Each file page gives exactly the records over it.
            for (unsigned long q = 0; q < 12; q++) {
                int over = 0, given = 0, wrong = 0;
                for (vm_area_struct *v = mm_vma_list_now(mm); v; v = v->next)
                    over += v->file == &tf.f && v->pgoff <= q && q < v->pgoff + vma_pages(v);
                vma_file_tree_foreach(f, &iter, &as->i_mmap, q, q) {
                    given++;
                    wrong += !(f->pgoff <= q && q < f->pgoff + vma_pages(f));
                }
                XT_CASE_EQ(t, c.what, given, over);
                XT_CASE_EQ(t, c.what, wrong, 0);
            }
        }
        XT_EXPECT_EQ(t, sys_munmap(BASE, 8 * P), 0);
        XT_EXPECT_EQ(t, atomic_read(&tf.ino.i_writecount), -1);
        XT_EXPECT_EQ(t, atomic_read(&tf.f.f_count), 1);
    }

    // The operation fails for the second segment, a charged one: the
    // first stays mapped and linked, the second leaves no record, no
    // charge and no reference, and the third is not mapped.
    tf.f.f_op = &second_failing;
    file_mmaps = 0;
    {
        const s64 committed = committed_pages;
        image_segment seg[3] = { { BASE, P, RX, 0 }, { BASE + 2 * P, P, RW, 1 },
                                 { BASE + 4 * P, P, R, 2 } };
        anon_down_write(&mm->mmap_sem);
        long r = do_mmap_image_segments(&tf.f, seg, 3);
        anon_up_write(&mm->mmap_sem);
        XT_EXPECT_EQ(t, r, -EIO);
        const vma_row want[] = { { 0, 1, 0 } };
        expect_layout(t, mm, BASE, want, 1);
        XT_EXPECT_EQ(t, committed_pages, committed);
        XT_EXPECT_EQ(t, atomic_read(&tf.f.f_count), 2);
        XT_EXPECT_EQ(t, atomic_read(&tf.ino.i_writecount), -2);
        XT_EXPECT_EQ(t, mm->shared_pages, 1UL);
        XT_EXPECT_EQ(t, file_tree_records(tf.f.f_mapping), 1);
    }
    XT_EXPECT_EQ(t, sys_munmap(BASE, 8 * P), 0);
    XT_EXPECT_EQ(t, atomic_read(&tf.ino.i_writecount), -1);
    XT_EXPECT_EQ(t, atomic_read(&tf.f.f_count), 1);
    mm_fixture_destroy(mm);
}

XTEST_SUITE(mm_mmap, XTEST_CASE(mmap_bad_input), XTEST_CASE(mmap_placement),
            XTEST_CASE(mmap_low_address),
            XTEST_CASE(mmap_merge_and_replace), XTEST_CASE(munmap_middle),
            XTEST_CASE(find_vma_lookup), XTEST_CASE(find_vma_fault_cache),
            XTEST_CASE(free_area_gap_cache), XTEST_CASE(special_area_placement),
            XTEST_CASE(brk_moves_heap_end), XTEST_CASE(stack_growth), XTEST_CASE(stack_growth_counts),
            XTEST_CASE(commit_charges),
            XTEST_CASE(overcommit_policies), XTEST_CASE(mmap_file_rules),
            XTEST_CASE(image_segments_placed));
