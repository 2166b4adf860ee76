// File mappings: pages from a test fault operation, private copies on
// write, page_mkwrite in shared mappings (a page truncated meanwhile makes
// the fault retry), and unmapping a file range with and without the
// private copies, including the wrap of the truncate sequence.
#include <arch/powerpc/mm/mmu_internal.h>
#include <arch/powerpc/mm/pgtable_32_internal.h>
#include <asm/pgalloc.h>
#include <mm/mm_internal.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <tests/kernel/framework/xtest.h>

#include "mm_fixture.h"

static const unsigned long FILE_VA = 0x40000000;

// A file of four low-memory pages, page n filled with 0x10 + n.
struct page_file : test_page_file {
    int faults, mkwrites;
    bool mkwrite_truncates;
};

static page_file the_file;

static int file_fault(vm_area_struct *vma, fault_request *req) {
    page_file *pf = &the_file;
    pf->faults++;
    if (req->pgoff >= TEST_FILE_PAGES)
        return fault_sigbus;
    page *p = pf->pages[req->pgoff];
    get_page(p);
    req->page = p;
    return 0;
}

static int file_mkwrite(vm_area_struct *vma, fault_request *req) {
    page_file *pf = &the_file;
    pf->mkwrites++;
    if (pf->mkwrite_truncates)
        req->page->mapping = nullptr;
    return 0;
}

static const vm_area_ops file_ops = { .fault = file_fault };
static const vm_area_ops file_mkwrite_ops = { .fault = file_fault, .page_mkwrite = file_mkwrite };

static bool page_file_init(page_file *pf) {
    memset(pf, 0, sizeof(*pf));
    return test_page_file_init(pf, 0x10);
}

static void page_file_release(page_file *pf) { test_page_file_release(pf); }

static u8 user_byte(unsigned long addr) {
    u8 v = 0;
    if (get_user(v, (const u8 *)addr))
        return 0xee;
    return v;
}

static page *mapped_page(mm_struct *mm, unsigned long addr) {
    pte_t e = mm_fixture_pte(mm, addr);
    return pte_present(e) ? pfn_to_page(pte_pfn(e)) : nullptr;
}

// A private mapping: a read maps the file page itself; a write maps a
// private copy, whether the page was mapped before or not; the file page
// keeps its contents and loses the mapping.
static void fault_file_private_copy(xtest *t) {
    page_file *pf = &the_file;
    XT_ASSERT(t, page_file_init(pf));
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, FILE_VA, FILE_VA + TEST_FILE_PAGES * PAGE_SIZE,
                                MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE, &file_ops,
                                &pf->tf.f, 0));
    {
        mm_switch_guard g(mm);
        XT_EXPECT_EQ(t, user_byte(FILE_VA + 5), 0x10);
        XT_EXPECT(t, mapped_page(mm, FILE_VA) == pf->pages[0]);
        XT_EXPECT_EQ(t, mm->file_resident, 1l);
        XT_EXPECT_EQ(t, page_mapcount(pf->pages[0]), 1);
        XT_EXPECT_EQ(t, page_count(pf->pages[0]), 2);

        // Read, then written: the copy replaces the file page.
        XT_EXPECT_EQ(t, put_user((u8)0xaa, (u8 *)(FILE_VA + 5)), 0);
        page *copy = mapped_page(mm, FILE_VA);
        XT_ASSERT(t, copy && copy != pf->pages[0]);
        XT_EXPECT(t, PageAnon(copy));
        XT_EXPECT_EQ(t, user_byte(FILE_VA + 5), 0xaa);
        XT_EXPECT_EQ(t, user_byte(FILE_VA + 6), 0x10);
        XT_EXPECT_EQ(t, ((u8 *)lowmem_page_address(pf->pages[0]))[5], 0x10);
        XT_EXPECT_EQ(t, mm->file_resident, 0l);
        XT_EXPECT_EQ(t, mm->anon_resident, 1l);
        XT_EXPECT_EQ(t, page_mapcount(pf->pages[0]), 0);
        XT_EXPECT_EQ(t, page_count(pf->pages[0]), 1);

        // Written first: straight to a copy.
        XT_EXPECT_EQ(t, put_user((u8)0xbb, (u8 *)(FILE_VA + PAGE_SIZE)), 0);
        copy = mapped_page(mm, FILE_VA + PAGE_SIZE);
        XT_ASSERT(t, copy && copy != pf->pages[1]);
        XT_EXPECT_EQ(t, user_byte(FILE_VA + PAGE_SIZE + 1), 0x11);
        XT_EXPECT_EQ(t, page_count(pf->pages[1]), 1);
        XT_EXPECT_EQ(t, mm->anon_resident, 2l);
        XT_EXPECT(t, !page_flag(pf->pages[1], pgf_dirty));
    }
    mm_fixture_destroy(mm);
    page_file_release(pf);
}

