// Per-process /proc entries.
//
// Least form until /proc exists: the executable-file link of an address
// space and the count of its mappings.
#include <xumel/fs.h>
#include <xumel/mm_types.h>
#include <xumel/proc_fs.h>

extern "C" void mm_exe_file_vma_added(mm_struct *mm) { mm->image_file_vmas++; }

extern "C" void mm_exe_file_vma_removed(mm_struct *mm) {
    if (--mm->image_file_vmas == 0 && mm->image_file) {
        fput(mm->image_file);
        mm->image_file = nullptr;
    }
}
