// Zapping and freeing page tables: a range larger than one work budget is
// cleared whole with its pages freed and counters dropped; zapping part of
// a mapping leaves the rest; a pass over several mappings lets the table
// lock go wherever it ends or stops; raw-frame zapping accepts only its
// own mappings; table pages shared with a neighbour stay.
#include <arch/powerpc/mm/pgtable_32_internal.h>
#include <mm/mm_internal.h>
#include <xumel/gfp.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/mmzone.h>
#include <xumel/prio_tree.h>
#include <xumel/proc_fs.h>
#include <xumel/rmap.h>
#include <xumel/uaccess.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/xtest.h>

#include "mm_fixture.h"

static const unsigned long BIG = 0x10000000;
static const unsigned long BIG_PAGES = 2048; // 8 MB: twice the work budget, four tables
static const unsigned long RW_PRIVATE = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;

// Kernel stacks count as free: a thread of an earlier test may give its
// stack back in the middle, when its release's grace period ends. So do the
// kept user tables, which a freed table joins instead of the free lists.
static long free_pages_now(void) {
    pcp_drain_all();
    return global_page_state(vm_nr_free_pages) +
           (THREAD_SIZE / PAGE_SIZE) * global_page_state(vm_nr_kernel_stack) + pte_page_spares();
}

// The count of anonymous pages: the global one, which the zones' must
// follow (the caller compares the two moves).
struct anon_count {
    long global, zones;
};
static anon_count anon_pages_now(void) {
    anon_count c = { global_page_state(vm_nr_anon_pages), 0 };
    for (int i = 0; i < MAX_NR_ZONES; i++)
        c.zones += atomic_read(&contig_page_data.node_zones[i].vm_stat[vm_nr_anon_pages]);
    return c;
}

static int touch_all(void *arg) {
    unsigned long n = *(unsigned long *)arg;
    for (unsigned long i = 0; i < n; i++)
        if (put_user((u32)i, (u32 *)(BIG + i * PAGE_SIZE)))
            return -1;
    return 0;
}

static unsigned long present_entries(mm_struct *mm, unsigned long start, unsigned long end) {
    unsigned long n = 0;
    for (unsigned long a = start; a < end; a += PAGE_SIZE)
        n += pte_present(mm_fixture_pte(mm, a));
    return n;
}

static void zap_budget_range(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *vma =
        mm_fixture_map(mm, BIG, BIG + BIG_PAGES * PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0);
    XT_ASSERT(t, vma);
    XT_ASSERT(t, mm_fixture_anon_vma(vma) == 0); // its allocation is not counted below
    long free_start = free_pages_now();
    anon_count anon_start = anon_pages_now();
    unsigned long n = BIG_PAGES;
    XT_ASSERT(t, mm_fixture_run(mm, touch_all, &n) == 0);
    anon_count anon = anon_pages_now();
    XT_EXPECT_EQ(t, anon.global - anon_start.global, (long)BIG_PAGES);
    XT_EXPECT_EQ(t, anon.zones - anon_start.zones, (long)BIG_PAGES);
    XT_EXPECT_EQ(t, mm->anon_resident, (long)BIG_PAGES);
    XT_EXPECT_EQ(t, mm->pte_table_count, 4ul);
    long free_touched = free_pages_now();
    XT_EXPECT_EQ(t, free_start - free_touched, (long)BIG_PAGES + 4);

    // The middle 16 pages of the second table.
    unsigned long mid = BIG + PGDIR_SIZE + 100 * PAGE_SIZE;
    XT_EXPECT_EQ(t, zap_page_range(vma, mid, 16 * PAGE_SIZE, nullptr), mid + 16 * PAGE_SIZE);
    XT_EXPECT_EQ(t, present_entries(mm, BIG, vma->end), BIG_PAGES - 16);
    XT_EXPECT_EQ(t, mm->anon_resident, (long)BIG_PAGES - 16);
    XT_EXPECT_EQ(t, free_pages_now(), free_touched + 16);
    anon = anon_pages_now();
    XT_EXPECT_EQ(t, anon.global - anon_start.global, (long)BIG_PAGES - 16);
    XT_EXPECT_EQ(t, anon.zones - anon_start.zones, (long)BIG_PAGES - 16);
    XT_EXPECT_EQ(t, mm->rss_peak, BIG_PAGES);

    // The rest, across the budget: everything cleared, pages freed, and
    // the data seen before the zap really was in those pages.
    XT_EXPECT_EQ(t, zap_page_range(vma, BIG, BIG_PAGES * PAGE_SIZE, nullptr), vma->end);
    XT_EXPECT_EQ(t, present_entries(mm, BIG, vma->end), 0ul);
    XT_EXPECT_EQ(t, mm->anon_resident, 0l);
    XT_EXPECT_EQ(t, free_pages_now(), free_start - 4);
    anon = anon_pages_now();
    XT_EXPECT_EQ(t, anon.global, anon_start.global);
    XT_EXPECT_EQ(t, anon.zones, anon_start.zones);

    // Tables go with the mappings.
    unmap_batch b;
    unmap_batch_start(&b, mm, 1);
    pgtables_free_range(&b, vma->start, vma->end, 0, 0);
    unmap_batch_finish(&b);
    XT_EXPECT_EQ(t, mm->pte_table_count, 0ul);
    XT_EXPECT_EQ(t, free_pages_now(), free_start);
    mm_fixture_destroy(mm);
}

