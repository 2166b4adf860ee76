// What panic, the oops steps and the lock checking share with each other
// and with their tests.
#pragma once

#include <xumel/panic.h>

// Calls this directory's files make of each other, beside those of <xumel/panic.h>.
extern "C" {
long panic_blink_none(long time);
int test_taint(unsigned flag);
unsigned long taint_mask_read(void);
int oops_may_print(void);
void oops_id_advance(void);
int lock_debugging_disable(void);
}


extern "C" {
extern int pause_on_oops; // seconds to pause at the end of an oops
// Non-zero: switching lock debugging off leaves oops_in_progress and the
// console level alone.
extern int lock_debug_silent;
extern unsigned long taint_flags; // only grows during a boot
}
