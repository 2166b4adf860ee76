// Loadable modules: the list of loaded modules.
// Stand-in until the module loader exists: nothing loads a module, so the
// list stays empty.
#include "module_internal.h"

extern "C" {
LIST_HEAD(loaded_modules);
}
