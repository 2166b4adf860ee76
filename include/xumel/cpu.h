// Processors as system devices (drivers/base/cpu.cpp).
#pragma once

#include <xumel/sysdev.h>

struct cpu {
    int node_id;
    int hotpluggable;
    sysdev_device sysdev;
};

extern "C" {
extern sysdev_class cpu_sysdev_class;

int cpu_sysdev_register(cpu *c, int num);
sysdev_device *get_cpu_sysdev(unsigned int cpu);
}
