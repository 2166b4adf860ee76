// Cross-processor calls of the one-processor build: every call runs on the
// calling processor.
#include <xumel/bug.h>
#include <xumel/irqflags.h>
#include <xumel/smp.h>
#include <xumel/export.h>

extern "C" int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait) {
    WARN_ON(cpu != 0);
    // Saved and restored rather than switched back on: a caller with
    // interrupts off keeps them off.
    irq_off_guard g;
    func(info);
    return 0;
}
EXPORT_KSYM(smp_call_function_single);
