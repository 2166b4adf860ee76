// Page references and the hand-over of new pages to the LRU lists.
//
// Least form until the LRU lists take pages: nothing waits to be added, and
// the last reference frees the page at once.
#include <xumel/mm.h>
#include <xumel/swap.h>

extern "C" void lru_add_drain(void) {}

extern "C" void lru_add_drain_all(void) {}

extern "C" void put_page(page *p) {
    page *head = compound_head(p);
    __free_pages(head, (unsigned)compound_order(head));
}