// The work budget running out inside a run of empty entries: 1023 pages
// leave room for 4096 empty entries, and the run after them is longer;
// the pass goes on past it to the last page, and clears and frees all.
static int touch_gap(void *arg) {
    unsigned long last = *(unsigned long *)arg;
    for (unsigned long i = 0; i < 1023; i++)
        if (put_user((u32)i, (u32 *)(BIG + i * PAGE_SIZE)))
            return -1;
    return put_user(1u, (u32 *)(BIG + last * PAGE_SIZE));
}

static void zap_budget_in_empty_run(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    unsigned long last = 1023 + 5000;
    vm_area_struct *vma =
        mm_fixture_map(mm, BIG, BIG + (last + 1) * PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0);
    XT_ASSERT(t, vma);
    XT_ASSERT(t, mm_fixture_anon_vma(vma) == 0);
    long free_start = free_pages_now();
    XT_ASSERT(t, mm_fixture_run(mm, touch_gap, &last) == 0);
    XT_EXPECT_EQ(t, mm->anon_resident, 1024l);
    unsigned long tables = mm->pte_table_count;
    XT_EXPECT_EQ(t, zap_page_range(vma, BIG, vma->end - BIG, nullptr), vma->end);
    XT_EXPECT_EQ(t, present_entries(mm, BIG, vma->end), 0ul);
    XT_EXPECT_EQ(t, mm->anon_resident, 0l);
    XT_EXPECT_EQ(t, free_pages_now(), free_start - (long)tables);
    mm_fixture_destroy(mm);
}

// One pass over several mappings keeps the page-table lock from table to
// table and from mapping to mapping. It lets go when the budget runs out
// (inside the first mapping here): with a file lock in use and a
// reschedule due, the pass stops there, lock free; otherwise it clears
// every mapping and ends with the lock free.
struct zap_span {
    unsigned long start, pages;
};
static const zap_span zap_spans[] = {
    { BIG, 1100 },                       // past the budget, over two tables
    { BIG + 1101 * PAGE_SIZE, 8 },       // in the table the first ends in
    { BIG + 4 * PGDIR_SIZE, 1 },         // a table of its own
};

static int touch_spans(void *unused) {
    for (const zap_span &s : zap_spans)
        for (unsigned long i = 0; i < s.pages; i++)
            if (put_user((u32)i, (u32 *)(s.start + i * PAGE_SIZE)))
                return -1;
    return 0;
}

