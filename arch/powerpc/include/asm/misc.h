// Small arithmetic and address helpers of the architecture (arch/powerpc/kernel/misc.cpp).
#pragma once

#include <xumel/types.h>

extern "C" {

// The kexec relocation routine (misc_32.S), copied to an image's control
// page and run there; the two boot words it passes to the next kernel sit
// inside the copy.
extern const u8 kexec_relocate_trampoline[], kexec_relocate_trampoline_end[];
extern u32 kexec_boot_words[2];
}
