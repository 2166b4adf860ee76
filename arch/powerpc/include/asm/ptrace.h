// The exception frame: the registers an exception, interrupt or system call
// saves on the kernel stack, below a 16-byte stack-frame header.
#pragma once

#define FRAME_SIZE 192       // header + 44-word register record
#define FRAME_SIZE_EXC 256   // critical, debug and machine-check levels

// trap word flags
#define TRAP_PARTIAL 0x1     // only the volatile registers were saved
#define TRAP_CRIT 0x2
#define TRAP_MCHECK 0x4
#define TRAP_DEBUG 0x8

#ifndef __ASSEMBLY__
#include <xumel/compiler.h>
#include <xumel/types.h>

struct exception_frame {
    u32 backchain;
    u32 lr_save;
    u32 header[2];
    u32 gpr[32];
    u32 nip;
    u32 msr;
    u32 orig_arg0;
    u32 ctr;
    u32 link;
    u32 xer;
    u32 cr;
    u32 reserved;
    u32 trap;
    u32 dear;
    u32 esr;
    u32 result;
};
static_assert(sizeof(exception_frame) == FRAME_SIZE);
static_assert(offsetof(exception_frame, gpr) == 16);
static_assert(offsetof(exception_frame, nip) == 16 + 32 * 4);

// The extra words of the critical, debug and machine-check levels.
struct exception_frame_exc {
    exception_frame frame;
    u32 mas0, mas1, mas2, mas3, mas6, mas7;
    u32 srr0, srr1, csrr0, csrr1, dsrr0, dsrr1;
    u32 saved_ksp_limit;
    u32 spare[3];
};
static_assert(sizeof(exception_frame_exc) == FRAME_SIZE_EXC);

static inline bool user_mode(const exception_frame *f) { return f->msr & 0x4000; }
static inline bool frame_is_full(const exception_frame *f) { return !(f->trap & TRAP_PARTIAL); }
static inline unsigned long frame_vector(const exception_frame *f) { return f->trap & ~0xful; }
#endif
