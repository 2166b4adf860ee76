// The performance-monitor counters: one owner at a time, and the interrupt
// hook the owner installs.
#include <asm/pmc.h>
#include <asm/ptrace.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/spinlock.h>
#include "pmc_internal.h"

#define PMRN_PMGC0 400
#define PMGC0_PMIE 0x40000000 // interrupt enable

// With no owner, an interrupt only switches further interrupts off.
extern "C" void pmc_dummy_handler(exception_frame *regs) {
    unsigned long pmgc0;
    asm volatile("mfpmr %0," __stringify(PMRN_PMGC0) : "=r"(pmgc0));
    pmgc0 &= ~PMGC0_PMIE;
    asm volatile("mtpmr " __stringify(PMRN_PMGC0) ",%0" ::"r"(pmgc0));
}

static DEFINE_SPINLOCK(pmc_owner_lock);
static void *pmc_owner_caller; // return address of the owner's reserve call
static perf_irq_t perf_irq = pmc_dummy_handler;

extern "C" __noinline int reserve_pmc_hardware(perf_irq_t new_perf_irq) {
    void *caller = __builtin_return_address(0);
    irq_spin_guard g(&pmc_owner_lock);
    if (pmc_owner_caller) {
        printk(KERN_WARNING "reserve_pmc_hardware: PMC hardware busy (reserved by caller %p)\n",
               pmc_owner_caller);
        return -EBUSY;
    }
    pmc_owner_caller = caller;
    perf_irq = new_perf_irq ? new_perf_irq : pmc_dummy_handler;
    return 0;
}
EXPORT_KSYM(reserve_pmc_hardware);

extern "C" void release_pmc_hardware(void) {
    irq_spin_guard g(&pmc_owner_lock);
    WARN_ON(!pmc_owner_caller);
    pmc_owner_caller = nullptr;
    perf_irq = pmc_dummy_handler;
}
EXPORT_KSYM(release_pmc_hardware);

extern "C" void perfmon_exception(exception_frame *regs) { perf_irq(regs); }
