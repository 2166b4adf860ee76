// Test helpers for the trap handlers: crafted frames, and the signal an
// exception raised on the current task.
#pragma once

#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <xumel/irqflags.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include <tests/kernel/framework/signals.h>

// A full frame from user mode (problem state, interrupts on) at nip.
static inline exception_frame user_frame(unsigned long nip, unsigned long trap,
                                         unsigned long esr = 0) {
    exception_frame f;
    memset(&f, 0, sizeof(f));
    f.msr = MSR_USER;
    f.nip = nip;
    f.trap = trap;
    f.esr = esr;
    f.gpr[1] = 0x7ff00000;
    return f;
}

struct raised_signal {
    int sig;   // 0: none
    int code;
    unsigned long addr;
    int more;  // signals still pending after the first
};

// Takes what the handlers left pending on the current task.
static inline raised_signal take_signals() {
    raised_signal r = {};
    siginfo info;
    r.sig = take_signal(current, &info);
    if (r.sig) {
        r.code = info.si_code;
        r.addr = (unsigned long)info.si_addr;
    }
    while (take_signal(current, &info))
        r.more++;
    return r;
}

// Handlers may switch interrupts on for the frame's sake: put the caller's
// state back afterwards.
struct irq_state_keeper {
    unsigned long msr = mfmsr();
    ~irq_state_keeper() { arch_local_irq_restore(msr); }
};
