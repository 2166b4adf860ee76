// What the library's own files share and no caller outside lib/ uses: the
// boot memory map's helpers, the bug and exception tables' module steps,
// the kobject name-space hooks and the number parsing under the strto calls.
#pragma once

#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/decompress.h>
#include <xumel/extable.h>
#include <xumel/kobject.h>
#include <xumel/lmb.h>

extern "C" {
const bug_table_entry *bug_table_find(unsigned long bugaddr);

int module_bug_table_setup(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, module *mod);

void module_bug_list_remove(module *mod);
}

extern "C" {
// What they are built on: the base detection, returning the text after any
// skipped prefix, and the digit loop, returning the characters consumed
// (with KSTRTOX_OVERFLOW when the value wrapped).
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);
}

extern "C" {
int gunzip_buffer(u8 *inbuf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
                  u8 *outbuf, long out_len, long *pos, decompress_error_fn error);
}

extern "C" {
// Sorts [start, finish) by instruction address.
void exception_table_sort(ex_table_entry *start, ex_table_entry *finish);

void module_extable_trim_init(module *mod);
}

extern "C" {
void kset_setup(kset *k);

const void *kobject_namespace_of_socket(int type, sock *sk);

const void *kobject_namespace_initial(int type);

const kobject_namespace_type_ops *kobject_namespace_ops(kobject *kobj);
}

extern "C" {
long lmb_remove_memory(u64 base, u64 size);

u64 lmb_memory_size(void);

int lmb_find_overlap(lmb_property *mem);

long lmb_overlapping_region(const lmb_region *rgn, u64 base, u64 size);

// nid_range(start, end, &nid): the end of the stretch from start that lies in
// one node, and that node.
u64 lmb_alloc_on_node(u64 size, u64 align, int nid,
                      u64 (*nid_range)(u64 start, u64 end, int *nid));
}
