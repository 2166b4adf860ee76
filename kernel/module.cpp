// Loadable modules: the list of loaded modules.
// Stand-in until the module loader exists: nothing loads a module, so the
// list stays empty.
#include <xumel/export.h>
#include <xumel/extable.h>
#include <xumel/module.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "module_internal.h"

extern "C" {
LIST_HEAD(loaded_modules);
}

// No module is ever loaded, so the list is empty.
extern "C" void module_list_print(void) { printk("Modules linked in:\n"); }

static bool within(unsigned long addr, void *base, unsigned long size) {
    return addr - (unsigned long)base < size;
}

extern "C" int module_text_contains(unsigned long addr) {
    module *mod;
    list_for_each_entry(mod, &loaded_modules, list)
        if (within(addr, mod->module_init, mod->init_text_size) ||
            within(addr, mod->module_core, mod->core_text_size))
            return 1;
    return 0;
}

extern "C" const ex_table_entry *module_exception_table_search(unsigned long addr) {
    module *mod;
    list_for_each_entry(mod, &loaded_modules, list) {
        if (!mod->num_exentries)
            continue;
        const ex_table_entry *e =
            exception_table_search(mod->extable, mod->extable + mod->num_exentries - 1, addr);
        if (e)
            return e;
    }
    return nullptr;
}

// An exported symbol by name. Only the image's own tables exist, and their
// symbols belong to no module, so no reference is taken.
extern "C" void *__symbol_get(const char *name) {
    for (const kernel_symbol *ks = __start___ksymtab; ks < __stop___ksymtab; ks++)
        if (!strcmp(ks->name, name))
            return (void *)ks->value;
    for (const kernel_symbol *ks = __start___ksymtab_gpl; ks < __stop___ksymtab_gpl; ks++)
        if (!strcmp(ks->name, name))
            return (void *)ks->value;
    return nullptr;
}
EXPORT_KSYM_GPL(__symbol_get);

extern "C" void symbol_put_addr(void *addr) {}
EXPORT_KSYM_GPL(symbol_put_addr);
