// The /proc file system's services to other subsystems.
#pragma once

struct mm_struct;

extern "C" {
// Count the mappings of an address space's executable file; the last
// removal drops the file (fs/proc/base.cpp).
void mm_exe_file_vma_added(mm_struct *mm);
void mm_exe_file_vma_removed(mm_struct *mm);
}
