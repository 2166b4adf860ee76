// Kexec and crash dumps: the crash-dump information note (kernel/kexec.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

#define VMCOREINFO_BYTES 4096
// One CORE note of a 268-byte status record and the closing empty header.
#define CRASH_NOTE_BYTES (12 + 8 + 268 + 12)

struct exception_frame;
struct task_struct;
struct page;

// A loaded image as the architecture sees it: the entry list's head, the
// start address and the control page come first, in this order.
struct kimage {
    unsigned long head;
    unsigned long *entry;
    unsigned long *last_entry;
    unsigned long destination;
    unsigned long start;
    page *control_code_page;
};

// Entry flags of the list.
enum : unsigned long {
    IND_DESTINATION = 0x1,
    IND_INDIRECTION = 0x2,
    IND_DONE = 0x4,
    IND_SOURCE = 0x8,
};

extern "C" {
extern u8 vmcoreinfo_data[VMCOREINFO_BYTES];
extern size_t vmcoreinfo_size;
// The loaded replacement and crash kernels, or none.
extern kimage *kexec_image, *kexec_crash_image;
// The processor's crash-note buffer, allocated at boot (null before).
extern void *crash_notes_buffer;
// Starts the crash kernel when one is loaded; returns otherwise.
void crash_kexec(exception_frame *regs);
// Whether an oops of task t goes to the crash kernel.
bool kexec_crash_on_oops_due(task_struct *t);
// Stops the other processors' reset vectors for a crash (none here).
void crash_secondary_reset_mask(exception_frame *regs);
}
