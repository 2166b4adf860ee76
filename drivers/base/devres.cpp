// Managed device resources: records a driver ties to its device, each with
// the function that gives it back, released newest first when the probe
// fails, the driver is unbound or the device goes; groups of them between
// two markers; managed memory and managed DMA-coherent memory.
#include <xumel/bug.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include "base_internal.h"

// Keeps one list per device, devres_head, in the order records were added, with devres_lock
// guarding it. A caller gets the data area of a record from devres_alloc, fills it and hands it
// over with devres_add; after that, lookups go by release function plus an optional match
// callback. Teardown has two steps: remove_nodes moves a span of the list to a private one under
// the lock, then release_nodes unlocks and runs the callbacks. Groups are pairs of markers on the
// same list, and the managed memory and DMA helpers are ordinary users of this interface.
struct devres_node {
    list_head entry;
    dr_release_t release;
};

// The node must stay the first member: release_nodes views group records as this type too and
// frees both kinds through the same pointer.
struct devres {
    devres_node node;
    unsigned long long data[]; // the caller's area, aligned for any field
};
// With 4-byte pointers the node takes 12 bytes, and the 8-byte alignment of data rounds that up to
// 16.
static_assert(offsetof(devres, data) == 16);

// A group: its open and close markers, told apart from resources by their
// release functions.
struct devres_group {
    // node[0] opens the group and must stay first, since the group is freed through its address.
    // node[1] is linked to itself while the group is open.
    devres_node node[2];
    void *id;
    // Scratch for remove_nodes: how many of the two markers lie in the span, an open group
    // counting as 2.
    int color;
};
static_assert(sizeof(devres_group) == 32);

static void group_open_release(device *, void *) {}
static void group_close_release(device *, void *) {}

static devres_group *node_to_group(devres_node *node) {
    if (node->release == &group_open_release)
        return container_of(node, devres_group, node[0]);
    if (node->release == &group_close_release)
        return container_of(node, devres_group, node[1]);
    return nullptr;
}

static devres *to_devres(void *res) { return (devres *)((char *)res - offsetof(devres, data)); }

// The caller holds devres_lock. The tail is the newest end, and adding a record that is already on
// a list stops at the BUG_ON.
static void add_dr(device *dev, devres_node *node) {
    BUG_ON(!list_empty(&node->entry));
    list_add_tail(&node->entry, &dev->devres_head);
}

extern "C" void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp) {
    devres *dr = (devres *)kzalloc(sizeof(*dr) + size, gfp);
    if (!dr)
        return nullptr;
    // Linked to itself means on no list, the state that add_dr and devres_free insist on.
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = release;
    return dr->data;
}
EXPORT_KSYM_GPL(devres_alloc);

// Frees the record without running its release function, so it is only for records that are not on
// a device's list.
extern "C" void devres_free(void *res) {
    if (!res)
        return;
    devres *dr = to_devres(res);
    BUG_ON(!list_empty(&dr->node.entry));
    kfree(dr);
}
EXPORT_KSYM_GPL(devres_free);

extern "C" void devres_add(device *dev, void *res) {
    devres *dr = to_devres(res);
    irq_spin_guard g(&dev->devres_lock);
    add_dr(dev, &dr->node);
}
EXPORT_KSYM_GPL(devres_add);

// The newest record with that release function that match accepts.
static devres *find_dr(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
    devres_node *node;
    list_for_each_entry_reverse(node, &dev->devres_head, entry) {
        // For a group marker this pointer may be meaningless, but the release test skips the
        // marker before anything is read through it.
        devres *dr = container_of(node, devres, node);
        if (node->release != release)
            continue;
        // A null match accepts any record with this release function. The callback runs under the
        // spinlock with interrupts off, so it must not sleep.
        if (match && !match(dev, dr->data, match_data))
            continue;
        return dr;
    }
    return nullptr;
}

extern "C" void *devres_find(device *dev, dr_release_t release, dr_match_t match,
                             void *match_data) {
    irq_spin_guard g(&dev->devres_lock);
    devres *dr = find_dr(dev, release, match, match_data);
    return dr ? dr->data : nullptr;
}
EXPORT_KSYM_GPL(devres_find);

// Search and insertion share one hold of the lock, so two callers cannot both add a matching
// record. new_res is used up either way: added, or freed in favour of the record found.
extern "C" void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data) {
    devres *new_dr = to_devres(new_res), *dr;
    {
        irq_spin_guard g(&dev->devres_lock);
        dr = find_dr(dev, new_dr->node.release, match, match_data);
        if (!dr) {
            add_dr(dev, &new_dr->node);
            dr = new_dr;
            new_dr = nullptr;
        }
    }
    if (new_dr)
        devres_free(new_dr->data);
    return dr->data;
}
EXPORT_KSYM_GPL(devres_get);

// Unlinks without releasing: the record passes to the caller, who frees it with devres_free.
extern "C" void *devres_remove(device *dev, dr_release_t release, dr_match_t match,
                               void *match_data) {
    irq_spin_guard g(&dev->devres_lock);
    devres *dr = find_dr(dev, release, match, match_data);
    if (!dr)
        return nullptr;
    list_del_init(&dr->node.entry);
    return dr->data;
}
EXPORT_KSYM_GPL(devres_remove);