static void zap_across_mappings(xtest *t) {
    const unsigned long last_end = BIG + 4 * PGDIR_SIZE + PAGE_SIZE;
    const struct {
        bool stop;
        unsigned long reached;
        long resident;
    } rows[] = {
        { false, last_end, 0 },
        { true, BIG + 1024 * PAGE_SIZE, 1109 - 1024 },
    };
    for (const auto &r : rows) {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        vm_area_struct *first = nullptr;
        for (const zap_span &s : zap_spans) {
            vm_area_struct *v = mm_fixture_map(mm, s.start, s.start + s.pages * PAGE_SIZE,
                                               RW_PRIVATE, nullptr, nullptr, 0);
            XT_ASSERT(t, v && mm_fixture_anon_vma(v) == 0);
            if (!first)
                first = v;
        }
        XT_ASSERT(t, mm_fixture_run(mm, touch_spans, nullptr) == 0);
        XT_EXPECT_EQ(t, mm->anon_resident, 1109l);

        spinlock_t file_lock;
        spin_lock_init(&file_lock);
        unmap_details details = {};
        details.i_mmap_lock = &file_lock;
        unmap_batch b;
        unmap_batch_start(&b, mm, 0);
        unsigned long accounted = 0;
        if (r.stop)
            set_tsk_need_resched(current);
        unsigned long reached = vma_range_unmap(&b, first, 0, TASK_SIZE, &accounted,
                                                r.stop ? &details : nullptr);
        unmap_batch_finish(&b);
        cond_resched();
        XT_EXPECT(t, !spin_is_locked(&mm->page_table_lock));
        XT_EXPECT_EQ(t, reached, r.reached);
        XT_EXPECT_EQ(t, mm->anon_resident, r.resident);
        XT_EXPECT_EQ(t, present_entries(mm, BIG, reached), 0ul);
        mm_fixture_destroy(mm);
    }
}

// A whole space's teardown over the same mappings and one that never had a
// table, with a reschedule due, so that the pass lets the table lock go
// where the budget runs out and reschedules there: every page is unmapped
// and counted off, every table freed, the lock free, and the accountable
// mappings' commit given back.
static void teardown_across_budget(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    long committed = 0;
    for (const zap_span &s : zap_spans) {
        unsigned long flags = RW_PRIVATE | (s.pages > 1 ? MAPF_ACCOUNT : 0);
        vm_area_struct *v =
            mm_fixture_map(mm, s.start, s.start + s.pages * PAGE_SIZE, flags, nullptr, nullptr, 0);
        XT_ASSERT(t, v && mm_fixture_anon_vma(v) == 0);
        if (flags & MAPF_ACCOUNT)
            committed += (long)s.pages;
    }
    XT_ASSERT(t, mm_fixture_map(mm, BIG + 6 * PGDIR_SIZE, BIG + 6 * PGDIR_SIZE + PAGE_SIZE,
                                RW_PRIVATE, nullptr, nullptr, 0));
    anon_count anon_start = anon_pages_now();
    XT_ASSERT(t, mm_fixture_run(mm, touch_spans, nullptr) == 0);
    XT_EXPECT_EQ(t, mm->anon_resident, 1109l);
    XT_EXPECT_EQ(t, mm->pte_table_count, 4ul);
    committed_pages += committed; // the charge the mappings stand for
    s64 committed_start = committed_pages;

    set_tsk_need_resched(current);
    mm_teardown_all(mm);
    XT_EXPECT(t, !test_tsk_need_resched(current));
    XT_EXPECT(t, !spin_is_locked(&mm->page_table_lock));
    XT_EXPECT_EQ(t, mm->anon_resident, 0l);
    XT_EXPECT_EQ(t, mm->pte_table_count, 0ul);
    XT_EXPECT(t, mm_vma_list_now(mm) == nullptr);
    XT_EXPECT_EQ(t, committed_start - committed_pages, (s64)committed);
    for (unsigned long i = 0; i < 7; i++)
        XT_EXPECT_EQ(t, mm->page_dir[pgd_index(BIG + i * PGDIR_SIZE)], (pgd_t)0);
    anon_count anon = anon_pages_now();
    XT_EXPECT_EQ(t, anon.global, anon_start.global);
    XT_EXPECT_EQ(t, anon.zones, anon_start.zones);
    mm_fixture_destroy(mm);
}

// A mapping whose operations clear its entries themselves: the teardown
// has them clear each present entry, a full teardown's, in address order
// and with the entry's own address, across the budget with a reschedule
// due, and still unmaps the plain mappings after it and frees every page.
static struct {
    vm_area_struct *vma;
    unsigned long calls, bad, last;
} clear_seen;

