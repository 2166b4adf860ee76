// Power-management quality of service: each class keeps its requirements
// by name and a target folded from them (the smallest latency, the largest
// throughput); a changed target is told to the class's notifiers. Each
// class has a device file through which a process holds a requirement.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/miscdevice.h>
#include <xumel/notifier.h>
#include <xumel/pm_qos_params.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#include "pm_qos_internal.h"

static s32 min_compare(s32 a, s32 b) { return a < b ? a : b; }
static s32 max_compare(s32 a, s32 b) { return a > b ? a : b; }

static BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
static BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
static BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);

extern "C" {
// Every class's list and target.
DEFINE_SPINLOCK(pm_qos_lock);

pm_qos_class pm_qos_array[PM_QOS_NUM_CLASSES] = {
    { LIST_HEAD_INIT(pm_qos_array[0].requirements), nullptr, MISC_DYNAMIC_MINOR, "", 0, 0,
      nullptr },
    { LIST_HEAD_INIT(pm_qos_array[1].requirements), &cpu_dma_lat_notifier,
      MISC_DYNAMIC_MINOR, "cpu_dma_latency", 2000000000, 2000000000, min_compare },
    { LIST_HEAD_INIT(pm_qos_array[2].requirements), &network_lat_notifier,
      MISC_DYNAMIC_MINOR, "network_latency", 2000000000, 2000000000, min_compare },
    { LIST_HEAD_INIT(pm_qos_array[3].requirements), &network_throughput_notifier,
      MISC_DYNAMIC_MINOR, "network_throughput", 0, 0, max_compare },
};
}

static void update_target(int cls) {
    pm_qos_class *c = &pm_qos_array[cls];
    s32 target;
    {
        irq_spin_guard g(&pm_qos_lock);
        target = c->default_value;
        pm_qos_request *r;
        list_for_each_entry(r, &c->requirements, list)
            target = c->comparator(target, r->value);
        if (target == c->target_value)
            return;
        c->target_value = target;
    }
    blocking_notifier_call_chain(c->notifiers, (unsigned long)target, nullptr);
}

static s32 class_value(int cls, s32 value) {
    return value == PM_QOS_DEFAULT_VALUE ? pm_qos_array[cls].default_value : value;
}

// The first requirement of the name, under the lock.
static pm_qos_request *find_requirement(int cls, const char *name) {
    pm_qos_request *r;
    list_for_each_entry(r, &pm_qos_array[cls].requirements, list)
        if (!strcmp(r->name, name))
            return r;
    return nullptr;
}

extern "C" int pm_qos_requirement(int cls) {
    irq_spin_guard g(&pm_qos_lock);
    return pm_qos_array[cls].target_value;
}
EXPORT_KSYM_GPL(pm_qos_requirement);

extern "C" int pm_qos_add_requirement(int cls, const char *name, s32 value) {
    pm_qos_request *r = (pm_qos_request *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    r->value = class_value(cls, value);
    r->name = kstrdup(name, GFP_KERNEL);
    if (!r->name) {
        kfree(r);
        return -ENOMEM;
    }
    {
        irq_spin_guard g(&pm_qos_lock);
        list_add(&r->list, &pm_qos_array[cls].requirements);
    }
    update_target(cls);
    return 0;
}
EXPORT_KSYM_GPL(pm_qos_add_requirement);

extern "C" int pm_qos_update_requirement(int cls, const char *name, s32 new_value) {
    {
        irq_spin_guard g(&pm_qos_lock);
        pm_qos_request *r = find_requirement(cls, name);
        if (!r)
            return 0;
        r->value = class_value(cls, new_value);
    }
    update_target(cls);
    return 0;
}
EXPORT_KSYM_GPL(pm_qos_update_requirement);

extern "C" void pm_qos_remove_requirement(int cls, const char *name) {
    pm_qos_request *r;
    {
        irq_spin_guard g(&pm_qos_lock);
        r = find_requirement(cls, name);
        if (!r)
            return;
        list_del(&r->list);
    }
    kfree(r->name);
    kfree(r);
    update_target(cls);
}
EXPORT_KSYM_GPL(pm_qos_remove_requirement);

extern "C" int pm_qos_add_notifier(int cls, notifier_entry *notifier) {
    return blocking_notifier_chain_register(pm_qos_array[cls].notifiers, notifier);
}
EXPORT_KSYM_GPL(pm_qos_add_notifier);

extern "C" int pm_qos_remove_notifier(int cls, notifier_entry *notifier) {
    return blocking_notifier_chain_unregister(pm_qos_array[cls].notifiers, notifier);
}
EXPORT_KSYM_GPL(pm_qos_remove_notifier);

// The device files. A requirement is named after the process that opened
// the file; the process that writes or closes it names the one it changes.

static void process_requirement_name(char *name, size_t size) {
    snprintf(name, size, "process_%d", current->pid);
}

// The placeholder class has no target to fold into, and a class whose
// device is not registered has no minor yet: neither opens.
static int pm_qos_class_of_minor(unsigned minor) {
    for (int cls = PM_QOS_CPU_DMA_LATENCY; cls < PM_QOS_NUM_CLASSES; cls++)
        if (pm_qos_array[cls].minor != MISC_DYNAMIC_MINOR &&
            (unsigned)pm_qos_array[cls].minor == minor)
            return cls;
    return -1;
}

static int pm_qos_power_open(inode *ino, file *f) {
    int cls = pm_qos_class_of_minor(MINOR(ino->i_rdev));
    if (cls < 0)
        return -EPERM;
    f->private_data = (void *)(long)cls;
    char name[32];
    process_requirement_name(name, sizeof(name));
    return pm_qos_add_requirement(cls, name, PM_QOS_DEFAULT_VALUE) ? -EPERM : 0;
}

static int pm_qos_power_release(inode *ino, file *f) {
    char name[32];
    process_requirement_name(name, sizeof(name));
    pm_qos_remove_requirement((int)(long)f->private_data, name);
    return 0;
}

static ssize_t pm_qos_power_write(file *f, const char *buf, size_t count, loff_t *pos) {
    if (count != sizeof(s32))
        return -EINVAL;
    s32 value;
    if (copy_from_user(&value, buf, sizeof(value)))
        return -EFAULT;
    char name[32];
    process_requirement_name(name, sizeof(name));
    pm_qos_update_requirement((int)(long)f->private_data, name, value);
    return sizeof(s32);
}

extern "C" const file_operations pm_qos_power_fops = {
    .write = pm_qos_power_write,
    .open = pm_qos_power_open,
    .release = pm_qos_power_release,
};

// The classes' devices, registered in class order; a failure stops the
// sequence.
static misc_device pm_qos_devices[PM_QOS_NUM_CLASSES];

static int __init pm_qos_devices_init(void) {
    for (int cls = PM_QOS_CPU_DMA_LATENCY; cls < PM_QOS_NUM_CLASSES; cls++) {
        misc_device *m = &pm_qos_devices[cls];
        m->minor = MISC_DYNAMIC_MINOR;
        m->name = pm_qos_array[cls].name;
        m->fops = &pm_qos_power_fops;
        int err = misc_register(m);
        if (err) {
            printk(KERN_ERR "pm_qos_param: %s setup failed\n", pm_qos_array[cls].name);
            return err;
        }
        pm_qos_array[cls].minor = m->minor;
    }
    return 0;
}
device_initcall(pm_qos_devices_init);
