// Kernel symbol lookup: addresses to names with size and offset, names to
// addresses, and /proc/kallsyms, over the table built into the image and
// the symbol tables that loaded modules keep. The kernel side reads only
// read-only data and allocates nothing, so reports may use it from any
// context.
#include <asm/keeping_call.h>
#include <asm/vdso.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kallsyms.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/module.h>
#include <xumel/printk.h>
#include <xumel/sections.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/proc_fs.h>

#include "kallsyms_internal.h"
#include "module_internal.h"

extern "C" bool kernel_image_contains(unsigned long addr) {
    if (addr >= (unsigned long)_stext && addr <= (unsigned long)_end)
        return true;
    return gate_area_contains_kernel_addr(addr);
}

static bool kernel_table_contains(unsigned long addr) {
    return kallsyms_num_syms && kernel_image_contains(addr);
}

// The kernel table.

static inline const char *ksym_token(u8 code) {
    return &kallsyms_token_table[kallsyms_token_index[code]];
}

// Expands the entry at *off into type and name and moves *off past it;
// returns the end of the name. No entry expands to more than the type
// letter and KSYM_NAME_LEN - 1 characters (the table's builder cuts the
// names), so the copy needs no bound of its own.
static char *ksym_expand_at(unsigned int *off, char *type, char *name) {
    // d is the last code read and q the last character written, so that
    // each load and store moves them.
    const u8 *d = &kallsyms_names[*off];
    const u8 *last = d + *d;
    *off += 1 + *d;
    char *q = name - 1;
    *type = '\0';
    if (d < last) {
        // The first character is the type letter; no token is empty.
        const char *tok = ksym_token(*++d);
        *type = *tok;
        for (char c; (c = *++tok);)
            *++q = c;
        while (d < last) {
            tok = ksym_token(*++d);
            char c = *tok;
            do {
                *++q = c;
                c = *++tok;
            } while (c);
        }
    }
    *++q = '\0';
    return q;
}

extern "C" unsigned int ksym_expand(unsigned int off, char *type, char *name) {
    ksym_expand_at(&off, type, name);
    return off;
}

extern "C" unsigned int ksym_entry_offset(unsigned int index) {
    unsigned int off = kallsyms_markers[index >> KSYM_MARKER_SHIFT];
    for (unsigned int i = index & ~((1u << KSYM_MARKER_SHIFT) - 1); i < index; i++)
        off += kallsyms_names[off] + 1;
    return off;
}

// Whether the entry at off is named name: compared token by token,
// without expanding past the first difference.
static bool ksym_name_equals(unsigned int off, const char *name) {
    const u8 *data = &kallsyms_names[off];
    const u8 *end = data + 1 + *data;
    if (++data == end)
        return false;
    const char *tok = ksym_token(*data++);
    if (*tok)
        tok++; // the type letter
    for (;;) {
        for (; *tok; tok++, name++)
            if (*tok != *name)
                return false;
        if (data == end)
            return *name == '\0';
        tok = ksym_token(*data++);
    }
}

// 32-bit FNV-1a over the name and its terminating NUL: the NUL's step
// lets the loop mix each byte before it tests it.
static inline u32 ksym_name_hash(const char *name) {
    const u8 *p = (const u8 *)name - 1;
    u32 h = 2166136261u, c;
    do {
        c = *++p;
        h = (h ^ c) * 16777619u;
    } while (c);
    return h;
}

