// Loadable modules: the list of loaded modules.
// Stand-in until the module loader exists: nothing loads a module, so the
// list stays empty.
#include <xumel/module.h>
#include <xumel/printk.h>

#include "module_internal.h"

extern "C" {
LIST_HEAD(loaded_modules);
}

// No module is ever loaded, so the list is empty.
extern "C" void module_list_print(void) { printk("Modules linked in:\n"); }
