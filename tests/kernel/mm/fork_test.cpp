// Copying page tables at fork: a private page is shared write-protected by
// both spaces, a write by either side breaks the copy for the writer only,
// and the last sharer reuses the page without copying. Mappings that
// faults can refill are not copied. A copy that runs out of memory
// closes exactly the mappings it opened.
#include <asm/tlbflush.h>
#include <xumel/mm.h>
#include <xumel/rmap.h>
#include <xumel/swap.h>
#include <xumel/uaccess.h>
#include <tests/kernel/framework/xtest.h>

#include "drain_fixture.h"
#include "mm_fixture.h"
#include <kernel/kernel_internal.h>
#include <mm/mm_internal.h>
#include <mm/mmap_internal.h>
#include <mm/swap_internal.h>

static const unsigned long VA = 0x10000000;
static const unsigned long RW_PRIVATE = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;

struct word_op {
    unsigned long addr;
    u32 value;
    bool write;
    int err;
};

static int word_do(void *arg) {
    word_op *op = (word_op *)arg;
    op->err = op->write ? put_user(op->value, (u32 *)op->addr)
                        : get_user(op->value, (const u32 *)op->addr);
    return 0;
}

static u32 word_read(mm_struct *mm, unsigned long addr) {
    word_op op = { addr, 0, false, 0 };
    mm_fixture_run(mm, word_do, &op);
    return op.err ? 0xdeadbeef : op.value;
}

static int word_write(mm_struct *mm, unsigned long addr, u32 v) {
    word_op op = { addr, v, true, 0 };
    mm_fixture_run(mm, word_do, &op);
    return op.err;
}

// The child's copy of a mapping, sharing its anon_vma as fork does.
static vm_area_struct *fork_vma(mm_struct *child, vm_area_struct *pv) {
    vm_area_struct *cv = mm_fixture_map(child, pv->start, pv->end, pv->vm_flags, pv->ops,
                                        pv->file, pv->pgoff);
    if (cv && pv->anon_vma) {
        cv->pgoff = pv->pgoff;
        cv->anon_vma = pv->anon_vma;
        anon_vma_attach_vma(cv);
    }
    return cv;
}

