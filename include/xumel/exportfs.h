// File handles: how a file system that can be exported turns its files
// into opaque handles and back (super_block::s_export_op).
#pragma once

#include <xumel/types.h>

struct dentry;
struct super_block;

// Five slots in this order; an empty slot is null.
struct export_operations {
    // Fills at most *max_len words of fh; the handle type, or 255 when the
    // buffer is too short (*max_len then says how many are needed).
    int (*encode_fh)(dentry *d, u32 *fh, int *max_len, int connectable);
    dentry *(*fh_to_dentry)(super_block *sb, const u32 *fh, int fh_len, int fh_type);
    dentry *(*fh_to_parent)(super_block *sb, const u32 *fh, int fh_len, int fh_type);
    int (*get_name)(dentry *parent, char *name, dentry *child);
    dentry *(*get_parent)(dentry *child);
};
