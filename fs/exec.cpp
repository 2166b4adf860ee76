// Program execution and core dumps: the dumpable mode of address spaces.
//
// Stand-in until exec and core dumps exist: a fatal signal of the
// core-dumping class leaves no core file.
#include <asm/bitops.h>
#include <xumel/binfmts.h>
#include <xumel/mm_types.h>

extern "C" {
int suid_dumpable;

// The mode lives in the two low bits of the flag word; the order of the
// bit changes keeps readers from seeing mode 1 on the way between 0 and 2.
void mm_set_dumpable(mm_struct *mm, int mode) {
    unsigned long *w = &mm->dump_flags;
    switch (mode) {
    case 0:
        clear_bit(0, w);
        clear_bit(1, w);
        break;
    case 1:
        set_bit(0, w);
        clear_bit(1, w);
        break;
    case 2:
        set_bit(1, w);
        set_bit(0, w);
        break;
    }
}

int mm_dumpable_mode(mm_struct *mm) {
    int mode = (int)(READ_ONCE(mm->dump_flags) & 3);
    return mode > 2 ? 2 : mode;
}

void do_coredump(long signr, int exit_code, exception_frame *regs) {}
}