static void fork_cow_both_sides(xtest *t) {
    mm_struct *parent = mm_fixture_create(), *child = mm_fixture_create();
    XT_ASSERT(t, parent && child);
    vm_area_struct *pv = mm_fixture_map(parent, VA, VA + 4 * PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0);
    XT_ASSERT(t, pv);
    XT_EXPECT_EQ(t, word_write(parent, VA, 0xaaaa), 0);
    XT_EXPECT_EQ(t, word_write(parent, VA + PAGE_SIZE, 0xbbbb), 0);
    XT_EXPECT_EQ(t, word_read(parent, VA + 2 * PAGE_SIZE), 0u); // the zero page

    vm_area_struct *cv = fork_vma(child, pv);
    XT_ASSERT(t, cv);
    XT_EXPECT_EQ(t, mm_copy_page_tables(child, parent, pv), 0);
    local_flush_tlb_mm(parent);

    pte_t pe = mm_fixture_pte(parent, VA), ce = mm_fixture_pte(child, VA);
    XT_EXPECT_EQ(t, pte_pfn(pe), pte_pfn(ce));
    XT_EXPECT_EQ(t, pte_low(pe) & _PAGE_RW, 0u);
    XT_EXPECT_EQ(t, pte_low(ce) & (_PAGE_RW | _PAGE_ACCESSED), 0u);
    page *orig = pfn_to_page(pte_pfn(pe));
    // New pages wait in a batch for the LRU lists, with a reference each.
    lru_drain_this_cpu();
    XT_EXPECT_EQ(t, page_mapcount(orig), 2);
    XT_EXPECT_EQ(t, page_count(orig), 2);
    XT_EXPECT_EQ(t, child->anon_resident, 2l);
    XT_EXPECT_EQ(t, pte_pfn(mm_fixture_pte(child, VA + 2 * PAGE_SIZE)), zero_page_frame);

    // The parent writes: it gets a copy; the child still sees the original.
    XT_EXPECT_EQ(t, word_write(parent, VA, 0x1111), 0);
    XT_EXPECT(t, pte_pfn(mm_fixture_pte(parent, VA)) != pte_pfn(ce));
    XT_EXPECT_EQ(t, word_read(child, VA), 0xaaaau);
    XT_EXPECT_EQ(t, word_read(parent, VA), 0x1111u);
    lru_drain_this_cpu();
    XT_EXPECT_EQ(t, page_mapcount(orig), 1);
    XT_EXPECT_EQ(t, page_count(orig), 1);

    // The child, now the only user, writes: the page is reused in place,
    // even with a reference held beside the mapping's (a pin, an LRU batch).
    get_page(orig);
    XT_EXPECT_EQ(t, word_write(child, VA, 0x2222), 0);
    XT_EXPECT_EQ(t, pte_pfn(mm_fixture_pte(child, VA)), page_to_pfn(orig));
    // Its entry is the one fork left, made accessed, dirty and writable.
    XT_EXPECT(t, mm_fixture_pte(child, VA) == (ce | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_RW));
    put_page(orig);
    XT_EXPECT_EQ(t, word_read(parent, VA), 0x1111u);

    // The second page, written by the child first.
    XT_EXPECT_EQ(t, word_write(child, VA + PAGE_SIZE, 0x3333), 0);
    XT_EXPECT_EQ(t, word_read(parent, VA + PAGE_SIZE), 0xbbbbu);
    XT_EXPECT_EQ(t, word_read(child, VA + PAGE_SIZE), 0x3333u);
    // A write over the zero page copies it, never writes it.
    XT_EXPECT_EQ(t, word_write(child, VA + 2 * PAGE_SIZE, 0x4444), 0);
    XT_EXPECT_EQ(t, ((const u32 *)empty_zero_page)[0], 0u);
    XT_EXPECT_EQ(t, word_read(parent, VA + 2 * PAGE_SIZE), 0u);
    XT_EXPECT_EQ(t, parent->anon_resident, 2l);
    XT_EXPECT_EQ(t, child->anon_resident, 3l);

    mm_fixture_destroy(child);
    mm_fixture_destroy(parent);
}

// A break whose old page is locked by another waits for the lock, then
// copies: the reference held across the wait goes, and the other space
// keeps the page. A timer gives the lock back two ticks on, once the write
// waits on it.
struct cow_unlock {
    page *p;
    int waiters; // as the timer found them
};

static void cow_unlock_fire(unsigned long data) {
    cow_unlock *u = (cow_unlock *)data;
    u->waiters = READ_ONCE(page_waiters);
    unlock_page(u->p);
}

