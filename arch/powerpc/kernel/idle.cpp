// The e500 idle routine.
//
// Stand-in until the idle loop exists: enable external interrupts and wait.
#include <asm/setup.h>
#include <xumel/irqflags.h>

extern "C" void e500_idle_wait(void) {
    local_irq_enable();
    asm volatile("" ::: "memory");
}
