// The /proc file system's services to other subsystems.
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

struct mm_struct;

// A range of kernel memory that /proc/kcore shows (fs/proc/kcore.cpp).
struct kcore_area {
    list_head list;
    unsigned long addr;
    size_t size;
    int type;
};

enum { KCORE_TEXT, KCORE_VMALLOC, KCORE_RAM, KCORE_VMEMMAP, KCORE_OTHER };

extern "C" {
// Count the mappings of an address space's executable file; the last
// removal drops the file (fs/proc/base.cpp).
void mm_exe_file_vma_added(mm_struct *mm);
void mm_exe_file_vma_removed(mm_struct *mm);

void kcore_area_add(kcore_area *m, void *addr, size_t size, int type);
}