static void fork_cow_waits_for_page_lock(xtest *t) {
    mm_struct *parent = mm_fixture_create(), *child = mm_fixture_create();
    XT_ASSERT(t, parent && child);
    vm_area_struct *pv = mm_fixture_map(parent, VA, VA + PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0);
    XT_ASSERT(t, pv);
    XT_EXPECT_EQ(t, word_write(parent, VA, 0xaaaa), 0);
    vm_area_struct *cv = fork_vma(child, pv);
    XT_ASSERT(t, cv);
    XT_EXPECT_EQ(t, mm_copy_page_tables(child, parent, pv), 0);
    local_flush_tlb_mm(parent);
    page *orig = pfn_to_page(pte_pfn(mm_fixture_pte(parent, VA)));
    lru_drain_this_cpu();
    XT_EXPECT_EQ(t, page_count(orig), 2);

    lock_page(orig);
    cow_unlock u = { orig, 0 };
    timer_list tm;
    setup_timer(&tm, cow_unlock_fire, (unsigned long)&u);
    mod_timer(&tm, jiffies + 2);
    XT_EXPECT_EQ(t, word_write(parent, VA, 0x1111), 0);
    del_timer_sync(&tm);
    XT_EXPECT_EQ(t, u.waiters, 1); // the write waited for the lock
    XT_EXPECT(t, !PageLocked(orig));
    XT_EXPECT(t, pte_pfn(mm_fixture_pte(parent, VA)) != page_to_pfn(orig));
    XT_EXPECT_EQ(t, pte_pfn(mm_fixture_pte(child, VA)), page_to_pfn(orig));
    XT_EXPECT_EQ(t, word_read(parent, VA), 0x1111u);
    XT_EXPECT_EQ(t, word_read(child, VA), 0xaaaau);
    lru_drain_this_cpu();
    XT_EXPECT_EQ(t, page_mapcount(orig), 1);
    XT_EXPECT_EQ(t, page_count(orig), 1);
    XT_EXPECT_EQ(t, parent->anon_resident, 1l);
    mm_fixture_destroy(child);
    mm_fixture_destroy(parent);
}

// A break in a locked mapping: the copy is the writer's, and the old page,
// which the other space (not locked) keeps, loses its locked mark and its
// count.
static void fork_cow_locked_mapping(xtest *t) {
    mm_struct *parent = mm_fixture_create(), *child = mm_fixture_create();
    XT_ASSERT(t, parent && child);
    vm_area_struct *pv = mm_fixture_map(parent, VA, VA + PAGE_SIZE, RW_PRIVATE | MAPF_LOCKED,
                                        nullptr, nullptr, 0);
    XT_ASSERT(t, pv);
    long nr_mlock = global_page_state(vm_nr_mlock);
    XT_EXPECT_EQ(t, word_write(parent, VA, 0xaaaa), 0);
    anon_down_read(&parent->mmap_sem);
    XT_EXPECT_EQ(t, vma_fault_in_locked(pv, VA, VA + PAGE_SIZE), 0);
    anon_up_read(&parent->mmap_sem);
    page *orig = pfn_to_page(pte_pfn(mm_fixture_pte(parent, VA)));
    XT_EXPECT(t, page_flag(orig, pgf_mlocked));
    XT_EXPECT_EQ(t, global_page_state(vm_nr_mlock), nr_mlock + 1);

    vm_area_struct *cv = mm_fixture_map(child, VA, VA + PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0);
    XT_ASSERT(t, cv);
    cv->anon_vma = pv->anon_vma;
    anon_vma_attach_vma(cv);
    XT_EXPECT_EQ(t, mm_copy_page_tables(child, parent, pv), 0);
    local_flush_tlb_mm(parent);

    XT_EXPECT_EQ(t, word_write(parent, VA, 0x1111), 0);
    XT_EXPECT(t, pte_pfn(mm_fixture_pte(parent, VA)) != page_to_pfn(orig));
    XT_EXPECT_EQ(t, pte_pfn(mm_fixture_pte(child, VA)), page_to_pfn(orig));
    XT_EXPECT(t, !page_flag(orig, pgf_mlocked));
    XT_EXPECT_EQ(t, global_page_state(vm_nr_mlock), nr_mlock);
    XT_EXPECT_EQ(t, word_read(child, VA), 0xaaaau);
    XT_EXPECT_EQ(t, word_read(parent, VA), 0x1111u);
    mm_fixture_destroy(child);
    mm_fixture_destroy(parent);
}

// Pages scattered over three tables, with runs of empty entries shorter
// and longer than the copy's rescheduling step, one across a table
// boundary, and pages at both ends: the child maps exactly the parent's pages,
// and zapping the child's range clears exactly those and gives each page
// back to the parent alone. Run as is and with a reschedule due, which
// stops the copy inside a run of empty entries.
static const unsigned long SPARSE[] = { 0, 2, 3, 36, 80, 511, 512, 600, 1031 };
static const unsigned long SPARSE_PAGES = 1032;

