// Power-management quality of service: the latency and throughput needs of
// drivers and processes, folded into one target per class
// (kernel/pm_qos_params.cpp).
#pragma once

#include <xumel/types.h>

struct notifier_entry;

enum : int {
    PM_QOS_RESERVED = 0,
    PM_QOS_CPU_DMA_LATENCY = 1,
    PM_QOS_NETWORK_LATENCY = 2,
    PM_QOS_NETWORK_THROUGHPUT = 3,
    PM_QOS_NUM_CLASSES = 4,
};

// A requirement of this value stands for the class's default.
#define PM_QOS_DEFAULT_VALUE -1

extern "C" {
int pm_qos_add_requirement(int pm_qos_class, const char *name, s32 value);
// 0 also when no requirement has that name.
int pm_qos_update_requirement(int pm_qos_class, const char *name, s32 new_value);
void pm_qos_remove_requirement(int pm_qos_class, const char *name);
int pm_qos_requirement(int pm_qos_class);
// The chain is called with the new target when it changes.
int pm_qos_add_notifier(int pm_qos_class, notifier_entry *notifier);
int pm_qos_remove_notifier(int pm_qos_class, notifier_entry *notifier);
}
