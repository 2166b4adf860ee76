// JFFS2 on a RAM flash device of 2 MiB in 64 KiB blocks, the size of the
// board's "VEDL Data": the mount scan and build of a medium full of small
// files, reading a 1 MiB file of plain data nodes and one of zlib nodes,
// and collecting a half-dirty block.
//
// Floor 323 a node, the scan of small files. Each file is a directory
// entry with an 8-byte name (48 bytes) and an inode node of 32 data bytes
// (100 bytes), 16 files to a directory; a pair of nodes is 148 bytes, which
// the scan must bring in and check, counted here for the pair and halved.
// The format's CRC is table driven four bytes at a time: a word is loaded
// and xored into the register, each of its four bytes' index made (one
// rotate-and-mask) and its entry loaded from the table of its place, and
// the four entries xored together, 13 a word; the pair's CRCs cover two
// 8-byte headers, the inode's 60-byte and the entry's 32-byte fixed parts
// and the 8-byte name, where each fixed part begins with its header, so
// that its CRC goes on from the header's, and a header of a known magic and
// type is the CRC of that fixed half, a constant, xored with its length
// word's: 92 bytes (92 x 13 / 8 = 149; the argument ran the fixed parts'
// CRCs from their first bytes, 116, and then both header words, 100) and
// the constant xored in (2 / 2 = 1).
// The bytes are copied from the device into the scan's buffer by a plain
// copy, a load-multiple and a store-multiple of sixteen words per 64 bytes at
// displacements from the two bases (148 x 2 / 128 = 2; the argument priced
// the user copy's line rate with its line zeroings, 7 per 64 bytes, 8,
// where a plain copy zeroes no line). Before each node
// the walk reserves its two reference slots, counted down from the block's
// last one, and yields the processor (9: the slots 6, the reschedule test
// 3). The references lie in blocks of 30 slots and a chain entry, one taken
// from its slab cache as the reservation reaches the last block's chain
// entry, every 30 nodes: the allocation at the slab benchmark's floor 22,
// the 30 slots marked unused and the chain entry marked and its link
// cleared 32, and the last block's chain entry pointed at it 1 (55 / 30 =
// 1; left out before). A node's tests, each a compare and its branch, the offset's alignment
// and repeat, the 12 bytes left in the block and in the buffer, the erased
// word, the magic, the header CRC, the block bound, the valid bit and the
// type (20; the argument counted the magic, type, length and bound at 4).
// The stored CRCs are loaded and the body and name CRCs compared with
// theirs (5: the two headers', the two bodies' and the name's stored words
// 5 and the three compares with their branches 6, 11 a pair halved; the
// argument priced the CRCs' work but checked only the header's). Each kind
// bounds its length, an inode node at least its fixed part, an entry
// within its fixed part and 255 name bytes more and its name inside the
// node (4: 2, 3 and 4 a pair halved). The walk steps over the node's padded
// length (3: the round-up, the mask and the add; left out before).
// Its reference is linked: the slot count tested and lowered, the free slot
// found, the offset checked against the block's write position, the slot
// and the last node stored, the reference pushed on its inode's chain, and
// its bytes charged to a space class and taken from the free bytes of the
// block and of the mount (20: 3, 2, 4, 2, 3, 6; the argument counted the
// word stored and three counters at 4). The entry's name is tested for a
// zero byte, copied into the entry's record and ended there, the record
// filled with the reference, version, number, type and hash, and both
// nodes' versions are added to the pseudo-random value (12: the name's two
// words tested as the CRC loads them, each less 0x01010101 and and-ed with
// its complement into one word, 4 each, that tested against 0x80808080 and
// branched on 4, the words stored and the end 3 and the fill 5, (4 + 4 + 4 +
// 3 + 5) / 2 = 10, and 2 a node; the argument found the first zero a byte
// at a time, 8 bytes at 3, 24, and copied the name apart, 5, where its
// words are loaded once for the CRC). The build's passes
// over the entries, the links and the freeing, visit the 832 caches the scan
// filed entries under, each visited, tested and stepped over and the
// processor yielded, and no other cache: the scan notes each of them as it
// files its first entry, the table of caches by number below is filled as
// each cache is made, and a count of the caches linked tells that no cache
// is an orphan, so no pass need visit every inode (2 x 832 x 7 / 28224 = 0;
// the argument visited each of the 14144 inodes in three passes, the links,
// the orphans and the freeing, 10). The entry's name is hashed
// (8 x 4 / 2 = 16: a multiply-add and its shifts a byte) and filed in its
// directory's list, which is kept in ascending hash order. The medium lays
// a directory's entries out together, and the root's interleave with one
// directory's at a time, so a filing starts where the same directory's
// last one ended: that record and the one after it passed, each its link
// and hash loaded, compared and branched on, and the place kept (9 / 2 =
// 4), and the entry linked (3 / 2 = 1); the link pass raises its child's
// count and steps the list (5 / 2 = 2), after it has tested the entry's
// number for a deletion's 0 and its type for a directory's, whose child
// takes the parent in place of a count, and it counts the children it
// links first, which tells that no cache is an orphan (8 / 2 = 4: the
// number tested 2, the type 3, the child's count tested for 0 and the
// count of linked caches raised 3; left out before). The inode cache is 128
// sorted chains. An inode node's number is new and the highest yet on a medium
// written in order: compared with the last cache found 3, its chain picked
// by the number's low bits 2, the chain's last entry loaded and its number
// compared 3, the new entry linked after it as the chain's last 3, filled
// with its number, node chain, state, link count, chain link and entry
// list 6 and the highest number yet compared and kept 3 (these two left
// out before); the entry's directory is the last directory found,
// compared 3; the link pass finds each child in a table of the caches by
// number, filled with one store a cache 2, the index bounded and the slot
// loaded and tested 5 (30 / 2 = 15). The entry's record is allocated and
// freed and the inode's cache entry allocated, priced at the slab
// benchmark's floor of 48 a pair and 22 an allocation (70 / 2 = 35). The
// records, 64-byte areas 64 to a
// slab, are freed after the build in their lists' order, far from the
// slab then current, so each free takes the slow free in place of the push
// (14112 x 32 / 28224 = 16: each as an area's in the loopback frame's
// argument) and their 221 slabs go round (221 x 550 / 28224 = 4: each as
// a record slab there).
//
// The zlib read's floor is zlib's own inflate of the file's streams, with
// the calls the reader makes, which the benchmark runs alone on the board
// beside the read (zlib is called, not rewritten: what it takes on this
// data is work the read cannot leave out), plus the CRC and the copy:
//
// Floor 1061 a KiB beyond zlib's own inflate, reading a file of the
// benchmarks' text in zlib nodes, a page each, which pack the MiB to
// 315439 bytes (308 a KiB): the data CRC of the stored bytes at the table
// CRC's 13 a word (308 x 13 / 4 = 1001); the stored bytes copied from the
// device by a plain copy, a load-multiple and a store-multiple of sixteen
// words per 64 bytes, with a quarter of a node's length split, 4 a copy, as
// the ext3 benchmark prices a plain page copy's (308 x 2 / 64 + 4 / 4 = 10;
// the argument priced the user copy's line rate with its line zeroings, 33,
// and then the split with the frame of the sixteen registers, 12, which a
// direct call's saved registers are not); a quarter of the node's 60-byte
// body CRC (60 x 13 / 16 = 48); and a quarter of the node's two calls through
// pointers, the flash's read and the compressor's, each its slot loaded, the
// move to CTR, the branch and the return (2 x 5 / 4 = 2; left out before).
//
// Beyond that the read takes the fragment's look-up, the node's buffers,
// the inflate lock and the compressor registry's holds, and the frames of
// the calls between them.
//
// Floor 4511 a KiB moved, collecting a block of fifteen one-node files whose
// nodes are 4 KiB each, seven of them live: the node is the last of its file,
// which the collector copies as it is, a quarter of a node a KiB. Its 4096
// bytes come from the device into the collector's buffer by a plain copy, as
// the ext3 benchmark prices a page's: 64 load-multiple and 64 store-multiple
// pairs of sixteen words whose displacements reach the whole node from the
// two bases, and the length split (132 / 4 = 33; the argument priced the
// user copy's line rate with its line zeroings, 112, where a plain copy
// zeroes no line, and then the frame of the sixteen registers, 8, which a
// direct call's saved registers are not); the node's read and its copy's
// write are the flash's operations, each a call through its slot, loaded,
// moved to CTR, branched to and returned from (2 x 5 / 4 = 2; left out
// before); the copy checks the
// header, body and data CRCs over the whole node at 13 a word, the body's
// going on from the header's past its 8 bytes and the header's the constant
// of its magic and type xored with its length word's (4084 x 13 / 4 / 4 =
// 3318; the argument counted 4096 bytes, then 4088); programming the RAM
// flash device clears bits a word at a time, both words loaded, and-ed and
// stored (1024 x 4 / 4 = 1024); and a quarter of a node's bookkeeping (537 /
// 4 = 134: the pass's alloc_sem taken and released at the page cache write's
// price for a pair with the mutex debugging, as the create benchmark prices
// it, 46; the erase completion lock at the transmit floor's price of a
// checked pair, held from the check phase's test of the unchecked bytes
// through the choice of the block's next live node, and again for the
// reservation, the copy's record, the old node's obsoleting and the erase
// test at the pass's end, 5 x 38 = 190, and the inode cache lock for the
// copying state and for its end with the sleepers' wake-up, 2 x 38 = 76,
// the states stored 2 and the sleepers' queue tested empty 3; the node's
// buffer from its slab cache and back at the kmalloc pair's floor, 39; the
// reservation from the block being written, the free size tested and taken
// 8 and the reference slot after the block's last one taken 6; the copy's
// reference recorded, 20, as the create benchmark itemises a written node's;
// the space accounting checked after the record and after the obsoleting,
// 2 x 28, as there; the old node's obsoleting, the reference's state tested
// for unchecked 3, the block's and the mount's used sizes lowered 6, the
// block's dirty size and the block against nextblock tested 6, the block's
// and the mount's dirty sizes raised 6, the block's list tested against the
// empty list of bad blocks 3, the state set 3 and the refiling's tests of
// nextblock, of the block's used size and of the block being collected 9;
// the pass's own steps, the unchecked bytes loaded and tested 3, the block
// being collected and its used size tested 6, its dirty size kept 1, the
// stale node before the live one passed and the live one found 8 and kept 1,
// the node's inode link tested and its cache entry found at the chain's end
// 6, the entry's state and the node's tested 6, the dirty size compared
// after the copy 3 and the block's used size tested at the end 6; the
// copy's checks beyond the CRCs, the three stored CRCs loaded, compared and
// branched on 9, the header's word compared with the inode node's 3 and the
// stored length bounded 3; the argument counted 72 a node, the reservation
// 8, the reference 8, the obsoleting 12, the alloc_sem pair 40 and the old
// header's valid bit cleared on flash 4, which a read-only mount leaves
// alone, and left out the buffer, the spin locks and the accounting checks).
//
// Floor 3415 a KiB, reading a plain file: the data CRC of the KiB at the
// table CRC's 13 a word (1024 x 13 / 4 = 3328), its bytes copied from the
// device into the page by a plain copy, as the ext3 benchmark prices a
// page's, 64 load-multiple and 64 store-multiple pairs of sixteen words whose
// displacements reach the whole page from the two bases and the length
// split, a quarter of the page's (132 / 4 = 33; the argument priced the
// user copy's line rate with its line zeroings, 112, and then the frame of
// the sixteen registers, 8, which a direct call's saved registers are not),
// and a quarter of a 4 KiB node's 60-byte body CRC (60 x 13 / 16 = 48), of
// the fragment found for its page (20 / 4 = 5: the tree descended two
// levels and the range compared) and of the node's read, a call through
// the flash's slot, loaded, moved to CTR, branched to and returned from
// (5 / 4 = 1; left out before).
#include <asm/time.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/fs/jffs2/jffs2_fixture.h>
#include <tests/kernel/lib/zlib_area.h>
#include <tests/user/fs/jffs2/jffs2_text.h>
#include <xumel/err.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/mount.h>
#include <xumel/vmalloc.h>
#include <zlib.h>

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
    xtest_bench("JFFS2 mount scan and build of 2 MiB of small files, a node", ticks, nodes, 323);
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
    xtest_bench("JFFS2 read of a 1 MiB plain file, a KiB", ticks, size >> 10, 3415);
    jffs2_release_inode_info(&r.c, f);
    kfree(f);
    kfree(page);
    rig_free(&r);
}

