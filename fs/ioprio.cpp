// I/O priorities.
//
// Least form until the priority calls exist: the comparison the block layer
// uses when it merges requests.
#include <xumel/export.h>
#include <xumel/ioprio.h>

extern "C" int ioprio_pick_higher(unsigned short a, unsigned short b) {
    unsigned aclass = IOPRIO_PRIO_CLASS(a), bclass = IOPRIO_PRIO_CLASS(b);
    if (aclass == IOPRIO_CLASS_NONE)
        aclass = IOPRIO_CLASS_BE;
    if (bclass == IOPRIO_CLASS_NONE)
        bclass = IOPRIO_CLASS_BE;
    if (aclass == bclass)
        return a < b ? a : b;
    return aclass > bclass ? b : a;
}
EXPORT_KSYM(ioprio_pick_higher);
