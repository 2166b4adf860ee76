// The e500 core watchdog.
//
// Stand-in until the driver exists: a watchdog interrupt is reported.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <xumel/kernel.h>

extern "C" {
// Set while the watchdog runs; the boot option "wdt" can clear it.
int booke_wdt_running;
// The period as a time-base bit number; the boot option "wdt_period" sets it.
u32 wdt_period = 33;
}

extern "C" void booke_wdt_exception_handler(exception_frame *frame) {
    panic("watchdog interrupt at %08x", frame->nip);
}