static pte_t clear_entry_counted(vm_area_struct *vma, unsigned long addr, pte_t *ptep, int full) {
    pte_t old = *ptep;
    clear_seen.calls++;
    if (vma != clear_seen.vma || !full || !pte_present(old) || (addr & ~PAGE_MASK) ||
        addr < vma->start || addr >= vma->end || addr <= clear_seen.last ||
        pte_index(addr) != (unsigned long)((uintptr_t)ptep & ~PAGE_MASK) / sizeof(pte_t))
        clear_seen.bad++;
    clear_seen.last = addr;
    pte_clear(ptep);
    return old;
}

static const vm_area_ops clear_entry_ops = { .clear_entry = clear_entry_counted };

static void teardown_clear_entry_ops(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    clear_seen = {};
    for (const zap_span &s : zap_spans) {
        vm_area_struct *v = mm_fixture_map(mm, s.start, s.start + s.pages * PAGE_SIZE, RW_PRIVATE,
                                           s.pages > 1000 ? &clear_entry_ops : nullptr, nullptr,
                                           0);
        XT_ASSERT(t, v && mm_fixture_anon_vma(v) == 0);
        if (s.pages > 1000)
            clear_seen.vma = v;
    }
    anon_count anon_start = anon_pages_now();
    long free_start = free_pages_now();
    XT_ASSERT(t, mm_fixture_run(mm, touch_spans, nullptr) == 0);
    XT_EXPECT_EQ(t, mm->anon_resident, 1109l);

    set_tsk_need_resched(current);
    mm_teardown_all(mm);
    XT_EXPECT_EQ(t, clear_seen.calls, 1100ul);
    XT_EXPECT_EQ(t, clear_seen.bad, 0ul);
    XT_EXPECT(t, !spin_is_locked(&mm->page_table_lock));
    XT_EXPECT_EQ(t, mm->anon_resident, 0l);
    XT_EXPECT_EQ(t, mm->pte_table_count, 0ul);
    XT_EXPECT_EQ(t, free_pages_now(), free_start);
    anon_count anon = anon_pages_now();
    XT_EXPECT_EQ(t, anon.global, anon_start.global);
    XT_EXPECT_EQ(t, anon.zones, anon_start.zones);
    mm_fixture_destroy(mm);
}

// A teardown's last pass goes by groups of mappings a span apart: two
// sharing a table, one alone, two in neighbouring spans. Each mapping is
// closed once, in order, every table goes, and every page comes back.
static struct {
    vm_area_struct *seen[8];
    int n;
} closes;

static void close_recorded(vm_area_struct *vma) {
    if (closes.n < 8)
        closes.seen[closes.n] = vma;
    closes.n++;
}

static const vm_area_ops close_recorded_ops = { .close = close_recorded };

static const unsigned long group_addrs[] = { 0x10000000, 0x10100000, 0x30000000, 0x50000000,
                                             0x50200000 };

static int touch_groups(void *) {
    for (unsigned long a : group_addrs)
        if (put_user(1u, (u32 *)a))
            return -1;
    return 0;
}

static void teardown_groups_close_each(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *v[5];
    for (int i = 0; i < 5; i++) {
        v[i] = mm_fixture_map(mm, group_addrs[i], group_addrs[i] + PAGE_SIZE, RW_PRIVATE,
                              &close_recorded_ops, nullptr, 0);
        XT_ASSERT(t, v[i] && mm_fixture_anon_vma(v[i]) == 0);
    }
    long free_start = free_pages_now();
    XT_ASSERT(t, mm_fixture_run(mm, touch_groups, nullptr) == 0);
    XT_EXPECT_EQ(t, mm->pte_table_count, 4ul);
    closes = {};
    mm_teardown_all(mm);
    XT_EXPECT_EQ(t, closes.n, 5);
    for (int i = 0; i < 5; i++)
        XT_EXPECT(t, closes.seen[i] == v[i]);
    XT_EXPECT_EQ(t, mm->pte_table_count, 0ul);
    XT_EXPECT_EQ(t, free_pages_now(), free_start);
    bool zero = true;
    for (int k = 0; k < PTRS_PER_PGD; k++)
        zero &= mm->page_dir[k] == 0;
    XT_EXPECT(t, zero);
    mm_fixture_destroy(mm);
}

