// The kernel symbol table built into the image (tools/kallsyms.py writes it)
// and the /proc/kallsyms iterator (kernel/kallsyms.cpp).
#pragma once

#include <xumel/kallsyms.h>
#include <xumel/types.h>

// Calls this directory's files make of each other, beside those of <xumel/kallsyms.h>.
extern "C" {
bool kernel_image_contains(unsigned long addr);
// Index of the symbol holding addr (which the image must contain), with
// its size and addr's offset in it.
unsigned int kernel_symbol_position(unsigned long addr, unsigned long *size,
                                    unsigned long *offset);
// modname gets MODULE_NAME_LEN bytes, empty for the kernel.
int symbol_attrs_of_address(unsigned long addr, unsigned long *size, unsigned long *offset,
                            char *modname, char *name);
int symbol_size_offset(unsigned long addr, unsigned long *size, unsigned long *offset);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, module *mod,
                                      unsigned long addr),
                            void *data);
int ksym_iter_open(seq_file *m);
void ksym_iter_release(seq_file *m);
}


extern "C" {
extern const u32 kallsyms_num_syms;
extern const u32 kallsyms_addresses[];  // ascending
extern const u32 kallsyms_markers[];    // entry offset of every 16th symbol
extern const u16 kallsyms_token_index[];
extern const u8 kallsyms_names[];       // length byte, then that many tokens
extern const char kallsyms_token_table[];
// Symbol numbers by name: bucket b (FNV-1a hash of the name & mask) holds
// kallsyms_name_chain[buckets[b]] up to buckets[b + 1], in table order;
// each chain word is the number with the hash's top byte in its own.
extern const u32 kallsyms_name_mask;
extern const u32 kallsyms_name_buckets[];
extern const u32 kallsyms_name_chain[];

// Expands the entry at off: its type letter into *type and its name into
// name (KSYM_NAME_LEN bytes). Returns the offset of the next entry.
unsigned int ksym_expand(unsigned int off, char *type, char *name);
unsigned int ksym_entry_offset(unsigned int index);
}

#define KSYM_MARKER_SHIFT 4
#define KSYM_CHAIN_TAG 0xff000000u

// One open of /proc/kallsyms.
struct ksym_iter {
    loff_t pos;            // position of the next entry to read
    unsigned long value;
    unsigned int nameoff;  // offset of the next kernel entry
    char type;
    char name[KSYM_NAME_LEN];
    char module_name[MODULE_NAME_LEN]; // empty for kernel symbols
    int exported;
};
