// Set-up of the e500 cores at identification: the L1 caches and the vector
// offsets that depend on the core, and the full L1 data-cache flush.
#include <asm/cputable.h>
#include <asm/reg.h>
#include <xumel/kernel.h>
#include "cpu_setup_fsl_booke_internal.h"

extern "C" void l1_icache_enable(void) {
    unsigned long v = mfspr(SPRN_L1CSR1);
    if (v & L1CSR1_ICE)
        return;
    msync();
    isync();
    mtspr(SPRN_L1CSR1, v | L1CSR1_ICPE | L1CSR1_ICLFR | L1CSR1_ICFI | L1CSR1_ICE);
    isync();
}

extern "C" void l1_dcache_enable(void) {
    if (mfspr(SPRN_L1CSR0) & L1CSR0_CE)
        return;
    msync();
    isync();
    mtspr(SPRN_L1CSR0, 0);
    isync();
    msync();
    isync();
    mtspr(SPRN_L1CSR0, L1CSR0_CLFC | L1CSR0_CFI);
    isync();
    while (mfspr(SPRN_L1CSR0) & L1CSR0_CLFC)
        ;
    msync();
    isync();
    mtspr(SPRN_L1CSR0, mfspr(SPRN_L1CSR0) | L1CSR0_CPE | L1CSR0_CE);
    isync();
}

extern "C" void cpu_setup_e500(unsigned long offset, const cpu_description *entry) {
    l1_icache_enable();
    l1_dcache_enable();
    mtspr(SPRN_IVOR15, 0x16a0); // debug interrupts at critical level
    mtspr(SPRN_IVOR32, 0x1060);
    mtspr(SPRN_IVOR33, 0x1120);
    mtspr(SPRN_IVOR34, 0x11e0);
    mtspr(SPRN_IVOR35, 0x12a0);
    isync();
}

extern "C" void cpu_setup_e500mc(unsigned long offset, const cpu_description *entry) {
    l1_icache_enable();
    l1_dcache_enable();
    mtspr(SPRN_IVOR15, 0x1520); // debug interrupts at debug level
    mtspr(SPRN_IVOR35, 0x12a0);
    mtspr(SPRN_IVOR36, 0x1360);
    mtspr(SPRN_IVOR37, 0x1420);
    isync();
}

// Displaces every modified line by reading a cache's worth of kernel memory
// with the flush-assist bit set, then flushes the same lines.
extern "C" void l1_dcache_flush_all(void) {
    unsigned long cfg = mfspr(SPRN_L1CFG0);
    unsigned long code = (cfg >> 23) & 3;
    if (code > 1)
        asm volatile("trap");
    unsigned long line = 32ul << code;
    unsigned long count = ((cfg & 0xff) * 13) << (2 - code);
    unsigned long hid0 = mfspr(SPRN_HID0);
    mtspr(SPRN_HID0, hid0 | HID0_DCFA);
    isync();
    const volatile unsigned long *p = (const volatile unsigned long *)0xc0000000;
    for (unsigned long i = 0; i < count; i++)
        (void)p[i * line / sizeof(unsigned long)];
    for (unsigned long i = 0; i < count; i++)
        asm volatile("dcbf 0,%0" ::"r"(0xc0000000 + i * line) : "memory");
    msync();
    mtspr(SPRN_HID0, hid0);
    isync();
}