// A loader's bss tail: the unmapped page of a private file mapping gets a
// private copy of the bytes before the address and zeros from it on, as
// one minor fault, for a short head and a long one; a page already mapped, a shared mapping and a page start
// are left to the caller's clear.
static void fault_file_private_head(xtest *t) {
    page_file *pf = &the_file;
    XT_ASSERT(t, page_file_init(pf));
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    const unsigned long rw = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
    XT_ASSERT(t, mm_fixture_map(mm, FILE_VA, FILE_VA + 2 * PAGE_SIZE, rw, &file_ops, &pf->tf.f, 0));
    XT_ASSERT(t, mm_fixture_map(mm, FILE_VA + 2 * PAGE_SIZE, FILE_VA + 3 * PAGE_SIZE,
                                rw | MAPF_SHARED | MAPF_MAYSHARE, &file_ops, &pf->tf.f, 2));
    {
        mm_switch_guard g(mm);
        unsigned long flt = current->min_flt + current->maj_flt;
        // The copy of file page n made for a head of keep bytes.
        auto head_copied = [&](int n, unsigned long keep) {
            unsigned long va = FILE_VA + n * PAGE_SIZE;
            XT_EXPECT(t, fault_in_private_head(va + keep));
            page *copy = mapped_page(mm, va);
            XT_ASSERT(t, copy && copy != pf->pages[n]);
            XT_EXPECT(t, PageAnon(copy));
            XT_EXPECT(t, pte_low(mm_fixture_pte(mm, va)) & _PAGE_RW);
            const u8 *k = (const u8 *)kmap(copy); // a user page may lie in high memory
            int bad = 0;
            for (unsigned long i = 0; i < PAGE_SIZE; i++)
                bad += k[i] != (i < keep ? 0x10 + n : 0);
            kunmap(copy);
            XT_EXPECT_EQ(t, bad, 0);
            XT_EXPECT_EQ(t, ((u8 *)lowmem_page_address(pf->pages[n]))[keep], 0x10 + n);
            XT_EXPECT_EQ(t, page_count(pf->pages[n]), 1);
        };
        head_copied(0, 0x30c);
        XT_EXPECT_EQ(t, current->min_flt + current->maj_flt, flt + 1);
        XT_EXPECT_EQ(t, mm->anon_resident, 1l);
        XT_EXPECT_EQ(t, mm->file_resident, 0l);

        // Mapped already, a shared mapping, a page start: nothing done.
        XT_EXPECT(t, !fault_in_private_head(FILE_VA + 0x400));
        XT_EXPECT(t, !fault_in_private_head(FILE_VA + 2 * PAGE_SIZE + 8));
        XT_EXPECT(t, !fault_in_private_head(FILE_VA + PAGE_SIZE));
        XT_EXPECT(t, !mapped_page(mm, FILE_VA + PAGE_SIZE));
        XT_EXPECT(t, !mapped_page(mm, FILE_VA + 2 * PAGE_SIZE));
        XT_EXPECT_EQ(t, current->min_flt + current->maj_flt, flt + 1);
        XT_EXPECT_EQ(t, pf->faults, 1);

        // A head of more than half the page: copied, the rest zeroed after it.
        head_copied(1, 0xc01);
        XT_EXPECT_EQ(t, current->min_flt + current->maj_flt, flt + 2);
        XT_EXPECT_EQ(t, mm->anon_resident, 2l);
    }
    mm_fixture_destroy(mm);
    page_file_release(pf);
}

