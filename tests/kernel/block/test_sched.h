// Schedulers of the test image: "xtsort" keeps requests in a sort tree and
// offers front merges through the merge slot (the framework's third merge
// path) and can refuse a request its data; "xtfail" cannot start (its init
// fails), for failed switches.
#pragma once

#include <xumel/elevator.h>

struct xtsort_counts {
    int merges_offered; // front merges the slot answered
    int merged;         // calls of the merged slot
    int activated;
    int completed;
    int deactivated;
    bool refuse_data; // the set_req slot fails
    int data_put;     // calls of the put_req slot
};
extern xtsort_counts xtsort_seen;

// Registers both once; later calls do nothing.
void test_scheds_register(void);
// Switches q's scheduler through its "scheduler" attribute; the result of
// the write.
ssize_t td_switch(blkdev_queue *q, const char *name);