extern "C" unsigned int kernel_symbol_position(unsigned long addr, unsigned long *size,
                                               unsigned long *offset) {
    // The last entry at or below addr. With p the largest power of two up
    // to n, one probe at n - p leaves a span of p entries whose first is,
    // then log2 p probes halve it: each step's size is a shift, in bytes.
    const u32 *base = kallsyms_addresses;
    if (unsigned int n = kallsyms_num_syms; n > 1) {
        unsigned int shift = 31 - __builtin_clz(n);
        unsigned long step = sizeof(u32) << shift;
        if (base[n - (1u << shift)] <= addr)
            base += n - (1u << shift);
        for (; shift; shift--) {
            step >>= 1;
            const u32 *mid = (const u32 *)((const char *)base + step);
            if (*mid <= addr)
                base = mid;
        }
    }
    unsigned int low = (unsigned int)(base - kallsyms_addresses);
    while (low && kallsyms_addresses[low - 1] == kallsyms_addresses[low])
        low--;

    unsigned long start = kallsyms_addresses[low], end = 0;
    for (unsigned int i = low + 1; i < kallsyms_num_syms; i++) {
        if (kallsyms_addresses[i] > start) {
            end = kallsyms_addresses[i];
            break;
        }
    }
    if (!end) {
        bool init_text = addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
        end = init_text ? (unsigned long)_einittext : (unsigned long)_end;
    }
    if (size)
        *size = end - start;
    if (offset)
        *offset = addr - start;
    return low;
}

// The name of kernel symbol pos into name; returns the name's end.
static char *kernel_symbol_name(unsigned int pos, char *name) {
    char type;
    unsigned int off = ksym_entry_offset(pos);
    return ksym_expand_at(&off, &type, name);
}

// Module symbols. A module's first symbol is the null entry.

static bool within(unsigned long addr, const void *start, unsigned long size) {
    return addr >= (unsigned long)start && addr < (unsigned long)start + size;
}

// Names the assembler gives to spans of code and data, not symbols.
static bool is_mapping_symbol(const char *name) {
    return name[0] == '$' && strchr("atd", name[1]) && (name[2] == '\0' || name[2] == '.');
}

static const char *module_symbol_near(module *mod, unsigned long addr, unsigned long *size,
                                      unsigned long *offset) {
    unsigned long nextval, region_end;
    if (within(addr, mod->module_init, mod->init_size)) {
        nextval = (unsigned long)mod->module_init + mod->init_text_size;
        region_end = (unsigned long)mod->module_init + mod->init_size;
    } else {
        nextval = (unsigned long)mod->module_core + mod->core_text_size;
        region_end = (unsigned long)mod->module_core + mod->core_size;
    }
    // Past the text (a data symbol) the last symbol ends with its region.
    if (nextval <= addr)
        nextval = region_end;

    unsigned int best = 0;
    for (unsigned int i = 1; i < mod->num_symtab; i++) {
        const Elf32_Sym *s = &mod->symtab[i];
        if (s->st_shndx == SHN_UNDEF)
            continue;
        const char *name = mod->strtab + s->st_name;
        if (!*name || is_mapping_symbol(name))
            continue;
        if (s->st_value <= addr && s->st_value > mod->symtab[best].st_value)
            best = i;
        if (s->st_value > addr && s->st_value < nextval)
            nextval = s->st_value;
    }
    if (!best)
        return nullptr;
    if (size)
        *size = nextval - mod->symtab[best].st_value;
    if (offset)
        *offset = addr - mod->symtab[best].st_value;
    return mod->strtab + mod->symtab[best].st_name;
}

// The module whose init or core region holds addr, and its symbol there.
static const char *module_symbol_at(unsigned long addr, unsigned long *size,
                                    unsigned long *offset, module **owner) {
    module *mod;
    list_for_each_entry(mod, &loaded_modules, list) {
        if (within(addr, mod->module_init, mod->init_size) ||
            within(addr, mod->module_core, mod->core_size)) {
            *owner = mod;
            return module_symbol_near(mod, addr, size, offset);
        }
    }
    return nullptr;
}

static const char *module_symbol_lookup_address(unsigned long addr, unsigned long *size,
                                                unsigned long *offset, char **modname,
                                                char *namebuf) {
    module *mod;
    const char *name = module_symbol_at(addr, size, offset, &mod);
    if (!name)
        return nullptr;
    if (modname)
        *modname = mod->name;
    strlcpy(namebuf, name, KSYM_NAME_LEN);
    return namebuf;
}

static unsigned long module_symbol_value(module *mod, const char *name, size_t len) {
    for (unsigned int i = 0; i < mod->num_symtab; i++) {
        const Elf32_Sym *s = &mod->symtab[i];
        const char *sname = mod->strtab + s->st_name;
        if (!strncmp(sname, name, len) && !sname[len] && s->st_info != 'U')
            return s->st_value;
    }
    return 0;
}

