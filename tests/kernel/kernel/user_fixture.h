// User-mode processes for the process suites: a kernel thread takes an
// address space of its own with a small program in it (instructions built
// below) and forks children from a crafted user frame; the children return
// from the fork into user mode and run the program.
#pragma once

#include <asm/ptrace.h>
#include <xumel/sched_signal.h>
#include <xumel/types.h>

// The test image's layout.
#define UPROG_CODE 0x10000000UL   // one page of instructions
#define UPROG_DATA 0x10010000UL   // one page of data words
#define UPROG_STACK 0x10020000UL  // one page; the stack pointer starts near its top

// Instructions.
static constexpr u32 ppc_li(int rd, int imm) { return 0x38000000u | rd << 21 | (imm & 0xffff); }
static constexpr u32 ppc_lis(int rd, int imm) { return 0x3c000000u | rd << 21 | (imm & 0xffff); }
static constexpr u32 ppc_ori(int ra, int rs, int imm) {
    return 0x60000000u | rs << 21 | ra << 16 | (imm & 0xffff);
}
static constexpr u32 ppc_addi(int rd, int ra, int imm) {
    return 0x38000000u | rd << 21 | ra << 16 | (imm & 0xffff);
}
static constexpr u32 ppc_lwz(int rd, int ra, int d) {
    return 0x80000000u | rd << 21 | ra << 16 | (d & 0xffff);
}
static constexpr u32 ppc_stw(int rs, int ra, int d) {
    return 0x90000000u | rs << 21 | ra << 16 | (d & 0xffff);
}
static constexpr u32 ppc_sc = 0x44000002u;
static constexpr u32 ppc_spin = 0x48000000u; // b .

// A program of up to 64 instructions.
struct uprog {
    u32 insn[64];
    int n;
    uprog &add(u32 i) {
        insn[n++] = i;
        return *this;
    }
    // r31 = the data page (kept by every step below).
    uprog &data_base() { return add(ppc_lis(31, UPROG_DATA >> 16)); }
    uprog &store(int word, int value) {
        return add(ppc_li(3, value)).add(ppc_stw(3, 31, word * 4));
    }
    // r3 = data word, then into another word.
    uprog &copy(int from, int to) { return add(ppc_lwz(3, 31, from * 4)).add(ppc_stw(3, 31, to * 4)); }
    uprog &syscall(int nr, int arg) { return add(ppc_li(0, nr)).add(ppc_li(3, arg)).add(ppc_sc); }
    // exit with the data word as the code.
    uprog &exit_with_word(int word) {
        return add(ppc_lwz(3, 31, word * 4)).add(ppc_li(0, 1)).add(ppc_sc);
    }
    uprog &exit(int code) { return syscall(1, code); }
    uprog &spin() { return add(ppc_spin); }
};

extern "C" {
// Gives the calling kernel thread an address space of its own with the
// program at UPROG_CODE, a zeroed data page and a stack page, as an exec
// would; 0 or an error. The thread's exit gives it back.
int uproc_become(const uprog &p);
// Installs another program in the current address space.
void uproc_load(const uprog &p);
// The data word as the current task sees it.
u32 uproc_word(int word);
void uproc_set_word(int word, u32 value);
}

// The frame a child returns to user mode through: the program's start and
// the stack.
exception_frame uproc_frame(void);

// Forks a child that runs the program; its pid or an error.
static inline long uproc_fork(unsigned long flags) {
    exception_frame f = uproc_frame();
    return fork_task(flags, f.gpr[1], &f, 0, nullptr, nullptr);
}
