// A JFFS2 mount record for the suites: erase blocks of a given size over a
// device that is never read, a read-only super block, and helpers that link
// nodes at a block's write position.
#pragma once

#include <fs/jffs2/jffs2_internal.h>
#include <xumel/slab.h>
#include <xumel/string.h>

struct jffs2_fixture {
    jffs2_mount_info c;
    super_block sb;
    mtd_device mtd;
};

static inline jffs2_mount_info *jffs2_fixture_init(jffs2_fixture *fx, u32 eblock_size,
                                                   u32 nr_blocks) {
    memset(fx, 0, sizeof(*fx));
    jffs2_mount_info *c = &fx->c;
    fx->sb.s_flags = MS_RDONLY;
    fx->mtd.type = MTD_TYPE_NOR;
    fx->mtd.flags = MTD_FLAG_BIT_WRITABLE;
    c->mtd = &fx->mtd;
    c->vfs_sb = &fx->sb;
    c->eblock_size = eblock_size;
    c->nr_blocks = nr_blocks;
    c->fs_size = c->free_size = eblock_size * nr_blocks;
    spin_lock_init(&c->erase_completion_lock);
    spin_lock_init(&c->inocache_lock);
    mutex_init(&c->erase_free_sem);
    init_waitqueue_head(&c->icache_wq);
    list_head *lists[] = {&c->clean_blocks, &c->very_dirty_blocks, &c->dirty_blocks,
                          &c->erasable_blocks, &c->erasable_after_flush, &c->erasing_blocks,
                          &c->checking_blocks, &c->erase_queue, &c->erased_blocks,
                          &c->free_list, &c->bad_list, &c->bad_holding_blocks};
    for (list_head *l : lists)
        INIT_LIST_HEAD(l);
    c->eblocks = (jffs2_eblock *)kzalloc(nr_blocks * sizeof(jffs2_eblock), GFP_KERNEL);
    c->icache_table = (jffs2_inode_cache **)kzalloc(JFFS2_ICACHE_BUCKETS * sizeof(void *),
                                                    GFP_KERNEL);
    for (u32 i = 0; i < nr_blocks; i++) {
        c->eblocks[i].base = i * eblock_size;
        c->eblocks[i].free_size = eblock_size;
        list_add_tail(&c->eblocks[i].link, &c->free_list);
    }
    // Nodes go into block 0, which stays put as the block being written.
    list_del(&c->eblocks[0].link);
    INIT_LIST_HEAD(&c->eblocks[0].link);
    c->nextblock = &c->eblocks[0];
    return c;
}

static inline void jffs2_fixture_free(jffs2_fixture *fx) {
    jffs2_release_all_node_refs(&fx->c);
    jffs2_release_all_icaches(&fx->c);
    kfree(fx->c.eblocks);
    kfree(fx->c.icache_table);
}

// Links a node of len bytes in state st at the write position of block b.
static inline jffs2_node_ref *jffs2_fixture_node(jffs2_mount_info *c, u32 b, u32 len, u32 st,
                                                 jffs2_inode_cache *ic = nullptr) {
    jffs2_eblock *jeb = &c->eblocks[b];
    if (jffs2_reserve_node_refs(c, jeb, 1))
        return nullptr;
    return jffs2_link_node_ref(c, jeb, eb_write_pos(c, jeb) | st, len, ic);
}

// A data node of the range [start, start + len) with a reference of 100 bytes.
static inline jffs2_full_dnode *jffs2_fixture_dnode(jffs2_mount_info *c, u32 start, u32 len) {
    jffs2_full_dnode *fn = jffs2_full_dnode_alloc();
    fn->ref = jffs2_fixture_node(c, 0, 100, REF_PRISTINE);
    fn->start = start;
    fn->length = len;
    fn->frag_count = 0;
    return fn;
}
