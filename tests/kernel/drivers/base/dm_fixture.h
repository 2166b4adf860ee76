// A test bus with drivers and devices that write what happens to them into
// one event text ("probe:drv:dev remove:drv:dev ..."), for the device-model
// suites.
#pragma once

#include <drivers/base/base_internal.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/sysfs_tree.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static char dm_events[1024];

static inline void dm_event(const char *fmt, ...) {
    size_t len = strlen(dm_events);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dm_events + len, sizeof(dm_events) - len, fmt, ap);
    va_end(ap);
}

static inline void dm_events_reset(void) { dm_events[0] = '\0'; }

// A driver: probe returns probe_ret; it matches the devices whose names
// start with accept (all when null).
struct xt_driver {
    device_driver drv;
    int probe_ret;
    const char *accept;
    int allocs; // managed allocations each probe makes, before failing or not
};

static inline xt_driver *to_xt_driver(device_driver *drv) {
    return container_of(drv, xt_driver, drv);
}

static void xt_devm_release(device *dev, void *res) {
    dm_event("devres:%s:%d ", dev_name(dev), *(int *)res);
}

static inline int xt_probe(device *dev) {
    xt_driver *x = to_xt_driver(dev->driver);
    dm_event("probe:%s:%s ", x->drv.name, dev_name(dev));
    for (int i = 1; i <= x->allocs; i++) {
        int *res = (int *)devres_alloc(xt_devm_release, sizeof(int), GFP_KERNEL);
        if (!res)
            return -ENOMEM;
        *res = i;
        devres_add(dev, res);
    }
    return x->probe_ret;
}

static inline int xt_remove(device *dev) {
    dm_event("remove:%s:%s ", dev->driver->name, dev_name(dev));
    return 0;
}

static inline void xt_shutdown(device *dev) {
    dm_event("shutdown:%s:%s ", dev->driver ? dev->driver->name : "-", dev_name(dev));
}

static inline int xt_match(device *dev, device_driver *drv) {
    const char *accept = to_xt_driver(drv)->accept;
    return !accept || !strncmp(dev_name(dev), accept, strlen(accept));
}

static inline int xt_notify(notifier_entry *nb, unsigned long action, void *data) {
    dm_event("ev%lu:%s ", action, dev_name((device *)data));
    return 0;
}

static notifier_entry xt_notifier = {.notifier_call = xt_notify};

static inline xt_driver xt_driver_make(const char *name, bus_type *bus, int probe_ret = 0,
                                       const char *accept = nullptr) {
    xt_driver x = {};
    x.drv.name = name;
    x.drv.bus = bus;
    x.drv.probe = xt_probe;
    x.drv.remove = xt_remove;
    x.drv.shutdown = xt_shutdown;
    x.probe_ret = probe_ret;
    x.accept = accept;
    return x;
}

// A device that counts its release.
struct xt_device {
    device dev;
    int released;
};

static inline void xt_device_release(device *dev) {
    container_of(dev, xt_device, dev)->released++;
}

// Initialises and names a device on bus (null: none).
static inline void xt_device_init(xt_device *x, const char *name, bus_type *bus,
                                  device *parent = nullptr) {
    memset(x, 0, sizeof(*x));
    device_initialize(&x->dev);
    dev_set_name(&x->dev, "%s", name);
    x->dev.bus = bus;
    x->dev.parent = parent;
    x->dev.release = xt_device_release;
}

// A path under /sys built from a format.
static inline const char *sysfs_path(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return buf;
}
