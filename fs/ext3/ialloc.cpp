// The ext3 inode allocator's sums over the groups: free inodes and
// directories.
#include <xumel/export.h>

#include "ext3_internal.h"

extern "C" unsigned long ext3_sum_free_inodes(super_block *sb) {
    return (unsigned long)ext3_sum_groups(
        sb, [](ext3_group_desc *gdp) { return le16_to_cpu(gdp->bg_free_inodes_count); }, true);
}
EXPORT_KSYM(ext3_sum_free_inodes);

extern "C" unsigned long ext3_sum_used_dirs(super_block *sb) {
    return (unsigned long)ext3_sum_groups(
        sb, [](ext3_group_desc *gdp) { return le16_to_cpu(gdp->bg_used_dirs_count); }, false);
}
EXPORT_KSYM(ext3_sum_used_dirs);
