// Sleepable read-copy update: readers count themselves in one of two
// counters; a writer flips new readers to the other and waits, a tick at
// a time, for the old one to drain.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/slab.h>
#include <xumel/srcu.h>
#include <xumel/timer.h>

extern "C" int init_srcu_struct(srcu_struct *sp) {
    sp->completed = 0;
    __mutex_init(&sp->mutex, "&sp->mutex", nullptr);
    sp->per_cpu_ref = (srcu_struct_array *)kzalloc(sizeof(srcu_struct_array), GFP_KERNEL);
    return sp->per_cpu_ref ? 0 : -ENOMEM;
}
EXPORT_KSYM_GPL(init_srcu_struct);

static int srcu_readers_active(srcu_struct *sp) {
    return sp->per_cpu_ref->c[0] + sp->per_cpu_ref->c[1];
}

extern "C" void cleanup_srcu_struct(srcu_struct *sp) {
    if (WARN_ON(srcu_readers_active(sp)))
        return; // a reader is still inside: leave everything in place
    kfree(sp->per_cpu_ref);
    sp->per_cpu_ref = nullptr;
}
EXPORT_KSYM_GPL(cleanup_srcu_struct);

// Never preempted: nothing comes between reading the index and counting.
extern "C" int srcu_read_lock(srcu_struct *sp) {
    int idx = READ_ONCE(sp->completed) & 1;
    barrier();
    sp->per_cpu_ref->c[idx]++;
    barrier();
    return idx;
}
EXPORT_KSYM_GPL(srcu_read_lock);

extern "C" void srcu_read_unlock(srcu_struct *sp, int idx) {
    barrier();
    sp->per_cpu_ref->c[idx]--;
}
EXPORT_KSYM_GPL(srcu_read_unlock);

extern "C" void synchronize_srcu(srcu_struct *sp) {
    int idx = READ_ONCE(sp->completed);
    mutex_guard g(&sp->mutex);
    // Two flips since the note: every reader that began before the call
    // has ended.
    if ((READ_ONCE(sp->completed) - idx) >= 2)
        return;
    idx = sp->completed & 1;
    sp->completed++;
    while (READ_ONCE(sp->per_cpu_ref->c[idx]))
        schedule_timeout_interruptible(1);
}
EXPORT_KSYM_GPL(synchronize_srcu);

extern "C" long srcu_batches_completed(srcu_struct *sp) { return sp->completed; }
EXPORT_KSYM_GPL(srcu_batches_completed);
