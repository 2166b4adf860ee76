// The chains the notifier file owns behind its register and call
// operations.
#pragma once

#include <xumel/notifier.h>

// Calls this directory's files make of each other, beside those of <xumel/notifier.h>.
extern "C" {
// In these calls nr_to_call is a limit, with -1 for none. nr_calls may be null; otherwise it is
// added to, never reset, so the caller sets it to zero first.
int __atomic_notifier_call_chain(atomic_notifier_chain *nh, unsigned long val, void *v,
                                 int nr_to_call, int *nr_calls);
int __blocking_notifier_call_chain(blocking_notifier_chain *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls);
int __raw_notifier_call_chain(raw_notifier_chain *nh, unsigned long val, void *v,
                              int nr_to_call, int *nr_calls);
// Must run before the other SRCU operations on nh, which rely on the mutex and SRCU state it sets
// up.
void srcu_init_notifier_head(srcu_notifier_chain *nh);
int srcu_notifier_chain_register(srcu_notifier_chain *nh, notifier_entry *nb);
// Can sleep, and after start-up waits for running walks, so it must not be called from a callback
// of the same chain.
int srcu_notifier_chain_unregister(srcu_notifier_chain *nh, notifier_entry *nb);
int srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v);
int __srcu_notifier_call_chain(srcu_notifier_chain *nh, unsigned long val, void *v,
                               int nr_to_call, int *nr_calls);
int register_die_notifier(notifier_entry *nb);
int unregister_die_notifier(notifier_entry *nb);
int register_idle_notifier(notifier_entry *nb);
int unregister_idle_notifier(notifier_entry *nb);
}


extern "C" {
extern atomic_notifier_chain die_chain;
extern atomic_notifier_chain idle_chain;
extern blocking_notifier_chain reboot_chain;
}
