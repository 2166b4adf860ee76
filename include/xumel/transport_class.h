// Transport classes (drivers/base/transport_class.cpp): the lifecycle of the
// shadow devices of attribute containers, in five steps.
#pragma once

#include <xumel/attribute_container.h>

struct transport_container;

struct transport_class {
    device_class class_;
    int (*setup)(transport_container *tc, device *dev, device *classdev);
    int (*configure)(transport_container *tc, device *dev, device *classdev);
    int (*remove)(transport_container *tc, device *dev, device *classdev);
};

struct transport_container {
    attribute_container ac;
    const sysfs_attribute_group *statistics;
};

// A class with no shadow devices: its hooks run with none.
struct anon_transport_class {
    transport_class tclass;
    attribute_container container;
};

static inline transport_class *class_to_transport_class(device_class *cls) {
    return container_of(cls, transport_class, class_);
}
static inline transport_container *attribute_container_to_transport_container(
    attribute_container *ac) {
    return container_of(ac, transport_container, ac);
}

extern "C" {
int transport_class_register(transport_class *tclass);
void transport_class_unregister(transport_class *tclass);
int anon_transport_class_register(anon_transport_class *atc);
void anon_transport_class_unregister(anon_transport_class *atc);
void transport_setup_device(device *dev);
void transport_add_device(device *dev);
void transport_configure_device(device *dev);
void transport_remove_device(device *dev);
void transport_destroy_device(device *dev);
}
