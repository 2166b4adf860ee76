// System calls made bare, with their numbers and arguments in registers,
// for the benchmarks that measure the C library's wrappers beside them.
#pragma once

// A system call with its number and six (or three) arguments in
// registers: the result, or the negated error number when the call set
// the summary overflow bit.
static inline long raw_syscall6(long nr, long a, long b, long c, long d, long e, long f) {
    register long r0 asm("r0") = nr;
    register long r3 asm("r3") = a, r4 asm("r4") = b, r5 asm("r5") = c;
    register long r6 asm("r6") = d, r7 asm("r7") = e, r8 asm("r8") = f;
    asm volatile("sc\n\tbns+ 1f\n\tneg %1,%1\n1:"
                 : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                 :
                 : "r9", "r10", "r11", "r12", "ctr", "xer", "cr0", "lr", "memory");
    return r3;
}

static inline long raw_syscall3(long nr, long a, long b, long c) {
    register long r0 asm("r0") = nr;
    register long r3 asm("r3") = a, r4 asm("r4") = b, r5 asm("r5") = c;
    asm volatile("sc\n\tbns+ 1f\n\tneg %1,%1\n1:"
                 : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5)
                 :
                 : "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer", "cr0", "lr",
                   "memory");
    return r3;
}
