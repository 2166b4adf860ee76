// One-time set-up of the library caches for the data-structure suites.
#include <xumel/idr.h>
#include <xumel/prio_tree.h>
#include <xumel/radix-tree.h>

#include "ds_test.h"

void ds_caches_init(void) {
    static bool done;
    if (done)
        return;
    radix_tree_init();
    idr_init_cache();
    prio_tree_init();
    done = true;
}
