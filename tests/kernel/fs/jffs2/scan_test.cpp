// The JFFS2 mount scan and build on a RAM flash device: erased and random
// media, lengths that lie, clean markers out of place, full blocks, orphans
// and hard-linked directories, and the thresholds.
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/fs/jffs2/jffs2_fixture.h>
#include <xumel/dcache.h>
#include <xumel/kernel.h>

#define EB 0x10000u

static void check_space(xtest *t, jffs2_mount_info *c) {
    u32 sum = 0;
    for (u32 i = 0; i < c->nr_blocks; i++) {
        jffs2_eblock *b = &c->eblocks[i];
        XT_EXPECT_EQ(t, b->free_size + b->dirty_size + b->used_size + b->waste_size +
                            b->pending_check_size,
                     c->eblock_size);
        sum += b->free_size;
    }
    XT_EXPECT_EQ(t, c->free_size + c->dirty_size + c->used_size + c->in_erase_size +
                        c->bad_block_size + c->waste_size + c->pending_check_size,
                 c->fs_size);
    XT_EXPECT_EQ(t, sum + c->bad_block_size, c->free_size + c->bad_block_size);
}

static bool on_list(list_head *head, jffs2_eblock *jeb) {
    for (list_head *p = head->next; p != head; p = p->next)
        if (p == &jeb->link)
            return true;
    return false;
}

static void jffs2_thresholds_16_blocks(xtest *t) {
    jffs2_mount_info c = {};
    mtd_device mtd = {};
    jffs2_set_device(&c, &mtd);
    c.eblock_size = 131072;
    c.nr_blocks = 16;
    c.fs_size = 16 * 131072;
    mtd.flags = MTD_FLAG_BIT_WRITABLE;
    jffs2_compute_thresholds(&c);
    XT_EXPECT_EQ(t, c.reserve_write, 3);
    XT_EXPECT_EQ(t, c.reserve_gc_wake, 4);
    XT_EXPECT_EQ(t, c.reserve_delete, 2);
    XT_EXPECT_EQ(t, c.reserve_gc_merge, 3);
    XT_EXPECT_EQ(t, c.very_dirty_wake, 40);
    XT_EXPECT_EQ(t, c.min_useful_dirty, 152043u);
    mtd.flags = 0;
    jffs2_compute_thresholds(&c);
    XT_EXPECT_EQ(t, c.very_dirty_wake, 4);
}

static void jffs2_scan_erased_and_random(xtest *t) {
    jffs2_ram_rig r;
    XT_ASSERT(t, rig_init(&r, 5));
    // All erased: every block waits for erasing, nothing fails.
    XT_EXPECT_EQ(t, jffs2_mount_build(&r.c), 0);
    XT_EXPECT_EQ(t, r.c.nr_erasing_blocks, 5u);
    XT_EXPECT_EQ(t, r.c.used_size, 0u);
    XT_EXPECT(t, r.sb.s_dirt); // the erase trigger
    check_space(t, &r.c);
    rig_free(&r);
    // Garbage everywhere: refused, and nothing is left behind.
    XT_ASSERT(t, rig_init(&r, 5));
    for (u32 i = 0; i < 5 * EB; i++)
        r.ram->mem[i] = (u8)(i * 37 + (i >> 9));
    XT_EXPECT_EQ(t, jffs2_mount_build(&r.c), -EIO);
    XT_EXPECT(t, r.c.eblocks == nullptr);
    XT_EXPECT_EQ(t, r.ram->writes + r.ram->erases, 0);
    rig_free(&r);
}

