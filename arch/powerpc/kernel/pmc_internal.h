// pmc.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/pmc.h>

extern "C" {
// The vector's handler: calls the owner's hook.
void perfmon_exception(exception_frame *regs);

// With no owner, an interrupt only switches further interrupts off.
void pmc_dummy_handler(exception_frame *regs);
}
