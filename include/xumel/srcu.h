// Sleepable read-copy update: read sections that may sleep, and a grace
// period that waits for every section begun before it (kernel/srcu.cpp).
#pragma once

#include <xumel/mutex.h>
#include <xumel/types.h>

// Read sections open, by the parity of completed they began in.
struct srcu_struct_array {
    int c[2];
};

struct srcu_struct {
    int completed; // its low bit selects the count new readers use
    srcu_struct_array *per_cpu_ref;
    mutex mutex;
};

extern "C" {
int init_srcu_struct(srcu_struct *sp);
void cleanup_srcu_struct(srcu_struct *sp);
int srcu_read_lock(srcu_struct *sp);
void srcu_read_unlock(srcu_struct *sp, int idx);
void synchronize_srcu(srcu_struct *sp);
long srcu_batches_completed(srcu_struct *sp);
}