// Table pages under two mappings: freeing the first keeps the table that
// the second still uses (the ceiling), and frees its own.
static void zap_tables_floor_ceiling(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    // a: two tables' worth ending inside the table that b starts in.
    const unsigned long a_start = 0x10000000, a_end = 0x10300000, b_start = 0x10380000;
    vm_area_struct *a = mm_fixture_map(mm, a_start, a_end, RW_PRIVATE, nullptr, nullptr, 0);
    XT_ASSERT(t, a);
    XT_ASSERT(t, mm_fixture_map(mm, b_start, b_start + PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0));
    {
        mm_switch_guard g(mm);
        XT_EXPECT_EQ(t, put_user(1u, (u32 *)a_start), 0);
        XT_EXPECT_EQ(t, put_user(2u, (u32 *)(a_end - PAGE_SIZE)), 0);
        XT_EXPECT_EQ(t, put_user(3u, (u32 *)b_start), 0);
    }
    XT_EXPECT_EQ(t, mm->pte_table_count, 2ul);
    zap_page_range(a, a_start, a_end - a_start, nullptr);
    unmap_batch batch;
    unmap_batch_start(&batch, mm, 0);
    pgtables_free_range(&batch, a_start, a_end, 0, b_start);
    unmap_batch_finish(&batch);
    XT_EXPECT_EQ(t, mm->pte_table_count, 1ul);
    XT_EXPECT(t, !pgd_present(mm->page_dir[pgd_index(a_start)]));
    XT_EXPECT(t, pgd_present(mm->page_dir[pgd_index(b_start)]));
    XT_EXPECT(t, pte_present(mm_fixture_pte(mm, b_start)));
    mm_fixture_destroy(mm);
}

// Teardown unlinks neighbouring mappings of one file under one hold of its
// lock and moves on when the file changes (and back): every file's mapping
// tree ends empty, its deny-write and shared-writer counts come back, and
// no lock stays held.
static void teardown_unlinks_file_neighbours(xtest *t) {
    static test_file a, b;
    test_file_init(&a, nullptr);
    test_file_init(&b, nullptr);
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    const unsigned long ro = MAPF_READ | MAPF_MAYREAD;
    const struct {
        test_file *f;
        unsigned long flags;
    } rows[] = {
        { &a, ro | MAPF_DENYWRITE }, { &a, RW_PRIVATE | MAPF_SHARED | MAPF_MAYSHARE },
        { &b, ro },                  { nullptr, RW_PRIVATE },
        { &a, ro | MAPF_DENYWRITE }, { &b, ro | MAPF_DENYWRITE },
    };
    unsigned long addr = 0x10000000;
    for (const auto &r : rows) {
        XT_ASSERT(t, mm_fixture_map(mm, addr, addr + PAGE_SIZE, r.flags, nullptr,
                                    r.f ? &r.f->f : nullptr, 0));
        addr += PAGE_SIZE;
    }
    XT_EXPECT_EQ(t, atomic_read(&a.ino.i_writecount), -2);
    XT_EXPECT_EQ(t, atomic_read(&b.ino.i_writecount), -1);
    XT_EXPECT_EQ(t, a.mapping.i_mmap_writable, 1u);
    XT_EXPECT(t, !prio_tree_empty(&a.mapping.i_mmap) && !prio_tree_empty(&b.mapping.i_mmap));

    mm_teardown_all(mm);
    test_file *files[] = { &a, &b };
    for (test_file *f : files) {
        XT_EXPECT(t, prio_tree_empty(&f->mapping.i_mmap));
        XT_EXPECT_EQ(t, atomic_read(&f->ino.i_writecount), 0);
        XT_EXPECT_EQ(t, f->mapping.i_mmap_writable, 0u);
        XT_EXPECT(t, !spin_is_locked(&f->mapping.i_mmap_lock));
        XT_EXPECT_EQ(t, file_count(&f->f), 1L);
    }
    mm_fixture_destroy(mm);
}

