// tmpfs: memory-backed files and shared anonymous memory.
//
// Least form until tmpfs exists: shared anonymous memory has no backing.
#include <xumel/errno.h>
#include <xumel/shmem_fs.h>

extern "C" int shmem_zero_mapping_setup(vm_area_struct *vma) { return -ENODEV; }
