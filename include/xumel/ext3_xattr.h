// ext3 extended attributes (fs/ext3/xattr*.cpp): the attribute block and
// in-inode area formats, the two name spaces and the calls the file and
// name operations make.
#pragma once

#include <xumel/types.h>

struct dentry;
struct inode;
struct journal_handle;
struct super_block;
struct xattr_prefix_handler;

// The attribute block's header, as on disk (little-endian).
struct ext3_xattr_header {
    __le32 h_magic; // EXT3_XATTR_MAGIC
    __le32 h_refcount;
    __le32 h_blocks; // 1
    __le32 h_hash;   // 0: never shared
    u32 h_reserved[4];
};
static_assert(sizeof(ext3_xattr_header) == 32);

// An entry, as on disk; its name follows, padded to 4 bytes.
struct ext3_xattr_entry {
    u8 e_name_len;
    u8 e_name_index;
    __le16 e_value_offs;
    __le32 e_value_block; // always 0
    __le32 e_value_size;
    __le32 e_hash; // blocks only
    char e_name[];
};
static_assert(sizeof(ext3_xattr_entry) == 16);

#define EXT3_XATTR_PAD 4
#define EXT3_XATTR_LEN(name_len) (((name_len) + sizeof(ext3_xattr_entry) + EXT3_XATTR_PAD - 1) & ~(size_t)3)
#define EXT3_XATTR_SIZE(size) (((size_t)(size) + EXT3_XATTR_PAD - 1) & ~(size_t)3)
// No more inodes share one block than this.
#define EXT3_XATTR_REFCOUNT_MAX 1024
// A set's handle.
#define EXT3_XATTR_SET_CREDITS 12

// Name indexes.
enum : int {
    EXT3_XATTR_INDEX_USER = 1,
    EXT3_XATTR_INDEX_TRUSTED = 4,
};

// Flags of a set (the VFS's XATTR_CREATE and XATTR_REPLACE).
extern "C" {
int ext3_xattr_value_get(inode *ino, int index, const char *name, void *buffer, size_t size);
ssize_t ext3_xattr_list_all(dentry *d, char *buffer, size_t size);
int ext3_xattr_set(inode *ino, int index, const char *name, const void *value, size_t value_len, int flags);
int ext3_xattr_set_handle(journal_handle *h, inode *ino, int index, const char *name, const void *value,
                          size_t value_len, int flags);
void ext3_xattr_delete_inode(journal_handle *h, inode *ino);
void ext3_xattr_sb_release(super_block *sb);
// The sharing cache, made by the file system's start-up; without it no
// block is shared.
int ext3_xattr_cache_init(void);
void ext3_xattr_cache_destroy(void);

size_t ext3_user_attr_list(inode *ino, char *list, size_t list_size, const char *name, size_t name_len);
int ext3_user_attr_get(inode *ino, const char *name, void *buffer, size_t size);
int ext3_user_attr_set(inode *ino, const char *name, const void *value, size_t size, int flags);
size_t ext3_trusted_attr_list(inode *ino, char *list, size_t list_size, const char *name, size_t name_len);
int ext3_trusted_attr_get(inode *ino, const char *name, void *buffer, size_t size);
int ext3_trusted_attr_set(inode *ino, const char *name, const void *value, size_t size, int flags);

extern const xattr_prefix_handler ext3_xattr_user_handler;
extern const xattr_prefix_handler ext3_xattr_trusted_handler;
// The super block's handler list (s_xattr), null-terminated.
extern const xattr_prefix_handler *const ext3_xattr_handlers[];
}