// "module:symbol" looks in that module only, a plain name in every one.
static __noinline unsigned long module_kallsyms_lookup_name(const char *name) {
    const char *colon = strchr(name, ':');
    size_t modlen = colon ? (size_t)(colon - name) : 0;
    module *mod;
    list_for_each_entry(mod, &loaded_modules, list) {
        if (!colon) {
            unsigned long v = module_symbol_value(mod, name, strlen(name));
            if (v)
                return v;
        } else if (!strncmp(mod->name, name, modlen) && !mod->name[modlen]) {
            return module_symbol_value(mod, colon + 1, strlen(colon + 1));
        }
    }
    return 0;
}

static bool module_exports(const module *mod, const char *name, unsigned long value) {
    for (unsigned int i = 0; i < mod->num_syms; i++)
        if (mod->syms[i].value == value && !strcmp(mod->syms[i].name, name))
            return true;
    return false;
}

// Lookups.

extern "C" const char *symbol_lookup_address(unsigned long addr, unsigned long *size,
                                             unsigned long *offset, char **modname,
                                             char *namebuf) {
    namebuf[0] = '\0';
    namebuf[KSYM_NAME_LEN - 1] = '\0';
    if (kernel_table_contains(addr)) {
        kernel_symbol_name(kernel_symbol_position(addr, size, offset), namebuf);
        if (modname)
            *modname = nullptr;
        return namebuf;
    }
    return module_symbol_lookup_address(addr, size, offset, modname, namebuf);
}

extern "C" int symbol_name_of_address(unsigned long addr, char *namebuf) {
    return symbol_lookup_address(addr, nullptr, nullptr, nullptr, namebuf) ? 0 : -ERANGE;
}

extern "C" int symbol_attrs_of_address(unsigned long addr, unsigned long *size,
                                       unsigned long *offset, char *modname, char *name) {
    char *owner;
    if (!symbol_lookup_address(addr, size, offset, &owner, name))
        return -ERANGE;
    modname[0] = '\0';
    if (owner)
        strlcpy(modname, owner, MODULE_NAME_LEN);
    return 0;
}

extern "C" int symbol_size_offset(unsigned long addr, unsigned long *size, unsigned long *offset) {
    if (kernel_table_contains(addr)) {
        kernel_symbol_position(addr, size, offset);
        return 1;
    }
    module *mod;
    return module_symbol_at(addr, size, offset, &mod) != nullptr;
}

// "0x" and the digits of v, as "%#lx" writes them.
static char *put_hex_number(char *p, unsigned long v) {
    int digits = 1;
    while (digits < 8 && (v >> (4 * digits)))
        digits++;
    *p++ = '0';
    *p++ = 'x';
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        *p++ = hex_asc[(v >> shift) & 0xf];
    return p;
}

extern "C" int sprint_symbol(char *buffer, unsigned long addr) {
    unsigned long size, offset;
    char *modname = nullptr, *p;
    if (kernel_table_contains(addr)) {
        p = kernel_symbol_name(kernel_symbol_position(addr, &size, &offset), buffer);
    } else {
        if (!symbol_lookup_address(addr, &size, &offset, &modname, buffer))
            return sprintf(buffer, "0x%lx", addr);
        p = buffer + strlen(buffer);
    }
    // "+%#lx/%#lx", then " [%s]" for a module.
    *p++ = '+';
    p = put_hex_number(p, offset);
    *p++ = '/';
    p = put_hex_number(p, size);
    if (modname) {
        *p++ = ' ';
        *p++ = '[';
        size_t n = strlen(modname);
        memcpy(p, modname, n);
        p += n;
        *p++ = ']';
    }
    *p = '\0';
    return (int)(p - buffer);
}

extern "C" void __print_symbol(const char *fmt, unsigned long addr) {
    char buffer[KSYM_SYMBOL_LEN];
    sprint_symbol(buffer, addr);
    printk(fmt, buffer);
}