// The streams of a laid-out zlib file, one a page, back to back.
struct zlib_streams {
    u8 *data;
    u32 len[256];
    u32 count;
};

// Lays out a 1 MiB file of the benchmarks' text in zlib nodes of a page
// each, from block 0 on, keeping their streams in zs; the number of the
// block after the last node.
static u32 put_zlib_file(jffs2_ram_rig *r, u32 ino, u32 size, u32 *packed, zlib_streams *zs) {
    u8 *text = (u8 *)vmalloc(size);
    if (!text)
        return 0;
    jffs2_fill_text(text, size);
    u32 b = 0, o = 0;
    *packed = 0;
    for (u32 ofs = 0; ofs < size; ofs += PAGE_SIZE) {
        u8 *out;
        u32 plain = PAGE_SIZE, stored = PAGE_SIZE;
        u16 type = jffs2_compress_block(&r->c, nullptr, text + ofs, &out, &plain, &stored);
        if (type != JFFS2_CTYPE_ZLIB || plain != PAGE_SIZE) {
            jffs2_compr_buf_release(out, text + ofs);
            vfree(text);
            return 0;
        }
        if (o + 68 + stored > EB) {
            b++;
            o = 0;
        }
        u8 *at = r->ram->mem + b * EB + o;
        o += put_inode_at(at, ino, 1 + ofs / PAGE_SIZE, S_IFREG | 0644, ofs, size, out, stored);
        jffs2_raw_inode *ri = (jffs2_raw_inode *)at;
        ri->ctype = JFFS2_CTYPE_ZLIB;
        ri->plain_len = cpu_to_be32(PAGE_SIZE);
        ri->body_crc = cpu_to_be32(jffs2_inode_crc(ri));
        memcpy(zs->data + *packed, out, stored);
        zs->len[zs->count++] = stored;
        *packed += stored;
        jffs2_compr_buf_release(out, text + ofs);
    }
    vfree(text);
    return b + 1;
}

