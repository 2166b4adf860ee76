// Functions of arch/powerpc/lib that only the rest of arch/powerpc calls.
#pragma once

#include <asm/code-patching.h>

extern "C" {
// Stores the word and makes it visible to instruction fetch; returns 0.
int code_word_patch(unsigned int *addr, unsigned int instr);

// An unconditional branch at addr to target, or 0 when it cannot reach or
// the offset is not a multiple of 4. flags: BRANCH_ABSOLUTE, BRANCH_SET_LINK.
unsigned int branch_insn_make(unsigned long addr, unsigned long target, int flags);

// The conditional form; flags also carry the BO and BI fields (0x03ff0000).
unsigned int cond_branch_insn_make(unsigned long addr, unsigned long target, int flags);

int code_branch_patch(unsigned int *addr, unsigned long target, int flags);

bool insn_is_rel_branch(unsigned int instr);

// The target of the branch at instr, or 0 when it is not a branch.
unsigned long branch_insn_target(const unsigned int *instr);

bool insn_branches_to(const unsigned int *instr, unsigned long target);

// The branch at src re-encoded to sit at dest with the same target, or 0.
unsigned int branch_insn_move(const unsigned int *dest, const unsigned int *src);
}
