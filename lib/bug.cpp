// The BUG table: which trap instructions are warnings and which are fatal
// bugs, for the kernel and for each loaded module.
#include <asm/page.h>
#include <asm/processor.h>
#include <xumel/bug.h>
#include <xumel/elf.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/module.h>
#include <xumel/panic.h>
#include <xumel/string.h>
#include "lib_internal.h"

// Modules that carry a table, newest first.
static LIST_HEAD(module_bug_list);

extern "C" int module_bug_table_setup(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs,
                                      module *mod) {
    const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;
    mod->bug_table = nullptr;
    mod->num_bugs = 0;
    for (unsigned i = 1; i < hdr->e_shnum; i++) {
        if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table"))
            continue;
        mod->bug_table = (bug_table_entry *)sechdrs[i].sh_addr;
        mod->num_bugs = sechdrs[i].sh_size / sizeof(bug_table_entry);
        break;
    }
    list_add(&mod->bug_list, &module_bug_list);
    return 0;
}

extern "C" void module_bug_list_remove(module *mod) { list_del(&mod->bug_list); }

static const bug_table_entry *bug_table_lookup(const bug_table_entry *first,
                                               const bug_table_entry *end, unsigned long addr) {
    for (const bug_table_entry *bug = first; bug < end; bug++)
        if (bug->bug_addr == addr)
            return bug;
    return nullptr;
}

extern "C" const bug_table_entry *bug_table_find(unsigned long bugaddr) {
    const bug_table_entry *bug = bug_table_lookup(__start___bug_table, __stop___bug_table, bugaddr);
    if (bug)
        return bug;
    module *mod;
    list_for_each_entry(mod, &module_bug_list, bug_list) {
        bug = bug_table_lookup(mod->bug_table, mod->bug_table + mod->num_bugs, bugaddr);
        if (bug)
            return bug;
    }
    return nullptr;
}

extern "C" int bug_trap_report(unsigned long bugaddr, exception_frame *regs) {
    if (bugaddr < PAGE_OFFSET)
        return BUG_TRAP_TYPE_NONE;
    const bug_table_entry *bug = bug_table_find(bugaddr);
    printk(KERN_EMERG "------------[ cut here ]------------\n");
    if (bug && (bug->flags & BUGFLAG_WARNING)) {
        printk(KERN_ERR "Badness at %p [verbose debug info unavailable]\n", (void *)bugaddr);
        show_regs(regs);
        add_taint(TAINT_WARN);
        return BUG_TRAP_TYPE_WARN;
    }
    printk(KERN_CRIT "Kernel BUG at %p [verbose debug info unavailable]\n", (void *)bugaddr);
    return BUG_TRAP_TYPE_BUG;
}
