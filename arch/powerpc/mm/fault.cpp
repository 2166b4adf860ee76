// The processor side of page faults.
//
// Stand-in until address spaces exist: no fault is resolved; a kernel-mode
// fault at an instruction with an exception-table entry continues at its
// fix-up, any other is reported.
#include <asm/ptrace.h>
#include <xumel/extable.h>
#include <xumel/kernel.h>

extern "C" int die(const char *msg, exception_frame *frame, long sig);

enum { SIGSEGV = 11 };

extern "C" int page_fault_handle(exception_frame *frame, unsigned long address,
                                 unsigned long error) {
    return SIGSEGV;
}

extern "C" void page_fault_bad_kernel(exception_frame *frame, unsigned long address, int sig) {
    const ex_table_entry *e = exception_fixup_lookup(frame->nip);
    if (e) {
        frame->nip = e->fixup;
        return;
    }
    switch (frame->trap & ~0xfu) {
    case 0x300:
    case 0x380:
        printk(KERN_ALERT "Unable to handle kernel paging request for data at address 0x%08x\n",
               frame->dear);
        break;
    case 0x400:
    case 0x480:
        printk(KERN_ALERT "Unable to handle kernel paging request for instruction fetch\n");
        break;
    default:
        printk(KERN_ALERT "Unable to handle kernel paging request for unknown fault\n");
    }
    printk(KERN_ALERT "Faulting instruction address: 0x%08x\n", frame->nip);
    die("Kernel access of bad area", frame, sig);
}