// The program file's reference, which the space holds while any mapping
// flagged as the program's is left, goes at the teardown; the mappings'
// own references go too, and each file is left with its own alone.
static void teardown_drops_program_file(xtest *t) {
    static test_file prog, other;
    test_file_init(&prog, nullptr);
    test_file_init(&other, nullptr);
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    mm_exe_file_set(mm, &prog.f);
    const unsigned long ro = MAPF_READ | MAPF_MAYREAD;
    const struct {
        test_file *f;
        unsigned long flags;
    } rows[] = {
        { &prog, ro | MAPF_EXEC | MAPF_EXECUTABLE }, { &prog, RW_PRIVATE | MAPF_EXECUTABLE },
        { &prog, ro },                               { &other, ro | MAPF_EXECUTABLE },
        { nullptr, RW_PRIVATE },                     { &prog, ro | MAPF_EXECUTABLE },
    };
    unsigned long addr = 0x10000000;
    for (const auto &r : rows) {
        XT_ASSERT(t, mm_fixture_map(mm, addr, addr + PAGE_SIZE, r.flags, nullptr,
                                    r.f ? &r.f->f : nullptr, 0));
        if (r.f == &prog && (r.flags & MAPF_EXECUTABLE))
            mm_exe_file_vma_added(mm);
        addr += PAGE_SIZE;
    }
    // The count is of flagged mappings, whichever file they map: the other
    // file's one counts too.
    mm_exe_file_vma_added(mm);
    XT_EXPECT_EQ(t, file_count(&prog.f), 6L);
    mm_teardown_all(mm);
    XT_EXPECT(t, mm->image_file == nullptr);
    XT_EXPECT_EQ(t, mm->image_file_vmas, 0ul);
    XT_EXPECT_EQ(t, file_count(&prog.f), 1L);
    XT_EXPECT_EQ(t, file_count(&other.f), 1L);
    mm_fixture_destroy(mm);
}

// A directory comes back from its address space's teardown all zero: every
// table it counted is freed and its entry cleared, so it is handed out
// again as it is. Tables low, in the middle and just below the top.
static int touch_far(void *arg) {
    const unsigned long *addrs = (const unsigned long *)arg;
    for (int i = 0; i < 3; i++)
        if (put_user(1u, (u32 *)addrs[i]))
            return -1;
    return 0;
}

static void teardown_leaves_directory_zero(xtest *t) {
    // The kept directories taken first, so that the next one kept is ours.
    pgd_t *taken[4];
    for (pgd_t *&d : taken)
        XT_ASSERT(t, (d = pgd_table_alloc(nullptr)) != nullptr);
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    static const unsigned long addrs[] = { 0x10000000, 0x60000000, TASK_SIZE - PAGE_SIZE };
    for (unsigned long a : addrs)
        XT_ASSERT(t, mm_fixture_map(mm, a, a + PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0));
    XT_ASSERT(t, mm_fixture_run(mm, touch_far, (void *)addrs) == 0);
    XT_EXPECT_EQ(t, mm->pte_table_count, 3ul);
    pgd_t *dir = mm->page_dir;
    mm_fixture_destroy(mm);

    pgd_t *again = pgd_table_alloc(nullptr);
    XT_ASSERT(t, again != nullptr);
    XT_EXPECT(t, again == dir);
    bool zero = true;
    for (int k = 0; k < PTRS_PER_PGD; k++)
        zero &= again[k] == 0;
    XT_EXPECT(t, zero);
    pgd_table_free(nullptr, again);
    for (pgd_t *d : taken)
        pgd_table_free(nullptr, d);
}

// A directory entry found bad at the teardown (no table's address, low bits
// set) is reported and cleared, never taken for a table; the good tables
// beside it are freed.
static void teardown_clears_bad_directory_entry(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    static const unsigned long good = 0x10000000, bad = 0x30000000;
    XT_ASSERT(t, mm_fixture_map(mm, good, good + PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0));
    XT_ASSERT(t, mm_fixture_map(mm, bad, bad + PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0));
    unsigned long one = 1;
    XT_ASSERT(t, mm_fixture_run(mm, touch_all, &one) == 0);
    XT_EXPECT_EQ(t, mm->pte_table_count, 1ul);
    mm->page_dir[pgd_index(bad)] = 0x123;
    u32 mark = log_mark();
    mm_teardown_all(mm);
    XT_EXPECT(t, log_contains(mark, "bad pgd 00000123"));
    XT_EXPECT_EQ(t, mm->page_dir[pgd_index(bad)], (pgd_t)0);
    XT_EXPECT_EQ(t, mm->page_dir[pgd_index(good)], (pgd_t)0);
    XT_EXPECT_EQ(t, mm->pte_table_count, 0ul);
    mm_fixture_destroy(mm);
}

