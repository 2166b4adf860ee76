// The softirq file's own state: the handler table, the running and woken
// masks and the run counts (the pending mask is in xumel/softirq.h).
#pragma once

#include <xumel/softirq.h>
#include <xumel/interrupt.h>

// Calls this directory's files make of each other, beside those of <xumel/softirq.h>.
extern "C" {
void softirq_raise(unsigned int nr);
// The core of softirq_run_pending, interrupts disabled on entry.
void softirq_vector_run(void);
void local_bh_enable_ip(unsigned long ip);
void _local_bh_enable(void);
void send_remote_softirq(list_head *work, int cpu, int nr);
void __send_remote_softirq(list_head *work, int cpu, int this_cpu, int nr);
void tasklet_enable(tasklet_struct *t);
void tasklet_hi_enable(tasklet_struct *t);
// Creates and wakes the ten threads of a CPU; 0, or an error when a
// thread could not be made.
int softirq_threads_start(int cpu);
}

// Calls this directory's files make of each other, beside those of <xumel/interrupt.h>.
extern "C" {
void irq_enter_account(void);
void irq_exit_run_softirqs(void);
}


extern "C" {
extern softirq_action softirq_vec[NR_SOFTIRQS];
// Changed only with interrupts disabled.
extern u32 softirq_running_mask;
extern unsigned int softirq_run_counts[NR_SOFTIRQS];
}
