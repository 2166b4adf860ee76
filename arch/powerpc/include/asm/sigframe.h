// The signal frames of the program ABI, byte for byte, and the entries of
// arch/powerpc/kernel/signal.cpp.
#pragma once

#include <asm/ptrace.h>
#include <xumel/signal.h>
#include <xumel/types.h>

#define SIGRETURN_NR 119
#define RT_SIGRETURN_NR 172
#define SIGNAL_FRAME_OVERHEAD 64 // below the frame: the handler's back chain
#define SIGFRAME_GAP 224         // the ABI's red zone above the interrupted stack

#define MC_GREGS 48     // register words: the 44 of the frame record, 4 unused
#define MC_FRAME_WORDS 44
#define MC_MSR 33       // index of msr among them
#define MC_ORIG_R3 34

// The register context.
struct mcontext {
    u32 mc_gregs[MC_GREGS];
    u64 mc_fregs[33];    // 32 floating-point registers, then the status
    u32 tramp[2];        // li r0,N; sc
    u32 mc_vregs[132];   // SPE: 32 upper halves, the accumulator, the status
};
static_assert(sizeof(mcontext) == 992);
static_assert(offsetof(mcontext, mc_fregs) == 192 && offsetof(mcontext, tramp) == 456);
static_assert(offsetof(mcontext, mc_vregs) == 464);
#define MC_VREGS_ACC 128   // byte offsets inside mc_vregs
#define MC_VREGS_SPEFSCR 136

struct sigcontext {
    u32 _unused[4]; // word 3: the upper half of the old mask
    int signal;
    u32 handler;
    u32 oldmask; // lower half
    u32 regs;    // the mcontext
};
static_assert(sizeof(sigcontext) == 32);

struct ucontext {
    u32 uc_flags;
    u32 uc_link;
    stack_t uc_stack;
    u32 uc_pad[7];
    u32 uc_regs; // the mcontext
    sigset_t uc_sigmask;
    u8 uc_maskext[132]; // room for a longer mask, and padding
    mcontext uc_mcontext;
};
static_assert(sizeof(ucontext) == 1184);
static_assert(offsetof(ucontext, uc_regs) == 48 && offsetof(ucontext, uc_sigmask) == 52);
static_assert(offsetof(ucontext, uc_mcontext) == 192);

struct sigframe {
    sigcontext sctx;
    mcontext mctx;
    u8 gap[SIGFRAME_GAP];
};
static_assert(sizeof(sigframe) == 1248 && offsetof(sigframe, mctx) == 32);

struct rt_sigframe {
    siginfo info;
    ucontext uc;
    u8 gap[SIGFRAME_GAP];
};
static_assert(sizeof(rt_sigframe) == 1536 && offsetof(rt_sigframe, uc) == 128);

// One operation of debug_setcontext.
struct sig_dbg_op {
    int dbg_type;
    unsigned long dbg_value;
};
#define SIG_DBG_SINGLE_STEPPING 1
