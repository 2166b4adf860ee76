// What the flattened and the live device tree share: the list of every
// node, the lock that guards the tree, and the root's size cells.
#pragma once

#include <xumel/of.h>
#include <xumel/of_platform.h>
#include <xumel/spinlock.h>

extern "C" {
extern of_node *of_all_nodes;
extern rwlock_t of_tree_lock;
extern int fdt_root_size_cells;

// Adds a device made from a node, named after itself (device.cpp).
int of_device_add(of_device *ofdev);
}
