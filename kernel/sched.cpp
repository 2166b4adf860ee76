// The scheduler.
//
// Stand-in until it exists: only the start-up task runs, so there is never
// anybody to yield to.
#include <xumel/sched.h>

extern "C" int _cond_resched(void) { return 0; }

extern "C" void schedule(void) {}
extern "C" void sched_new_task_tail(task_struct *prev) {}