static int sparse_write(void *arg) {
    for (unsigned long i : SPARSE)
        if (put_user((u32)i, (u32 *)(VA + i * PAGE_SIZE)))
            return -1;
    return 0;
}

static void fork_copies_sparse_entries(xtest *t) {
    static const bool resched_cases[] = { false, true };
    for (bool resched : resched_cases) {
        mm_struct *parent = mm_fixture_create(), *child = mm_fixture_create();
        XT_ASSERT(t, parent && child);
        vm_area_struct *pv = mm_fixture_map(parent, VA, VA + SPARSE_PAGES * PAGE_SIZE, RW_PRIVATE,
                                            nullptr, nullptr, 0);
        XT_ASSERT(t, pv);
        XT_ASSERT(t, mm_fixture_run(parent, sparse_write, nullptr) == 0);
        vm_area_struct *cv = fork_vma(child, pv);
        XT_ASSERT(t, cv);
        if (resched)
            set_tsk_need_resched(current);
        XT_EXPECT_EQ(t, mm_copy_page_tables(child, parent, pv), 0);
        local_flush_tlb_mm(parent);
        lru_drain_this_cpu();

        const long n = (long)(sizeof(SPARSE) / sizeof(SPARSE[0]));
        XT_EXPECT_EQ(t, child->anon_resident, n);
        XT_EXPECT_EQ(t, child->pte_table_count, 3ul);
        unsigned long copied = 0, strays = 0;
        for (unsigned long a = VA; a < pv->end; a += PAGE_SIZE) {
            pte_t pe = mm_fixture_pte(parent, a), ce = mm_fixture_pte(child, a);
            if (pte_none(pe))
                strays += !pte_none(ce);
            else
                copied += pte_present(ce) && pte_pfn(ce) == pte_pfn(pe);
        }
        XT_EXPECT_EQ(t, copied, (unsigned long)n);
        XT_EXPECT_EQ(t, strays, 0ul);
        for (unsigned long i : SPARSE)
            XT_EXPECT_EQ(t, page_mapcount(pfn_to_page(pte_pfn(mm_fixture_pte(parent, VA + i * PAGE_SIZE)))), 2);

        XT_EXPECT_EQ(t, zap_page_range(cv, cv->start, cv->end - cv->start, nullptr), cv->end);
        XT_EXPECT_EQ(t, child->anon_resident, 0l);
        for (unsigned long a = VA; a < cv->end; a += PAGE_SIZE)
            strays += !pte_none(mm_fixture_pte(child, a));
        XT_EXPECT_EQ(t, strays, 0ul);
        for (unsigned long i : SPARSE) {
            page *p = pfn_to_page(pte_pfn(mm_fixture_pte(parent, VA + i * PAGE_SIZE)));
            XT_EXPECT_EQ(t, page_mapcount(p), 1);
            XT_EXPECT_EQ(t, page_count(p), 1);
        }
        mm_fixture_destroy(child);
        mm_fixture_destroy(parent);
    }
}

// A mapping without an anon_vma (never written) is left to the child's faults.
static void fork_skips_refillable(xtest *t) {
    mm_struct *parent = mm_fixture_create(), *child = mm_fixture_create();
    XT_ASSERT(t, parent && child);
    vm_area_struct *pv = mm_fixture_map(parent, VA, VA + PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0);
    XT_ASSERT(t, pv);
    XT_EXPECT_EQ(t, word_read(parent, VA), 0u);
    XT_ASSERT(t, fork_vma(child, pv));
    XT_EXPECT_EQ(t, mm_copy_page_tables(child, parent, pv), 0);
    XT_EXPECT_EQ(t, child->pte_table_count, 0ul);
    XT_EXPECT_EQ(t, word_read(child, VA), 0u);
    mm_fixture_destroy(child);
    mm_fixture_destroy(parent);
}

