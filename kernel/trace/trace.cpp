// The trace buffers.
//
// Stand-in until tracing exists: nothing records, so there is nothing to stop.
#include <xumel/kernel.h>

extern "C" void tracing_off(void) {}