// zlib's own work on the streams: each inflated into a page by the calls
// the reader makes, raw past its two-byte header, from a work area handed
// out in steps; the time base's ticks of the zlib calls alone, or 0 when a
// page does not come back as the text.
static u64 zlib_alone_ticks(const zlib_streams *zs, const u8 *want, u8 *page) {
    zlib_bump area = { (u8 *)vmalloc(64 << 10), 0, 64 << 10 };
    if (!area.base)
        return 0;
    u64 ticks = 0;
    const u8 *in = zs->data;
    bool good = true;
    for (u32 i = 0; i < zs->count && good; in += zs->len[i], i++) {
        z_stream s;
        zlib_bump_stream(&s, &area);
        s.next_in = (Bytef *)in + 2;
        s.avail_in = zs->len[i] - 2;
        s.next_out = page;
        s.avail_out = PAGE_SIZE;
        int wbits = -((in[0] >> 4) + 8), ret;
        u64 t0 = get_tb();
        if (inflateInit2(&s, wbits) != Z_OK) {
            good = false;
            break;
        }
        while ((ret = inflate(&s, Z_FINISH)) == Z_OK)
            ;
        inflateEnd(&s);
        ticks += get_tb() - t0;
        good = ret == Z_STREAM_END && s.total_out == PAGE_SIZE &&
               !memcmp(page, want + i * PAGE_SIZE, PAGE_SIZE);
    }
    vfree(area.base);
    return good ? ticks : 0;
}

