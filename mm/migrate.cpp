// Page migration.
//
// Least form until pages can be migrated: no migration entry is ever
// pending, so waiting for one returns at once.
#include <xumel/mm.h>

extern "C" void migration_entry_wait_done(mm_struct *mm, pgd_t *dir_entry, unsigned long address) {}
