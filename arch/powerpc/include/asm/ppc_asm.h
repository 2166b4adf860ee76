// Register names and small macros for the assembly files.
#pragma once

#ifdef __ASSEMBLY__
// Lets assembly sources write registers without the percent sign, open global functions and load
// 32-bit values.
#define r0 %r0
#define r1 %r1
#define r2 %r2
#define r3 %r3
#define r4 %r4
#define r5 %r5
#define r6 %r6
#define r7 %r7
#define r8 %r8
#define r9 %r9
#define r10 %r10
#define r11 %r11
#define r12 %r12
#define r13 %r13
#define r14 %r14
#define r15 %r15
#define r16 %r16
#define r17 %r17
#define r18 %r18
#define r19 %r19
#define r20 %r20
#define r21 %r21
#define r22 %r22
#define r23 %r23
#define r24 %r24
#define r25 %r25
#define r26 %r26
#define r27 %r27
#define r28 %r28
#define r29 %r29
#define r30 %r30
#define r31 %r31

#define _GLOBAL(n) \
    .text;         \
    .align 2;      \
    .globl n;      \
    .type n, @function; \
n:

// addi sign-extends its operand, so @ha rounds the upper half up to compensate: 0xc0018000 loads
// 0xc002, then adds -0x8000. reg must not be r0, which addi reads as zero.
#define LOAD_ADDR(reg, sym) \
    lis reg, sym@ha;        \
    addi reg, reg, sym@l

// ori zero-extends, so the plain upper half is right and r0 works too.
#define LOAD_IMM(reg, val)      \
    lis reg, (val)@h;           \
    ori reg, reg, (val)@l
#endif
