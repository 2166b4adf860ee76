// Loadable modules: the module record (kernel/module.cpp).
#pragma once

#include <xumel/types.h>

struct bug_table_entry;
struct ex_table_entry;

#define MODULE_NAME_LEN 60

// Stand-in until the module loader exists: the fields the BUG and exception
// tables read, in the record's order; the loader adds the others around them.
struct module {
    int state;
    list_head list;
    char name[MODULE_NAME_LEN];

    unsigned int num_exentries;
    ex_table_entry *extable;

    int (*init)(void);
    void *module_init;
    void *module_core;
    unsigned int init_size, core_size;
    unsigned int init_text_size, core_text_size;

    unsigned int taints;

    unsigned int num_bugs;
    list_head bug_list;
    bug_table_entry *bug_table;
};

enum module_state : int {
    MODULE_STATE_LIVE = 0,
    MODULE_STATE_COMING = 1,
    MODULE_STATE_GOING = 2,
};

// Module references. Stand-in until the loader counts them: a module that
// is being unloaded refuses new references; built-in code (null) always
// accepts them.
static inline bool try_module_get(module *mod) {
    return !mod || mod->state != MODULE_STATE_GOING;
}
static inline void module_put(module *) {}

extern "C" {
// The "Modules linked in:" line of an oops report.
void module_list_print(void);
}
