// Maps from device numbers to the objects that serve them
// (drivers/base/map.cpp), one per family of device numbers.
#pragma once

#include <xumel/kobject.h>
#include <xumel/mutex.h>

struct module;

typedef kobject *devt_probe_fn(dev_t dev, int *index, void *data);
typedef int devt_lock_fn(dev_t dev, void *data);

struct devt_map_probe {
    devt_map_probe *next;
    dev_t dev;
    unsigned long range;
    module *owner;
    devt_probe_fn *get;
    devt_lock_fn *lock;
    void *data;
};

#define DEVT_MAP_SLOTS 255

struct devt_map {
    devt_map_probe *probes[DEVT_MAP_SLOTS];
    struct mutex *lock;
};

extern "C" {
devt_map *devt_map_init(devt_probe_fn *base_probe, struct mutex *lock);
int devt_map_add(devt_map *domain, dev_t dev, unsigned long range, module *owner,
                 devt_probe_fn *probe, devt_lock_fn *lock, void *data);
void devt_map_remove(devt_map *domain, dev_t dev, unsigned long range);
kobject *devt_map_lookup(devt_map *domain, dev_t dev, int *index);
}