static void jffs2_scan_lengths_that_lie(xtest *t) {
    jffs2_ram_rig r;
    XT_ASSERT(t, rig_init(&r, 5));
    u8 *b0 = r.ram->mem, *b1 = r.ram->mem + EB;
    u32 o = put_marker(b0);
    o += put_dirent(b0 + o, 1, 1, 2, "f", DT_REG);
    o += put_inode(b0 + o, 2, 1, S_IFREG | 0644, "hello");
    // A node with a good header and length 0: skipped, no loop.
    put_header(b0 + o, JFFS2_NODETYPE_INODE, 0);
    o += 12;
    // A node whose length runs past its block.
    put_header(b0 + o, JFFS2_NODETYPE_DIRENTRY, EB);
    o += 12;
    // A clean marker that is not the first node, and zeroed words.
    o += put_marker(b0 + o);
    memset(b0 + o, 0, 16);
    o += 16;
    o += put_dirent(b0 + o, 1, 2, 2, "g", DT_REG);
    u32 used_end = o;
    // A block full but for 100 erased bytes.
    u32 p = put_marker(b1);
    for (u32 n = 0; p + 44 <= EB - 100 - 12; n++) {
        char name[8];
        snprintf(name, sizeof(name), "f%04x", n);
        p += put_dirent(b1 + p, 1, 10 + n, 2, name, DT_REG);
    }
    u32 pad = EB - 100 - p;
    put_header(b1 + p, JFFS2_NODETYPE_PAD, pad);
    XT_EXPECT_EQ(t, jffs2_mount_build(&r.c), 0);
    check_space(t, &r.c);
    jffs2_eblock *j0 = &r.c.eblocks[0], *j1 = &r.c.eblocks[1];
    // The 0-length node's 12 bytes (8 after the "seen" skip), the long node's
    // 12, the late marker's 12 and the zeros are dirt; the rest is used.
    XT_EXPECT_EQ(t, j0->dirty_size + j0->waste_size, 12u + 12u + 12u + 16u);
    XT_EXPECT_EQ(t, j0->free_size, EB - used_end);
    XT_EXPECT(t, on_list(&r.c.clean_blocks, j1));
    XT_EXPECT_EQ(t, j1->free_size, 100u);
    XT_EXPECT_EQ(t, r.ram->writes, 0);
    rig_free(&r);
}

static void jffs2_build_links(xtest *t) {
    jffs2_ram_rig r;
    XT_ASSERT(t, rig_init(&r, 5));
    u8 *b = r.ram->mem;
    u32 o = put_marker(b);
    o += put_dirent(b + o, 1, 1, 2, "d", DT_DIR);
    o += put_inode(b + o, 2, 1, S_IFDIR | 0755, "");
    o += put_dirent(b + o, 1, 2, 2, "e", DT_DIR); // the same directory again
    o += put_dirent(b + o, 2, 1, 3, "f", DT_REG);
    o += put_dirent(b + o, 1, 3, 3, "g", DT_REG); // a second link of f
    o += put_inode(b + o, 3, 1, S_IFREG | 0644, "data");
    u32 orphan_at = o;
    o += put_inode(b + o, 9, 1, S_IFREG | 0644, "nobody names me");
    // A directory nobody names takes the file only it names with it.
    o += put_inode(b + o, 20, 1, S_IFDIR | 0755, "");
    o += put_dirent(b + o, 20, 1, 21, "h", DT_REG);
    u32 dead_at = o;
    o += put_inode(b + o, 21, 1, S_IFREG | 0644, "only in 20");
    XT_EXPECT_EQ(t, jffs2_mount_build(&r.c), 0);
    check_space(t, &r.c);
    jffs2_inode_cache *d = jffs2_icache_find(&r.c, 2), *f = jffs2_icache_find(&r.c, 3);
    jffs2_inode_cache *orphan = jffs2_icache_find(&r.c, 9);
    jffs2_inode_cache *dir20 = jffs2_icache_find(&r.c, 20), *dead = jffs2_icache_find(&r.c, 21);
    XT_ASSERT(t, d && f && orphan && dir20 && dead);
    XT_EXPECT_EQ(t, dead->links_or_parent, 0u);
    XT_EXPECT_EQ(t, ref_offset(dead->node_chain), dead_at);
    XT_EXPECT(t, ref_stale(dead->node_chain));
    XT_EXPECT(t, ref_stale(dir20->node_chain));
    XT_EXPECT(t, dir20->scan_dirents == nullptr);
    XT_EXPECT_EQ(t, d->links_or_parent, 1u); // its parent, kept from the first entry
    XT_EXPECT_EQ(t, f->links_or_parent, 2u);
    XT_EXPECT_EQ(t, orphan->links_or_parent, 0u);
    XT_EXPECT_EQ(t, ref_offset(orphan->node_chain), orphan_at);
    XT_EXPECT(t, ref_stale(orphan->node_chain)); // dropped at mount
    XT_EXPECT(t, d->scan_dirents == nullptr && f->scan_dirents == nullptr);
    rig_free(&r);
}

