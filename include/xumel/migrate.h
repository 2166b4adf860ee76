// Page migration (mm/migrate.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/mm_types.h>

struct address_space;

// Gives the new frame for a page being moved, or none; may point *result
// at a slot for the outcome (0 or an error).
typedef page *new_page_t(page *p, unsigned long priv, int **result);

extern "C" {
int buffer_migrate_page(address_space *mapping, page *newpage, page *p);
int fail_migrate_page(address_space *mapping, page *newpage, page *p);
}
