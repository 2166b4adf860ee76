// Page migration (mm/migrate.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/mm_types.h>

struct address_space;

// Gives the new frame for a page being moved, or none; may point *result
// at a slot for the outcome (0 or an error).
typedef page *new_page_t(page *p, unsigned long priv, int **result);

extern "C" {
// Moves the isolated pages of a list: those not moved, or -ENOMEM. Every
// page leaves the list, moved or put back.
int migrate_page_list(list_head *pages, new_page_t *get_new_page, unsigned long priv);
int migrate_prepare(void);
int migrate_putback_list(list_head *pages);
int buffer_migrate_page(address_space *mapping, page *newpage, page *p);
int fail_migrate_page(address_space *mapping, page *newpage, page *p);
void migration_entries_restore(page *old, page *newpage);
}
