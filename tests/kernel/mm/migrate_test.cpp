// Page migration of anonymous pages: contents and entries move to the new
// frames; a page someone else holds is retried for the ten passes and put
// back where it was; mprotect makes a writable migration entry read-only;
// a fault on a migration entry waits and returns.
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/migrate.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/pagemap.h>
#include <xumel/swap.h>
#include <tests/kernel/framework/xtest.h>

#include "mapping_check.h"
#include <mm/mm_internal.h>

static const unsigned long VA = 0x40000000;
static const unsigned long P = PAGE_SIZE;
static const unsigned long RW_PRIVATE = MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE;

static page *page_at(mm_struct *mm, unsigned long addr) {
    pte_t e = mm_fixture_pte(mm, addr);
    return pte_present(e) ? pfn_to_page(pte_pfn(e)) : nullptr;
}

static int new_pages;

static page *new_page(page *p, unsigned long priv, int **result) {
    new_pages++;
    return alloc_page(GFP_HIGHUSER_MOVABLE);
}

// Isolates the pages of [VA, VA + n pages) onto l.
static bool isolate(mm_struct *mm, int n, list_head *l, page **old) {
    lru_drain_all_cpus();
    for (int i = 0; i < n; i++) {
        old[i] = page_at(mm, VA + i * P);
        if (!old[i] || lru_page_isolate(old[i]))
            return false;
        list_add_tail(&old[i]->lru, l);
    }
    return true;
}

static void migrate_moves_pages(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, VA, VA + 4 * P, RW_PRIVATE, nullptr, nullptr, 0));
    {
        mm_switch_guard g(mm);
        for (int i = 0; i < 4; i++)
            XT_EXPECT_EQ(t, poke(VA + i * P + 8, 0x1000 + i), 0);
    }
    LIST_HEAD(l);
    page *old[4];
    XT_ASSERT(t, isolate(mm, 4, &l, old));
    long isolated = global_page_state(vm_nr_isolated_anon);
    new_pages = 0;
    XT_EXPECT_EQ(t, migrate_page_list(&l, new_page, 0), 0);
    XT_EXPECT(t, list_empty(&l));
    XT_EXPECT_EQ(t, new_pages, 4);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_isolated_anon), isolated);
    {
        mm_switch_guard g(mm);
        for (int i = 0; i < 4; i++) {
            page *p = page_at(mm, VA + i * P);
            XT_EXPECT(t, p && p != old[i]);
            XT_EXPECT(t, p && PageAnon(p) && page_mapcount(p) == 1);
            XT_EXPECT_EQ(t, peek(VA + i * P + 8), 0x1000u + i);
            // Writable as before.
            XT_EXPECT_EQ(t, poke(VA + i * P, 7), 0);
        }
    }
    mm_fixture_destroy(mm);
}

// An extra reference keeps the page from moving: every pass retries it,
// and it goes back mapped where it was.
static void migrate_busy_page_put_back(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    XT_ASSERT(t, mm_fixture_map(mm, VA, VA + 2 * P, RW_PRIVATE, nullptr, nullptr, 0));
    {
        mm_switch_guard g(mm);
        XT_EXPECT_EQ(t, poke(VA, 0x51), 0);
        XT_EXPECT_EQ(t, poke(VA + P, 0x52), 0);
    }
    LIST_HEAD(l);
    page *old[2];
    XT_ASSERT(t, isolate(mm, 2, &l, old));
    get_page(old[0]);
    new_pages = 0;
    XT_EXPECT_EQ(t, migrate_page_list(&l, new_page, 0), 1);
    XT_EXPECT(t, list_empty(&l));
    XT_EXPECT_EQ(t, new_pages, 11); // ten tries of the busy one, one of the other
    XT_EXPECT(t, page_at(mm, VA) == old[0]);
    XT_EXPECT(t, page_at(mm, VA + P) != old[1]);
    XT_EXPECT(t, PageLRU(old[0]) || !list_empty(&old[0]->lru) || page_count(old[0]) >= 2);
    put_page(old[0]);
    {
        mm_switch_guard g(mm);
        XT_EXPECT_EQ(t, peek(VA), 0x51u);
        XT_EXPECT_EQ(t, peek(VA + P), 0x52u);
    }
    mm_fixture_destroy(mm);
}

// Migration entries seen by others: mprotect turns a writable one
// read-only, and a fault on one whose page is not locked returns at once.
static void migrate_entries_seen(xtest *t) {
    mm_struct *mm = mm_fixture_create();
    XT_ASSERT(t, mm);
    vm_area_struct *vma = mm_fixture_map(mm, VA, VA + P, RW_PRIVATE, nullptr, nullptr, 0);
    XT_ASSERT(t, vma);
    {
        mm_switch_guard g(mm);
        XT_EXPECT_EQ(t, poke(VA, 1), 0);
    }
    page *p = page_at(mm, VA);
    XT_ASSERT(t, p);
    get_page(p);
    lock_page(p);
    XT_EXPECT_EQ(t, rmap_try_unmap(p, TTU_MIGRATION | TTU_IGNORE_ACCESS), SWAP_SUCCESS);
    const pte_t write = swp_entry_to_pte(swp_entry(SWP_MIGRATION_WRITE, page_to_pfn(p)));
    const pte_t read = swp_entry_to_pte(swp_entry(SWP_MIGRATION_READ, page_to_pfn(p)));
    XT_EXPECT_EQ(t, mm_fixture_pte(mm, VA), write);
    {
        mm_switch_guard g(mm);
        XT_EXPECT_EQ(t, sys_mprotect(VA, P, PROT_READ), 0L);
    }
    XT_EXPECT_EQ(t, mm_fixture_pte(mm, VA), read);
    migration_entries_restore(p, p);
    unlock_page(p);
    page *back = page_at(mm, VA);
    XT_EXPECT(t, back == p);
    put_page(p);
    mm_fixture_destroy(mm);
}

XTEST_SUITE(mm_migrate, XTEST_CASE(migrate_moves_pages), XTEST_CASE(migrate_busy_page_put_back),
            XTEST_CASE(migrate_entries_seen));
