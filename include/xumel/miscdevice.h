// Misc devices: one minor each of the shared major 10 (drivers/char/misc.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

struct device;
struct file_operations;

#define MISC_MAJOR 10
// Asks for a minor of the dynamic range 0 to 63.
#define MISC_DYNAMIC_MINOR 255
#define WATCHDOG_MINOR 130

// Owned by the registering driver, usually static.
struct misc_device {
    int minor;
    const char *name;
    const file_operations *fops;
    list_head list;
    device *parent;
    device *class_dev;
    const char *node_name; // of the /dev node, when not name
    umode_t node_mode;     // of the /dev node; 0: the default
};

extern "C" {
int misc_register(misc_device *misc);
int misc_deregister(misc_device *misc);
}
