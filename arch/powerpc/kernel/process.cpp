// Threads and processor state: the start-up task and stack traces.
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/sched.h>

extern "C" {
__attribute__((section(".data..init_task"), aligned(THREAD_SIZE)))
thread_stack init_stack_area = { .info = { .task = &init_task } };

task_struct init_task = {
    .state = TASK_RUNNING,
    .stack = &init_stack_area,
    .usage = { 2 },
    .flags = 0,
    .pid = 0,
    .tgid = 0,
    .comm = "swapper",
    .addr_limit = 0xffffffff,
    .thread = {
        .ksp = (unsigned long)&init_stack_area + THREAD_SIZE - 16,
        .ksp_limit = (unsigned long)&init_stack_area + sizeof(stack_thread_info),
    },
};
}

static bool valid_stack_address(unsigned long sp, unsigned long base) {
    return sp >= base + sizeof(stack_thread_info) && sp <= base + THREAD_SIZE - 16 &&
           (sp & 3) == 0;
}

// Walks the back chain of the current stack and prints each return address.
extern "C" void dump_stack(void) {
    unsigned long sp;
    asm volatile("mr %0,1" : "=r"(sp));
    unsigned long base = sp & ~(THREAD_SIZE - 1);
    printk(KERN_DEFAULT "Call Trace:\n");
    for (int depth = 0; depth < 64 && valid_stack_address(sp, base); depth++) {
        unsigned long *frame = (unsigned long *)sp;
        unsigned long next = frame[0];
        if (!valid_stack_address(next, base))
            break;
        printk(KERN_DEFAULT "[%08lx] [%08lx]\n", next, ((unsigned long *)next)[1]);
        sp = next;
    }
}

// Prints the registers of an exception frame.
extern "C" void show_regs(exception_frame *frame) {
    printk(KERN_DEFAULT "NIP: %08x LR: %08x CTR: %08x\n", frame->nip, frame->link, frame->ctr);
    printk(KERN_DEFAULT "REGS: %p TRAP: %04x   (%s)\n", frame, frame->trap, "Xumel");
    printk(KERN_DEFAULT "MSR: %08x  CR: %08x  XER: %08x\n", frame->msr, frame->cr, frame->xer);
    printk(KERN_DEFAULT "DEAR: %08x, ESR: %08x\n", frame->dear, frame->esr);
    printk(KERN_DEFAULT "TASK = %p[%d] '%s'\n", current, current->pid, current->comm);
    for (int i = 0; i < 32; i++) {
        if (i % 8 == 0)
            printk(KERN_DEFAULT "GPR%02d:", i);
        printk(KERN_CONT " %08x", frame->gpr[i]);
        if (i % 8 == 7)
            printk(KERN_CONT "\n");
        if (i == 12 && !frame_is_full(frame)) {
            printk(KERN_CONT "\n");
            break;
        }
    }
}
