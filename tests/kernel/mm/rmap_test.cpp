// The reverse map: an anonymous page shared by two address spaces after a
// fork-style copy is found and unmapped from both; a file page mapped in
// several mappings is tested for references (locked and sequential ones
// apart), refused to reclaim while recently used, write-protected by
// page_mkclean, kept mlocked by a second locked mapping; nonlinear
// mappings are unmapped cluster by cluster.
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <tests/kernel/framework/xtest.h>

#include "mapping_check.h"
#include <mm/mm_internal.h>
#include <mm/swap_internal.h>

static const unsigned long VA = 0x40000000;
static const unsigned long P = PAGE_SIZE;
static const unsigned long RW_PRIVATE = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;
static const unsigned long RW_SHARED = RW_PRIVATE | MAPF_SHARED | MAPF_MAYSHARE;

static page *page_at(mm_struct *mm, unsigned long addr) {
    pte_t e = mm_fixture_pte(mm, addr);
    return pte_present(e) ? pfn_to_page(pte_pfn(e)) : nullptr;
}

// A child address space holding a copy of the parent's mapping, linked to
// its anon_vma and sharing its pages write-protected, as fork makes it.
static mm_struct *fork_copy(mm_struct *parent, vm_area_struct *pv) {
    mm_struct *child = mm_fixture_create();
    if (!child)
        return nullptr;
    vm_area_struct *cv = mm_fixture_map(child, pv->start, pv->end, pv->vm_flags, pv->ops,
                                        pv->file, pv->pgoff);
    if (!cv || mm_copy_page_tables(child, parent, pv)) {
        mm_fixture_destroy(child);
        return nullptr;
    }
    cv->pgoff = pv->pgoff;
    cv->anon_vma = pv->anon_vma;
    anon_vma_attach_vma(cv);
    return child;
}

// Unmapping for migration: every mapping gets a migration entry, read-only
// where the page was shared copy-on-write, writable where it was writable.
static void rmap_anon_after_fork(xtest *t) {
    mm_struct *parent = mm_fixture_create();
    XT_ASSERT(t, parent);
    vm_area_struct *pv = mm_fixture_map(parent, VA, VA + 2 * P, RW_PRIVATE, nullptr, nullptr, 0);
    XT_ASSERT(t, pv);
    {
        mm_switch_guard g(parent);
        XT_EXPECT_EQ(t, poke(VA, 1), 0);
    }
    mm_struct *child = fork_copy(parent, pv);
    XT_ASSERT(t, child);
    page *shared = page_at(parent, VA);
    XT_ASSERT(t, shared && page_at(child, VA) == shared);
    XT_EXPECT_EQ(t, page_mapcount(shared), 2);
    {
        mm_switch_guard g(parent);
        XT_EXPECT_EQ(t, poke(VA + P, 2), 0); // the parent's alone, writable
    }
    page *own = page_at(parent, VA + P);
    lru_drain_this_cpu(); // the LRU batches hold no reference then

    get_page(shared); // the migration's own reference
    lock_page(shared);
    XT_EXPECT_EQ(t, rmap_try_unmap(shared, TTU_MIGRATION | TTU_IGNORE_ACCESS), SWAP_SUCCESS);
    unlock_page(shared);
    XT_EXPECT_EQ(t, page_mapcount(shared), 0);
    XT_EXPECT_EQ(t, page_count(shared), 1);
    const pte_t read = swp_entry_to_pte(swp_entry(SWP_MIGRATION_READ, page_to_pfn(shared)));
    XT_EXPECT_EQ(t, mm_fixture_pte(parent, VA), read);
    XT_EXPECT_EQ(t, mm_fixture_pte(child, VA), read);
    put_page(shared);

    get_page(own); // the migration's own reference
    lock_page(own);
    XT_EXPECT_EQ(t, rmap_try_unmap(own, TTU_MIGRATION | TTU_IGNORE_ACCESS), SWAP_SUCCESS);
    unlock_page(own);
    XT_EXPECT_EQ(t, mm_fixture_pte(parent, VA + P),
                 swp_entry_to_pte(swp_entry(SWP_MIGRATION_WRITE, page_to_pfn(own))));
    put_page(own);
    mm_fixture_destroy(child);
    mm_fixture_destroy(parent);
}

