// Start-up entry points of the architecture.
#pragma once

#include <asm/traps.h>
#include <xumel/types.h>

extern "C" {
// The command line as the device tree gave it, for the board's own options.
extern char cmd_line[];
void start_kernel(void);
struct stack_thread_info;
__noreturn void idle_loop_run(void);
extern int powersave_nap;
extern u32 tlb1_entry_count;
}

extern "C" void setup_arch(char **cmdline_p);
