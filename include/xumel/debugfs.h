// Debugfs (fs/debugfs/): a file system of debugging files without rules,
// each file backed by its creator's operations and data.
#pragma once

#include <xumel/types.h>

// Offers files through which kernel code can show or set its own data at run time. A creator
// passes a name, mode and parent with either its own operations or the address of a variable, and
// gets back a dentry. That dentry can be the parent of further entries, or go to the rename and
// removal calls. The typed helpers take addresses, not values, so a variable must stay in place as
// long as its file exists.
struct dentry;
struct file_operations;

// The bytes a read-only binary file shows.
struct debugfs_blob {
    void *data;
    unsigned long size;
};

extern "C" {
dentry *debugfs_create_file(const char *name, unsigned mode, dentry *parent, void *data,
                            const file_operations *fops);
dentry *debugfs_create_dir(const char *name, dentry *parent);
dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target);
void debugfs_remove(dentry *d);
void debugfs_remove_recursive(dentry *d);
dentry *debugfs_rename(dentry *old_dir, dentry *d, dentry *new_dir, const char *new_name);
bool debugfs_initialized(void);

dentry *debugfs_create_u8(const char *name, unsigned mode, dentry *parent, u8 *value);
dentry *debugfs_create_u16(const char *name, unsigned mode, dentry *parent, u16 *value);
dentry *debugfs_create_u32(const char *name, unsigned mode, dentry *parent, u32 *value);
dentry *debugfs_create_u64(const char *name, unsigned mode, dentry *parent, u64 *value);
dentry *debugfs_create_x8(const char *name, unsigned mode, dentry *parent, u8 *value);
dentry *debugfs_create_x16(const char *name, unsigned mode, dentry *parent, u16 *value);
dentry *debugfs_create_x32(const char *name, unsigned mode, dentry *parent, u32 *value);
dentry *debugfs_create_x64(const char *name, unsigned mode, dentry *parent, u64 *value);
dentry *debugfs_create_size_t(const char *name, unsigned mode, dentry *parent, size_t *value);
// The flag is a whole u32; the address of a one-byte bool does not convert to this type.
dentry *debugfs_create_bool(const char *name, unsigned mode, dentry *parent, u32 *value);
dentry *debugfs_create_blob(const char *name, unsigned mode, dentry *parent, debugfs_blob *blob);
}
