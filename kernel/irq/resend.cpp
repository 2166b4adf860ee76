// Re-enabling a line: the controller turns it on again and a pending edge
// is resent by the hardware.
#include <xumel/irq.h>

extern "C" void irq_resend_check(irq_descriptor *desc, unsigned int irq) {
    unsigned int status = desc->status;
    desc->controller->line_on(irq);
    // The bits as they were decide; line_on may have changed IRQ_MASKED
    // since. Level lines stay asserted by themselves; without a hardware resend a
    // pending edge is dropped.
    if ((status & (IRQ_PENDING | IRQ_LEVEL | IRQ_REPLAY)) == IRQ_PENDING) {
        desc->status = (desc->status & ~IRQ_PENDING) | IRQ_REPLAY;
        if (desc->controller->resend_line)
            desc->controller->resend_line(irq);
    }
}
