// The processor masks: which processors can exist, are present, online and
// active. Start-up marks the boot processor in all four; nothing changes
// them afterwards on this build.
#include <xumel/cpumask.h>
#include <xumel/export.h>

static unsigned long cpu_possible_bits, cpu_present_bits, cpu_online_bits, cpu_active_bits;

extern "C" {
const unsigned long *const cpu_possible_mask = &cpu_possible_bits;
const unsigned long *const cpu_online_mask = &cpu_online_bits;
const unsigned long *const cpu_present_mask = &cpu_present_bits;
const unsigned long *const cpu_active_mask = &cpu_active_bits;
const unsigned long cpu_all_bits = 1;
}
EXPORT_KSYM(cpu_possible_mask);
EXPORT_KSYM(cpu_online_mask);
EXPORT_KSYM(cpu_present_mask);
EXPORT_KSYM(cpu_active_mask);
EXPORT_KSYM(cpu_all_bits);

static void cpu_bit_change(unsigned long *mask, unsigned int cpu, bool set) {
    if (set)
        __atomic_fetch_or(mask, 1UL << cpu, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(mask, ~(1UL << cpu), __ATOMIC_RELAXED);
}

extern "C" void mark_cpu_possible(unsigned int cpu, bool set) {
    cpu_bit_change(&cpu_possible_bits, cpu, set);
}
extern "C" void mark_cpu_present(unsigned int cpu, bool set) {
    cpu_bit_change(&cpu_present_bits, cpu, set);
}
extern "C" void mark_cpu_online(unsigned int cpu, bool set) {
    cpu_bit_change(&cpu_online_bits, cpu, set);
}
extern "C" void mark_cpu_active(unsigned int cpu, bool set) {
    cpu_bit_change(&cpu_active_bits, cpu, set);
}
