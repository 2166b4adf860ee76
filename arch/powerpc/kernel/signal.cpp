// Signal delivery on the way back to user mode.
//
// Stand-in until signals exist: the resume work has nothing to deliver.
#include <asm/ptrace.h>

extern "C" void resume_work_run(exception_frame *frame, unsigned long flags) {}
