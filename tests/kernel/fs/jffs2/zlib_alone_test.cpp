// zlib alone on the data of the JFFS2 write benchmark: the same 1 MiB of
// random bytes and of text, each page packed by the calls the zlib
// compressor makes for a page node with a page of room, timed around
// zlib's calls only. The write benchmark runs this suite through
// /proc/xtest and reads the line it prints for its floors:
//   jffs2_zlib_alone: random R text T
// in instructions a KiB.
#include <asm/time.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/fs/jffs2/jffs2_fixture.h>
#include <tests/kernel/lib/zlib_area.h>
#include <tests/user/fs/jffs2/jffs2_text.h>
#include <xumel/kernel.h>
#include <xumel/vmalloc.h>
#include <zlib.h>

static const u32 ALONE_BYTES = 1 << 20;
static const u32 DEFLATE_AREA = (1u << 17) + (1u << 17) + 16384;

// The ticks of zlib packing each page of data as the compressor does:
// level 3, a 15-bit window, memory level 8, partial flushes while the
// output stays 12 bytes short of the room, then the finish. packed counts
// the pages it made smaller; 0 when the area cannot be had.
static u64 deflate_alone(const u8 *data, u8 *out, u32 *packed) {
    zlib_bump area = { (u8 *)vmalloc(DEFLATE_AREA), 0, DEFLATE_AREA };
    if (!area.base)
        return 0;
    u64 ticks = 0;
    *packed = 0;
    for (u32 ofs = 0; ofs < ALONE_BYTES; ofs += PAGE_SIZE) {
        z_stream s;
        zlib_bump_stream(&s, &area);
        u32 srclen = PAGE_SIZE, dstlen = PAGE_SIZE;
        u64 t0 = get_tb();
        if (deflateInit2(&s, 3, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            break;
        s.next_in = (Bytef *)data + ofs;
        s.next_out = out;
        int ret = Z_OK;
        while (s.total_out < dstlen - 12 && s.total_in < srclen) {
            u32 room = dstlen - 12 - (u32)s.total_out;
            u32 left = srclen - (u32)s.total_in;
            s.avail_in = left < room ? left : room;
            s.avail_out = room;
            if ((ret = deflate(&s, Z_PARTIAL_FLUSH)) != Z_OK)
                break;
        }
        if (ret == Z_OK) {
            s.avail_out += 12;
            s.avail_in = 0;
            ret = deflate(&s, Z_FINISH);
        }
        deflateEnd(&s);
        ticks += get_tb() - t0;
        if (ret == Z_STREAM_END && s.total_out < s.total_in)
            (*packed)++;
    }
    vfree(area.base);
    return ticks;
}

static void jffs2_zlib_alone_run(xtest *t) {
    u8 *data = (u8 *)vmalloc(ALONE_BYTES);
    u8 *out = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    XT_ASSERT(t, data && out);
    u32 packed_random, packed_text;
    jffs2_fill_random(data, ALONE_BYTES);
    u64 random = deflate_alone(data, out, &packed_random);
    jffs2_fill_text(data, ALONE_BYTES);
    u64 text = deflate_alone(data, out, &packed_text);
    // No page of random bytes packs; every page of text does.
    XT_EXPECT_EQ(t, packed_random, 0u);
    XT_EXPECT_EQ(t, packed_text, ALONE_BYTES / PAGE_SIZE);
    XT_EXPECT(t, random && text);
    u32 kib = ALONE_BYTES >> 10;
    printk(KERN_INFO "jffs2_zlib_alone: random %lu text %lu\n", (unsigned long)(random * 5 / 2 / kib),
           (unsigned long)(text * 5 / 2 / kib));
    kfree(out);
    vfree(data);
}

XTEST_SUITE(jffs2_zlib_alone, XTEST_CASE(jffs2_zlib_alone_run));