// Entries that are not present: a write migration entry in a copy-on-write
// mapping becomes a read entry on both sides, a file entry is copied as it
// is, and the child joins the swap-off list behind the parent.
static void fork_swap_and_file_entries(xtest *t) {
    mm_struct *parent = mm_fixture_create(), *child = mm_fixture_create();
    XT_ASSERT(t, parent && child);
    vm_area_struct *pv = mm_fixture_map(parent, VA, VA + 2 * PAGE_SIZE, RW_PRIVATE, nullptr, nullptr, 0);
    XT_ASSERT(t, pv);
    XT_ASSERT(t, mm_fixture_anon_vma(pv) == 0);
    pgd_t *dir = parent->page_dir + pgd_index(VA);
    XT_ASSERT(t, pte_table_alloc(parent, dir, VA) == 0);
    pte_t *ptep = pgd_table(*dir) + pte_index(VA);
    const pte_t migration = swp_entry_to_pte(swp_entry(SWP_MIGRATION_WRITE, 0x321));
    const pte_t file_entry = (pte_t)(7 << 3 | _PAGE_FILE);
    pte_store(ptep, migration);
    pte_store(ptep + 1, file_entry);
    XT_ASSERT(t, fork_vma(child, pv));
    XT_EXPECT_EQ(t, mm_copy_page_tables(child, parent, pv), 0);

    const pte_t readable = swp_entry_to_pte(swp_entry(SWP_MIGRATION_READ, 0x321));
    XT_EXPECT_EQ(t, *ptep, readable);
    XT_EXPECT_EQ(t, mm_fixture_pte(child, VA), readable);
    XT_EXPECT_EQ(t, mm_fixture_pte(child, VA + PAGE_SIZE), file_entry);
    XT_EXPECT(t, child->swap_list_link.prev == &parent->swap_list_link);
    XT_EXPECT_EQ(t, child->anon_resident + child->file_resident, 0l);

    pte_clear(ptep);
    pte_clear(ptep + 1);
    pte_clear(pgd_table(child->page_dir[pgd_index(VA)]));
    pte_clear(pgd_table(child->page_dir[pgd_index(VA)]) + 1);
    mm_fixture_destroy(child); // leaves the swap-off list
    XT_EXPECT(t, list_empty(&parent->swap_list_link));
    mm_fixture_destroy(parent);
}

// Fork copies the tables of three written mappings, two sharing a table
// and one in the next, past a mapping faults can refill: each child table
// is made once, and the child sees every written page copy-on-write. Run
// as is and with a reschedule due when the copy starts, which stops the
// copy inside the third mapping's entries, its locks given up and taken
// again.
static const unsigned long SPREAD[] = { 0, 1, 4, 39, PGDIR_SIZE / PAGE_SIZE };

static int spread_write(void *arg) {
    for (unsigned long i : SPREAD)
        if (put_user((u32)(0x100 + i), (u32 *)(VA + i * PAGE_SIZE)))
            return -1;
    return 0;
}

