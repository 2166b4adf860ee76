// ramfs's functions that only ramfs calls.
#pragma once

#include <xumel/ramfs.h>

extern "C" {
int ramfs_super_fill(super_block *sb, void *data, int silent);
}
