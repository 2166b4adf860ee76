// What the flattened and the live device tree share: the list of every
// node, the lock that guards the tree, and the root's size cells.
#pragma once

#include <xumel/of.h>
#include <xumel/spinlock.h>

extern "C" {
extern of_node *of_all_nodes;
extern rwlock_t of_tree_lock;
extern int fdt_root_size_cells;
}
