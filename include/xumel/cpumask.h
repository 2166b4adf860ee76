// Processor masks of the one-processor build: one word each, bit n for
// processor n (kernel/cpu.cpp).
#pragma once

extern "C" {
extern const unsigned long *const cpu_possible_mask;
extern const unsigned long *const cpu_online_mask;
extern const unsigned long *const cpu_present_mask;
extern const unsigned long *const cpu_active_mask;
// Every processor there can be.
extern const unsigned long cpu_all_bits;

void mark_cpu_possible(unsigned int cpu, bool set);
void mark_cpu_present(unsigned int cpu, bool set);
void mark_cpu_online(unsigned int cpu, bool set);
void mark_cpu_active(unsigned int cpu, bool set);
}

static inline bool cpu_online(unsigned int cpu) { return (*cpu_online_mask >> cpu) & 1; }
