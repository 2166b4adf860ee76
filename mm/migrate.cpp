// Page migration.
//
// Least form until pages can be migrated: no migration entry is ever
// pending, so waiting for one returns at once, and the default migration
// operation moves nothing.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/mm.h>

extern "C" void migration_entry_wait_page(mm_struct *mm, pgd_t *dir_entry, unsigned long address) {}

extern "C" int migrate_page(address_space *mapping, page *newpage, page *p) { return -EAGAIN; }
EXPORT_KSYM(migrate_page);
