// The vDSO set-up: the data page's system-call map and cache figures, the
// image's symbol fix-ups for the running core, the signal-trampoline
// offsets, and the page list every program's mapping is made of.
//
// Mapping it into a program at exec, and the name of that mapping.
#include <asm/cache.h>
#include <asm/code-patching.h>
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/leaf_branch.h>
#include <asm/page.h>
#include <asm/vdso.h>
#include <xumel/elf.h>
#include <xumel/sched.h>
#include <xumel/rwsem.h>
#include <xumel/err.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/string.h>
#include <xumel/syscalls.h>

#include "vdso_internal.h"
#include "../lib/feature_fixups_internal.h"

extern "C" {
unsigned int vdso32_pages;
page *vdso32_pagelist[VDSO32_PAGES + 2];
int vdso_ready;
unsigned long vdso32_sigtramp;
unsigned long vdso32_rt_sigtramp;
}

// Symbols that depend on the core: (features & mask) == value applies the
// entry; with a replacement the symbol takes its value, size and type,
// without one it is hidden.
struct vdso_alternative {
    u32 mask;
    u32 value;
    const char *name;
    const char *replacement;
};

static const vdso_alternative vdso_alternatives[] = {
    { CPU_FTR_COHERENT_ICACHE, CPU_FTR_COHERENT_ICACHE, "__kernel_sync_dicache",
      "__kernel_sync_dicache_p5" },
    { 0x40, 0, "__kernel_gettimeofday", nullptr },
    { 0x40, 0, "__kernel_clock_gettime", nullptr },
    { 0x40, 0, "__kernel_clock_getres", nullptr },
    { 0x40, 0, "__kernel_get_tbfreq", nullptr },
};

// The headers of the embedded image, as the set-up reads them.
struct vdso_elf {
    char *base;
    const Elf32_Ehdr *hdr;
    Elf32_Sym *dynsym;
    unsigned int nsyms;
    const char *dynstr;
};

static const Elf32_Shdr *vdso_section(const vdso_elf *v, const char *name) {
    const Elf32_Shdr *sechdrs = (const Elf32_Shdr *)(v->base + v->hdr->e_shoff);
    const char *names = v->base + sechdrs[v->hdr->e_shstrndx].sh_offset;
    for (unsigned int i = 1; i < v->hdr->e_shnum; i++)
        if (!strcmp(names + sechdrs[i].sh_name, name))
            return &sechdrs[i];
    return nullptr;
}

static Elf32_Sym *vdso_symbol(const vdso_elf *v, const char *name) {
    for (unsigned int i = 0; i < v->nsyms; i++) {
        Elf32_Sym *sym = &v->dynsym[i];
        if (sym->st_name && !strcmp(v->dynstr + sym->st_name, name))
            return sym;
    }
    return nullptr;
}

// Offset of a symbol in the image: the image starts at the link base.
static unsigned long vdso_symbol_offset(const Elf32_Sym *sym) {
    return sym->st_value - VDSO32_LBASE;
}

static void vdso_fixups_patch(const vdso_elf *v, const char *name, unsigned long value,
                              void (*patch)(unsigned long, void *, void *)) {
    const Elf32_Shdr *sec = vdso_section(v, name);
    if (sec)
        patch(value, v->base + sec->sh_offset, v->base + sec->sh_offset + sec->sh_size);
}

static void vdso_alternatives_apply(const vdso_elf *v) {
    for (const vdso_alternative &alt : vdso_alternatives) {
        if ((cur_cpu_spec->cpu_features & alt.mask) != alt.value)
            continue;
        Elf32_Sym *sym = vdso_symbol(v, alt.name);
        if (!sym) {
            printk(KERN_ERR "vDSO32: Can't find symbol %s !\n", alt.name);
            continue;
        }
        if (!alt.replacement) {
            sym->st_name = 0;
            continue;
        }
        const Elf32_Sym *rep = vdso_symbol(v, alt.replacement);
        if (!rep) {
            printk(KERN_ERR "vDSO32: Can't find symbol %s !\n", alt.replacement);
            continue;
        }
        sym->st_value = rep->st_value;
        sym->st_size = rep->st_size;
        sym->st_info = rep->st_info;
    }
}

static unsigned long vdso_function_offset(const vdso_elf *v, const char *name) {
    const Elf32_Sym *sym = vdso_symbol(v, name);
    if (!sym) {
        printk(KERN_WARNING "vDSO32: function %s not found !\n", name);
        return 0;
    }
    return vdso_symbol_offset(sym);
}

static void vdso_syscall_map_build(vdso_data_page *data) {
    memset(data->syscall_map, 0, sizeof(data->syscall_map));
    for (unsigned int n = 0; n < VDSO32_NR_SYSCALLS; n++)
        if ((void *)sys_call_table[n] != (void *)sys_ni_syscall)
            data->syscall_map[n / 32] |= 0x80000000u >> (n & 31);
}

