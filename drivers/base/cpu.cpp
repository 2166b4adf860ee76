// The processors as system devices of the class "cpu", and the class files
// that list them. This system has one processor, number 0, always present
// and online.
#include <asm/page.h>
#include <xumel/bitmap.h>
#include <xumel/cpu.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/kexec.h>

#include "base_internal.h"

#define CPU_COUNT 1

sysdev_class cpu_sysdev_class = {
    .name = "cpu",
};
EXPORT_KSYM(cpu_sysdev_class);

static sysdev_device *cpu_sys_devices[CPU_COUNT];

static const unsigned long cpu_possible_bits = 1, cpu_present_bits = 1, cpu_online_bits = 1;

static ssize_t print_cpus_list(char *buf, const unsigned long *mask) {
    int n = bitmap_scnlistprintf(buf, PAGE_SIZE - 2, mask, CPU_COUNT);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}

static ssize_t online_show(sysdev_class *, char *buf) { return print_cpus_list(buf, &cpu_online_bits); }
static ssize_t possible_show(sysdev_class *, char *buf) {
    return print_cpus_list(buf, &cpu_possible_bits);
}
static ssize_t present_show(sysdev_class *, char *buf) {
    return print_cpus_list(buf, &cpu_present_bits);
}
static ssize_t kernel_max_show(sysdev_class *, char *buf) {
    return sprintf(buf, "%d\n", CPU_COUNT - 1);
}
static ssize_t offline_show(sysdev_class *, char *buf) {
    unsigned long offline = cpu_possible_bits & ~cpu_online_bits;
    return print_cpus_list(buf, &offline);
}

static SYSDEV_CLASS_ATTR(online, 0444, online_show, nullptr);
static SYSDEV_CLASS_ATTR(possible, 0444, possible_show, nullptr);
static SYSDEV_CLASS_ATTR(present, 0444, present_show, nullptr);
static SYSDEV_CLASS_ATTR(kernel_max, 0444, kernel_max_show, nullptr);
static SYSDEV_CLASS_ATTR(offline, 0444, offline_show, nullptr);

static sysdev_class_attribute *const cpu_class_attrs[] = {
    &attr_online, &attr_possible, &attr_present, &attr_kernel_max, &attr_offline,
};

static ssize_t crash_notes_show(sysdev_device *dev, sysdev_attribute *attr, char *buf) {
    unsigned long long addr = crash_notes_buffer ? __pa(crash_notes_buffer) : 0;
    return sprintf(buf, "%llx\n", addr);
}
static SYSDEV_ATTR(crash_notes, 0400, crash_notes_show, nullptr);

extern "C" int cpu_sysdev_register(cpu *c, int num) {
    c->node_id = 0;
    c->sysdev.id = num;
    c->sysdev.cls = &cpu_sysdev_class;
    int error = sysdev_register(&c->sysdev);
    if (!error) {
        if (num >= 0 && num < CPU_COUNT)
            cpu_sys_devices[num] = &c->sysdev;
        error = sysdev_create_file(&c->sysdev, &attr_crash_notes);
    }
    return error;
}
EXPORT_KSYM(cpu_sysdev_register);

extern "C" sysdev_device *get_cpu_sysdev(unsigned int cpu) {
    return cpu < CPU_COUNT ? cpu_sys_devices[cpu] : nullptr;
}
EXPORT_KSYM_GPL(get_cpu_sysdev);

extern "C" int cpu_class_init(void) {
    int err = sysdev_class_register(&cpu_sysdev_class);
    if (err)
        return err;
    for (sysdev_class_attribute *a : cpu_class_attrs) {
        int e = sysdev_class_create_file(&cpu_sysdev_class, a);
        if (e && !err)
            err = e;
    }
    return err;
}