static void fork_tables_across_mappings(xtest *t) {
    static const bool resched_cases[] = { false, true };
    for (bool resched : resched_cases) {
        mm_struct *parent = mm_fixture_create();
        XT_ASSERT(t, parent);
        XT_ASSERT(t, mm_fixture_map(parent, VA, VA + 2 * PAGE_SIZE, RW_PRIVATE, nullptr, nullptr,
                                    0));
        XT_ASSERT(t, mm_fixture_map(parent, VA + 2 * PAGE_SIZE, VA + 3 * PAGE_SIZE,
                                    MAPF_READ | MAPF_MAYREAD, nullptr, nullptr, 0));
        XT_ASSERT(t, mm_fixture_map(parent, VA + 4 * PAGE_SIZE, VA + 40 * PAGE_SIZE, RW_PRIVATE,
                                    nullptr, nullptr, 0));
        XT_ASSERT(t, mm_fixture_map(parent, VA + PGDIR_SIZE, VA + PGDIR_SIZE + PAGE_SIZE,
                                    RW_PRIVATE, nullptr, nullptr, 0));
        XT_ASSERT(t, mm_fixture_run(parent, spread_write, nullptr) == 0);
        mm_struct *child;
        {
            mm_switch_guard g(parent);
            if (resched)
                set_tsk_need_resched(current);
            child = mm_duplicate(current);
        }
        XT_ASSERT(t, child);
        // The parent's fault cache names its own mappings: the child's starts empty.
        XT_EXPECT(t, mm_last_vma_before_now(parent) != nullptr);
        XT_EXPECT(t, mm_last_vma_now(child) == nullptr);
        XT_EXPECT(t, mm_last_vma_before_now(child) == nullptr);
        XT_EXPECT_EQ(t, child->pte_table_count, 2ul);
        XT_EXPECT_EQ(t, child->anon_resident, (long)ARRAY_SIZE(SPREAD));
        for (unsigned long i : SPREAD) {
            unsigned long addr = VA + i * PAGE_SIZE;
            pte_t pe = mm_fixture_pte(parent, addr), ce = mm_fixture_pte(child, addr);
            XT_EXPECT_EQ(t, pte_pfn(ce), pte_pfn(pe));
            XT_EXPECT_EQ(t, pte_low(pe) & _PAGE_RW, 0u);
            XT_EXPECT_EQ(t, pte_low(ce) & _PAGE_RW, 0u);
            XT_EXPECT_EQ(t, word_read(child, addr), (u32)(0x100 + i));
        }
        XT_EXPECT(t, pte_none(mm_fixture_pte(child, VA + 2 * PAGE_SIZE)));
        XT_EXPECT(t, pte_none(mm_fixture_pte(child, VA + 5 * PAGE_SIZE)));
        mmput(child);
        mm_fixture_destroy(parent);
    }
}

// Where a fork with a reschedule due gives way: only where a table's count
// reaches 32, an empty entry counting 1 and a copied one 8, each mapping's
// table counted on its own. Mappings are given as first page (from VA) and
// length, with the pages written in them.
static const struct {
    struct {
        unsigned long first, pages;
        unsigned long written[4];
        int n;
    } maps[2];
    int nmaps;
    bool gives_way;
} RESCHED_CASES[] = {
    { { { 0, 3, { 0, 1, 2 }, 3 } }, 1, false },    // 24
    { { { 0, 4, { 0, 1, 2, 3 }, 4 } }, 1, true },  // 32 on a copied entry
    { { { 0, 24, { 0 }, 1 } }, 1, false },         // 8 + 23
    { { { 0, 25, { 0 }, 1 } }, 1, true },          // 8 + 24, on an empty one
    { { { 0, 3, { 0, 1, 2 }, 3 }, { 3, 3, { 0, 1, 2 }, 3 } }, 2, false }, // 24, 24
    // 8 + 19 on either side of a table boundary
    { { { PGDIR_SIZE / PAGE_SIZE - 20, 40, { 0, 39 }, 2 } }, 1, false },
};

static void fork_gives_way_at_count(xtest *t) {
    for (const auto &c : RESCHED_CASES) {
        mm_struct *parent = mm_fixture_create();
        XT_ASSERT(t, parent);
        long written = 0;
        for (int m = 0; m < c.nmaps; m++) {
            const unsigned long start = VA + c.maps[m].first * PAGE_SIZE;
            XT_ASSERT(t, mm_fixture_map(parent, start, start + c.maps[m].pages * PAGE_SIZE,
                                        RW_PRIVATE, nullptr, nullptr, 0));
            for (int i = 0; i < c.maps[m].n; i++, written++)
                XT_ASSERT(t, word_write(parent, start + c.maps[m].written[i] * PAGE_SIZE,
                                        (u32)written) == 0);
        }
        mm_struct *child;
        bool still_due;
        {
            mm_switch_guard g(parent);
            set_tsk_need_resched(current);
            child = mm_duplicate(current);
            still_due = test_tsk_need_resched(current);
        }
        XT_EXPECT_EQ(t, still_due, !c.gives_way);
        cond_resched();
        XT_ASSERT(t, child);
        XT_EXPECT_EQ(t, child->anon_resident, written);
        mmput(child);
        mm_fixture_destroy(parent);
    }
}

