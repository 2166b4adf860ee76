// Extended attributes (fs/xattr.cpp): name-value pairs beside an inode's
// data, in the "security.", "system.", "trusted." and "user." name spaces;
// the checked calls that reach a file system's attribute operations, and
// the generic operations that dispatch by prefix to the handlers a super
// block names.
#pragma once

#include <xumel/types.h>

struct dentry;
struct inode;

#define XATTR_CREATE 0x1  // fail if the attribute exists
#define XATTR_REPLACE 0x2 // fail if it does not

#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_USER_PREFIX "user."

// One name space of a file system; the super block's s_xattr names a
// null-terminated array of them, tried in order.
struct xattr_prefix_handler {
    const char *prefix; // with its '.'; empty: every name
    // The bytes its names take in a list, written to list when given.
    size_t (*list)(inode *ino, char *list, size_t list_size, const char *name, size_t name_len);
    // The value's length, or an error (-ERANGE: size too small; size 0
    // asks for the length only). name is without the prefix.
    int (*get)(inode *ino, const char *name, void *buffer, size_t size);
    // A null value removes the attribute.
    int (*set)(inode *ino, const char *name, const void *value, size_t size, int flags);
};

extern "C" {
int vfs_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags);
ssize_t vfs_getxattr(dentry *d, const char *name, void *value, size_t size);
ssize_t vfs_listxattr(dentry *d, char *list, size_t size);
int vfs_removexattr(dentry *d, const char *name);
ssize_t xattr_getsecurity(inode *ino, const char *name, void *value, size_t size);

ssize_t generic_getxattr(dentry *d, const char *name, void *buffer, size_t size);
ssize_t generic_listxattr(dentry *d, char *buffer, size_t buffer_size);
int generic_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags);
int generic_removexattr(dentry *d, const char *name);

long sys_setxattr(const char *pathname, const char *name, const void *value, size_t size,
                  int flags);
long sys_lsetxattr(const char *pathname, const char *name, const void *value, size_t size,
                   int flags);
long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags);
long sys_getxattr(const char *pathname, const char *name, void *value, size_t size);
long sys_lgetxattr(const char *pathname, const char *name, void *value, size_t size);
long sys_fgetxattr(int fd, const char *name, void *value, size_t size);
long sys_listxattr(const char *pathname, char *list, size_t size);
long sys_llistxattr(const char *pathname, char *list, size_t size);
long sys_flistxattr(int fd, char *list, size_t size);
long sys_removexattr(const char *pathname, const char *name);
long sys_lremovexattr(const char *pathname, const char *name);
long sys_fremovexattr(int fd, const char *name);
}
