// The softirq file's own state: the handler table, the pending and running
// masks and the run counts.
#pragma once

#include <xumel/softirq.h>

extern "C" {
extern softirq_action softirq_vec[NR_SOFTIRQS];
// Changed only with interrupts disabled.
extern u32 softirq_pending_mask;
extern u32 softirq_running_mask;
extern unsigned int softirq_run_counts[NR_SOFTIRQS];
}
