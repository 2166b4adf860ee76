// The performance-monitor counters (arch/powerpc/kernel/pmc.cpp): one owner
// at a time, and the interrupt hook the owner installs.
#pragma once

struct exception_frame;

typedef void (*perf_irq_t)(exception_frame *regs);

extern "C" {
// Takes the counters for new_perf_irq; 0, or -EBUSY while another owns them.
int reserve_pmc_hardware(perf_irq_t new_perf_irq);
void release_pmc_hardware(void);
// Lets user mode read the counters (arch/powerpc/kernel/sysfs.cpp).
void ppc_enable_pmcs(void);
}
