// JFFS2 space reservation: room in the block being written, closing a block
// that cannot take a request, the write and deletion reserves, and
// recording written nodes.
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/fs/jffs2/jffs2_fixture.h>

static jffs2_mount_info *reserve_rig(jffs2_fixture *fx, u32 free_blocks) {
    jffs2_mount_info *c = jffs2_fixture_init(fx, 0x10000, 16);
    mutex_init(&c->alloc_sem);
    // Keep only free_blocks of the fifteen on the free list; the rest are
    // full of used data.
    u32 n = 0;
    list_head *p = c->free_list.next;
    while (p != &c->free_list) {
        jffs2_eblock *jeb = list_entry(p, jffs2_eblock, link);
        p = p->next;
        if (n++ < free_blocks)
            continue;
        list_move_tail(&jeb->link, &c->clean_blocks);
        jffs2_fixture_node(c, (u32)(jeb - c->eblocks), 0x10000, REF_SETTLED);
    }
    c->nr_free_blocks = free_blocks;
    jffs2_compute_thresholds(c);
    return c;
}

static void jffs2_reserve_in_nextblock(xtest *t) {
    jffs2_fixture fx;
    jffs2_mount_info *c = reserve_rig(&fx, 8);
    u32 len = 0;
    XT_ASSERT(t, jffs2_reserve_write_space(c, 101, &len, RESV_NORMAL, 0) == 0);
    XT_EXPECT_EQ(t, len, 0x10000u); // the whole of nextblock
    jffs2_eblock *nb = c->nextblock;
    XT_EXPECT(t, nb == &c->eblocks[0]);
    jffs2_node_ref *r = jffs2_record_written_node(c, 0 | REF_PRISTINE, 104, nullptr);
    XT_EXPECT(t, !IS_ERR(r) && ref_offset(r) == 0);
    // A node anywhere but the write position is refused.
    XT_EXPECT_EQ(t, PTR_ERR(jffs2_record_written_node(c, 0x200 | REF_PRISTINE, 8, nullptr)),
                 -EINVAL);
    jffs2_reserve_done(c);
    // Fill the block but for 52 bytes: the next request closes it as clean
    // (52 wasted bytes) and takes a free block.
    jffs2_fixture_node(c, 0, 0x10000 - 104 - 52, REF_SETTLED);
    XT_ASSERT(t, jffs2_reserve_write_space(c, 100, &len, RESV_NORMAL, 0) == 0);
    XT_EXPECT(t, c->nextblock != nb);
    XT_EXPECT_EQ(t, nb->waste_size, 52u);
    XT_EXPECT_EQ(t, nb->free_size, 0u);
    bool clean = false;
    for (list_head *p = c->clean_blocks.next; p != &c->clean_blocks; p = p->next)
        clean |= p == &nb->link;
    XT_EXPECT(t, clean);
    XT_EXPECT_EQ(t, c->nr_free_blocks, 7u);
    jffs2_reserve_done(c);
    __jffs2_dbg_acct_sanity_check_nolock(c, c->nextblock);
    jffs2_fixture_free(&fx);
}

static void jffs2_reserve_limits(xtest *t) {
    // 16 blocks of 64 KiB: the write reserve is 2 blocks plus 2% and 100
    // bytes a block, rounded up: 3. With 2 free blocks and nothing to
    // collect, writes fail and deletions go on.
    jffs2_fixture fx;
    jffs2_mount_info *c = reserve_rig(&fx, 2);
    XT_EXPECT_EQ(t, c->reserve_write, 3);
    u32 len;
    XT_EXPECT_EQ(t, jffs2_reserve_write_space(c, 68, &len, RESV_NORMAL, 0), -ENOSPC);
    int ret = jffs2_reserve_write_space(c, 68, &len, RESV_DELETION, 0);
    XT_EXPECT_EQ(t, ret, 0);
    if (!ret)
        jffs2_reserve_done(c);
    jffs2_fixture_free(&fx);
    // One free block is below the deletion reserve too.
    c = reserve_rig(&fx, 1);
    XT_EXPECT_EQ(t, jffs2_reserve_write_space(c, 68, &len, RESV_DELETION, 0), -ENOSPC);
    jffs2_fixture_free(&fx);
}

XTEST_SUITE(jffs2_space, XTEST_CASE(jffs2_reserve_in_nextblock), XTEST_CASE(jffs2_reserve_limits));