// The head's page in a span with no table yet: under a hold for writing (a
// loader's) the table is a kept one when there is one, else the
// allocator's, and under a hold for reading always through the table
// lock's road; either way it is counted in the space and in the
// page-table pages, and the copy is made.
static void fault_file_private_head_new_table(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    static const struct {
        const char *what;
        bool write_held, spare;
    } cases[] = {
        { "held for writing, a kept table", true, true },
        { "held for writing, no kept table", true, false },
        { "held for reading, a kept table", false, true },
    };
    page_file *pf = &the_file;
    XT_ASSERT(t, page_file_init(pf));
    const unsigned long rw = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
    for (const auto &c : cases) {
        // The kept tables set aside, and one put back where the case wants it.
        pte_t *kept[pte_spare_max];
        int n = 0;
        while (n < pte_spare_max && (kept[n] = pte_page_spare_take()))
            n++;
        if (c.spare) {
            pte_t *table = pte_page_alloc(nullptr, 0);
            XT_ASSERT(t, table);
            pte_page_free_user(table);
            XT_CASE_EQ(t, c.what, pte_page_spares(), 1);
        }
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        XT_ASSERT(t, mm_fixture_map(mm, FILE_VA, FILE_VA + PAGE_SIZE, rw, &file_ops, &pf->tf.f, 0));
        XT_CASE_EQ(t, c.what, mm->pte_table_count, 0ul);
        long tables = global_page_state(vm_nr_page_table_pages);
        {
            mm_switch_guard g(mm);
            bool done;
            if (c.write_held) {
                anon_down_write(&mm->mmap_sem);
                done = fault_in_private_head_locked(mm, FILE_VA + 0x30c);
                anon_up_write(&mm->mmap_sem);
            } else {
                done = fault_in_private_head(FILE_VA + 0x30c);
            }
            XT_CASE_EQ(t, c.what, done, true);
            XT_CASE_EQ(t, c.what, mm->pte_table_count, 1ul);
            XT_CASE_EQ(t, c.what, pte_page_spares(), 0);
            XT_CASE_EQ(t, c.what, global_page_state(vm_nr_page_table_pages), tables + 1);
            page *copy = mapped_page(mm, FILE_VA);
            XT_ASSERT(t, copy && copy != pf->pages[0]);
            const u8 *k = (const u8 *)kmap(copy);
            int bad = 0;
            for (unsigned long i = 0; i < PAGE_SIZE; i++)
                bad += k[i] != (i < 0x30c ? 0x10 : 0);
            kunmap(copy);
            XT_CASE_EQ(t, c.what, bad, 0);
        }
        mm_fixture_destroy(mm);
        while (n > 0)
            pte_page_free_user(kept[--n]);
    }
    page_file_release(pf);
}

