// Program execution and core dumps.
//
// Stand-in until exec and core dumps exist: address spaces carry no
// dumpable mode yet, and a fatal signal of the core-dumping class leaves
// no core file.
#include <xumel/binfmts.h>

extern "C" {
int suid_dumpable;

void mm_set_dumpable(mm_struct *mm, int mode) {}
int mm_dumpable_mode(mm_struct *mm) { return 1; }
void do_coredump(long signr, int exit_code, exception_frame *regs) {}
}