// The candidates of one bucket whose tag matches, in table order.
static __noinline unsigned long kernel_symbol_by_name(const u32 *chain, const u32 *last, u32 tag,
                                                      const char *name) {
    for (; chain < last; chain++) {
        if ((*chain & KSYM_CHAIN_TAG) != tag)
            continue;
        u32 index = *chain & ~KSYM_CHAIN_TAG;
        if (ksym_name_equals(ksym_entry_offset(index), name))
            return kallsyms_addresses[index];
    }
    return 0;
}

// From the first candidate whose tag matches (none when chain is last),
// then the modules' tables. The name first: the lookup keeps it in r3.
extern "C" __attribute__((noinline, used)) unsigned long
kallsyms_name_rest(const char *name, const u32 *chain, const u32 *last, u32 tag) {
    unsigned long addr = kernel_symbol_by_name(chain, last, tag, name);
    if (addr || list_empty(&loaded_modules))
        return addr;
    return module_kallsyms_lookup_name(name);
}

// kallsyms_name_rest for a caller whose return address is parked in r0
// (KEEPING_BL): the entry keeps r0 and LR in a frame of its own, so the
// lookup's common road, a name no tag matches with no modules loaded,
// makes no frame.
asm(".text\n\t"
    ".p2align 2\n\t"
    ".type kallsyms_name_rest_parked, @function\n"
    "kallsyms_name_rest_parked:\n\t"
    "stwu 1, -16(1)\n\t"
    "mflr 12\n\t"
    "stw 0, 8(1)\n\t"
    "stw 12, 20(1)\n\t"
    "bl kallsyms_name_rest\n\t"
    "lwz 0, 20(1)\n\t"
    "mtlr 0\n\t"
    "lwz 0, 8(1)\n\t"
    "addi 1, 1, 16\n\t"
    "blr\n\t"
    ".size kallsyms_name_rest_parked, . - kallsyms_name_rest_parked");

static inline unsigned long name_rest_parked(const char *name, const u32 *chain,
                                             const u32 *last, u32 tag) {
    register unsigned long r3 asm("r3") = (unsigned long)name, r4 asm("r4") = (unsigned long)chain;
    register unsigned long r5 asm("r5") = (unsigned long)last, r6 asm("r6") = tag;
    asm volatile(KEEPING_BL("kallsyms_name_rest_parked")
                 : "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6)
                 :
                 : "r0", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer", "cr0", "cr1",
                   "cr5", "cr6", "cr7", "memory");
    return r3;
}

// The first kernel symbol of that name in table order: the bucket of the
// name lists its candidates in that order, each with the top byte of its
// name's hash.
extern "C" unsigned long kallsyms_lookup_name(const char *name) {
    // An empty table has one bucket, and it is empty.
    u32 h = ksym_name_hash(name), tag = h & KSYM_CHAIN_TAG;
    const u32 *bucket = &kallsyms_name_buckets[h & kallsyms_name_mask];
    const u32 *chain = &kallsyms_name_chain[bucket[0]], *end = &kallsyms_name_chain[bucket[1]];
    // The tag is the entry's top byte: compared as a byte, a candidate
    // costs its load, the compare and the loop's branches.
    for (u32 n = (u32)(end - chain); n; n--, chain++) {
        if ((*chain >> 24) == (tag >> 24))
            return name_rest_parked(name, chain, end, tag);
    }
    if (list_empty(&loaded_modules))
        return 0;
    return name_rest_parked(name, end, end, tag);
}

extern "C" int kallsyms_on_each_symbol(int (*fn)(void *, const char *, module *, unsigned long),
                                       void *data) {
    char namebuf[KSYM_NAME_LEN];
    char type;
    unsigned int off = 0;
    for (unsigned int i = 0; i < kallsyms_num_syms; i++) {
        off = ksym_expand(off, &type, namebuf);
        int ret = fn(data, namebuf, nullptr, kallsyms_addresses[i]);
        if (ret)
            return ret;
    }
    module *mod;
    list_for_each_entry(mod, &loaded_modules, list) {
        for (unsigned int i = 0; i < mod->num_symtab; i++) {
            int ret = fn(data, mod->strtab + mod->symtab[i].st_name, mod,
                         mod->symtab[i].st_value);
            if (ret)
                return ret;
        }
    }
    return 0;
}

