// Bad page-table entries: what is reported, and the rate rule of 60
// reports, then silence until a minute after the burst began, then a count
// of what was dropped.
#include <mm/mm_internal.h>
#include <xumel/jiffies.h>
#include <xumel/mm.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include "mm_fixture.h"

static void bad_pte_rate(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *vma = mm_fixture_map(mm, 0x10000000, 0x10001000, MAPF_READ, nullptr, nullptr, 0);
    XT_ASSERT(t, vma);
    pte_t bad = pfn_pte(memmap_top_frame + 1, vma->page_prot);

    u32 mark = log_mark();
    XT_EXPECT(t, pte_normal_page(vma, 0x10000000, bad) == nullptr);
    XT_EXPECT(t, log_contains(mark, "BUG: Bad page map in process "));
    XT_EXPECT(t, log_contains(mark, "addr:10000000 vm_flags:00000001 anon_vma:(null) mapping:(null) index:10000"));
    // A special entry in a raw-frame mapping is no fault; the zero page neither.
    vma->vm_flags |= MAPF_RAWPFN;
    mark = log_mark();
    XT_EXPECT(t, pte_normal_page(vma, 0x10000000, bad | _PAGE_SPECIAL) == nullptr);
    vma->vm_flags &= ~MAPF_RAWPFN;
    XT_EXPECT(t, pte_normal_page(vma, 0x10000000, pfn_pte(zero_page_frame, _PAGE_SPECIAL | 1)) == nullptr);
    XT_EXPECT_EQ(t, log_mark(), mark);

    // A fresh burst: 60 reports, the 61st dropped.
    bad_pte_ratelimit = {};
    int printed = 0;
    for (int i = 0; i < 61; i++) {
        mark = log_mark();
        bad_pte_report(vma, 0x10000000, bad, nullptr);
        printed += log_mark() != mark;
    }
    XT_EXPECT_EQ(t, printed, 60);
    XT_EXPECT(t, !log_contains("messages suppressed"));
    // A minute after the burst began, reporting resumes with the count.
    bad_pte_ratelimit.resume = jiffies;
    mark = log_mark();
    bad_pte_report(vma, 0x10000000, bad, nullptr);
    XT_EXPECT(t, log_contains(mark, "BUG: Bad page map: 1 messages suppressed"));
    XT_EXPECT(t, log_contains(mark, "BUG: Bad page map in process "));
    mm_fixture_destroy(mm);
}

// A file entry in a linear mapping is a bad entry: SIGBUS and a report.
static void bad_pte_file_entry_linear(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *vma = mm_fixture_map(mm, 0x10000000, 0x10001000, MAPF_READ, nullptr, nullptr, 0);
    XT_ASSERT(t, vma);
    pgd_t *dir = mm->page_dir + pgd_index(vma->start);
    XT_ASSERT(t, pte_table_alloc(mm, dir, vma->start) == 0);
    pte_t *ptep = pgd_table(*dir) + pte_index(vma->start);
    pte_store(ptep, (pte_t)(5 << 3 | _PAGE_FILE));
    bad_pte_ratelimit = {};
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, mm_resolve_fault(mm, vma, vma->start, 0), fault_sigbus);
    char want[64];
    snprintf(want, sizeof(want), "BUG: Bad page map in process %s  pte:0000002a pmd:",
             current->cmd_name);
    XT_EXPECT(t, log_contains(mark, want));
    pte_clear(ptep);
    mm_fixture_destroy(mm);
}