// The head's copy at each way its length splits: bytes alone, one 64-byte
// block with bytes, 128-byte steps with words and bytes, steps with a
// block, half the page exactly, and long heads with their zeroed rest. The
// file page's bytes differ by position, so a block or word put in the
// wrong place shows as the first byte that differs.
static void fault_file_private_head_sizes(xtest *t) {
    static const struct {
        const char *what;
        unsigned long keep;
    } cases[] = {
        { "3 bytes", 3 },           { "a block and 3 bytes", 0x43 },
        { "steps, words, bytes", 0x30d }, { "steps, a block, 3 bytes", 0x7c3 },
        { "half the page", 0x800 }, { "a long head", 0xc01 },
        { "all but a byte", 0xfff },
    };
    page_file *pf = &the_file;
    XT_ASSERT(t, page_file_init(pf));
    u8 *file = (u8 *)lowmem_page_address(pf->pages[0]);
    for (unsigned long i = 0; i < PAGE_SIZE; i++)
        file[i] = (u8)(i * 7 + i / 256 + 1);
    const unsigned long rw = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
    for (const auto &c : cases) {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        XT_ASSERT(t, mm_fixture_map(mm, FILE_VA, FILE_VA + PAGE_SIZE, rw, &file_ops, &pf->tf.f, 0));
        {
            mm_switch_guard g(mm);
            XT_CASE_EQ(t, c.what, fault_in_private_head(FILE_VA + c.keep), true);
            page *copy = mapped_page(mm, FILE_VA);
            XT_ASSERT(t, copy && copy != pf->pages[0]);
            const u8 *k = (const u8 *)kmap(copy);
            long first_bad = -1;
            for (unsigned long i = 0; i < PAGE_SIZE && first_bad < 0; i++)
                if (k[i] != (i < c.keep ? file[i] : 0))
                    first_bad = (long)i;
            kunmap(copy);
            XT_CASE_EQ(t, c.what, first_bad, -1);
        }
        mm_fixture_destroy(mm);
    }
    page_file_release(pf);
}

struct mkwrite_case {
    const char *what;
    const vm_area_ops *ops;
    bool truncates;
    int result;
    bool mapped_writable;
};

// Shared mappings: a write makes the file page itself writable and dirty,
// after page_mkwrite when the mapping has it; a page that page_mkwrite finds
// truncated gives 0 with nothing mapped, for a retry.
static void fault_file_shared_mkwrite(xtest *t) {
    static const mkwrite_case cases[] = {
        { "no page_mkwrite", &file_ops, false, 0, true },
        { "page_mkwrite", &file_mkwrite_ops, false, 0, true },
        { "page_mkwrite, truncated", &file_mkwrite_ops, true, 0, false },
    };
    for (const mkwrite_case &c : cases) {
        page_file *pf = &the_file;
        XT_ASSERT(t, page_file_init(pf));
        pf->mkwrite_truncates = c.truncates;
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        vm_area_struct *vma = mm_fixture_map(mm, FILE_VA, FILE_VA + TEST_FILE_PAGES * PAGE_SIZE,
                                             MAPF_READ | MAPF_WRITE | MAPF_SHARED | MAPF_MAYREAD |
                                                 MAPF_MAYWRITE,
                                             c.ops, &pf->tf.f, 0);
        XT_ASSERT(t, vma);
        anon_down_read(&mm->mmap_sem);
        int r = mm_resolve_fault(mm, vma, FILE_VA + 2 * PAGE_SIZE + 3, 1);
        anon_up_read(&mm->mmap_sem);
        pte_t e = mm_fixture_pte(mm, FILE_VA + 2 * PAGE_SIZE);
        bool writable = pte_present(e) && pte_pfn(e) == page_to_pfn(pf->pages[2]) &&
                        (pte_low(e) & (_PAGE_RW | _PAGE_DIRTY)) == (_PAGE_RW | _PAGE_DIRTY);
        if (r != c.result || writable != c.mapped_writable)
            xtest_fail(t, __FILE__, __LINE__, "%s: result 0x%x, entry 0x%llx", c.what, r, e);
        if (!c.mapped_writable && !pte_none(e))
            xtest_fail(t, __FILE__, __LINE__, "%s: entry 0x%llx left", c.what, e);
        XT_EXPECT_EQ(t, page_flag(pf->pages[2], pgf_dirty), c.mapped_writable);
        XT_EXPECT_EQ(t, page_flag(pf->pages[2], pgf_locked), false);
        XT_EXPECT_EQ(t, page_count(pf->pages[2]), c.mapped_writable ? 2 : 1);
        XT_EXPECT_EQ(t, pf->mkwrites, c.ops == &file_mkwrite_ops ? 1 : 0);
        int mkwrites = pf->mkwrites;

        // A read then a write, with the write right kept out of the
        // entries so that writes are noticed: the write enables the mapped
        // page in place, through page_mkwrite when there is one.
        if (c.mapped_writable) {
            vma->page_prot = protection_map[vma->vm_flags & (MAPF_READ | MAPF_WRITE)];
            anon_down_read(&mm->mmap_sem);
            XT_EXPECT_EQ(t, mm_resolve_fault(mm, vma, FILE_VA, 0), 0);
            XT_EXPECT_EQ(t, mm_resolve_fault(mm, vma, FILE_VA, 1), fault_write);
            anon_up_read(&mm->mmap_sem);
            e = mm_fixture_pte(mm, FILE_VA);
            XT_EXPECT_EQ(t, pte_pfn(e), page_to_pfn(pf->pages[0]));
            XT_EXPECT_EQ(t, pte_low(e) & (_PAGE_RW | _PAGE_DIRTY), (u32)(_PAGE_RW | _PAGE_DIRTY));
            XT_EXPECT(t, page_flag(pf->pages[0], pgf_dirty));
            XT_EXPECT_EQ(t, mm->file_resident, 2l);
            XT_EXPECT_EQ(t, pf->mkwrites, c.ops == &file_mkwrite_ops ? mkwrites + 1 : 0);
        }
        pf->pages[2]->mapping = &pf->tf.mapping;
        mm_fixture_destroy(mm);
        page_file_release(pf);
    }
}

