// JFFS2 space reservation: room in the block being written, closing a block
// that cannot take a request, the write and deletion reserves, and
// recording written nodes; marking nodes obsolete on flash.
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

// Where a written node is recorded: nextblock's writing position while it
// has room; once nextblock is full to its end with a stale node keeping it
// nextblock, that end is the next block's start and is refused there too;
// with no nextblock only a stale node is taken, in the block its place lies in.
static void jffs2_record_place(xtest *t) {
    jffs2_fixture fx;
    jffs2_mount_info *c = reserve_rig(&fx, 8);
    u32 len = 0;
    XT_ASSERT(t, jffs2_reserve_write_space(c, 100, &len, RESV_NORMAL, 0) == 0);
    jffs2_eblock *nb = c->nextblock;
    u32 base = nb->base;
    jffs2_node_ref *r = jffs2_record_written_node(c, (base + 0x1000) | REF_STALE, 0x10000 - 0x1000,
                                                  nullptr);
    XT_EXPECT_EQ(t, PTR_ERR(r), -EINVAL);
    jffs2_fixture_node(c, (u32)(nb - c->eblocks), 0x10000 - 8, REF_SETTLED);
    XT_EXPECT_EQ(t, jffs2_reserve_node_refs(c, nb, 1), 0);
    r = jffs2_record_written_node(c, (base + 0x10000 - 8) | REF_STALE, 8, nullptr);
    XT_EXPECT(t, !IS_ERR(r));
    XT_EXPECT(t, c->nextblock == nb && nb->free_size == 0);
    jffs2_eblock *after = jffs2_block_of(c, base + 0x10000);
    u32 after_free = after->free_size;
    XT_EXPECT_EQ(t, PTR_ERR(jffs2_record_written_node(c, (base + 0x10000) | REF_PRISTINE, 8,
                                                      nullptr)),
                 -EINVAL);
    XT_EXPECT_EQ(t, after->free_size, after_free);
    jffs2_reserve_done(c);
    // No nextblock: a stale node is charged to its own block, a live one refused.
    c->nextblock = nullptr;
    XT_ASSERT(t, jffs2_reserve_node_refs(c, after, 1) == 0);
    XT_EXPECT_EQ(t, PTR_ERR(jffs2_record_written_node(c, after->base | REF_PRISTINE, 8, nullptr)),
                 -EINVAL);
    r = jffs2_record_written_node(c, after->base | REF_STALE, 8, nullptr);
    XT_EXPECT(t, !IS_ERR(r) && ref_offset(r) == after->base);
    XT_EXPECT_EQ(t, after->free_size, after_free - 8);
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

// Nodes made obsolete on a writable bit-writable mount: their bytes leave
// the live counters, their header's valid bit is cleared on flash and they
// leave their inode's chain; an inode without links whose last node goes
// leaves the inode cache. A header that cannot be read, does not match its
// node or cannot be written is left alone, and the stale node stays on its
// chain.
static void jffs2_obsolete_on_flash(xtest *t) {
    static const struct {
        const char *row;
        int read_result, fail_writes;
        bool bad_len, cleared;
    } rows[] = {
        {"cleared", 0, 0, false, true},
        {"read error", -EIO, 0, false, false},
        {"length differs", 0, 0, true, false},
        {"write error", 0, 1, false, false},
    };
    for (const auto &row : rows) {
        printk("<6>jffs2_obsolete row: %s\n", row.row);
        jffs2_ram_rig r;
        XT_ASSERT(t, rig_init(&r, 5));
        jffs2_mount_info *c = &r.c;
        u8 *b = r.ram->mem;
        u32 de = put_marker(b);
        u32 in = de + put_dirent(b + de, 1, 1, 2, "f", DT_REG);
        put_inode(b + in, 2, 1, S_IFREG | 0644, "data");
        XT_ASSERT(t, jffs2_mount_build(c) == 0);
        r.sb.s_flags = 0;
        jffs2_clears_update(c, false);
        jffs2_inode_cache *dir = jffs2_icache_find(c, 1), *ic = jffs2_icache_find(c, 2);
        XT_ASSERT(t, dir && ic);
        jffs2_node_ref *dref = dir->node_chain, *iref = ic->node_chain;
        XT_ASSERT(t, ref_offset(dref) == de && ref_offset(iref) == in);
        jffs2_node_header *dh = (jffs2_node_header *)(b + de), *ih = (jffs2_node_header *)(b + in);
        if (row.bad_len)
            dh->totlen = cpu_to_be32(sizeof(jffs2_raw_dirent) + 9);
        r.ram->read_result = row.read_result;
        r.ram->fail_writes = row.fail_writes;
        u32 live = c->used_size + c->pending_check_size;
        jffs2_mark_node_obsolete_of(c, dref, dir);
        XT_EXPECT(t, ref_stale(dref));
        XT_EXPECT_EQ(t, !(be16_to_cpu(dh->nodetype) & JFFS2_NODE_VALID), row.cleared);
        if (row.cleared)
            XT_EXPECT(t, dir->node_chain == cache_as_ref(dir) && !dref->ino_next);
        else
            XT_EXPECT(t, dir->node_chain == dref && dref->ino_next == cache_as_ref(dir));
        ic->links_or_parent = 0;
        r.ram->fail_writes = row.fail_writes;
        jffs2_mark_node_obsolete(c, iref);
        bool icleared = row.cleared || row.bad_len;
        XT_EXPECT(t, ref_stale(iref));
        XT_EXPECT_EQ(t, !(be16_to_cpu(ih->nodetype) & JFFS2_NODE_VALID), icleared);
        XT_EXPECT_EQ(t, jffs2_icache_find(c, 2) == nullptr, icleared);
        if (!icleared)
            XT_EXPECT(t, ic->node_chain == iref && iref->ino_next == cache_as_ref(ic));
        XT_EXPECT_EQ(t, c->used_size + c->pending_check_size, live - 44 - 72);
        rig_free(&r);
    }
}

XTEST_SUITE(jffs2_space, XTEST_CASE(jffs2_reserve_in_nextblock), XTEST_CASE(jffs2_record_place),
            XTEST_CASE(jffs2_reserve_limits),
            XTEST_CASE(jffs2_obsolete_on_flash));
