// e500 special-purpose register numbers and machine-state bits, for C++ and
// assembly alike.
#pragma once

#define SPRN_XER 1
#define SPRN_LR 8
#define SPRN_CTR 9
#define SPRN_DEC 22
#define SPRN_SRR0 26
#define SPRN_SRR1 27
#define SPRN_PID 48
#define SPRN_PID0 48
#define SPRN_DECAR 54
#define SPRN_CSRR0 58
#define SPRN_CSRR1 59
#define SPRN_DEAR 61
#define SPRN_ESR 62
#define SPRN_IVPR 63
#define SPRN_USPRG0 256
#define SPRN_SPRG4R 260
#define SPRN_SPRG5R 261
#define SPRN_SPRG6R 262
#define SPRN_SPRG7R 263
#define SPRN_TBRL 268
#define SPRN_TBRU 269
#define SPRN_SPRG0 272
#define SPRN_SPRG1 273
#define SPRN_SPRG2 274
#define SPRN_SPRG3 275
#define SPRN_SPRG4W 276
#define SPRN_SPRG5W 277
#define SPRN_SPRG6W 278
#define SPRN_SPRG7W 279
#define SPRN_TBWL 284
#define SPRN_TBWU 285
#define SPRN_PVR 287
#define SPRN_DBSR 304
#define SPRN_DBCR0 308
#define SPRN_DBCR1 309
#define SPRN_DBCR2 310
#define SPRN_IAC1 312
#define SPRN_IAC2 313
#define SPRN_DAC1 316
#define SPRN_DAC2 317
#define SPRN_TSR 336
#define SPRN_TCR 340
#define SPRN_IVOR0 400
#define SPRN_IVOR1 401
#define SPRN_IVOR2 402
#define SPRN_IVOR3 403
#define SPRN_IVOR4 404
#define SPRN_IVOR5 405
#define SPRN_IVOR6 406
#define SPRN_IVOR7 407
#define SPRN_IVOR8 408
#define SPRN_IVOR9 409
#define SPRN_IVOR10 410
#define SPRN_IVOR11 411
#define SPRN_IVOR12 412
#define SPRN_IVOR13 413
#define SPRN_IVOR14 414
#define SPRN_IVOR15 415
#define SPRN_SPEFSCR 512
#define SPRN_L1CFG0 515
#define SPRN_L1CFG1 516
#define SPRN_IVOR32 528
#define SPRN_IVOR33 529
#define SPRN_IVOR34 530
#define SPRN_IVOR35 531
#define SPRN_IVOR36 532
#define SPRN_IVOR37 533
#define SPRN_MCSRR0 570
#define SPRN_MCSRR1 571
#define SPRN_MCSR 572
#define SPRN_MCAR 573
#define SPRN_DSRR0 574
#define SPRN_DSRR1 575
#define SPRN_SPRG8 604
#define SPRN_SPRG9 605
#define SPRN_MAS0 624
#define SPRN_MAS1 625
#define SPRN_MAS2 626
#define SPRN_MAS3 627
#define SPRN_MAS4 628
#define SPRN_MAS6 630
#define SPRN_PID1 633
#define SPRN_PID2 634
#define SPRN_TLB0CFG 688
#define SPRN_TLB1CFG 689
#define SPRN_EPR 702
#define SPRN_MAS7 944
#define SPRN_HID0 1008
#define SPRN_HID1 1009
#define SPRN_L1CSR0 1010
#define SPRN_L1CSR1 1011
#define SPRN_MMUCSR0 1012
#define SPRN_MMUCFG 1015
#define SPRN_SVR 1023

// Machine state register
#define MSR_UCLE 0x04000000
#define MSR_SPE 0x02000000
#define MSR_WE 0x00040000
#define MSR_CE 0x00020000
#define MSR_EE 0x00008000
#define MSR_PR 0x00004000
#define MSR_FP 0x00002000
#define MSR_ME 0x00001000
#define MSR_FE0 0x00000800
#define MSR_DE 0x00000200
#define MSR_FE1 0x00000100
#define MSR_IS 0x00000020
#define MSR_DS 0x00000010
#define MSR_PMM 0x00000004
#define MSR_RI 0x00000002
#define MSR_LE 0x00000001 // little-endian mode as the program ABI records it

#define MSR_KERNEL 0x21002 // CE | ME | RI
#define MSR_USER 0x2d002   // MSR_KERNEL | EE | PR

// Exception syndrome register
#define ESR_PIL 0x08000000
// Storage interrupts read the same bit as a protection violation.
#define ESR_PROT ESR_PIL
#define ESR_PPR 0x04000000
#define ESR_PTR 0x02000000
#define ESR_FP 0x01000000
#define ESR_ST 0x00800000
#define ESR_DLK 0x00200000
#define ESR_ILK 0x00100000
#define ESR_PUO 0x00040000
#define ESR_BO 0x00020000
#define ESR_SPV 0x00000080

// Debug control 0 and debug status
#define DBCR0_IDM 0x40000000 // internal debug mode
#define DBCR0_IC 0x08000000  // instruction completion (single step)
#define DBCR0_BT 0x04000000  // branch taken
#define DBCR0_DAC1R 0x00080000
#define DBCR0_DAC1W 0x00040000
#define DBCR0_DAC1RW (DBCR0_DAC1R | DBCR0_DAC1W)
#define DBSR_IC 0x08000000
#define DBSR_BT 0x04000000
#define DBSR_DAC1R 0x00080000
#define DBSR_DAC1W 0x00040000

// Timer control and status
#define TSR_ENW 0x80000000
#define TSR_WIS 0x40000000
#define TSR_DIS 0x08000000
#define TSR_FIS 0x04000000
#define TCR_DIE 0x04000000
#define TCR_ARE 0x00400000

// L1 cache control
#define L1CSR0_CPE 0x00010000
#define L1CSR0_CLFC 0x00000100
#define L1CSR0_CFI 0x00000002
#define L1CSR0_CE 0x00000001
#define L1CSR1_ICPE 0x00010000
#define L1CSR1_ICLFR 0x00000100
#define L1CSR1_ICFI 0x00000002
#define L1CSR1_ICE 0x00000001

#define HID0_DCFA 0x00000040

#ifndef __ASSEMBLY__
#include <xumel/compiler.h>

#define mfspr(rn)                                              \
    ({                                                         \
        unsigned long __v;                                     \
        asm volatile("mfspr %0," __stringify(rn) : "=r"(__v)); \
        __v;                                                   \
    })
#define mtspr(rn, v) asm volatile("mtspr " __stringify(rn) ",%0" ::"r"((unsigned long)(v)) : "memory")

static inline unsigned long mfmsr() {
    unsigned long v;
    asm volatile("mfmsr %0" : "=r"(v));
    return v;
}
static inline void mtmsr(unsigned long v) { asm volatile("mtmsr %0" ::"r"(v) : "memory"); }
static inline void isync() { asm volatile("isync" ::: "memory"); }
static inline void msync() { asm volatile("msync" ::: "memory"); }
static inline unsigned long get_tbl() { return mfspr(SPRN_TBRL); }
static inline unsigned long get_tbu() { return mfspr(SPRN_TBRU); }
static inline unsigned long long get_tb() {
    unsigned long hi, lo, hi2;
    do {
        hi = get_tbu();
        lo = get_tbl();
        hi2 = get_tbu();
    } while (hi != hi2);
    return ((unsigned long long)hi << 32) | lo;
}
#endif
