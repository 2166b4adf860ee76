// The "user." attributes of ext3, on volumes mounted with "user_xattr".
#include <xumel/export.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/ext3_xattr.h>
#include <xumel/string.h>
#include <xumel/xattr.h>

#include "ext3_internal.h"

extern "C" size_t ext3_user_attr_list(inode *ino, char *list, size_t list_size, const char *name, size_t name_len) {
    if (!ext3_test_opt(ino->i_sb, EXT3_MOUNT_XATTR_USER))
        return 0;
    return ext3_xattr_list_name(list, list_size, XATTR_USER_PREFIX, name, name_len);
}
EXPORT_KSYM(ext3_user_attr_list);

extern "C" int ext3_user_attr_get(inode *ino, const char *name, void *buffer, size_t size) {
    if (!*name)
        return -EINVAL;
    if (!ext3_test_opt(ino->i_sb, EXT3_MOUNT_XATTR_USER))
        return -EOPNOTSUPP;
    return ext3_xattr_value_get(ino, EXT3_XATTR_INDEX_USER, name, buffer, size);
}
EXPORT_KSYM(ext3_user_attr_get);

extern "C" int ext3_user_attr_set(inode *ino, const char *name, const void *value, size_t size, int flags) {
    if (!*name)
        return -EINVAL;
    if (!ext3_test_opt(ino->i_sb, EXT3_MOUNT_XATTR_USER))
        return -EOPNOTSUPP;
    return ext3_xattr_set(ino, EXT3_XATTR_INDEX_USER, name, value, size, flags);
}
EXPORT_KSYM(ext3_user_attr_set);

const xattr_prefix_handler ext3_xattr_user_handler = {
    .prefix = XATTR_USER_PREFIX,
    .list = ext3_user_attr_list,
    .get = ext3_user_attr_get,
    .set = ext3_user_attr_set,
};
