// The system's last words: panic, the taint mask, the oops bracket and the
// lock-debugging switch (kernel/panic.cpp). panic itself is declared in
// include/xumel/kernel.h.
#pragma once

#include <xumel/types.h>

// Taint bits; their meaning beyond the letter belongs to the code that sets them.
enum : unsigned {
    TAINT_PROPRIETARY_MODULE = 0, // P / G
    TAINT_FORCED_MODULE = 1,      // F
    TAINT_UNSAFE_SMP = 2,         // S
    TAINT_FORCED_RMMOD = 3,       // R
    TAINT_MACHINE_CHECK = 4,      // M
    TAINT_BAD_PAGE = 5,           // B
    TAINT_USER = 6,               // U
    TAINT_DIE = 7,                // D
    TAINT_OVERRIDDEN_ACPI = 8,    // A
    TAINT_WARN = 9,               // W
    TAINT_CRAP = 10,              // C: staging code
};

extern "C" {
extern int panic_timeout;  // seconds before restarting; 0 or less: never
extern long (*panic_blink)(long time);
extern int lock_debug_enabled;

void add_taint(unsigned flag);
const char *taint_flags_format(void);

void oops_start(void);
void oops_finish(void);
void oops_console_override(int on);
}
