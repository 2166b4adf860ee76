// Page reclaim: taking pages off the LRU lists and putting them back.
//
// Least form until reclaim exists: no page sits on an LRU list yet, so
// none can be taken off one.
#include <xumel/errno.h>
#include <xumel/swap.h>

extern "C" int lru_page_isolate(page *p) { return -EBUSY; }

extern "C" void lru_page_putback(page *p) {}
