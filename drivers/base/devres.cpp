// Device-managed resources: records a driver attaches to its device, each
// with the function that gives it back when the driver detaches.
//
// Stand-in: resource groups and their debugging are added with the rest of
// the device model.
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/slab.h>

struct devres_node {
    list_head entry;
    dr_release_t release;
    unsigned long long data[]; // the resource, aligned for any field
};

static devres_node *to_node(void *res) {
    return (devres_node *)((char *)res - offsetof(devres_node, data));
}

extern "C" void device_initialize(device *dev) {
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
}

extern "C" void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp) {
    devres_node *n = (devres_node *)kzalloc(sizeof(*n) + size, gfp);
    if (!n)
        return nullptr;
    INIT_LIST_HEAD(&n->entry);
    n->release = release;
    return n->data;
}

extern "C" void devres_free(void *res) {
    if (res)
        kfree(to_node(res));
}

extern "C" void devres_add(device *dev, void *res) {
    devres_node *n = to_node(res);
    irq_spin_guard g(&dev->devres_lock);
    list_add(&n->entry, &dev->devres_head);
}

extern "C" int devres_destroy(device *dev, dr_release_t release, dr_match_t match,
                              void *match_data) {
    devres_node *found = nullptr;
    {
        irq_spin_guard g(&dev->devres_lock);
        devres_node *n;
        list_for_each_entry(n, &dev->devres_head, entry) {
            if (n->release == release && (!match || match(dev, n->data, match_data))) {
                found = n;
                list_del(&n->entry);
                break;
            }
        }
    }
    if (!found)
        return -ENOENT;
    kfree(found);
    return 0;
}

extern "C" void devres_release_all(device *dev) {
    for (;;) {
        devres_node *n = nullptr;
        {
            irq_spin_guard g(&dev->devres_lock);
            if (!list_empty(&dev->devres_head)) {
                n = list_entry(dev->devres_head.next, devres_node, entry);
                list_del(&n->entry);
            }
        }
        if (!n)
            return;
        n->release(dev, n->data);
        kfree(n);
    }
}