// The file's pages, served by a fault operation.
static test_page_file the_file;

static int rmap_file_fault(vm_area_struct *vma, fault_request *req) {
    if (req->pgoff >= TEST_FILE_PAGES)
        return fault_sigbus;
    page *p = the_file.pages[req->pgoff];
    get_page(p);
    req->page = p;
    return 0;
}
static const vm_area_ops rmap_file_ops = { .fault = rmap_file_fault };

// One address space mapping the file with flags at va, with page 0 read
// (or written) in.
static mm_struct *file_user(unsigned long flags, unsigned long va, bool write) {
    mm_struct *mm = mm_fixture_create();
    if (!mm)
        return nullptr;
    if (!mm_fixture_map(mm, va, va + 4 * P, flags, &rmap_file_ops, &the_file.tf.f, 0)) {
        mm_fixture_destroy(mm);
        return nullptr;
    }
    mm_switch_guard g(mm);
    if (write)
        poke(va, 0x55);
    else
        peek(va);
    return mm;
}

static void rmap_file_references(xtest *t) {
    XT_ASSERT(t, test_page_file_init(&the_file, 0x20));
    page *p = the_file.pages[0];
    mm_struct *a = file_user(RW_SHARED, VA, false);
    mm_struct *b = file_user(RW_SHARED | MAPF_SEQREAD, VA + 16 * P, false);
    XT_ASSERT(t, a && b);
    XT_EXPECT_EQ(t, page_mapcount(p), 2);
    page_flag_clear(p, pgf_referenced);

    unsigned long vm_flags;
    lock_page(p);
    // The sequential mapping's reference is cleared but not counted.
    XT_EXPECT_EQ(t, rmap_referenced(p, 1, nullptr, &vm_flags), 1);
    XT_EXPECT_EQ(t, vm_flags, RW_SHARED);
    XT_EXPECT_EQ(t, pte_low(mm_fixture_pte(b, VA + 16 * P)) & _PAGE_ACCESSED, 0u);
    XT_EXPECT_EQ(t, rmap_referenced(p, 1, nullptr, &vm_flags), 0);
    unlock_page(p);

    // Reclaim refuses a recently used page, then takes it.
    mm_struct *c = file_user(RW_SHARED, VA + 32 * P, false);
    XT_ASSERT(t, c);
    lock_page(p);
    XT_EXPECT_EQ(t, rmap_try_unmap(p, TTU_UNMAP), SWAP_FAIL);
    XT_EXPECT(t, page_at(c, VA + 32 * P) == p);
    XT_EXPECT_EQ(t, rmap_try_unmap(p, TTU_UNMAP), SWAP_SUCCESS);
    XT_EXPECT_EQ(t, page_mapcount(p), 0);
    XT_EXPECT(t, pte_none(mm_fixture_pte(a, VA)) && pte_none(mm_fixture_pte(c, VA + 32 * P)));
    XT_EXPECT_EQ(t, a->file_resident + b->file_resident + c->file_resident, 0l);
    unlock_page(p);
    mm_fixture_destroy(c);
    mm_fixture_destroy(b);
    mm_fixture_destroy(a);

    // Only a locked mapping maps it: no reference, and the lock is told.
    mm_struct *l = file_user(RW_SHARED | MAPF_LOCKED, VA, false);
    XT_ASSERT(t, l);
    lock_page(p);
    XT_EXPECT_EQ(t, rmap_referenced(p, 1, nullptr, &vm_flags), 0);
    XT_EXPECT(t, vm_flags & MAPF_LOCKED);
    XT_EXPECT_EQ(t, rmap_try_unmap(p, TTU_UNMAP | TTU_IGNORE_ACCESS), SWAP_MLOCK);
    XT_EXPECT(t, page_flag(p, pgf_mlocked));
    page_munlock(p);
    unlock_page(p);
    mm_find_vma_now(l, VA)->vm_flags &= ~MAPF_LOCKED;
    mm_fixture_destroy(l);
    test_page_file_release(&the_file);
}

