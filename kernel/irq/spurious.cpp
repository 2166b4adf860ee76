// Accounting of unclaimed interrupts per line.
//
// Stand-in: the counters only. Reporting and disabling stuck lines, their
// polling and the misrouted-interrupt fixups replace this in place.
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/jiffies.h>

#include "internals.h"

int irq_debug_off;  // "noirqdebug"
int irq_fixup_mode; // "irqfixup", "irqpoll"

extern "C" void irq_note_result(unsigned int irq, irq_descriptor *desc, int result) {
    (void)irq;
    if (result != IRQ_CLAIMED) {
        if ((long)(jiffies - (desc->last_unhandled_at + 100)) > 0)
            desc->unhandled_count = 1;
        else
            desc->unhandled_count++;
        desc->last_unhandled_at = (unsigned int)jiffies;
    }
    if (++desc->event_count < 100000)
        return;
    desc->event_count = 0;
    desc->unhandled_count = 0;
}