// Truncation: without even_cows only the file's own pages go; with it the
// private copies go too. The hole is given in bytes, length 0 to the end.
static void fault_file_unmap_range(xtest *t) {
    page_file *pf = &the_file;
    XT_ASSERT(t, page_file_init(pf));
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, FILE_VA, FILE_VA + TEST_FILE_PAGES * PAGE_SIZE,
                                MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE, &file_ops,
                                &pf->tf.f, 0));
    {
        mm_switch_guard g(mm);
        XT_EXPECT_EQ(t, user_byte(FILE_VA), 0x10);                          // file page 0
        XT_EXPECT_EQ(t, put_user((u8)1, (u8 *)(FILE_VA + PAGE_SIZE)), 0);   // copy of 1
        XT_EXPECT_EQ(t, user_byte(FILE_VA + 2 * PAGE_SIZE), 0x12);          // file page 2
        XT_EXPECT_EQ(t, put_user((u8)3, (u8 *)(FILE_VA + 3 * PAGE_SIZE)), 0); // copy of 3
    }
    XT_EXPECT_EQ(t, mm->file_resident, 2l);
    XT_EXPECT_EQ(t, mm->anon_resident, 2l);

    // From byte 4097 to the end, file pages only: page 2 goes, page 0 and
    // the copies stay.
    unmap_mapping_range(&pf->tf.mapping, PAGE_SIZE + 1, 0, 0);
    XT_EXPECT(t, mapped_page(mm, FILE_VA) == pf->pages[0]);
    XT_EXPECT(t, mapped_page(mm, FILE_VA + PAGE_SIZE) != nullptr);
    XT_EXPECT(t, pte_none(mm_fixture_pte(mm, FILE_VA + 2 * PAGE_SIZE)));
    XT_EXPECT(t, mapped_page(mm, FILE_VA + 3 * PAGE_SIZE) != nullptr);
    XT_EXPECT_EQ(t, mm->file_resident, 1l);
    XT_EXPECT_EQ(t, page_count(pf->pages[2]), 1);

    // Pages 1 and 2 with even_cows: the copy of 1 goes, the copy of 3 stays.
    long free_before = (pcp_drain_all(), global_page_state(vm_nr_free_pages));
    unmap_mapping_range(&pf->tf.mapping, PAGE_SIZE, 2 * PAGE_SIZE, 1);
    pcp_drain_all();
    XT_EXPECT_EQ(t, global_page_state(vm_nr_free_pages), free_before + 1);
    XT_EXPECT(t, pte_none(mm_fixture_pte(mm, FILE_VA + PAGE_SIZE)));
    XT_EXPECT(t, mapped_page(mm, FILE_VA + 3 * PAGE_SIZE) != nullptr);
    XT_EXPECT(t, mapped_page(mm, FILE_VA) == pf->pages[0]);
    XT_EXPECT_EQ(t, mm->anon_resident, 1l);

    // Every pass leaves the mapping marked with the sequence.
    address_space *m = &pf->tf.mapping;
    vm_area_struct *vma = mm_vma_list_now(mm);
    XT_EXPECT_EQ(t, vma->truncate_stamp, m->truncate_count);
    XT_EXPECT_EQ(t, m->truncate_count, 2ul);

    // A sequence whose low 12 bits wrap skips the page-aligned value; one
    // that wraps to 0 resets every mapping's count first, so a mapping
    // that happened to carry the new value is still processed.
    static const struct {
        unsigned long before, vma_count, after;
    } seqs[] = {
        { 0xfff, 0xfff, 0x1001 },
        { 0xffffffff, 1, 1 },
    };
    for (auto &s : seqs) {
        {
            mm_switch_guard g(mm);
            XT_EXPECT_EQ(t, user_byte(FILE_VA + 2 * PAGE_SIZE), 0x12);
        }
        m->truncate_count = s.before;
        vma->truncate_stamp = s.vma_count;
        unmap_mapping_range(m, 2 * PAGE_SIZE, PAGE_SIZE, 0);
        XT_EXPECT_EQ(t, m->truncate_count, s.after);
        XT_EXPECT_EQ(t, vma->truncate_stamp, s.after);
        XT_EXPECT(t, pte_none(mm_fixture_pte(mm, FILE_VA + 2 * PAGE_SIZE)));
    }
    mm_fixture_destroy(mm);
    page_file_release(pf);
}

