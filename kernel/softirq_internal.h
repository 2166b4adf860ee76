// The softirq file's own state: the handler table, the running and woken
// masks and the run counts (the pending mask is in xumel/softirq.h).
#pragma once

#include <xumel/softirq.h>

extern "C" {
extern softirq_action softirq_vec[NR_SOFTIRQS];
// Changed only with interrupts disabled.
extern u32 softirq_running_mask;
// Threads woken for their softirq that have not yet come back from their
// sleep; each thread clears its own bit.
extern u32 softirq_woken_mask;
extern unsigned int softirq_run_counts[NR_SOFTIRQS];
}
