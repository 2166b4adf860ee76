// Sleepable read-copy update: read sections that may sleep, and a grace
// period that waits for every section begun before it (kernel/srcu.cpp).
#pragma once

#include <xumel/types.h>

struct srcu_struct {
    int completed;     // grace periods finished
    int readers[2];    // read sections open, by the parity they began in
};

extern "C" {
int init_srcu_struct(srcu_struct *sp);
int srcu_read_lock(srcu_struct *sp);
void srcu_read_unlock(srcu_struct *sp, int idx);
void synchronize_srcu(srcu_struct *sp);
}
