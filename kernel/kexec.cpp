// Kexec and crash dumps: the crash-dump information note.
//
// Stand-in until kexec exists: only the note text and the crash-note buffer
// are kept.
#include <asm/page.h>
#include <asm/traps.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kexec.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/stdarg.h>
#include <xumel/string.h>
#include "kernel_internal.h"

extern "C" {
u8 vmcoreinfo_data[VMCOREINFO_BYTES];
size_t vmcoreinfo_size;
// Nothing can be loaded yet.
kimage *kexec_image, *kexec_crash_image;
}

// The crash-information note the dump tools find, of VMCOREINFO_BYTES.
static u32 vmcoreinfo_note[VMCOREINFO_BYTES / 4];

extern "C" unsigned long vmcoreinfo_note_phys_addr(void) { return __pa(vmcoreinfo_note); }

void *crash_notes_buffer;

static int crash_notes_memory_init(void) {
    crash_notes_buffer = kzalloc(CRASH_NOTE_BYTES, GFP_KERNEL);
    if (!crash_notes_buffer) {
        printk("Kexec: Memory allocation for saving cpu register states failed\n");
        return -ENOMEM;
    }
    return 0;
}
core_initcall(crash_notes_memory_init);

extern "C" void vmcoreinfo_append(const char *fmt, ...) {
    char buf[80];
    va_list args;
    va_start(args, fmt);
    size_t r = vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    r = min(r, VMCOREINFO_BYTES - vmcoreinfo_size);
    memcpy(&vmcoreinfo_data[vmcoreinfo_size], buf, r);
    vmcoreinfo_size += r;
}

// No crash kernel can be loaded yet, so there is none to start.
extern "C" void crash_kexec(exception_frame *regs) {}

// Nor a replacement kernel.
extern "C" int kexec_start_loaded_kernel(void) { return -EINVAL; }

// An oops in interrupt context, of the idle task or of init, or with
// panic_on_oops set, would go to the crash kernel.
extern "C" bool kexec_crash_on_oops_due(task_struct *t) {
    return (current_thread_info()->preempt_count & PC_IRQ_MASK) || t->pid == 0 ||
           t->pid == 1 || panic_on_oops;
}

// One processor: there are no others to stop.
extern "C" void crash_secondary_reset_mask(exception_frame *regs) {}