static void jffs2_zlib_read_bench(xtest *t) {
    jffs2_ram_rig r;
    XT_ASSERT(t, rig_init(&r, BLOCKS));
    const u32 size = 1 << 20;
    u32 packed;
    zlib_streams *zs = (zlib_streams *)kzalloc(sizeof(*zs), GFP_KERNEL);
    XT_ASSERT(t, zs);
    zs->data = (u8 *)vmalloc(size);
    XT_ASSERT(t, zs->data);
    u32 b = put_zlib_file(&r, 2, size, &packed, zs);
    XT_ASSERT(t, b && b < BLOCKS);
    put_dirent(r.ram->mem + b * EB, 1, 1, 2, "text", DT_REG);
    XT_ASSERT(t, jffs2_mount_build(&r.c) == 0);
    jffs2_i *f = (jffs2_i *)kzalloc(sizeof(*f), GFP_KERNEL);
    u8 *page = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    u8 *want = (u8 *)vmalloc(size);
    XT_ASSERT(t, f && page && want);
    jffs2_fill_text(want, size);
    mutex_init(&f->sem);
    jffs2_raw_inode latest;
    mutex_lock(&f->sem);
    XT_EXPECT_EQ(t, jffs2_do_read_inode(&r.c, f, 2, &latest), 0);
    u64 ticks = 0;
    u32 bad = 0;
    int err = 0;
    for (u32 ofs = 0; ofs < size && !err; ofs += PAGE_SIZE) {
        u64 t0 = get_tb();
        err = jffs2_read_file_range(&r.c, f, page, ofs, PAGE_SIZE);
        ticks += get_tb() - t0;
        bad += memcmp(page, want + ofs, PAGE_SIZE) != 0;
    }
    mutex_unlock(&f->sem);
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT_EQ(t, bad, 0u);
    XT_EXPECT_EQ(t, packed, 315439u); // as the floor counts
    u64 alone = zlib_alone_ticks(zs, want, page);
    XT_EXPECT(t, alone != 0);
    unsigned long zlib_kib = (unsigned long)(alone * 5 / 2 / (size >> 10));
    printk(KERN_INFO "jffs2_bench: zlib alone inflates the file's streams at %lu instructions a KiB\n",
           zlib_kib);
    xtest_bench("JFFS2 read of a 1 MiB zlib file of text, a KiB", ticks, size >> 10, zlib_kib + 1061);
    jffs2_release_inode_info(&r.c, f);
    kfree(f);
    kfree(page);
    vfree(want);
    vfree(zs->data);
    kfree(zs);
    rig_free(&r);
}

