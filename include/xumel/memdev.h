// The memory character devices of major 1 (drivers/char/mem.cpp).
#pragma once

#include <xumel/types.h>

struct device;
struct file;
struct inode;

extern "C" {
// Opens the minor's device: its own operations take over the file.
int memory_dev_open(inode *ino, file *f);
// The mode of the minor's node.
char *memory_dev_node_mode(device *dev, umode_t *mode);
// The raw-I/O check of /dev/mem and /dev/kmem.
int mem_dev_open_check(inode *ino, file *f);
}
