// Code fix-ups chosen by the identified core's feature words: feature
// sections replaced by their alternatives, and sync sites relaxed to lwsync.
// Applied to the kernel at start-up, and to the vDSO and to modules as they
// are set up.
#include <asm/code-patching.h>
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/ppc-opcode.h>
#include <xumel/bug.h>
#include <xumel/kernel.h>
#include "code_patching_internal.h"
#include "feature_fixups_internal.h"

static unsigned int *fixup_addr(const fixup_entry *f, long offset) {
    return (unsigned int *)((unsigned long)f + offset);
}

static void fixup_report(unsigned int *start, unsigned int *end, unsigned int *alt_start,
                         unsigned int *alt_end) {
    WARN_ON(1);
    printk("Unable to patch feature section at %p - %p with %p - %p\n", start, end, alt_start,
           alt_end);
}

// Copies one instruction of the alternative to its place in the section. A
// relative branch out of the alternative is re-encoded for its new address;
// false when it cannot reach from there.
static bool fixup_copy_insn(unsigned int *dest, const unsigned int *src,
                            const unsigned int *alt_start, const unsigned int *alt_end) {
    unsigned int instr = *src;
    if (insn_is_rel_branch(instr)) {
        unsigned long target = branch_insn_target(src);
        if (target < (unsigned long)alt_start || target >= (unsigned long)alt_end) {
            instr = branch_insn_move(dest, src);
            if (!instr)
                return false;
        }
    }
    code_word_patch(dest, instr);
    return true;
}

static void fixup_apply(unsigned long value, const fixup_entry *f) {
    unsigned int *start = fixup_addr(f, f->start_off), *end = fixup_addr(f, f->end_off);
    unsigned int *alt_start = fixup_addr(f, f->alt_start_off);
    unsigned int *alt_end = fixup_addr(f, f->alt_end_off);

    if (alt_end - alt_start > end - start) {
        fixup_report(start, end, alt_start, alt_end);
        return;
    }
    if ((value & f->mask) == f->value)
        return;
    unsigned int *dest = start;
    for (const unsigned int *src = alt_start; src < alt_end; src++, dest++) {
        if (!fixup_copy_insn(dest, src, alt_start, alt_end)) {
            fixup_report(start, end, alt_start, alt_end);
            return;
        }
    }
    for (; dest < end; dest++)
        code_word_patch(dest, PPC_INST_NOP);
}

extern "C" void feature_sections_patch(unsigned long value, void *start, void *end) {
    for (const fixup_entry *f = (const fixup_entry *)start; f < (const fixup_entry *)end; f++)
        fixup_apply(value, f);
}

extern "C" void lwsync_sites_patch(unsigned long value, void *start, void *end) {
    if (!(value & CPU_FTR_LWSYNC))
        return;
    for (s32 *slot = (s32 *)start; slot < (s32 *)end; slot++)
        code_word_patch((unsigned int *)((unsigned long)slot + *slot), PPC_INST_LWSYNC);
}
