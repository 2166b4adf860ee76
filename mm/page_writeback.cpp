// Dirty-page throttling.
//
// Least form until dirty accounting exists: writers are never held back.
#include <xumel/pagemap.h>

extern "C" void balance_dirty_pages_ratelimited(address_space *mapping) {}

extern "C" void set_page_dirty_balance(page *p, int page_mkwrite) {
    if (set_page_dirty(p))
        balance_dirty_pages_ratelimited(page_mapping(p));
}
