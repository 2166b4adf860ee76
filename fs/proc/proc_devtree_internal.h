// /proc/device-tree's mirroring of one node, shared with its tests.
#pragma once

#include <xumel/of.h>
#include <xumel/proc_fs.h>

extern "C" {
// Mirrors np and everything below it into de.
void proc_devtree_add_node(of_node *np, proc_dir_entry *de);
}
