// Set-up of the data-structure suites.
#include <xumel/idr.h>
#include <xumel/prio_tree.h>
#include <xumel/radix-tree.h>

#include "ds_test.h"

// start_kernel creates the caches; nothing is left to do here.
void ds_caches_init(void) {}
