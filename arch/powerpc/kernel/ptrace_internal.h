// ptrace.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/processor.h>

extern "C" {
unsigned long fpr_copy_to_user(void *to, task_struct *task);

unsigned long fpr_copy_from_user(task_struct *task, const void *from);
}
