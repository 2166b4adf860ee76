// Live dumps.
//
// Stand-in until live dumps exist: no task carries a request, so signal
// delivery never reaches these hooks.
#include <xumel/bug.h>
#include <xumel/livedump.h>
#include "kernel_internal.h"

extern "C" void livedump_leader_enter(livedump_request *req) { BUG(); }
extern "C" void livedump_thread_report(livedump_request *req) { BUG(); }
extern "C" void livedump_snapshot_dump(livedump_request *req) {
    BUG();
    for (;;)
        ;
}