// Steps that can fail: finding the tables and placing the data-page offset.
static int vdso_image_prepare(vdso_elf *v) {
    v->base = vdso32_start;
    v->hdr = (const Elf32_Ehdr *)v->base;
    const Elf32_Shdr *dynsym = vdso_section(v, ".dynsym");
    const Elf32_Shdr *dynstr = vdso_section(v, ".dynstr");
    if (!dynsym || !dynstr) {
        printk(KERN_ERR "vDSO32: required symbol section not found\n");
        return -1;
    }
    v->dynsym = (Elf32_Sym *)(v->base + dynsym->sh_offset);
    v->nsyms = dynsym->sh_size / sizeof(Elf32_Sym);
    v->dynstr = v->base + dynstr->sh_offset;
    if (!vdso_section(v, ".text")) {
        printk(KERN_ERR "vDSO32: the .text section was not found\n");
        return -1;
    }
    const Elf32_Sym *sym = vdso_symbol(v, "__kernel_datapage_offset");
    if (!sym) {
        printk(KERN_ERR "vDSO32: Can't find symbol __kernel_datapage_offset !\n");
        return -1;
    }
    unsigned long off = vdso_symbol_offset(sym);
    *(u32 *)(v->base + off) = VDSO32_PAGES * PAGE_SIZE - off;
    return 0;
}

// Until the page allocator keeps page descriptors there is no page to hand
// out: the list stays empty and the vDSO is not ready to be mapped.
static void vdso_pagelist_build(void) {
    if (!mem_map)
        return;
    for (unsigned int i = 0; i < VDSO32_PAGES; i++)
        vdso32_pagelist[i] = virt_to_page(vdso32_start + i * PAGE_SIZE);
    vdso32_pagelist[VDSO32_PAGES] = virt_to_page(&vdso_data_store);
    vdso32_pagelist[VDSO32_PAGES + 1] = nullptr;
    for (unsigned int i = 0; i <= VDSO32_PAGES; i++) {
        page_flag_clear(vdso32_pagelist[i], pgf_reserved);
        get_page(vdso32_pagelist[i]);
    }
    vdso_ready = 1;
}

extern "C" int __init vdso_setup(void) {
    static bool done;
    if (done)
        return 0;
    done = true;

    vdso_data_page *data = &vdso_data_store;
    data->dcache_block_size = L1_CACHE_BYTES;
    data->icache_block_size = L1_CACHE_BYTES;
    data->dcache_log_block_size = L1_CACHE_SHIFT;
    data->icache_log_block_size = L1_CACHE_SHIFT;
    vdso32_pages = VDSO32_PAGES;
    vdso_syscall_map_build(data);

    vdso_elf v;
    if (vdso_image_prepare(&v)) {
        printk(KERN_ERR "vDSO setup failure, not enabled !\n");
        vdso32_pages = 0;
        return 0;
    }
    vdso_fixups_patch(&v, "__ftr_fixup", cur_cpu_spec->cpu_features, feature_sections_patch);
    vdso_fixups_patch(&v, "__mmu_ftr_fixup", cur_cpu_spec->mmu_features, feature_sections_patch);
    vdso_fixups_patch(&v, "__lwsync_fixup", cur_cpu_spec->cpu_features, lwsync_sites_patch);
    vdso_alternatives_apply(&v);
    __flush_icache_range((unsigned long)vdso32_start, (unsigned long)vdso32_end);

    vdso32_sigtramp = vdso_function_offset(&v, "__kernel_sigtramp32");
    vdso32_rt_sigtramp = vdso_function_offset(&v, "__kernel_sigtramp_rt32");
    vdso_pagelist_build();
    return 0;
}
arch_initcall(vdso_setup);

#define VDSO_MAP_FLAGS                                                                         \
    (MAPF_READ | MAPF_EXEC | MAPF_MAYREAD | MAPF_MAYWRITE | MAPF_MAYEXEC | MAPF_ALWAYSDUMP)

// The mapping call checks that the caller holds mmap_sem for writing. A
// leaf with no frame: the mapping's call is branched to with its eight
// arguments in place.
extern "C" __noinline int vdso_map_into_process_locked(binprm *bprm, int uses_interp)
    NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *mm = current->addr_space;
    mm->context.vdso_base = 0;
    if (vdso_ready && vdso32_pages) {
        unsigned long len = (vdso32_pages + 1) << PAGE_SHIFT;
        LEAF_BRANCH8(mm_map_special_pages_near, mm, VDSO32_LBASE, len + 0x10000, 0x10000, len,
                     VDSO_MAP_FLAGS, vdso32_pagelist, &mm->context.vdso_base);
    }
    return 0;
}

// The same mapping by a call, under a hold of its own (the leaf above
// would be taken as returning 0 by a caller in this file).
extern "C" int vdso_map_into_process(binprm *bprm, int uses_interp) {
    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    mm->context.vdso_base = 0;
    int ret = 0;
    if (vdso_ready && vdso32_pages) {
        unsigned long len = (vdso32_pages + 1) << PAGE_SHIFT;
        ret = mm_map_special_pages_near(mm, VDSO32_LBASE, len + 0x10000, 0x10000, len,
                                        VDSO_MAP_FLAGS, vdso32_pagelist,
                                        &mm->context.vdso_base);
    }
    anon_up_write(&mm->mmap_sem);
    return ret;
}

extern "C" const char *vdso_vma_name(vm_area_struct *vma) {
    if (vma->mm && vma->start == vma->mm->context.vdso_base && vma->start)
        return "[vdso]";
    return nullptr;
}

// No gate area on this processor.
extern "C" int gate_area_contains_kernel_addr(unsigned long addr) { return 0; }
extern "C" int gate_area_contains_task_addr(task_struct *t, unsigned long addr) { return 0; }
extern "C" vm_area_struct *gate_area_vma(task_struct *t) { return nullptr; }