// /proc/kallsyms: positions below the kernel count are kernel symbols read
// in order; the rest are the modules' symbols, in list order.

static int ksym_iter_module(ksym_iter *iter) {
    loff_t n = iter->pos - kallsyms_num_syms;
    module *mod;
    list_for_each_entry(mod, &loaded_modules, list) {
        if (n < mod->num_symtab) {
            const Elf32_Sym *s = &mod->symtab[n];
            iter->value = s->st_value;
            iter->type = (char)s->st_info;
            strlcpy(iter->name, mod->strtab + s->st_name, KSYM_NAME_LEN);
            strlcpy(iter->module_name, mod->name, MODULE_NAME_LEN);
            iter->exported = module_exports(mod, iter->name, iter->value);
            return 0;
        }
        n -= mod->num_symtab;
    }
    return -ERANGE;
}

static void ksym_iter_reset(ksym_iter *iter, loff_t pos) {
    iter->name[0] = '\0';
    iter->nameoff = pos < kallsyms_num_syms ? ksym_entry_offset((unsigned int)pos) : 0;
    iter->pos = pos;
}

// Loads the entry at pos; false past the last one.
static bool ksym_iter_update(ksym_iter *iter, loff_t pos) {
    if (pos >= kallsyms_num_syms) {
        iter->pos = pos;
        return ksym_iter_module(iter) == 0;
    }
    if (pos != iter->pos)
        ksym_iter_reset(iter, pos);
    iter->value = kallsyms_addresses[pos];
    iter->module_name[0] = '\0';
    iter->exported = 0;
    iter->nameoff = ksym_expand(iter->nameoff, &iter->type, iter->name);
    iter->pos++;
    return true;
}

static void *kallsyms_start(seq_file *m, loff_t *pos) {
    return ksym_iter_update((ksym_iter *)m->private_data, *pos) ? m->private_data : nullptr;
}

static void *kallsyms_next(seq_file *m, void *p, loff_t *pos) {
    ++*pos;
    return ksym_iter_update((ksym_iter *)p, *pos) ? p : nullptr;
}

static void kallsyms_stop(seq_file *m, void *p) {}

static int kallsyms_show(seq_file *m, void *p) {
    const ksym_iter *iter = (const ksym_iter *)p;
    if (!iter->name[0])
        return 0;
    if (iter->module_name[0]) {
        char type = iter->exported ? toupper(iter->type) : tolower(iter->type);
        seq_printf(m, "%0*lx %c %s\t[%s]\n", 8, iter->value, type, iter->name,
                   iter->module_name);
    } else {
        seq_printf(m, "%0*lx %c %s\n", 8, iter->value, iter->type, iter->name);
    }
    return 0;
}

extern "C" const seq_iter_ops kallsyms_op = {
    .start = kallsyms_start,
    .stop = kallsyms_stop,
    .next = kallsyms_next,
    .show = kallsyms_show,
};

extern "C" int ksym_iter_open(seq_file *m) {
    ksym_iter *iter = (ksym_iter *)kmalloc(sizeof(*iter), GFP_KERNEL);
    if (!iter)
        return -ENOMEM;
    ksym_iter_reset(iter, 0);
    m->private_data = iter;
    return 0;
}

extern "C" void ksym_iter_release(seq_file *m) {
    kfree(m->private_data);
    m->private_data = nullptr;
}

// /proc/kallsyms.

static int kallsyms_open(inode *ino, file *f) {
    int err = seq_open(f, &kallsyms_op);
    if (err)
        return err;
    err = ksym_iter_open((seq_file *)f->private_data);
    if (err)
        seq_release(ino, f);
    return err;
}

static const file_operations kallsyms_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = kallsyms_open,
    .release = seq_release_private,
};

static int __init kallsyms_proc_init(void) {
    proc_create("kallsyms", 0444, nullptr, &kallsyms_fops);
    return 0;
}
device_initcall(kallsyms_proc_init);
