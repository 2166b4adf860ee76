// fault.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/traps.h>

extern "C" {
// Page faults: the storage exceptions' handler, and the end of a kernel
// access that has no fix-up.
int page_fault_handle(exception_frame *frame, unsigned long address, unsigned long error);

void page_fault_bad_kernel(exception_frame *frame, unsigned long address, int sig);
}
