// Attribute containers (drivers/base/attribute_container.cpp): shadow class
// devices attached to the devices of another subsystem that match them.
#pragma once

#include <xumel/device.h>

struct attribute_container {
    list_head node;
    klist containers; // the shadow devices
    device_class *class_;
    const sysfs_attribute_group *grp;
    device_attribute **attrs; // null-terminated; a container has this or grp
    int (*match)(attribute_container *cont, device *dev);
    unsigned long flags;
};

// The container makes no shadow devices.
#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01

static inline int attribute_container_no_classdevs(const attribute_container *cont) {
    return cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}
static inline void attribute_container_set_no_classdevs(attribute_container *cont) {
    cont->flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

typedef int (*container_shadow_fn)(attribute_container *cont, device *dev, device *classdev);

extern "C" {
int attribute_container_register(attribute_container *cont);
int attribute_container_unregister(attribute_container *cont);
attribute_container *attribute_container_classdev_to_container(device *classdev);
device *attribute_container_find_class_device(attribute_container *cont, device *dev);

void container_attach_shadows(device *dev, container_shadow_fn fn);
void container_detach_shadows(device *dev, container_shadow_fn fn);
void container_each_shadow(device *dev, container_shadow_fn fn);
void container_each_match(device *dev, int (*fn)(attribute_container *cont, device *dev));
int container_shadow_add(device *classdev);
void container_shadow_files_remove(device *classdev);
void container_shadow_del(device *classdev);
}
