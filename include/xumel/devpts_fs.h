// Devpts (fs/devpts/inode.cpp): the file system of the Unix98 slave nodes,
// and what the pseudo-terminal code asks of it.
#pragma once

struct inode;
struct tty;

#define DEVPTS_SUPER_MAGIC 0x1cd1

extern "C" {
// The lowest free index: -ENOMEM, or -EIO at the pseudo-terminal maximum.
int devpts_index_alloc(inode *ptmx_inode);
void devpts_index_release(inode *ptmx_inode, int index);
// The /dev/pts node of a slave: 0 or -ENOMEM.
int devpts_node_create(inode *ptmx_inode, tty *slave);
// The slave of a /dev/pts inode, or null.
tty *devpts_inode_tty(inode *pts_inode);
void devpts_node_remove(tty *slave);
}
