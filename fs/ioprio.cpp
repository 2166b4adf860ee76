// I/O priorities.
//
// Least form until the priority calls exist: the comparison the block layer
// uses when it merges requests.
#include <xumel/export.h>
#include <xumel/ioprio.h>

extern "C" int ioprio_pick_higher(unsigned short a, unsigned short b) { return __ioprio_pick_higher(a, b); }
EXPORT_KSYM(ioprio_pick_higher);
