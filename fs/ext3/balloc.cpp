// The ext3 block allocator's view of the groups: their descriptors, which
// groups carry superblock and descriptor copies, and the free-block sum.
#include <xumel/export.h>

#include "ext3_internal.h"

extern "C" ext3_group_desc *ext3_get_group_desc(super_block *sb, unsigned group, buffer_head **bh) {
    ext3_volume *sbi = EXT3_SB(sb);
    if (group >= sbi->s_groups_count) {
        ext3_report_error(sb, "ext3_get_group_desc", "block_group >= groups_count - block_group = %d, groups_count = %lu",
                          (int)group, sbi->s_groups_count);
        return nullptr;
    }
    unsigned long desc = group >> sbi->s_desc_per_block_bits;
    unsigned long offset = group & (sbi->s_desc_per_block - 1);
    if (!sbi->s_group_desc || !sbi->s_group_desc[desc]) {
        ext3_report_error(sb, "ext3_get_group_desc",
                          "Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu", (int)group,
                          desc, offset);
        return nullptr;
    }
    if (bh)
        *bh = sbi->s_group_desc[desc];
    return (ext3_group_desc *)sbi->s_group_desc[desc]->b_addr + offset;
}
EXPORT_KSYM(ext3_get_group_desc);

static bool power_of(unsigned n, unsigned base) {
    while (n % base == 0)
        n /= base;
    return n == 1;
}

extern "C" int ext3_group_has_sb_copy(super_block *sb, unsigned group) {
    if (group <= 1 || !ext3_has_ro_compat(EXT3_SB(sb)->s_es, EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER))
        return 1;
    if (!(group & 1))
        return 0;
    return power_of(group, 3) || power_of(group, 5) || power_of(group, 7);
}
EXPORT_KSYM(ext3_group_has_sb_copy);

extern "C" unsigned long ext3_group_desc_block_count(super_block *sb, unsigned group) {
    ext3_volume *sbi = EXT3_SB(sb);
    unsigned long meta_group = group / sbi->s_desc_per_block;
    if (!ext3_has_incompat(sbi->s_es, EXT3_FEATURE_INCOMPAT_META_BG) ||
        meta_group < le32_to_cpu(sbi->s_es->s_first_meta_bg))
        return ext3_group_has_sb_copy(sb, group) ? sbi->s_gdb_count : 0;
    // In a meta group: its first, second and last group hold its block.
    unsigned long in = group % sbi->s_desc_per_block;
    return in == 0 || in == 1 || in == sbi->s_desc_per_block - 1;
}
EXPORT_KSYM(ext3_group_desc_block_count);

extern "C" u64 ext3_sum_free_blocks(super_block *sb) {
    return ext3_sum_groups(
        sb, [](ext3_group_desc *gdp) { return le16_to_cpu(gdp->bg_free_blocks_count); }, false);
}
EXPORT_KSYM(ext3_sum_free_blocks);
