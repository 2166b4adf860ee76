// ext3 extended attributes: the shared attribute block of an inode.
#include <xumel/export.h>
#include <xumel/ext3_fs_i.h>

#include "ext3_internal.h"

// Stand-in until attribute blocks are kept: an inode's block stays
// allocated when the inode goes.
extern "C" void ext3_xattr_delete_inode(journal_handle *handle, inode *ino) {}
EXPORT_KSYM(ext3_xattr_delete_inode);
