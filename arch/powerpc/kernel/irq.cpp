// External interrupt entry.
//
// Stand-in until the interrupt controller is driven: an external interrupt
// is unexpected and reported.
#include <asm/ptrace.h>
#include <xumel/kernel.h>

extern "C" void do_IRQ(exception_frame *frame) {
    panic("unexpected external interrupt at %08x", frame->nip);
}
