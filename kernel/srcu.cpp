// Sleepable read-copy update.
//
// Stand-in until tasks can sleep and be switched: only the start-up task
// runs, so no read section can be open in another task while a grace period
// is waited for; the counts are kept so that misuse can be seen.
#include <xumel/bug.h>
#include <xumel/irqflags.h>
#include <xumel/srcu.h>

extern "C" int init_srcu_struct(srcu_struct *sp) {
    sp->completed = 0;
    sp->readers[0] = sp->readers[1] = 0;
    return 0;
}

extern "C" int srcu_read_lock(srcu_struct *sp) {
    irq_off_guard g;
    int idx = sp->completed & 1;
    sp->readers[idx]++;
    return idx;
}

extern "C" void srcu_read_unlock(srcu_struct *sp, int idx) {
    irq_off_guard g;
    sp->readers[idx]--;
}

// The one task cannot wait for itself: a grace period inside its own read
// section would never end.
extern "C" void synchronize_srcu(srcu_struct *sp) {
    irq_off_guard g;
    WARN_ON(sp->readers[sp->completed & 1]);
    sp->completed++;
}
