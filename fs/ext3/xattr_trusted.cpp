// The "trusted." attributes of ext3, listed only to the administrator.
#include <xumel/capability.h>
#include <xumel/export.h>
#include <xumel/ext3_fs_i.h>
#include <xumel/ext3_xattr.h>
#include <xumel/string.h>
#include <xumel/xattr.h>

#include "ext3_internal.h"

extern "C" size_t ext3_trusted_attr_list(inode *ino, char *list, size_t list_size, const char *name,
                                         size_t name_len) {
    if (!capable(PRIV_ADMIN))
        return 0;
    return ext3_xattr_list_name(list, list_size, XATTR_TRUSTED_PREFIX, name, name_len);
}
EXPORT_KSYM(ext3_trusted_attr_list);

extern "C" int ext3_trusted_attr_get(inode *ino, const char *name, void *buffer, size_t size) {
    if (!*name)
        return -EINVAL;
    return ext3_xattr_value_get(ino, EXT3_XATTR_INDEX_TRUSTED, name, buffer, size);
}
EXPORT_KSYM(ext3_trusted_attr_get);

extern "C" int ext3_trusted_attr_set(inode *ino, const char *name, const void *value, size_t size, int flags) {
    if (!*name)
        return -EINVAL;
    return ext3_xattr_set(ino, EXT3_XATTR_INDEX_TRUSTED, name, value, size, flags);
}
EXPORT_KSYM(ext3_trusted_attr_set);

const xattr_prefix_handler ext3_xattr_trusted_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .list = ext3_trusted_attr_list,
    .get = ext3_trusted_attr_get,
    .set = ext3_trusted_attr_set,
};