// The release function is not run, so the caller has to give back the resource itself, as
// dmam_free does.
extern "C" int devres_destroy(device *dev, dr_release_t release, dr_match_t match,
                              void *match_data) {
    void *res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    devres_free(res);
    return 0;
}
EXPORT_KSYM_GPL(devres_destroy);

// Moves the resources of [first, end) to todo, and the groups that lie
// wholly inside it (or whose open group starts in it). Returns the number of
// resources moved.
static int remove_nodes(device *dev, list_head *first, list_head *end, list_head *todo) {
    int cnt = 0, nr_groups = 0;
    list_head *cur = first;
    while (cur != end) {
        devres_node *node = list_entry(cur, devres_node, entry);
        cur = cur->next;
        devres_group *grp = node_to_group(node);
        if (grp) {
            // An earlier call that met only one marker of this group left 1 here.
            grp->color = 0;
            nr_groups++;
        } else {
            if (&node->entry == first)
                first = first->next;
            list_move_tail(&node->entry, todo);
            cnt++;
        }
    }
    if (!nr_groups)
        return cnt;

    // Only markers are left in the span: a group whose close marker is in
    // it too, or that is still open, goes.
    cur = first;
    while (cur != end) {
        devres_node *node = list_entry(cur, devres_node, entry);
        cur = cur->next;
        devres_group *grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->node[0].entry));
        // Take the list A-open, r1, B-open, r2, A-close, r3, B-close and release A. r1 and r2 go;
        // A counts 2 and goes; B counts 1, as its close marker lies outside, and stays.
        grp->color++;
        if (list_empty(&grp->node[1].entry))
            grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            list_move_tail(&grp->node[0].entry, todo);
            list_del_init(&grp->node[1].entry);
        }
    }
    return cnt;
}

// Entered with the lock held, which it releases.
static int release_nodes(device *dev, list_head *first, list_head *end, unsigned long flags)
    RELEASE(dev->devres_lock) {
    LIST_HEAD(todo);
    int cnt = remove_nodes(dev, first, end, &todo);
    // The nodes are off the device's list by now, so callbacks run unlocked and may call devres
    // functions on this device themselves.
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    // Newest first; a group record goes through its open marker.
    while (!list_empty(&todo)) {
        // Group records were appended after the resources, so they come out first. They can pass
        // as devres because node[0] is at their start.
        devres *dr = list_last_entry(&todo, devres, node.entry);
        list_del(&dr->node.entry);
        dr->node.release(dev, dr->data);
        kfree(dr);
    }
    return cnt;
}

