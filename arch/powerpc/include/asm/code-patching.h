// Rewriting kernel instructions at run time: building and decoding branches,
// storing a word with the caches made coherent, and flushing the instruction
// cache over a range (arch/powerpc/lib/code-patching.cpp, copy_32.S).
#pragma once

#include <asm/ppc-opcode.h>

#ifndef __ASSEMBLY__
#include <xumel/types.h>

extern "C" {
void __flush_icache_range(unsigned long start, unsigned long stop);
}
#endif
