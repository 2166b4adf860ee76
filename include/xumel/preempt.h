// The preemption depth of the one-processor, non-preemptible build. Kernel
// code is never preempted (a task switches only inside schedule), so
// preempt_disable and preempt_enable are compiler barriers that leave the
// count alone, and no lock form raises it either. The count's other fields
// (softirq and hard-interrupt nesting) are kept by kernel/softirq.cpp.
#pragma once

#include <asm/thread_info.h>
#include <xumel/compiler.h>

static inline s32 preempt_count(void) { return current_thread_info()->preempt_count; }

#define preempt_disable() barrier()
#define preempt_enable_no_resched() barrier()
#define preempt_enable() barrier()