#define GC_BLOCKS 8u
#define GC_FILES 15u
#define GC_DATA (4096u - 68u) // a node of 4 KiB

// One collection pass after another over a block of fifteen one-page
// files, eight of them written again in another block, until the block
// holds nothing live: the node of each of the seven others is the last of
// its file, which the collector copies as it is.
static void jffs2_gc_pass_bench(xtest *t) {
    mtd_ram *ram = mtd_ram_new("jffs2-gc-bench", GC_BLOCKS * EB, EB);
    XT_ASSERT(t, ram);
    u32 at[GC_BLOCKS];
    for (u32 b = 0; b < GC_BLOCKS; b++)
        at[b] = put_marker(ram->mem + b * EB);
    u8 *page = (u8 *)kmalloc(GC_DATA, GFP_KERNEL);
    XT_ASSERT(t, page);
    jffs2_fill_random(page, GC_DATA);
    u32 live = 0;
    for (u32 i = 0; i < GC_FILES; i++) {
        char name[8];
        snprintf(name, sizeof(name), "f%02u", i);
        at[0] += put_dirent(ram->mem + at[0], 1, 1 + i, 2 + i, name, DT_REG);
        page[0] = (u8)i;
        at[2] += put_inode_at(ram->mem + 2 * EB + at[2], 2 + i, 1, S_IFREG | 0644, 0, GC_DATA,
                              page, GC_DATA);
        if (i % 2) {
            live += 68 + GC_DATA;
            continue;
        }
        at[1] += put_inode_at(ram->mem + EB + at[1], 2 + i, 2, S_IFREG | 0644, 0, GC_DATA, page,
                              GC_DATA);
    }
    kfree(page);
    for (u32 b = 1; b <= 2; b++) {
        put_header(ram->mem + b * EB + at[b], JFFS2_NODETYPE_PAD, EB - at[b]);
        at[b] = EB;
    }
    XT_ASSERT(t, add_mtd_device(&ram->mtd) == 0);
    char name[16];
    snprintf(name, sizeof(name), "mtd%d", ram->mtd.slot_no);
    vfsmount *m = do_kern_mount("jffs2", MS_RDONLY, name, nullptr);
    XT_ASSERT(t, !IS_ERR(m));
    jffs2_mount_info *c = JFFS2_SB_INFO(m->mnt_sb);
    jffs2_eblock *jeb = &c->eblocks[2];
    {
        spin_guard g(&c->erase_completion_lock);
        list_del_init(&jeb->link);
        c->gc_eblock = jeb;
        jeb->gc_node = jeb->first_ref;
    }
    // The check phase first, untimed: its passes CRC-check the files.
    int ret = 0;
    for (u32 i = 0; i < 4 * GC_FILES && c->pending_check_size && ret >= 0; i++)
        ret = jffs2_garbage_collect_pass(c);
    XT_EXPECT_EQ(t, c->pending_check_size, 0u);
    XT_EXPECT_EQ(t, jeb->used_size, 12 + live); // the clean marker and the live nodes
    u32 passes = 0;
    u64 t0 = get_tb();
    while (jeb->used_size && passes < 2 * GC_FILES && ret >= 0) {
        ret = jffs2_garbage_collect_pass(c);
        passes++;
    }
    u64 ticks = get_tb() - t0;
    XT_EXPECT_EQ(t, ret, 0);
    XT_EXPECT_EQ(t, jeb->used_size, 0u);
    XT_EXPECT_EQ(t, passes, 1 + GC_FILES / 2); // the marker's too
    xtest_bench("JFFS2 collection of a half-dirty block, a KiB moved", ticks, live >> 10, 4511);
    mntput(m);
    del_mtd_device(&ram->mtd);
    mtd_ram_free(ram);
}

XTEST_SUITE(jffs2_bench, XTEST_CASE(jffs2_scan_bench), XTEST_CASE(jffs2_plain_read_bench),
            XTEST_CASE(jffs2_zlib_read_bench), XTEST_CASE(jffs2_gc_pass_bench));