// Written through two shared mappings: page_mkclean cleans and
// write-protects both entries and counts them.
static void rmap_mkclean_two_shared(xtest *t) {
    XT_ASSERT(t, test_page_file_init(&the_file, 0x20));
    page *p = the_file.pages[0];
    mm_struct *a = file_user(RW_SHARED, VA, true);
    mm_struct *b = file_user(RW_SHARED, VA + 8 * P, true);
    mm_struct *priv = file_user(RW_PRIVATE, VA, false); // read-only until written
    XT_ASSERT(t, a && b && priv);
    XT_EXPECT(t, pte_low(mm_fixture_pte(a, VA)) & _PAGE_DIRTY);
    lock_page(p);
    XT_EXPECT_EQ(t, page_mkclean(p), 2);
    const pte_t cleaned[] = { mm_fixture_pte(a, VA), mm_fixture_pte(b, VA + 8 * P) };
    for (pte_t e : cleaned)
        XT_EXPECT(t, pte_present(e) && !(pte_low(e) & (_PAGE_DIRTY | _PAGE_RW)));
    XT_EXPECT_EQ(t, page_mkclean(p), 0);
    unlock_page(p);
    mm_fixture_destroy(priv);
    mm_fixture_destroy(b);
    mm_fixture_destroy(a);
    test_page_file_release(&the_file);
}

// Two locked mappings: munlock through one leaves the page mlocked by the
// other.
static void rmap_munlock_second_locked(xtest *t) {
    XT_ASSERT(t, test_page_file_init(&the_file, 0x20));
    page *p = the_file.pages[0];
    mm_struct *a = file_user(RW_SHARED | MAPF_LOCKED, VA, false);
    mm_struct *b = file_user(RW_SHARED | MAPF_LOCKED, VA + 8 * P, false);
    XT_ASSERT(t, a && b);
    lock_page(p);
    page_mlock(p);
    XT_EXPECT_EQ(t, rmap_try_munlock(p), SWAP_MLOCK);
    XT_EXPECT(t, page_flag(p, pgf_mlocked));
    mm_find_vma_now(a, VA)->vm_flags &= ~MAPF_LOCKED;
    mm_find_vma_now(b, VA + 8 * P)->vm_flags &= ~MAPF_LOCKED;
    XT_EXPECT_EQ(t, rmap_try_munlock(p), SWAP_SUCCESS);
    page_munlock(p);
    XT_EXPECT(t, !page_flag(p, pgf_mlocked));
    unlock_page(p);
    mm_fixture_destroy(b);
    mm_fixture_destroy(a);
    test_page_file_release(&the_file);
}

// Installs file page p at addr of a nonlinear mapping, as a remap would.
static void nonlinear_install(mm_struct *mm, unsigned long addr, page *p) {
    pgd_t *dir = mm->page_dir + pgd_index(addr);
    if (!pgd_present(*dir))
        pte_table_alloc(mm, dir, addr);
    get_page(p);
    rmap_add_file(p);
    mm->file_resident++;
    pte_store(pgd_table(*dir) + pte_index(addr), pfn_pte(page_to_pfn(p), PAGE_SHARED));
}

