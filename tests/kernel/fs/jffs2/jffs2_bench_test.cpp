// JFFS2 on a RAM flash device of 2 MiB in 64 KiB blocks, the size of the
// board's "VEDL Data": the mount scan and build of a medium full of small
// files, and reading a 1 MiB file of plain data nodes.
//
// Floor 748 a node, the scan of small files. Each file is a directory
// entry with an 8-byte name (48 bytes) and an inode node of 32 data bytes
// (100 bytes), 16 files to a directory; a pair of nodes is 148 bytes, which
// the scan must bring in and check, counted here for the pair and halved.
// The format's CRC is table driven: a byte costs its table index made (one
// rotate-and-mask), the entry loaded, the register shifted and the two
// xored, and each data word is loaded and xored in once, 18 a word; the
// pair's CRCs cover two 8-byte headers, the inode's 60-byte and the entry's
// 32-byte fixed parts and the 8-byte name, 116 bytes (116 x 18 / 8 = 261).
// The bytes are copied from the device into the scan's buffer at the
// copy's line rate, 7 per 64 bytes (148 x 7 / 128 = 8). A node's magic,
// type, length and block bound are tested (4: two compares and their
// branches), and its reference is stored and its bytes charged to a space
// class of the block and of the mount (4: the word stored, two counters
// added and one taken). The entry's name is hashed (8 x 4 / 2 = 16: a
// multiply-add and its shifts a byte) and filed in its directory's list,
// which is kept in ascending hash order: the walk passes every entry whose
// hash is not greater, 444465 steps for the 14112 entries of this medium
// (the root's 831 directories, whose names hash mostly in rising order,
// walk nearly its whole list), each step the link and the hash loaded,
// compared and branched on (444465 x 4 / 28224 = 62), and the entry linked
// (3 / 2 = 1); the link pass raises its
// child's count and steps the list (5 / 2 = 2). The inode cache is 128
// sorted chains: 14144 inodes make chains of 110 at the end, 55 on average
// while the scan runs; a pair walks one for the inode node's entry (a new,
// highest number: the whole chain, 55), one for the entry's directory (a
// recent number, near the end: 55) and one in the link pass for the child
// (anywhere in a full chain: 55), each entry its link and number loaded,
// compared and branched on (165 x 4 / 2 = 330). The entry's record is
// allocated and freed and the inode's cache entry allocated, priced at the
// slab benchmark's floor of 81 a pair and 40 an allocation (121 / 2 = 60).
//
// Floor 4792 a KiB, reading a plain file: the data CRC of the KiB at the
// table CRC's 18 a word (1024 x 18 / 4 = 4608), its bytes copied from the
// device into the page at the copy's line rate (1024 x 7 / 64 = 112), and a
// quarter of a 4 KiB node's 60-byte body CRC (60 x 18 / 16 = 67) and of the
// fragment found for its page (20 / 4 = 5: the tree descended two levels
// and the range compared).
#include <asm/time.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/fs/jffs2/jffs2_fixture.h>
#include <xumel/kernel.h>

#define EB 0x10000u
#define BLOCKS 32u

static void jffs2_scan_bench(xtest *t) {
    jffs2_ram_rig r;
    XT_ASSERT(t, rig_init(&r, BLOCKS));
    u8 data[32];
    for (u32 i = 0; i < sizeof(data); i++)
        data[i] = (u8)('a' + i % 26);
    // Directories of 16 files each, as a tree of small files is laid out.
    u32 ino = 2, nodes = 0, dir = 0, files = 0, ver = 1;
    for (u32 b = 0; b < BLOCKS; b++) {
        u8 *blk = r.ram->mem + b * EB;
        put_header(blk, JFFS2_NODETYPE_CLEAN, 12);
        u32 o = 12;
        while (o + 2 * (48 + 100) <= EB) {
            char name[12];
            if (!dir || files == 16) {
                dir = ino++;
                files = 0;
                snprintf(name, sizeof(name), "d%07u", dir);
                o += put_dirent(blk + o, 1, ver++, dir, name, DT_DIR);
                o += put_inode_at(blk + o, dir, 1, S_IFDIR | 0755, 0, 0, data, 0);
                nodes += 2;
                continue;
            }
            snprintf(name, sizeof(name), "f%07u", ino);
            o += put_dirent(blk + o, dir, ver++, ino, name, DT_REG);
            o += put_inode_at(blk + o, ino, 1, S_IFREG | 0644, 0, sizeof(data), data, sizeof(data));
            ino++;
            files++;
            nodes += 2;
        }
    }
    u64 t0 = get_tb();
    int ret = jffs2_mount_build(&r.c);
    u64 ticks = get_tb() - t0;
    XT_EXPECT_EQ(t, ret, 0);
    XT_EXPECT_EQ(t, r.c.max_ino, ino - 1);
    XT_EXPECT_EQ(t, jffs2_icache_find(&r.c, ino - 1)->links_or_parent, 1u);
    xtest_bench("JFFS2 mount scan and build of 2 MiB of small files, a node", ticks, nodes, 748);
    rig_free(&r);
}

static void jffs2_plain_read_bench(xtest *t) {
    jffs2_ram_rig r;
    XT_ASSERT(t, rig_init(&r, BLOCKS));
    const u32 size = 1 << 20;
    u8 *page = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    XT_ASSERT(t, page);
    for (u32 i = 0; i < PAGE_SIZE; i++)
        page[i] = (u8)(i * 7 + (i >> 8));
    u32 b = 0, o = 0;
    for (u32 ofs = 0; ofs < size; ofs += PAGE_SIZE) {
        if (o + 68 + PAGE_SIZE > EB) {
            b++;
            o = 0;
        }
        o += put_inode_at(r.ram->mem + b * EB + o, 2, 1 + ofs / PAGE_SIZE, S_IFREG | 0644, ofs, size,
                          page, PAGE_SIZE);
    }
    put_dirent(r.ram->mem + (b + 1) * EB, 1, 1, 2, "plain", DT_REG);
    XT_ASSERT(t, jffs2_mount_build(&r.c) == 0);
    jffs2_i *f = (jffs2_i *)kzalloc(sizeof(*f), GFP_KERNEL);
    XT_ASSERT(t, f);
    mutex_init(&f->sem);
    jffs2_raw_inode latest;
    mutex_lock(&f->sem);
    XT_EXPECT_EQ(t, jffs2_do_read_inode(&r.c, f, 2, &latest), 0);
    XT_EXPECT_EQ(t, be32_to_cpu(latest.file_size), size);
    u64 t0 = get_tb();
    int err = 0;
    for (u32 ofs = 0; ofs < size && !err; ofs += PAGE_SIZE)
        err = jffs2_read_file_range(&r.c, f, page, ofs, PAGE_SIZE);
    u64 ticks = get_tb() - t0;
    mutex_unlock(&f->sem);
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT_EQ(t, page[100], (u8)(100 * 7));
    xtest_bench("JFFS2 read of a 1 MiB plain file, a KiB", ticks, size >> 10, 4792);
    jffs2_release_inode_info(&r.c, f);
    kfree(f);
    kfree(page);
    rig_free(&r);
}

XTEST_SUITE(jffs2_bench, XTEST_CASE(jffs2_scan_bench), XTEST_CASE(jffs2_plain_read_bench));
