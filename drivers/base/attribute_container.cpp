// Attribute containers: for each device of another subsystem that a
// container matches, a shadow class device that carries the container's
// files, and walks over the containers and shadows of a device.
#include <xumel/attribute_container.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/slab.h>

// One shadow device.
struct internal_container {
    klist_node node;
    attribute_container *cont;
    device classdev;
};

static LIST_HEAD(attribute_container_list);
static DEFINE_MUTEX(container_list_mutex);

static internal_container *to_internal(device *classdev) {
    return container_of(classdev, internal_container, classdev);
}

extern "C" attribute_container *attribute_container_classdev_to_container(device *classdev) {
    return to_internal(classdev)->cont;
}
EXPORT_KSYM_GPL(attribute_container_classdev_to_container);

static void internal_container_klist_get(klist_node *n) {
    get_device(&container_of(n, internal_container, node)->classdev);
}

static void internal_container_klist_put(klist_node *n) {
    put_device(&container_of(n, internal_container, node)->classdev);
}

extern "C" int attribute_container_register(attribute_container *cont) {
    INIT_LIST_HEAD(&cont->node);
    klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
    mutex_guard g(&container_list_mutex);
    list_add_tail(&cont->node, &attribute_container_list);
    return 0;
}
EXPORT_KSYM_GPL(attribute_container_register);

extern "C" int attribute_container_unregister(attribute_container *cont) {
    mutex_guard g(&container_list_mutex);
    spin_guard k(&cont->containers.k_lock);
    if (!list_empty(&cont->containers.k_list))
        return -EBUSY;
    list_del(&cont->node);
    return 0;
}
EXPORT_KSYM_GPL(attribute_container_unregister);

// The release of a shadow device: the record goes, then the reference on
// the device it shadows.
static void container_shadow_free(device *classdev) {
    internal_container *ic = to_internal(classdev);
    device *dev = classdev->parent;
    kfree(ic);
    put_device(dev);
}

static internal_container *next_shadow(klist_iter *i) {
    klist_node *n = klist_next(i);
    return n ? container_of(n, internal_container, node) : nullptr;
}

extern "C" void container_attach_shadows(device *dev, container_shadow_fn fn) {
    mutex_guard g(&container_list_mutex);
    attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
            continue;
        internal_container *ic = (internal_container *)kzalloc(sizeof(*ic), GFP_KERNEL);
        if (!ic) {
            dev_err(dev, "failed to allocate class container\n");
            continue;
        }
        ic->cont = cont;
        device_initialize(&ic->classdev);
        ic->classdev.parent = get_device(dev);
        ic->classdev.class_ = cont->class_;
        cont->class_->dev_release = container_shadow_free;
        dev_set_name(&ic->classdev, "%s", dev_name(dev));
        if (fn)
            fn(cont, dev, &ic->classdev);
        else
            container_shadow_add(&ic->classdev);
        klist_add_tail(&ic->node, &cont->containers);
    }
}
EXPORT_KSYM_GPL(container_attach_shadows);

extern "C" int container_shadow_add(device *classdev) {
    // A container without shadow devices passes none: device_add refuses it.
    int error = device_add(classdev);
    if (error)
        return error;
    attribute_container *cont = attribute_container_classdev_to_container(classdev);
    if (!cont->attrs && !cont->grp)
        return 0;
    BUG_ON(cont->attrs && cont->grp);
    if (cont->grp)
        return sysfs_create_group(&classdev->kobj, cont->grp);
    for (int i = 0; cont->attrs[i]; i++) {
        error = device_create_file(classdev, cont->attrs[i]);
        if (error)
            return error;
    }
    return 0;
}
EXPORT_KSYM_GPL(container_shadow_add);

extern "C" void container_shadow_files_remove(device *classdev) {
    attribute_container *cont = attribute_container_classdev_to_container(classdev);
    if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
        return;
    }
    if (cont->attrs)
        for (int i = 0; cont->attrs[i]; i++)
            device_remove_file(classdev, cont->attrs[i]);
}
EXPORT_KSYM_GPL(container_shadow_files_remove);

extern "C" void container_shadow_del(device *classdev) {
    container_shadow_files_remove(classdev);
    device_del(classdev);
}
EXPORT_KSYM_GPL(container_shadow_del);

extern "C" void container_detach_shadows(device *dev, container_shadow_fn fn) {
    mutex_guard g(&container_list_mutex);
    attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
            continue;
        klist_iter iter;
        internal_container *ic;
        klist_iter_init(&cont->containers, &iter);
        while ((ic = next_shadow(&iter))) {
            if (dev != ic->classdev.parent)
                continue;
            klist_del(&ic->node);
            if (fn) {
                fn(cont, dev, &ic->classdev);
            } else {
                container_shadow_files_remove(&ic->classdev);
                device_unregister(&ic->classdev);
            }
        }
        klist_iter_exit(&iter);
    }
}
EXPORT_KSYM_GPL(container_detach_shadows);

extern "C" void container_each_shadow(device *dev, container_shadow_fn fn) {
    mutex_guard g(&container_list_mutex);
    attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node) {
        if (!cont->match(cont, dev))
            continue;
        if (attribute_container_no_classdevs(cont)) {
            fn(cont, dev, nullptr);
            continue;
        }
        klist_iter iter;
        internal_container *ic;
        klist_iter_init(&cont->containers, &iter);
        while ((ic = next_shadow(&iter)))
            if (dev == ic->classdev.parent)
                fn(cont, dev, &ic->classdev);
        klist_iter_exit(&iter);
    }
}
EXPORT_KSYM_GPL(container_each_shadow);

extern "C" void container_each_match(device *dev,
                                     int (*fn)(attribute_container *cont, device *dev)) {
    mutex_guard g(&container_list_mutex);
    attribute_container *cont;
    list_for_each_entry(cont, &attribute_container_list, node)
        if (cont->match(cont, dev))
            fn(cont, dev);
}
EXPORT_KSYM_GPL(container_each_match);

extern "C" device *attribute_container_find_class_device(attribute_container *cont,
                                                         device *dev) {
    klist_iter iter;
    internal_container *ic;
    device *cdev = nullptr;
    klist_iter_init(&cont->containers, &iter);
    while ((ic = next_shadow(&iter))) {
        if (ic->classdev.parent == dev) {
            cdev = &ic->classdev;
            break;
        }
    }
    klist_iter_exit(&iter);
    return cdev;
}
EXPORT_KSYM_GPL(attribute_container_find_class_device);