// A nonlinear mapping: a file entry names the page to fault in; unmapping
// that file page leaves the file entry behind, and pages outside the hole
// stay mapped.
static void fault_file_nonlinear(xtest *t) {
    page_file *pf = &the_file;
    XT_ASSERT(t, page_file_init(pf));
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *vma = mm_fixture_map(mm, FILE_VA, FILE_VA + 2 * PAGE_SIZE,
                                         MAPF_READ | MAPF_SHARED | MAPF_MAYREAD | MAPF_NONLINEAR,
                                         &file_ops, &pf->tf.f, 0);
    XT_ASSERT(t, vma);
    pgd_t *dir = mm->page_dir + pgd_index(FILE_VA);
    XT_ASSERT(t, pte_table_alloc(mm, dir, FILE_VA) == 0);
    pte_t *ptep = pgd_table(*dir) + pte_index(FILE_VA);
    const pte_t file_entry_3 = (pte_t)(3 << 3 | _PAGE_FILE);
    pte_store(ptep, file_entry_3);
    {
        mm_switch_guard g(mm);
        XT_EXPECT_EQ(t, user_byte(FILE_VA), 0x13);
        XT_EXPECT_EQ(t, user_byte(FILE_VA + PAGE_SIZE), 0x11); // linear: page 1
    }
    XT_EXPECT(t, mapped_page(mm, FILE_VA) == pf->pages[3]);
    unmap_mapping_range(&pf->tf.mapping, 3 * PAGE_SIZE, PAGE_SIZE, 0);
    XT_EXPECT_EQ(t, *ptep & 0xffffffffull, file_entry_3);
    XT_EXPECT(t, mapped_page(mm, FILE_VA + PAGE_SIZE) == pf->pages[1]);
    XT_EXPECT_EQ(t, page_count(pf->pages[3]), 1);
    XT_EXPECT_EQ(t, mm->file_resident, 1l);
    mm_fixture_destroy(mm);
    page_file_release(pf);
}

XTEST_SUITE(mm_fault_file, XTEST_CASE(fault_file_private_copy), XTEST_CASE(fault_file_private_head),
            XTEST_CASE(fault_file_private_head_sizes), XTEST_CASE(fault_file_private_head_new_table),
            XTEST_CASE(fault_file_shared_mkwrite), XTEST_CASE(fault_file_unmap_range),
            XTEST_CASE(fault_file_nonlinear));
