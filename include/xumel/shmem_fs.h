// tmpfs services to the rest of memory management (mm/shmem.cpp).
#pragma once

struct vm_area_struct;

extern "C" {
// Backs a shared anonymous mapping with a tmpfs file: 0 or an error.
int shmem_zero_mapping_setup(vm_area_struct *vma);
}
