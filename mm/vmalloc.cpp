// The vmalloc area.
//
// Stand-in until the vmalloc area exists: there are no such mappings for an
// address space to miss.
#include <xumel/vmalloc.h>

extern "C" void vmalloc_sync_all(void) {}

// Stand-in: no area can be reserved yet, so there is nothing to unmap.
extern "C" vm_struct *vm_area_reserve(unsigned long size, unsigned long flags, void *caller) {
    return nullptr;
}

extern "C" void vunmap(const void *addr) {}
