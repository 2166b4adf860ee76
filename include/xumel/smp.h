// Cross-processor calls on the one-processor build (kernel/smp.cpp).
#pragma once

extern "C" {
// Runs func(info) here with interrupts off and returns 0. Processor 0 is
// the only one: any other number warns and the call still runs here. The
// caller's interrupt state is kept; wait does not matter, as the call has
// finished on return.
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);
}