// A write to a read-only entry that names no normal page (a special entry
// in a mapping that takes no raw frames): one report, and the write gets a
// page of its own, copied through the user address.
static void bad_pte_write_fault_special(xtest *t) {
    const unsigned long va = 0x10000000;
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *vma = mm_fixture_map(mm, va, va + PAGE_SIZE,
                                         MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE,
                                         nullptr, nullptr, 0);
    XT_ASSERT(t, vma);
    page *src = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, src);
    u32 *words = (u32 *)lowmem_page_address(src);
    for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
        words[i] = 0x5a000000 | i;
    pgd_t *dir = mm->page_dir + pgd_index(va);
    XT_ASSERT(t, pte_table_alloc(mm, dir, va) == 0);
    pte_t *ptep = pgd_table(*dir) + pte_index(va);
    pte_store(ptep, pfn_pte(page_to_pfn(src), vma->page_prot) | _PAGE_SPECIAL);
    XT_EXPECT_EQ(t, pte_low(*ptep) & _PAGE_RW, 0u);

    bad_pte_ratelimit = {};
    u32 mark = log_mark();
    int r;
    {
        mm_switch_guard g(mm);
        anon_down_read(&mm->mmap_sem);
        r = mm_resolve_fault(mm, vma, va + 8, 1);
        anon_up_read(&mm->mmap_sem);
    }
    XT_EXPECT_EQ(t, r, (int)fault_write);
    // Reported, and once: the rate rule's count of reports shown.
    XT_EXPECT(t, log_contains(mark, "BUG: Bad page map in process "));
    XT_EXPECT_EQ(t, bad_pte_ratelimit.shown, 1ul);
    pte_t now = *ptep;
    XT_EXPECT(t, pte_pfn(now) != page_to_pfn(src));
    XT_EXPECT_EQ(t, pte_low(now) & (_PAGE_SPECIAL | _PAGE_RW | _PAGE_DIRTY),
                 (u32)(_PAGE_RW | _PAGE_DIRTY));
    const u32 *copy = (const u32 *)lowmem_page_address(pfn_to_page(pte_pfn(now)));
    XT_EXPECT_EQ(t, copy[0], 0x5a000000u);
    XT_EXPECT_EQ(t, copy[PAGE_SIZE / 4 - 1], 0x5a000000u | (PAGE_SIZE / 4 - 1));
    XT_EXPECT_EQ(t, mm->anon_resident, 1l);
    mm_fixture_destroy(mm);
    __free_page(src);
}

static test_page_file mapcount_file;

static int mapcount_file_fault(vm_area_struct *vma, fault_request *req) {
    page *p = mapcount_file.pages[req->pgoff];
    get_page(p);
    req->page = p;
    return 0;
}

// A file page whose map count a stray drop left below its one mapping: the
// teardown reports it and still takes the mapping off the mapped-page count.
static void bad_pte_mapcount_teardown(xtest *t) {
    test_page_file *pf = &mapcount_file;
    XT_ASSERT(t, test_page_file_init(pf, 0x20));
    static const vm_area_ops ops = { .fault = mapcount_file_fault };
    const unsigned long va = 0x10000000;
    long mapped = global_page_state(vm_nr_mapped);
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, va, va + PAGE_SIZE, MAPF_READ | MAPF_MAYREAD, &ops,
                                &pf->tf.f, 0));
    page *p = pf->pages[0];
    {
        mm_switch_guard g(mm);
        u8 v = 0;
        XT_EXPECT_EQ(t, get_user(v, (const u8 *)va), 0);
        XT_EXPECT_EQ(t, v, 0x20);
    }
    XT_EXPECT_EQ(t, page_mapcount(p), 1);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_mapped), mapped + 1);
    atomic_dec(&p->_mapcount);
    // The report shows the entry as it was before the teardown cleared
    // it, both words, and its address.
    char entry[32];
    snprintf(entry, sizeof(entry), "pte:%08llx ", (unsigned long long)mm_fixture_pte(mm, va));
    bad_pte_ratelimit = {};
    u32 mark = log_mark();
    mm_fixture_destroy(mm);
    XT_EXPECT(t, log_contains(mark, "BUG: Bad page map in process "));
    XT_EXPECT(t, log_contains(mark, entry));
    XT_EXPECT(t, log_contains(mark, "addr:10000000 "));
    XT_EXPECT(t, log_contains(mark, "mapcount:-1"));
    XT_EXPECT_EQ(t, global_page_state(vm_nr_mapped), mapped);
    XT_EXPECT_EQ(t, page_count(p), 1);
    atomic_set(&p->_mapcount, -1);
    test_page_file_release(pf);
}

XTEST_SUITE(mm_bad_pte, XTEST_CASE(bad_pte_rate), XTEST_CASE(bad_pte_file_entry_linear),
            XTEST_CASE(bad_pte_write_fault_special),
            XTEST_CASE(bad_pte_mapcount_teardown));
