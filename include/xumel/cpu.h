// Processors as system devices (drivers/base/cpu.cpp).
#pragma once

#include <xumel/sysdev.h>

struct sysfs_attribute_group;

struct cpu {
    int node_id;
    int hotpluggable;
    sysdev_device sysdev;
};

extern "C" {
extern sysdev_class cpu_sysdev_class;

int cpu_sysdev_register(cpu *c, int num);
sysdev_device *get_cpu_sysdev(unsigned int cpu);

// Attributes on every processor's node (arch/powerpc/kernel/sysfs.cpp).
int cpu_add_sysdev_attr(sysdev_attribute *attr);
void cpu_remove_sysdev_attr(sysdev_attribute *attr);
int cpu_add_sysdev_attr_group(const sysfs_attribute_group *grp);
void cpu_remove_sysdev_attr_group(const sysfs_attribute_group *grp);
}
