// align.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/traps.h>

extern "C" {
void alignment_exception(exception_frame *regs);
}
