// Broken invariants: BUG and WARN are trap instructions listed in the BUG
// table; the program-check handler asks bug_trap_report (lib/bug.cpp)
// whether a trap is a warning, which continues after the instruction, or a
// fatal bug.
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

#define BUGFLAG_WARNING 0x0001

// One entry per trap instruction, in the "__bug_table" section.
struct bug_table_entry {
    unsigned long bug_addr;
    u16 flags;
    u16 pad;
};
static_assert(sizeof(bug_table_entry) == 8);

#ifndef __ASSEMBLY__

// The table entry for the trap instruction at label 1.
#define __BUG_TABLE_ENTRY                        \
    ".section __bug_table,\"a\"\n"               \
    "\t.balign 4\n"                              \
    "\t.long 1b\n"                               \
    "\t.short %0\n"                              \
    "\t.short 0\n"                               \
    ".previous\n"

#define __BUG_TRAP(flags) \
    asm volatile("1:\ttwi 31,0,0\n" __BUG_TABLE_ENTRY ::"i"(flags))
// Traps when x is non-zero.
#define __BUG_TRAP_IF(x, flags) \
    asm volatile("1:\ttwnei %1,0\n" __BUG_TABLE_ENTRY ::"i"(flags), "r"((long)(x)))

#define BUG()                          \
    do {                               \
        __BUG_TRAP(0);                 \
        __builtin_unreachable();       \
    } while (0)

// The test branches to a trap of its own: a compare and a branch, where a
// conditional trap needs the condition made into a value first.
#define BUG_ON(x)                                   \
    do {                                            \
        if (unlikely(x))                            \
            BUG();                                  \
    } while (0)

#define __WARN() __BUG_TRAP(BUGFLAG_WARNING)

#define WARN_ON(x)                                          \
    ({                                                      \
        int __ret_warn_on = !!(x);                          \
        if (unlikely(__ret_warn_on))                        \
            __WARN();                                       \
        unlikely(__ret_warn_on);                            \
    })

#define WARN_ON_ONCE(x)                                     \
    ({                                                      \
        static bool __warned;                               \
        int __ret_warn_once = !!(x);                        \
        if (unlikely(__ret_warn_once) && !__warned) {       \
            __warned = true;                                \
            __WARN();                                       \
        }                                                   \
        unlikely(__ret_warn_once);                          \
    })

struct exception_frame;
struct module;
struct Elf32_Ehdr;
struct Elf32_Shdr;

// Results of bug_trap_report.
enum bug_trap_type : int {
    BUG_TRAP_TYPE_NONE = 0, // not a kernel trap
    BUG_TRAP_TYPE_WARN = 1, // continue after the instruction
    BUG_TRAP_TYPE_BUG = 2,  // fatal: the caller reports an oops
};

extern "C" {
extern const bug_table_entry __start___bug_table[], __stop___bug_table[];

int bug_trap_report(unsigned long bugaddr, exception_frame *regs);
}

#endif
