// Kernel symbol lookup (kernel/kallsyms.cpp): addresses to "name+off/size"
// text and names to addresses, over the table built into the image and the
// symbol tables kept by loaded modules.
#pragma once

#include <xumel/compiler.h>
#include <xumel/module.h>
#include <xumel/types.h>

#define KSYM_NAME_LEN 128
// A name, "+%#lx/%#lx" of two 32-bit values and " [%s]" with a module name.
#define KSYM_SYMBOL_LEN (KSYM_NAME_LEN - 1 + 2 * (2 + 8 + 1) + 3 + MODULE_NAME_LEN - 1 + 1)

struct seq_file;
struct seq_iter_ops;

extern "C" {

// The name of the symbol holding addr, copied into namebuf (KSYM_NAME_LEN
// bytes), or null. *modname is the module's name, null for the kernel. The
// size, offset and modname pointers may be null.
const char *symbol_lookup_address(unsigned long addr, unsigned long *size, unsigned long *offset,
                                  char **modname, char *namebuf);
int symbol_name_of_address(unsigned long addr, char *namebuf);

// "name+0xoff/0xsize", with " [module]" for a module symbol, or "0x%lx"
// when no symbol holds addr; buffer holds KSYM_SYMBOL_LEN bytes.
int sprint_symbol(char *buffer, unsigned long addr);
// Prints addr as sprint_symbol writes it through fmt's single "%s".
void __print_symbol(const char *fmt, unsigned long addr);

// /proc/kallsyms: the iterator is m->private_data, made by ksym_iter_open
// (-ENOMEM) and freed by ksym_iter_release.
extern const seq_iter_ops kallsyms_op;
}