// Inode numbers met in and out of order, dense and spread over one chain:
// every cache is found, once, in a chain kept in ascending order, and the
// link counts come out the same whichever way the build looks them up.
static void jffs2_build_inode_order(xtest *t) {
    static const u32 cases[][6] = {
        {2, 3, 4, 5, 6, 7},
        {7, 3, 5, 2, 6, 4},
        {2, 258, 130, 386, 514, 131}, // one chain, and too sparse for a table
    };
    for (const u32 *inos : cases) {
        jffs2_ram_rig r;
        XT_ASSERT(t, rig_init(&r, 5));
        u8 *b = r.ram->mem;
        u32 o = put_marker(b), ver = 1;
        for (int i = 0; i < 6; i++) {
            char name[8];
            snprintf(name, sizeof(name), "f%d", i);
            o += put_dirent(b + o, 1, ver++, inos[i], name, DT_REG);
            o += put_inode(b + o, inos[i], 1, S_IFREG | 0644, "x");
        }
        o += put_dirent(b + o, 1, ver++, inos[1], "link", DT_REG);
        XT_EXPECT_EQ(t, jffs2_mount_build(&r.c), 0);
        u32 n = 0;
        for (int k = 0; k < JFFS2_ICACHE_BUCKETS; k++) {
            u32 prev = 0;
            for (jffs2_inode_cache *ic = r.c.icache_table[k]; ic != &jffs2_icache_end;
                 ic = ic->hash_next, n++) {
                XT_EXPECT(t, ic->inum > prev && ic->inum % JFFS2_ICACHE_BUCKETS == (u32)k);
                prev = ic->inum;
            }
        }
        XT_EXPECT_EQ(t, n, 7u); // the root and the six files
        for (int i = 0; i < 6; i++) {
            jffs2_inode_cache *ic = jffs2_icache_find(&r.c, inos[i]);
            XT_ASSERT(t, ic);
            XT_EXPECT_EQ(t, ic->links_or_parent, i == 1 ? 2u : 1u);
            XT_EXPECT(t, !ref_stale(ic->node_chain));
        }
        rig_free(&r);
    }
}

// A block's references run over blocks of 30 slots: whichever slot the
// nodes end at, the chain holds every node once, in flash order, and each
// inode's chain starts at its node.
static void jffs2_scan_ref_blocks(xtest *t) {
    static const u32 nodes[] = { 29, 30, 31, 32, 59, 60, 61, 62, 91 };
    for (u32 want : nodes) {
        jffs2_ram_rig r;
        XT_ASSERT(t, rig_init(&r, 5));
        u8 *b = r.ram->mem;
        static u32 at[100];
        u32 n = 0, o = 0, ver = 1;
        at[n++] = o;
        o += put_marker(b);
        for (u32 i = 0; n < want; i++) {
            char name[8];
            snprintf(name, sizeof(name), "f%u", i);
            at[n++] = o;
            o += put_dirent(b + o, 1, ver++, 2 + i, name, DT_REG);
            if (n == want)
                break; // an entry without its inode, an odd count
            at[n++] = o;
            o += put_inode(b + o, 2 + i, 1, S_IFREG | 0644, "x");
        }
        XT_EXPECT_EQ(t, jffs2_mount_build(&r.c), 0);
        jffs2_eblock *jeb = &r.c.eblocks[0];
        u32 k = 0;
        jffs2_node_ref *last = nullptr;
        for (jffs2_node_ref *ref = jeb->first_ref; ref; ref = ref_next(ref), k++) {
            XT_ASSERT(t, k < want);
            XT_EXPECT_EQ(t, ref_offset(ref), at[k]);
            last = ref;
        }
        XT_EXPECT_EQ(t, k, want);
        XT_EXPECT(t, last == jeb->last_node);
        for (u32 i = 0; 2 + 2 * i < want; i++) {
            jffs2_inode_cache *ic = jffs2_icache_find(&r.c, 2 + i);
            XT_ASSERT(t, ic);
            XT_EXPECT_EQ(t, ref_offset(ic->node_chain), at[2 + 2 * i]);
        }
        check_space(t, &r.c);
        rig_free(&r);
    }
}

