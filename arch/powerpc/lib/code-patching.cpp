// Building, decoding and patching branch instructions, and storing one
// instruction word so that instruction fetch sees it.
#include <asm/code-patching.h>
#include <xumel/errno.h>
#include "code_patching_internal.h"

extern "C" int code_word_patch(unsigned int *addr, unsigned int instr) {
    asm volatile("stw %1,0(%0)\n\t"
                 "dcbst 0,%0\n\t"
                 "sync\n\t"
                 "icbi 0,%0\n\t"
                 "sync\n\t"
                 "isync"
                 :
                 : "b"(addr), "r"(instr)
                 : "memory");
    return 0;
}

// The offset a branch at addr to target encodes: the target itself for an
// absolute branch. Relative offsets wrap like the processor's address sum.
static long branch_offset(unsigned long addr, unsigned long target, int flags) {
    return (flags & BRANCH_ABSOLUTE) ? (long)target : (long)(target - addr);
}

extern "C" unsigned int branch_insn_make(unsigned long addr, unsigned long target, int flags) {
    long offset = branch_offset(addr, target, flags);
    if (offset < -0x2000000 || offset > 0x1fffffc || (offset & 3))
        return 0;
    return PPC_INST_BRANCH | (flags & 3) | (offset & BRANCH_OFFSET_MASK);
}

extern "C" unsigned int cond_branch_insn_make(unsigned long addr, unsigned long target,
                                              int flags) {
    long offset = branch_offset(addr, target, flags);
    if (offset < -0x8000 || offset > 0x7ffc || (offset & 3))
        return 0;
    return PPC_INST_BRANCH_COND | (flags & (BRANCH_COND_BO_BI_MASK | 3)) |
           (offset & BRANCH_COND_OFFSET_MASK);
}

// A branch that cannot be encoded is refused rather than stored as the
// word 0, which is no instruction.
extern "C" int code_branch_patch(unsigned int *addr, unsigned long target, int flags) {
    unsigned int instr = branch_insn_make((unsigned long)addr, target, flags);
    if (!instr)
        return -ERANGE;
    return code_word_patch(addr, instr);
}

static bool insn_is_branch(unsigned int instr) {
    unsigned int op = PPC_OPCODE(instr);
    return op == 18 || op == 16;
}

extern "C" bool insn_is_rel_branch(unsigned int instr) {
    return insn_is_branch(instr) && !(instr & BRANCH_ABSOLUTE);
}

extern "C" unsigned long branch_insn_target(const unsigned int *instr) {
    unsigned int insn = *instr;
    long offset;
    if (PPC_OPCODE(insn) == 18) {
        offset = insn & BRANCH_OFFSET_MASK;
        if (offset & 0x2000000)
            offset -= 0x4000000;
    } else if (PPC_OPCODE(insn) == 16) {
        offset = insn & BRANCH_COND_OFFSET_MASK;
        if (offset & 0x8000)
            offset -= 0x10000;
    } else {
        return 0;
    }
    if (insn & BRANCH_ABSOLUTE)
        return (unsigned long)offset;
    return (unsigned long)instr + (unsigned long)offset;
}

extern "C" bool insn_branches_to(const unsigned int *instr, unsigned long target) {
    return insn_is_branch(*instr) && branch_insn_target(instr) == target;
}

extern "C" unsigned int branch_insn_move(const unsigned int *dest, const unsigned int *src) {
    unsigned int insn = *src;
    unsigned long target = branch_insn_target(src);
    if (PPC_OPCODE(insn) == 18)
        return branch_insn_make((unsigned long)dest, target, insn & 3);
    if (PPC_OPCODE(insn) == 16)
        return cond_branch_insn_make((unsigned long)dest, target,
                                     insn & (BRANCH_COND_BO_BI_MASK | 3));
    return 0;
}
