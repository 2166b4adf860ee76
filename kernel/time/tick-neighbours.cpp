// Weak stand-ins for the tick's neighbours that are not built yet; each
// real definition replaces its stand-in at link time.
#include <asm/time.h>

#include "tick_internal.h"

extern "C" {
__attribute__((weak)) void perf_run_pending_work(void) {}
}
