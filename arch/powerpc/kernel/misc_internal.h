// misc.cpp's and misc_32.S's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/misc.h>
#include <asm/processor.h>

extern "C" {
// The high 64 bits of the 128-bit product a * b.
u64 mul_high64(u64 a, u64 b);

// A run-time address of the image turned into its link-time address.
unsigned long image_unrelocate_address(unsigned long addr);
}

extern "C" {
// 23 words: return address, stack pointer, gpr 2, condition register, gpr 13-31.
typedef unsigned long ctx_jmp_buf[23];
__attribute__((returns_twice)) int ctx_setjmp(ctx_jmp_buf buf);
__noreturn void ctx_longjmp(ctx_jmp_buf buf, int val);
}
