// The trace buffers.
//
// Stand-in until tracing exists: nothing records, so there is nothing to stop.
#include <xumel/kernel.h>
#include <xumel/export.h>

extern "C" void tracing_off(void) {}
EXPORT_KSYM(tracing_off);
