// Per-process /proc entries.
//
// Least form until /proc exists: the executable-file link of an address
// space and the count of its mappings; a released task has no entries to
// flush.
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

extern "C" void mm_exe_file_set(mm_struct *mm, file *f) {
    if (f)
        get_file(f);
    if (mm->image_file)
        fput(mm->image_file);
    mm->image_file = f;
}

extern "C" void mm_exe_file_copy(mm_struct *mm, mm_struct *oldmm) {
    mm->image_file = oldmm->image_file ? get_file(oldmm->image_file) : nullptr;
    mm->image_file_vmas = oldmm->image_file_vmas;
}

extern "C" void proc_flush_task_dentries(task_struct *task) {}
