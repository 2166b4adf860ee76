// idle.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/setup.h>

extern "C" {
// The idle loop (arch/powerpc/kernel/idle.cpp): the power-save wait, one
// pass of the loop, and the write-back before a nap; "powersave-nap"
// (kernel sysctl) asks for it.
void e500_idle_wait(void);

void idle_loop_pass(stack_thread_info *ti);

void idle_caches_write_back(void);
}
