// The page lock and the page-cache helpers the fault paths use
// (mm/filemap.cpp), and dirty throttling (mm/page_writeback.cpp).
#pragma once

#include <xumel/mm.h>

struct address_space;

extern "C" {
void lock_page(page *p);
int trylock_page(page *p);
void unlock_page(page *p);
void wait_on_page_locked(page *p);
int set_page_dirty(page *p);
void mark_page_accessed(page *p);
// The cached page at index with a reference, or none.
page *find_get_page(address_space *mapping, unsigned long index);
// The page's file mapping; none for anonymous pages.
address_space *page_mapping(page *p);
void balance_dirty_pages_ratelimited(address_space *mapping);
void set_page_dirty_balance(page *p, int page_mkwrite);
}

static inline bool PageLocked(const page *p) { return page_flag(p, pgf_locked); }
static inline bool PageUptodate(const page *p) { return page_flag(p, pgf_uptodate); }
static inline void SetPageUptodate(page *p) { page_flag_set(p, pgf_uptodate); }
