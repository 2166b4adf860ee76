// cputable.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/cputable.h>

extern "C" {
const cpu_description *cpu_identify(unsigned long offset, unsigned long pvr);
}