// Opens and closes of the mappings fork copies (not the parent's own).
static struct {
    mm_struct *parent;
    memory_drain *drain;
    int opens[2], closes[2];
} fork_ops_seen;

static int fork_ops_index(vm_area_struct *v) { return v->start >= VA + PGDIR_SIZE; }

static void fork_ops_open(vm_area_struct *v) {
    if (v->mm == fork_ops_seen.parent)
        return;
    fork_ops_seen.opens[fork_ops_index(v)]++;
    // The first mapping's copy leaves no memory for the second's tables.
    if (!fork_ops_index(v))
        fork_ops_seen.drain->take();
}

static void fork_ops_close(vm_area_struct *v) {
    if (v->mm != fork_ops_seen.parent)
        fork_ops_seen.closes[fork_ops_index(v)]++;
}

static const vm_area_ops fork_counted_ops = { .open = fork_ops_open, .close = fork_ops_close };

// The second mapping's table copy fails: the copy is torn down, and each
// mapping it made was opened as often as it is closed.
static void fork_copy_failure_pairs_open_close(xtest *t) {
    mm_struct *parent = mm_fixture_create();
    XT_ASSERT(t, parent);
    XT_ASSERT(t, mm_fixture_map(parent, VA, VA + PAGE_SIZE, RW_PRIVATE, &fork_counted_ops,
                                nullptr, 0));
    XT_ASSERT(t, mm_fixture_map(parent, VA + PGDIR_SIZE, VA + PGDIR_SIZE + PAGE_SIZE, RW_PRIVATE,
                                &fork_counted_ops, nullptr, 0));
    XT_ASSERT(t, word_write(parent, VA + PGDIR_SIZE, 0x5555) == 0);
    memory_drain drain(memory_drain::later);
    fork_ops_seen = {};
    fork_ops_seen.parent = parent;
    fork_ops_seen.drain = &drain;
    mm_struct *copy;
    {
        mm_switch_guard g(parent);
        copy = mm_duplicate(current);
    }
    drain.release();
    XT_EXPECT(t, copy == nullptr);
    if (copy)
        mmput(copy);
    // Both records were copied, the second's tables not.
    XT_EXPECT_EQ(t, fork_ops_seen.closes[0], 1);
    XT_EXPECT_EQ(t, fork_ops_seen.closes[1], 1);
    XT_EXPECT_EQ(t, fork_ops_seen.opens[0], fork_ops_seen.closes[0]);
    XT_EXPECT_EQ(t, fork_ops_seen.opens[1], fork_ops_seen.closes[1]);
    XT_EXPECT_EQ(t, word_read(parent, VA + PGDIR_SIZE), 0x5555u);
    mm_fixture_destroy(parent);
}

// Three neighbouring mappings of one file, the middle one with an open
// operation, and one of a second file: fork links each copy beside its
// source in its file's tree and opens the middle copy with that file's
// lock free, and leaves both locks free; the children's teardowns take
// the copies out again, a later sharer's and the first's.
static struct {
    mm_struct *parent;
    address_space *mapping;
    int opens;
    bool locked;
} fork_file_seen;

static void fork_file_open(vm_area_struct *v) {
    if (v->mm == fork_file_seen.parent)
        return;
    fork_file_seen.opens++;
    fork_file_seen.locked = spin_is_locked(&fork_file_seen.mapping->i_mmap_lock);
}

static const vm_area_ops fork_file_ops = { .open = fork_file_open };