// zap_vma_ptes: only inside a raw-frame mapping.
static void zap_vma_ptes_limits(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *plain = mm_fixture_map(mm, 0x10000000, 0x10004000, RW_PRIVATE, nullptr, nullptr, 0);
    vm_area_struct *raw = mm_fixture_map(mm, 0x20000000, 0x20004000,
                                         RW_PRIVATE | MAPF_SHARED | MAPF_RAWPFN | MAPF_IO, nullptr,
                                         nullptr, 0);
    XT_ASSERT(t, plain && raw);
    // A raw frame mapped by hand, as remapping does.
    pgd_t *dir = mm->page_dir + pgd_index(raw->start);
    XT_ASSERT(t, pte_table_alloc(mm, dir, raw->start) == 0);
    pte_t *ptep = pgd_table(*dir) + pte_index(raw->start);
    pte_store(ptep, pfn_pte(0xfe000, raw->page_prot | _PAGE_SPECIAL | _PAGE_I | _PAGE_G));
    XT_EXPECT_EQ(t, zap_vma_ptes(plain, plain->start, PAGE_SIZE), -1);
    XT_EXPECT_EQ(t, zap_vma_ptes(raw, raw->start, 5 * PAGE_SIZE), -1);
    XT_EXPECT(t, pte_present(*ptep));
    XT_EXPECT_EQ(t, zap_vma_ptes(raw, raw->start, 4 * PAGE_SIZE), 0);
    XT_EXPECT(t, pte_none(*ptep));
    mm_fixture_destroy(mm);
}

// A table for a space whose mmap_sem the caller holds: under a write hold
// it goes in without the page-table lock, under a read hold with it; either
// way published zeroed, counted, and the lock left free.
static void table_alloc_held_modes(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    static const struct {
        unsigned long addr;
        bool write;
    } cases[] = { { 0x10000000, true }, { 0x30000000, false } };
    unsigned long n = 0;
    for (const auto &c : cases) {
        XT_ASSERT(t, mm_fixture_map(mm, c.addr, c.addr + PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0));
        pgd_t *dir = mm->page_dir + pgd_index(c.addr);
        XT_EXPECT(t, !pgd_present(*dir));
        if (c.write)
            anon_down_write(&mm->mmap_sem);
        else
            anon_down_read(&mm->mmap_sem);
        XT_EXPECT_EQ(t, pte_table_alloc_held(mm, dir, c.addr), 0);
        XT_EXPECT(t, !spin_is_locked(&mm->page_table_lock));
        if (c.write)
            anon_up_write(&mm->mmap_sem);
        else
            anon_up_read(&mm->mmap_sem);
        XT_ASSERT(t, pgd_present(*dir));
        XT_EXPECT_EQ(t, mm->pte_table_count, ++n);
        const pte_t *table = pgd_table(*dir);
        bool zero = true;
        for (int k = 0; k < PTRS_PER_PTE; k++)
            zero &= pte_none(table[k]);
        XT_EXPECT(t, zero);
    }
    // An entry filled meanwhile: under the write hold the new table is given
    // back and the entry stays as it was.
    pgd_t *dir = mm->page_dir + pgd_index(cases[0].addr);
    const pgd_t before = *dir;
    anon_down_write(&mm->mmap_sem);
    XT_EXPECT_EQ(t, pte_table_alloc_held(mm, dir, cases[0].addr), 0);
    anon_up_write(&mm->mmap_sem);
    XT_EXPECT_EQ(t, *dir, before);
    XT_EXPECT_EQ(t, mm->pte_table_count, n);
    mm_fixture_destroy(mm);
}

XTEST_SUITE(mm_zap, XTEST_CASE(zap_budget_range), XTEST_CASE(zap_budget_in_empty_run),
            XTEST_CASE(zap_across_mappings), XTEST_CASE(teardown_across_budget),
            XTEST_CASE(teardown_clear_entry_ops), XTEST_CASE(teardown_groups_close_each),
            XTEST_CASE(zap_tables_floor_ceiling),
            XTEST_CASE(teardown_unlinks_file_neighbours), XTEST_CASE(teardown_drops_program_file),
            XTEST_CASE(teardown_leaves_directory_zero),
            XTEST_CASE(teardown_clears_bad_directory_entry),
            XTEST_CASE(zap_vma_ptes_limits), XTEST_CASE(table_alloc_held_modes));
