// Borrowed address spaces (mm/mmu_context.cpp): the current kernel thread
// works in mm until it gives it back.
#pragma once

struct mm_struct;

extern "C" {
void task_borrow_mm(mm_struct *mm);
void task_return_mm(mm_struct *mm);
}
