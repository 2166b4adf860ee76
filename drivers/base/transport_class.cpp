// Transport classes: classes whose shadow devices go through setup, add,
// configure, remove and destroy, and anonymous ones that make no shadow
// devices but still run their hooks.
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/transport_class.h>

// Wraps class and attribute-container registration, and walks a device through its life with one
// callback per stage. Each transport_*_device call hands a static callback to the container code,
// which runs it with a container, the device and a class device; the callback finds the transport
// class through the container and calls its hook if one is set. The expected order is setup, add,
// configure, remove, destroy. Anonymous classes are told apart by their remove pointer alone.
extern "C" int transport_class_register(transport_class *tclass) {
    return class_register(&tclass->class_);
}
EXPORT_KSYM_GPL(transport_class_register);

extern "C" void transport_class_unregister(transport_class *tclass) {
    class_unregister(&tclass->class_);
}
EXPORT_KSYM_GPL(transport_class_unregister);

static int anon_transport_dummy_function(transport_container *, device *, device *) {
    return 0;
}

extern "C" int anon_transport_class_register(anon_transport_class *atc) {
    // Set before registration, because tclass_of reaches the transport class only through this
    // pointer.
    atc->container.class_ = &atc->tclass.class_;
    attribute_container_set_no_classdevs(&atc->container);
    int error = attribute_container_register(&atc->container);
    if (error)
        return error;
    // Any setup or remove hook the caller had put here is replaced. The remove pointer doubles as
    // the mark by which transport_remove_classdev and transport_destroy_classdev know an anonymous
    // class.
    atc->tclass.setup = anon_transport_dummy_function;
    atc->tclass.remove = anon_transport_dummy_function;
    return 0;
}
EXPORT_KSYM_GPL(anon_transport_class_register);

extern "C" void anon_transport_class_unregister(anon_transport_class *atc) {
    // The caller gets no result, so a failed unregistration stops here instead of passing
    // unnoticed.
    BUG_ON(attribute_container_unregister(&atc->container));
}
EXPORT_KSYM_GPL(anon_transport_class_unregister);

static transport_class *tclass_of(attribute_container *cont) {
    return class_to_transport_class(cont->class_);
}

static int transport_setup_classdev(attribute_container *cont, device *dev, device *classdev) {
    transport_class *tclass = tclass_of(cont);
    // The hook's own result is dropped: this callback reports 0 either way.
    if (tclass->setup)
        tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
    return 0;
}

extern "C" void transport_setup_device(device *dev) {
    container_attach_shadows(dev, transport_setup_classdev);
}
EXPORT_KSYM_GPL(transport_setup_device);

static int transport_add_class_device(attribute_container *cont, device *dev,
                                      device *classdev) {
    int error = container_shadow_add(classdev);
    transport_container *tcont = attribute_container_to_transport_container(cont);
    // The statistics group goes into the class device's sysfs directory, so it is created only
    // once the add has succeeded.
    if (!error && tcont->statistics)
        error = sysfs_create_group(&classdev->kobj, tcont->statistics);
    return error;
}

extern "C" void transport_add_device(device *dev) {
    container_each_shadow(dev, transport_add_class_device);
}
EXPORT_KSYM_GPL(transport_add_device);

static int transport_configure(attribute_container *cont, device *dev, device *cdev) {
    transport_class *tclass = tclass_of(cont);
    if (tclass->configure)
        tclass->configure(attribute_container_to_transport_container(cont), dev, cdev);
    return 0;
}

extern "C" void transport_configure_device(device *dev) {
    container_each_shadow(dev, transport_configure);
}
EXPORT_KSYM_GPL(transport_configure_device);

static int transport_remove_classdev(attribute_container *cont, device *dev, device *classdev) {
    transport_container *tcont = attribute_container_to_transport_container(cont);
    transport_class *tclass = tclass_of(cont);
    // The hook runs first, while the class device is still registered and its files are in place.
    if (tclass->remove)
        tclass->remove(tcont, dev, classdev);
    if (tclass->remove != anon_transport_dummy_function) {
        if (tcont->statistics)
            sysfs_remove_group(&classdev->kobj, tcont->statistics);
        container_shadow_files_remove(classdev);
        // Unregisters the device but keeps its memory: the reference goes later, in
        // transport_destroy_classdev.
        device_del(classdev);
    }
    return 0;
}

extern "C" void transport_remove_device(device *dev) {
    container_each_shadow(dev, transport_remove_classdev);
}
EXPORT_KSYM_GPL(transport_remove_device);

static int transport_destroy_classdev(attribute_container *cont, device *dev,
                                      device *classdev) {
    // An anonymous class has no shadow device of its own, so there is no reference to drop.
    if (tclass_of(cont)->remove != anon_transport_dummy_function)
        put_device(classdev);
    return 0;
}

extern "C" void transport_destroy_device(device *dev) {
    container_detach_shadows(dev, transport_destroy_classdev);
}
EXPORT_KSYM_GPL(transport_destroy_device);
