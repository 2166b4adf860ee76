// Devices of the device model and their managed resources
// (drivers/base/devres.cpp).
//
// Stand-in: the least a device needs to carry managed resources; the
// device model replaces it in place.
#pragma once

#include <xumel/gfp.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct device {
    const char *init_name;
    spinlock_t devres_lock;
    list_head devres_head; // newest first
};

typedef void (*dr_release_t)(device *dev, void *res);
typedef int (*dr_match_t)(device *dev, void *res, void *match_data);

extern "C" {
// Sets up an embedded device's resource list.
void device_initialize(device *dev);
// A zeroed resource of size bytes that release frees; null without memory.
void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp);
void devres_free(void *res);
void devres_add(device *dev, void *res);
// Unlinks and frees the newest resource with that release function that
// match accepts (a null match accepts any); 0, or -ENOENT when none.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Driver detach: releases every resource, newest first.
void devres_release_all(device *dev);
}