static int file_tree_count(address_space *mapping, unsigned long first, unsigned long last) {
    prio_tree_iter iter;
    vm_area_struct *v;
    int n = 0;
    spin_guard g(&mapping->i_mmap_lock);
    vma_file_tree_foreach(v, &iter, &mapping->i_mmap, first, last)
        n++;
    return n;
}

static void fork_file_neighbours(xtest *t) {
    static test_file a, b;
    test_file_init(&a, nullptr);
    test_file_init(&b, nullptr);
    const unsigned long R = MAPF_READ | MAPF_MAYREAD, P = PAGE_SIZE;
    mm_struct *parent = mm_fixture_create();
    XT_ASSERT(t, parent);
    XT_ASSERT(t, mm_fixture_map(parent, VA, VA + P, R, nullptr, &a.f, 0));
    XT_ASSERT(t, mm_fixture_map(parent, VA + P, VA + 2 * P, R, &fork_file_ops, &a.f, 1));
    XT_ASSERT(t, mm_fixture_map(parent, VA + 2 * P, VA + 4 * P, RW_PRIVATE, nullptr, &a.f, 2));
    XT_ASSERT(t, mm_fixture_map(parent, VA + 4 * P, VA + 5 * P, R, nullptr, &b.f, 0));
    fork_file_seen = { parent, &a.mapping, 0, false };
    mm_struct *child;
    {
        mm_switch_guard g(parent);
        child = mm_duplicate(current);
    }
    XT_ASSERT(t, child);
    XT_EXPECT_EQ(t, fork_file_seen.opens, 1);
    XT_EXPECT(t, !fork_file_seen.locked);
    XT_EXPECT(t, !spin_is_locked(&a.mapping.i_mmap_lock));
    XT_EXPECT(t, !spin_is_locked(&b.mapping.i_mmap_lock));
    XT_EXPECT_EQ(t, mm_vma_count_now(child), 4);
    XT_EXPECT_EQ(t, a.f.f_count.counter, 7);
    XT_EXPECT_EQ(t, b.f.f_count.counter, 3);
    static const struct {
        test_file *f;
        unsigned long first, last;
    } ranges[] = { { &a, 0, 0 }, { &a, 1, 1 }, { &a, 2, 3 }, { &b, 0, 0 } };
    for (auto &r : ranges)
        XT_EXPECT_EQ(t, file_tree_count(&r.f->mapping, r.first, r.last), 2);
    // A second copy joins the first's list; it goes first, then the first,
    // its node's one sharer again.
    mm_struct *second;
    {
        mm_switch_guard g(parent);
        second = mm_duplicate(current);
    }
    XT_ASSERT(t, second);
    for (auto &r : ranges)
        XT_EXPECT_EQ(t, file_tree_count(&r.f->mapping, r.first, r.last), 3);
    mmput(second);
    for (auto &r : ranges)
        XT_EXPECT_EQ(t, file_tree_count(&r.f->mapping, r.first, r.last), 2);
    mmput(child);
    for (auto &r : ranges)
        XT_EXPECT_EQ(t, file_tree_count(&r.f->mapping, r.first, r.last), 1);
    XT_EXPECT_EQ(t, a.f.f_count.counter, 4);
    XT_EXPECT_EQ(t, b.f.f_count.counter, 2);
    mm_fixture_destroy(parent);
}

XTEST_SUITE(mm_fork, XTEST_CASE(fork_cow_both_sides), XTEST_CASE(fork_cow_waits_for_page_lock),
            XTEST_CASE(fork_cow_locked_mapping),
            XTEST_CASE(fork_copies_sparse_entries),
            XTEST_CASE(fork_skips_refillable), XTEST_CASE(fork_swap_and_file_entries),
            XTEST_CASE(fork_tables_across_mappings), XTEST_CASE(fork_gives_way_at_count),
            XTEST_CASE(fork_copy_failure_pairs_open_close), XTEST_CASE(fork_file_neighbours));
