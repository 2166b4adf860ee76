// Read-copy update.
//
// Stand-in until the scheduler and RCU exist: one processor without
// preemption, so a caller that is not itself inside a read section has
// already seen every earlier section end, and a callback may run at once.
#include <xumel/rcupdate.h>

extern "C" void synchronize_sched(void) {}

extern "C" void call_rcu(rcu_head *head, void (*func)(rcu_head *head)) {
    head->next = nullptr;
    head->func = func;
    func(head);
}
