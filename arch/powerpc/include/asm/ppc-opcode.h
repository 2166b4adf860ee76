// Instruction encodings the code-patching routines build and recognise.
#pragma once

#define PPC_INST_NOP 0x60000000
#define PPC_INST_SYNC 0x7c0004ac
#define PPC_INST_LWSYNC 0x7c2004ac
#define PPC_INST_BLR 0x4e800020

#define PPC_INST_BRANCH 0x48000000      // primary opcode 18
#define PPC_INST_BRANCH_COND 0x40000000 // primary opcode 16
#define PPC_OPCODE_MASK 0xfc000000
#define PPC_OPCODE(insn) (((insn) >> 26) & 0x3f)

// The low two bits of a branch.
#define BRANCH_SET_LINK 0x1
#define BRANCH_ABSOLUTE 0x2

#define BRANCH_OFFSET_MASK 0x03fffffc      // 26-bit signed word offset
#define BRANCH_COND_OFFSET_MASK 0x0000fffc // 16-bit signed word offset
#define BRANCH_COND_BO_BI_MASK 0x03ff0000