extern "C" int devres_release_everything(device *dev) {
    // An empty list points to itself; a null next means the head was never initialised and cannot
    // be walked.
    if (WARN_ON(dev->devres_head.next == nullptr))
        return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

extern "C" void *devres_open_group(device *dev, void *id, gfp_t gfp) {
    devres_group *grp = (devres_group *)kmalloc(sizeof(*grp), gfp);
    if (!grp)
        return nullptr;
    grp->node[0].release = &group_open_release;
    grp->node[1].release = &group_close_release;
    INIT_LIST_HEAD(&grp->node[0].entry);
    INIT_LIST_HEAD(&grp->node[1].entry);
    // Without an id the group's own address serves, unique while the group lives. The caller names
    // the group by the returned value.
    grp->id = id ? id : grp;
    grp->color = 0;
    irq_spin_guard g(&dev->devres_lock);
    add_dr(dev, &grp->node[0]);
    return grp->id;
}
EXPORT_KSYM_GPL(devres_open_group);

// With an id, that group; without, the newest one still open.
static devres_group *find_group(device *dev, void *id) {
    devres_node *node;
    list_for_each_entry_reverse(node, &dev->devres_head, entry) {
        if (node->release != &group_open_release)
            continue;
        devres_group *grp = container_of(node, devres_group, node[0]);
        // An id matches open and closed groups alike, and the newest wins if it was used twice.
        if (id) {
            if (grp->id == id)
                return grp;
        } else if (list_empty(&grp->node[1].entry)) {
            return grp;
        }
    }
    return nullptr;
}

// The close marker goes to the tail, so the group spans whatever was added since it was opened.
// Closing a group twice by its id hits the BUG_ON in add_dr.
extern "C" void devres_close_group(device *dev, void *id) {
    irq_spin_guard g(&dev->devres_lock);
    devres_group *grp = find_group(dev, id);
    if (grp)
        add_dr(dev, &grp->node[1]);
    else
        WARN_ON(1);
}
EXPORT_KSYM_GPL(devres_close_group);

// Only the markers go; the resources between them stay managed. For a group still open, unlinking
// the self-linked close marker changes nothing.
extern "C" void devres_remove_group(device *dev, void *id) {
    devres_group *grp;
    {
        irq_spin_guard g(&dev->devres_lock);
        grp = find_group(dev, id);
        if (grp) {
            list_del_init(&grp->node[0].entry);
            list_del_init(&grp->node[1].entry);
        } else {
            WARN_ON(1);
        }
    }
    kfree(grp);
}
EXPORT_KSYM_GPL(devres_remove_group);

extern "C" int devres_release_group(device *dev, void *id) {
    irq_spin_guard g(&dev->devres_lock);
    devres_group *grp = find_group(dev, id);
    if (!grp) {
        g.unlock();
        WARN_ON(1);
        return 0;
    }
    // An open group reaches to the end of the list; a closed one ends just past its close marker,
    // which must be inside the span to be counted.
    list_head *first = &grp->node[0].entry, *end = &dev->devres_head;
    if (!list_empty(&grp->node[1].entry))
        end = grp->node[1].entry.next;
    // release_nodes unlocks with the saved state, so the guard must not do it again on return.
    g.hand_over();
    return release_nodes(dev, first, end, g.state);

}
EXPORT_KSYM_GPL(devres_release_group);

// Managed memory: the record's own data area, freed with it.
static void devm_kzalloc_release(device *, void *) {}

static int devm_kzalloc_match(device *, void *res, void *data) { return res == data; }

extern "C" void *devm_kzalloc(device *dev, size_t size, gfp_t gfp) {
    void *res = devres_alloc(devm_kzalloc_release, size, gfp);
    if (res)
        devres_add(dev, res);
    return res;
}
EXPORT_KSYM_GPL(devm_kzalloc);

// p must be the very pointer devm_kzalloc returned for this device; anything else, null included,
// finds no record and warns.
extern "C" void devm_kfree(device *dev, void *p) {
    WARN_ON(devres_destroy(dev, devm_kzalloc_release, devm_kzalloc_match, p));
}
EXPORT_KSYM_GPL(devm_kfree);

// Managed DMA memory, through the device's DMA operations.
struct dma_devres {
    size_t size;
    void *vaddr;
    u64 dma_handle;
};

static const dma_mapping_ops *devres_dma_ops(device *dev) {
    const dma_mapping_ops *ops = dev ? dev->archdata.dma_ops : &dma_direct_ops;
    BUG_ON(!ops);
    return ops;
}

static void dmam_coherent_release(device *dev, void *res) {
    dma_devres *this_ = (dma_devres *)res;
    devres_dma_ops(dev)->free_coherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

// Same body as the coherent one, but lookups compare release functions, so the separate function
// keeps the two kinds of record apart.
static void dmam_noncoherent_release(device *dev, void *res) {
    dma_devres *this_ = (dma_devres *)res;
    devres_dma_ops(dev)->free_coherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

// The address alone decides; a different size or handle warns but still counts as a match.
static int dmam_match(device *, void *res, void *match_data) {
    dma_devres *this_ = (dma_devres *)res, *match = (dma_devres *)match_data;
    if (this_->vaddr != match->vaddr)
        return 0;
    WARN_ON(this_->size != match->size || this_->dma_handle != match->dma_handle);
    return 1;
}

static void *dmam_alloc(device *dev, size_t size, u64 *dma_handle, gfp_t gfp,
                        dr_release_t release) {
    // The record comes first: once the DMA memory exists, no later step can fail and have to undo
    // it.
    dma_devres *dr = (dma_devres *)devres_alloc(release, sizeof(*dr), gfp);
    if (!dr)
        return nullptr;
    void *vaddr = devres_dma_ops(dev)->alloc_coherent(dev, size, dma_handle, gfp);
    if (!vaddr) {
        devres_free(dr);
        return nullptr;
    }
    dr->vaddr = vaddr;
    dr->dma_handle = *dma_handle;
    dr->size = size;
    // Added only after the fields are set, because the release function reads them.
    devres_add(dev, dr);
    return vaddr;
}

static void dmam_free(device *dev, size_t size, void *vaddr, u64 dma_handle,
                      dr_release_t release) {
    dma_devres match_data = {size, vaddr, dma_handle};
    devres_dma_ops(dev)->free_coherent(dev, size, vaddr, dma_handle);
    WARN_ON(devres_destroy(dev, release, dmam_match, &match_data));
}

extern "C" void *dmam_alloc_coherent(device *dev, size_t size, u64 *dma_handle, gfp_t gfp) {
    return dmam_alloc(dev, size, dma_handle, gfp, dmam_coherent_release);
}
EXPORT_KSYM(dmam_alloc_coherent);

extern "C" void dmam_free_coherent(device *dev, size_t size, void *vaddr, u64 dma_handle) {
    dmam_free(dev, size, vaddr, dma_handle, dmam_coherent_release);
}
EXPORT_KSYM(dmam_free_coherent);

extern "C" void *dmam_alloc_noncoherent(device *dev, size_t size, u64 *dma_handle, gfp_t gfp) {
    return dmam_alloc(dev, size, dma_handle, gfp, dmam_noncoherent_release);
}
EXPORT_KSYM(dmam_alloc_noncoherent);

extern "C" void dmam_free_noncoherent(device *dev, size_t size, void *vaddr, u64 dma_handle) {
    dmam_free(dev, size, vaddr, dma_handle, dmam_noncoherent_release);
}
EXPORT_KSYM(dmam_free_noncoherent);
