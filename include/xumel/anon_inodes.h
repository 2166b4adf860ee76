// Files without a name in any file system (fs/anon_inodes.cpp): they all
// share one inode of the internal "anon_inodefs", each with a dentry of
// its own named by its kind ("[eventpoll]", "[eventfd]", ...).
#pragma once

#include <xumel/fs.h>

#define ANON_INODE_FS_MAGIC 0x09041934

extern "C" {
// A new file on the shared inode, open for reading and writing, with
// O_NONBLOCK from flags; or an error pointer.
file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags);
// The same installed on a new descriptor (close-on-exec from O_CLOEXEC):
// the descriptor or the error.
int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags);
}
