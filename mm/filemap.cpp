// The page lock and the page-cache helpers of the fault paths.
//
// Least form until the page cache exists: a locker waits by yielding the
// processor instead of sleeping on the zone's page wait table.
#include <xumel/bitops.h>
#include <xumel/fs.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/sched.h>

extern "C" int trylock_page(page *p) { return !test_and_set_bit(pgf_locked, &p->flags); }

extern "C" void lock_page(page *p) {
    while (!trylock_page(p))
        schedule();
}

extern "C" void unlock_page(page *p) { clear_bit(pgf_locked, &p->flags); }

extern "C" void wait_on_page_locked(page *p) {
    while (test_bit(pgf_locked, &p->flags))
        schedule();
}

extern "C" address_space *page_mapping(page *p) { return PageAnon(p) ? nullptr : p->mapping; }

// 1 when the page became dirty.
extern "C" int set_page_dirty(page *p) {
    address_space *m = page_mapping(p);
    if (m && m->a_ops && m->a_ops->set_page_dirty)
        return m->a_ops->set_page_dirty(p);
    return !test_and_set_bit(pgf_dirty, &p->flags);
}

extern "C" void mark_page_accessed(page *p) { set_bit(pgf_referenced, &p->flags); }

// No page sits in a page cache yet.
extern "C" page *find_get_page(address_space *mapping, unsigned long index) { return nullptr; }
