// The PM QoS classes (kernel/pm_qos_params.cpp), for its device files.
#pragma once

#include <xumel/list.h>
#include <xumel/pm_qos_params.h>
#include <xumel/spinlock.h>

struct blocking_notifier_chain;
struct file_operations;

struct pm_qos_request {
    list_head list;
    s32 value;
    char *name; // own copy
};

struct pm_qos_class {
    list_head requirements; // newest first
    blocking_notifier_chain *notifiers;
    int minor; // of the class's device; 255 until it is registered
    const char *name;
    s32 default_value;
    s32 target_value;
    s32 (*comparator)(s32, s32);
};

extern "C" {
extern spinlock_t pm_qos_lock;
extern pm_qos_class pm_qos_array[PM_QOS_NUM_CLASSES];
// The classes' device files: open adds the opener's requirement, a write
// of 4 bytes sets it, close removes it.
extern const file_operations pm_qos_power_fops;
}
