// The vmalloc area: kernel mappings made after start-up (mm/vmalloc.cpp).
#pragma once

#define VM_IOREMAP 0x1

// An area of the vmalloc space.
struct vm_struct {
    vm_struct *next;
    void *addr;
    unsigned long size;
    unsigned long flags;
};

extern "C" {
void vmalloc_sync_all(void);
vm_struct *vm_area_reserve(unsigned long size, unsigned long flags, void *caller);
void vunmap(const void *addr);
}
