// The time base and the decrementer: busy waits on the time base.
#include <asm/reg.h>
#include <xumel/delay.h>
#include <xumel/types.h>

extern "C" {
// Stand-in until time_init reads the device tree: the board's 400 MHz.
u32 tb_ticks_per_usec = 400;
// Stand-ins too, until time_init measures them (the 1 GHz default).
u32 timebase_freq = 400000000;
unsigned long ppc_proc_freq = 1000000000;
unsigned long loops_per_jiffy;
}

// Spin at low priority, back at medium before returning.
static inline void spin_low_priority() { asm volatile("or 1,1,1" ::: "memory"); }
static inline void spin_medium_priority() { asm volatile("or 2,2,2" ::: "memory"); }

extern "C" void __delay(unsigned long ticks) {
    u32 start = get_tbl();
    spin_low_priority();
    while ((u32)(get_tbl() - start) < ticks)
        ;
    spin_medium_priority();
}

extern "C" void udelay(unsigned long usecs) { __delay((u32)(usecs * tb_ticks_per_usec)); }

struct exception_frame;

// Stand-in until the decrementer drives the tick: the decrementer is never
// enabled, so its interrupt is unexpected.
extern "C" void timer_interrupt(exception_frame *frame) {}
