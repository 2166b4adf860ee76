// What the files of the device model share: the core's private parts of
// devices, buses, drivers and classes, the top sets, and the steps one file
// runs on behalf of another.
#pragma once

#include <xumel/atomic.h>
#include <xumel/device.h>
#include <xumel/module.h>
#include <xumel/wait.h>
#include <xumel/platform_device.h>

struct device_private {
    klist klist_children;
    klist_node knode_parent;
    klist_node knode_driver;
    klist_node knode_bus;
    void *driver_data;
    struct device *device;
};

static inline device_private *to_device_private_parent(klist_node *n) {
    return container_of(n, device_private, knode_parent);
}
static inline device_private *to_device_private_driver(klist_node *n) {
    return container_of(n, device_private, knode_driver);
}
static inline device_private *to_device_private_bus(klist_node *n) {
    return container_of(n, device_private, knode_bus);
}

struct bus_type_private {
    kset subsys;
    kset *drivers_kset;
    kset *devices_kset;
    klist klist_devices;
    klist klist_drivers;
    blocking_notifier_chain bus_notifier;
    unsigned int drivers_autoprobe : 1;
    bus_type *bus;
};

struct driver_private {
    kobject kobj;
    klist klist_devices;
    klist_node knode_bus;
    module_kobject *mkobj; // the built-in module that holds the driver
    device_driver *driver;
};

static inline driver_private *to_driver_private(kobject *kobj) {
    return container_of(kobj, driver_private, kobj);
}

struct class_private {
    kset class_subsys;
    klist class_devices;
    list_head class_interfaces;
    struct mutex class_mutex;
    device_class *class_;
};

static inline class_private *to_class_private(kobject *kobj) {
    return container_of(kobj, class_private, class_subsys.kobj);
}

extern "C" {
extern kset *bus_root_set;
extern kset *class_root_set;
extern atomic_t probes_in_flight;
extern waitqueue_head probe_done_wait;

// core.cpp
int device_private_alloc(device *dev);
int device_uevent_accept(kset *kset, kobject *kobj);
const char *device_uevent_subsystem(kset *kset, kobject *kobj);
int device_uevent_fill(kset *kset, kobject *kobj, uevent_env *env);
extern const kset_uevent_ops device_uevent_ops;
const char *device_node_name(device *dev, umode_t *mode, char **tmp);
int devices_init(void);

// bus.cpp
int bus_enlist_device(device *dev);
void bus_delist_device(device *dev);
void bus_try_probe_device(device *dev);
int bus_add_driver(device_driver *drv);
void bus_drop_driver(device_driver *drv);
int bus_rescan_one(device *dev, void *data);
int buses_init(void);

// dd.cpp
int really_probe(device *dev, device_driver *drv);
void device_unbind_locked(device *dev);
void driver_detach_all(device_driver *drv);

// class.cpp
char *class_link_name(const char *class_name, kobject *kobj);
int classes_init(void);

// platform.cpp
int platform_bus_setup(void);

// sys.cpp and cpu.cpp
int system_bus_init(void);
int cpu_class_init(void);

// module.cpp
void module_link_driver(module *mod, device_driver *drv);
void module_unlink_driver(device_driver *drv);
}

// The bus's own check of a pair: no match operation accepts every pair.
static inline int driver_match_device(device_driver *drv, device *dev) {
    return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

static inline kobject *class_dir(device_class *cls) { return &cls->p->class_subsys.kobj; }

// The walks of the core's lists: fn on each member from start (the first
// when null) until it returns non-zero, which is returned; next turns the
// list's node into its member.
template <typename T>
static inline int klist_walk(klist *list, klist_node *start, T *(*next)(klist_iter *), void *data,
                             int (*fn)(T *, void *)) {
    klist_iter i;
    T *x;
    int error = 0;
    klist_iter_init_node(list, &i, start);
    while (!error && (x = next(&i)))
        error = fn(x, data);
    klist_iter_exit(&i);
    return error;
}

// The first device from start that match accepts, with a reference held.
static inline device *klist_find_device(klist *list, klist_node *start,
                                        device *(*next)(klist_iter *), void *data,
                                        int (*match)(device *, void *)) {
    klist_iter i;
    device *dev;
    klist_iter_init_node(list, &i, start);
    while ((dev = next(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

// A file for each attribute of a table ended by a null name; a failure
// removes those made and returns its error.
template <typename Owner, typename Attr, typename A>
static inline int attrs_add(Owner *o, Attr *attrs, int (*add)(Owner *, A *),
                            void (*remove)(Owner *, A *)) {
    if (!attrs)
        return 0;
    for (int i = 0; attrs[i].attr.name; i++) {
        int error = add(o, &attrs[i]);
        if (error) {
            while (--i >= 0)
                remove(o, &attrs[i]);
            return error;
        }
    }
    return 0;
}

template <typename Owner, typename Attr, typename A>
static inline void attrs_remove(Owner *o, Attr *attrs, void (*remove)(Owner *, A *)) {
    if (!attrs)
        return;
    for (int i = 0; attrs[i].attr.name; i++)
        remove(o, &attrs[i]);
}

// Calls this directory's files make of each other, beside those of <xumel/platform_device.h>.
extern "C" {
int early_platform_driver_enlist(early_platform_driver *epdrv, char *buf);
void early_platform_register_all(char *class_str);
void early_platform_add_list(platform_device **devs, int num);
int early_platform_probe_class(char *class_str, int nr_probe, int user_only);
void early_platform_reset_links(void);
}

// Calls this directory's files make of each other, beside those of <xumel/device.h>.
extern "C" {
int devres_release_everything(device *dev);
}