// Nonlinear mappings are unmapped a cluster at a time: a recently used
// entry survives the first pass, a page away from its linear place leaves
// a file entry; in a locked mapping the pages of the cluster are marked
// mlocked instead, the one asked about and the others.
static void rmap_nonlinear_clusters(xtest *t) {
    XT_ASSERT(t, test_page_file_init(&the_file, 0x20));
    page *p3 = the_file.pages[3], *p2 = the_file.pages[2];
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *nl = mm_fixture_map(mm, VA, VA + 64 * P, RW_SHARED | MAPF_NONLINEAR,
                                        &rmap_file_ops, &the_file.tf.f, 0);
    XT_ASSERT(t, nl);
    nonlinear_install(mm, VA + 40 * P, p3); // in the second cluster
    lock_page(p3);
    XT_EXPECT_EQ(t, rmap_try_unmap(p3, TTU_UNMAP), SWAP_AGAIN); // accessed: kept
    XT_EXPECT(t, page_at(mm, VA + 40 * P) == p3);
    XT_EXPECT_EQ(t, rmap_try_unmap(p3, TTU_UNMAP), SWAP_SUCCESS);
    XT_EXPECT_EQ(t, mm_fixture_pte(mm, VA + 40 * P), pgoff_to_pte(3));
    XT_EXPECT_EQ(t, mm->file_resident, 0l);
    unlock_page(p3);

    pte_t *ep;
    XT_ASSERT(t, mm_pte_lookup(mm, VA + 40 * P, &ep, nullptr));
    pte_clear(ep);
    nl->vm_flags |= MAPF_LOCKED;
    nl->private_data = nullptr; // a walk from the start: the last one stopped early
    nonlinear_install(mm, VA + 40 * P, p3);
    nonlinear_install(mm, VA + 41 * P, p2);
    lock_page(p3);
    XT_EXPECT_EQ(t, rmap_try_unmap(p3, TTU_UNMAP), SWAP_MLOCK);
    unlock_page(p3);
    XT_EXPECT(t, page_flag(p3, pgf_mlocked) && page_flag(p2, pgf_mlocked));
    XT_EXPECT(t, page_at(mm, VA + 41 * P) == p2);
    page *both[] = { p2, p3 };
    for (page *p : both) {
        lock_page(p);
        page_munlock(p);
        unlock_page(p);
    }
    nl->vm_flags &= ~MAPF_LOCKED;
    mm_fixture_destroy(mm);
    test_page_file_release(&the_file);
}

// A mapping's anon_vma made under either hold of mmap_sem (a write hold
// links a new record with no lock): the record named and the mapping on
// its list, the page-table lock left free.
static void rmap_anon_vma_ensure_holds(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    static const bool writes[] = { false, true };
    for (bool write : writes) {
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        vm_area_struct *a = mm_fixture_map(mm, VA, VA + 2 * P, RW_PRIVATE, nullptr, nullptr, 0);
        XT_ASSERT(t, a);
        if (write)
            anon_down_write(&mm->mmap_sem);
        else
            anon_down_read(&mm->mmap_sem);
        XT_EXPECT_EQ(t, anon_vma_ensure(a), 0);
        XT_EXPECT(t, !spin_is_locked(&mm->page_table_lock));
        if (write)
            anon_up_write(&mm->mmap_sem);
        else
            anon_up_read(&mm->mmap_sem);
        anon_vma *av = a->anon_vma;
        XT_ASSERT(t, av);
        XT_EXPECT(t, av->head.next == &a->anon_link && a->anon_link.next == &av->head);
        XT_EXPECT(t, !spin_is_locked(&av->lock));
        XT_EXPECT_EQ(t, anon_vma_ensure(a), 0); // already made: unchanged
        XT_EXPECT(t, a->anon_vma == av);
        mm_fixture_destroy(mm);
    }
}

XTEST_SUITE(mm_rmap, XTEST_CASE(rmap_anon_after_fork), XTEST_CASE(rmap_file_references),
            XTEST_CASE(rmap_mkclean_two_shared), XTEST_CASE(rmap_munlock_second_locked),
            XTEST_CASE(rmap_nonlinear_clusters), XTEST_CASE(rmap_anon_vma_ensure_holds));
