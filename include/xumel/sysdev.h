// System devices (drivers/base/sys.cpp): the core pieces of the machine
// under /sys/devices/system, their classes and auxiliary drivers.
#pragma once

#include <xumel/device.h>

struct sysdev_device;

struct sysdev_class {
    const char *name;
    list_head drivers;
    int (*shutdown)(sysdev_device *dev);
    int (*suspend)(sysdev_device *dev, pm_message_t state);
    int (*resume)(sysdev_device *dev);
    kset kset;
};

struct sysdev_device {
    u32 id;
    sysdev_class *cls;
    kobject kobj;
};

struct sysdev_aux_driver {
    list_head entry;
    int (*add)(sysdev_device *dev);
    int (*remove)(sysdev_device *dev);
    int (*shutdown)(sysdev_device *dev);
    int (*suspend)(sysdev_device *dev, pm_message_t state);
    int (*resume)(sysdev_device *dev);
};

struct sysdev_class_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(sysdev_class *cls, char *buf);
    ssize_t (*store)(sysdev_class *cls, const char *buf, size_t count);
};

struct sysdev_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(sysdev_device *dev, sysdev_attribute *attr, char *buf);
    ssize_t (*store)(sysdev_device *dev, sysdev_attribute *attr, const char *buf,
                     size_t count);
};

// An attribute over a variable that the generic show and store handle.
struct sysdev_ext_attribute {
    sysdev_attribute attr;
    void *var;
};

#define SYSDEV_ATTR(_name, _mode, _show, _store) \
    sysdev_attribute attr_##_name = __ATTR(_name, _mode, _show, _store)
#define SYSDEV_CLASS_ATTR(_name, _mode, _show, _store) \
    sysdev_class_attribute attr_##_name = __ATTR(_name, _mode, _show, _store)

extern "C" {
extern kset *system_device_set;

int sysdev_class_register(sysdev_class *cls);
void sysdev_class_unregister(sysdev_class *cls);
int sysdev_class_create_file(sysdev_class *cls, sysdev_class_attribute *attr);
void sysdev_class_remove_file(sysdev_class *cls, sysdev_class_attribute *attr);
int sysdev_register(sysdev_device *dev);
void sysdev_unregister(sysdev_device *dev);
int sysdev_create_file(sysdev_device *dev, sysdev_attribute *attr);
void sysdev_remove_file(sysdev_device *dev, sysdev_attribute *attr);
int sysdev_driver_register(sysdev_class *cls, sysdev_aux_driver *drv);
void sysdev_driver_unregister(sysdev_class *cls, sysdev_aux_driver *drv);
ssize_t sysdev_show_int(sysdev_device *dev, sysdev_attribute *attr, char *buf);
ssize_t sysdev_store_int(sysdev_device *dev, sysdev_attribute *attr, const char *buf,
                         size_t count);
ssize_t sysdev_show_ulong(sysdev_device *dev, sysdev_attribute *attr, char *buf);
ssize_t sysdev_store_ulong(sysdev_device *dev, sysdev_attribute *attr, const char *buf,
                           size_t count);
int sysdev_suspend(pm_message_t state);
int sysdev_resume(void);
void sysdev_shutdown_all(void);
}