// Entries of two directories interleaved, one name of the root three times
// over: the newest version names the file, whatever order they come in.
static void jffs2_scan_entry_versions(xtest *t) {
    jffs2_ram_rig r;
    XT_ASSERT(t, rig_init(&r, 5));
    u8 *b = r.ram->mem;
    static const struct {
        u32 pino, ver, ino;
        const char *name;
        u8 dtype;
    } nodes[] = {
        {1, 1, 5, "a", DT_REG}, {1, 2, 2, "d", DT_DIR}, {2, 1, 6, "x", DT_REG},
        {1, 4, 7, "a", DT_REG}, {2, 2, 8, "y", DT_REG}, {1, 3, 9, "a", DT_REG},
        {1, 5, 10, "b", DT_REG}, {2, 3, 11, "c", DT_REG},
    };
    u32 o = put_marker(b);
    for (const auto &n : nodes) {
        o += put_dirent(b + o, n.pino, n.ver, n.ino, n.name, n.dtype);
        o += put_inode(b + o, n.ino, 1, n.dtype == DT_DIR ? S_IFDIR | 0755 : S_IFREG | 0644, "");
    }
    XT_EXPECT_EQ(t, jffs2_mount_build(&r.c), 0);
    check_space(t, &r.c);
    static const u32 links[][2] = {{5, 0}, {7, 1}, {9, 0}, {2, 1}, {6, 1}, {8, 1}, {10, 1}, {11, 1}};
    for (const auto &l : links) {
        jffs2_inode_cache *ic = jffs2_icache_find(&r.c, l[0]);
        XT_ASSERT(t, ic);
        XT_EXPECT_EQ(t, ic->links_or_parent, l[1]);
    }
    rig_free(&r);
}

// Names of every length up to a word and a half, some with a zero inside:
// each entry's name CRC is checked over all its bytes and the name is kept
// up to its first zero, so that a truncated name and its newer plain twin
// are one name; an entry whose name CRC is wrong is dirt.
static void jffs2_scan_entry_names(xtest *t) {
    static const struct {
        const char *name;
        u32 nsize, ver;
        bool bad_crc;
        u32 links;
    } cases[] = {
        {"a", 1, 1, false, 1},        {"abcde", 5, 1, false, 1},   {"abcdefg", 7, 1, false, 1},
        {"abcdefgh", 8, 1, false, 1}, {"ab\0cd", 5, 1, false, 0},  {"ab", 2, 2, false, 1},
        {"wxyz\0fgh", 8, 2, false, 1}, {"wxyz", 4, 1, false, 0},  {"abc", 3, 1, true, 0},
        {"abcdef\0", 7, 1, true, 0},
    };
    jffs2_ram_rig r;
    XT_ASSERT(t, rig_init(&r, 5));
    u8 *b = r.ram->mem;
    u32 o = put_marker(b), ino = 2, dirt = 0;
    for (const auto &k : cases) {
        u32 at = o;
        o += put_dirent(b + o, 1, k.ver, ino, "", DT_REG);
        jffs2_raw_dirent *rd = (jffs2_raw_dirent *)(b + at);
        put_header(b + at, JFFS2_NODETYPE_DIRENTRY, sizeof(*rd) + k.nsize);
        rd->nsize = (u8)k.nsize;
        rd->body_crc = cpu_to_be32(jffs2_dirent_crc(rd));
        memcpy(rd->name, k.name, k.nsize);
        rd->name_crc = cpu_to_be32(jffs2_crc(k.name, k.nsize) ^ (k.bad_crc ? 1 : 0));
        o = at + jffs2_pad(sizeof(*rd) + k.nsize);
        if (k.bad_crc)
            dirt += jffs2_pad(sizeof(*rd) + k.nsize);
        o += put_inode(b + o, ino++, 1, S_IFREG | 0644, "");
    }
    XT_EXPECT_EQ(t, jffs2_mount_build(&r.c), 0);
    check_space(t, &r.c);
    ino = 2;
    for (const auto &k : cases) {
        jffs2_inode_cache *ic = jffs2_icache_find(&r.c, ino++);
        XT_ASSERT(t, ic);
        XT_EXPECT_EQ(t, ic->links_or_parent, k.links);
    }
    XT_EXPECT(t, r.c.eblocks[0].dirty_size + r.c.eblocks[0].waste_size >= dirt);
    rig_free(&r);
}

XTEST_SUITE(jffs2_scan, XTEST_CASE(jffs2_thresholds_16_blocks),
            XTEST_CASE(jffs2_scan_erased_and_random), XTEST_CASE(jffs2_scan_lengths_that_lie),
            XTEST_CASE(jffs2_build_links), XTEST_CASE(jffs2_build_inode_order),
            XTEST_CASE(jffs2_scan_entry_versions), XTEST_CASE(jffs2_scan_entry_names),
            XTEST_CASE(jffs2_scan_ref_blocks));
