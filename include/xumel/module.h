// Loadable modules: the module record (kernel/module.cpp).
#pragma once

#include <xumel/elf.h>
#include <xumel/kobject.h>
#include <xumel/sysfs.h>
#include <xumel/types.h>

struct bug_table_entry;
struct ex_table_entry;
struct kernel_symbol;

#define MODULE_NAME_LEN 60

struct module;
struct module_param_attrs;

// A file of a module's directory; show and store get the module record
// (null for built-in code).
struct module_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(module_attribute *mattr, module *mod, char *buf);
    ssize_t (*store)(module_attribute *mattr, module *mod, const char *buf, size_t count);
    void (*setup)(module *mod, const char *value);
    int (*test)(module *mod);
    void (*free)(module *mod);
};

// A module's directory under /sys/module; built-in code has one too.
struct module_kobject {
    kobject kobj;
    module *mod; // null for built-in code
    module_param_attrs *mp;
    kobject *drivers_dir; // made by the first driver link
};

// Stand-in until the module loader exists: the fields the BUG and exception
// tables and the symbol lookup read, in the record's order; the loader adds
// the others around them.
struct module {
    int state;
    list_head list;
    char name[MODULE_NAME_LEN];

    // The ordinary export table.
    const kernel_symbol *syms;
    const unsigned long *crcs;
    unsigned int num_syms;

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

    // The symbols the lookup searches: the full tables while init runs, the
    // kept core copies afterwards. st_info holds each symbol's type letter.
    Elf32_Sym *symtab, *core_symtab;
    unsigned int num_symtab, core_num_syms;
    char *strtab, *core_strtab;

    module_kobject mkobj;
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

struct kernel_param;

extern "C" {
// The set of /sys/module and the type of its directories (kernel/params.cpp);
// the flag is set once the set exists.
extern kset *module_kset;
extern kobj_type module_ktype;
extern int module_sysfs_initialized;
// The "Modules linked in:" line of an oops report.
void module_list_print(void);
// The address of an exported symbol with a reference on its module, or
// null; symbol_put_addr drops the reference.
void *__symbol_get(const char *name);
void symbol_put_addr(void *addr);
}
