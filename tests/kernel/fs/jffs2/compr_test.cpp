// JFFS2's compressors: the rtime cases, zlib both ways, the choice by
// priority, and decompression by type.
#include <tests/kernel/framework/xtest.h>
#include <fs/jffs2/jffs2_internal.h>
#include <xumel/slab.h>
#include <xumel/string.h>

static void jffs2_rtime_cases(xtest *t) {
    struct {
        const char *in;
        int ok;
        const u8 out[8];
        u32 outlen;
    } cases[] = {
        {"aaaa", 1, {0x61, 3}, 2},
        {"abcabcabc", 1, {0x61, 0, 0x62, 0, 0x63, 6}, 6},
        {"abab", 0, {}, 0},
    };
    for (auto &k : cases) {
        u32 len = (u32)strlen(k.in);
        u8 out[16], back[16];
        u32 src = len, dst = len;
        int ret = jffs2_rtime_pack((const u8 *)k.in, out, &src, &dst);
        XT_EXPECT_EQ(t, ret == 0, k.ok == 1);
        if (ret)
            continue;
        XT_EXPECT_EQ(t, dst, k.outlen);
        XT_EXPECT_EQ(t, src, len);
        XT_EXPECT(t, !memcmp(out, k.out, k.outlen));
        XT_EXPECT_EQ(t, jffs2_rtime_unpack(out, back, dst, len), 0);
        XT_EXPECT(t, !memcmp(back, k.in, len));
    }
    // Runs stop at 255 and at the end of the input: 600 bytes 0x61 give
    // three pairs; an output of 2 bytes takes the first run of aaaabbbb.
    static u8 run[600], packed[8], again[600];
    memset(run, 0x61, sizeof(run));
    u32 src = sizeof(run), dst = sizeof(packed);
    XT_EXPECT_EQ(t, jffs2_rtime_pack(run, packed, &src, &dst), 0);
    static const u8 want[] = {0x61, 255, 0x61, 255, 0x61, 87};
    XT_EXPECT_EQ(t, src, (u32)sizeof(run));
    XT_EXPECT_EQ(t, dst, (u32)sizeof(want));
    XT_EXPECT(t, !memcmp(packed, want, sizeof(want)));
    XT_EXPECT_EQ(t, jffs2_rtime_unpack(packed, again, dst, sizeof(again)), 0);
    XT_EXPECT(t, !memcmp(again, run, sizeof(run)));
    src = 8, dst = 2;
    XT_EXPECT_EQ(t, jffs2_rtime_pack((const u8 *)"aaaabbbb", packed, &src, &dst), 0);
    XT_EXPECT_EQ(t, src, 4u);
    XT_EXPECT_EQ(t, dst, 2u);
    XT_EXPECT(t, packed[0] == 0x61 && packed[1] == 3);
    // A run that claims more than the output holds stops at its end, and a
    // stream cut short leaves the rest alone.
    u8 bad[] = {0x61, 200, 0x62};
    u8 out[8];
    memset(out, 0xee, sizeof(out));
    XT_EXPECT_EQ(t, jffs2_rtime_unpack(bad, out, sizeof(bad), 4), 0);
    XT_EXPECT(t, out[0] == 0x61 && out[3] == 0x61 && out[4] == 0xee);
}

static void fill_random(u8 *p, u32 n, u32 seed) {
    for (u32 i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        p[i] = (u8)(seed >> 16);
    }
}

// rtime as its steps read, a byte at a time with every bound tested.
static int rtime_pack_steps(const u8 *in, u8 *out, u32 *srclen, u32 *dstlen) {
    s16 pos[256] = {};
    u32 ip = 0, op = 0;
    while (ip < *srclen && op + 2 <= *dstlen) {
        u8 v = in[ip++];
        out[op++] = v;
        u32 b = (u16)pos[v];
        pos[v] = (s16)ip;
        u32 r = 0;
        while (b < ip && ip < *srclen && in[ip] == in[b] && r < 255)
            ip++, b++, r++;
        out[op++] = (u8)r;
    }
    if (op >= ip)
        return -1;
    *srclen = ip;
    *dstlen = op;
    return 0;
}

// The packer gives what the steps give: inputs of few runs and of many,
// long and short, cut by every kind of output room (even, odd, a pair, the
// input's length), and runs ending at the input's last byte.
static void jffs2_rtime_as_steps(xtest *t) {
    const u32 n = 1500;
    u8 *in = (u8 *)kmalloc(n, GFP_KERNEL), *a = (u8 *)kmalloc(n, GFP_KERNEL),
       *b = (u8 *)kmalloc(n, GFP_KERNEL);
    XT_ASSERT(t, in && a && b);
    struct {
        u32 len, room, alphabet; // alphabet 0: runs of one byte value
    } cases[] = {
        {n, n, 256}, {n, 999, 256}, {n, n, 4},   {n, n, 2},   {n, 999, 4}, {n, 1000, 3},
        {n, 2, 4},   {n, 3, 4},     {300, n, 0}, {256, n, 0}, {5, 5, 2},   {2, 2, 0},
        {1, 2, 1},
    };
    u32 seed = 7;
    for (auto &k : cases) {
        for (u32 i = 0; i < k.len; i++) {
            seed = seed * 1103515245 + 12345;
            in[i] = k.alphabet ? (u8)((seed >> 16) % k.alphabet) : 0x5a;
        }
        u32 sa = k.len, da = k.room, sb = k.len, db = k.room;
        memset(a, 0xee, n);
        memset(b, 0xee, n);
        int ra = jffs2_rtime_pack(in, a, &sa, &da);
        int rb = rtime_pack_steps(in, b, &sb, &db);
        XT_EXPECT_EQ(t, ra, rb);
        // Nothing is written past the room, whether or not the data shrinks.
        u32 past = 0;
        for (u32 i = k.room; i < n; i++)
            past += a[i] != 0xee;
        XT_EXPECT_EQ(t, past, 0u);
        if (ra || rb)
            continue;
        XT_EXPECT_EQ(t, sa, sb);
        XT_EXPECT_EQ(t, da, db);
        XT_EXPECT(t, !memcmp(a, b, n));
    }
    kfree(in);
    kfree(a);
    kfree(b);
}

static void jffs2_compress_choice(xtest *t) {
    const u32 n = 4096;
    u8 *data = (u8 *)kmalloc(n, GFP_KERNEL);
    u8 *back = (u8 *)kmalloc(n, GFP_KERNEL);
    XT_ASSERT(t, data && back);
    // Zeros: zlib, the first by priority, wins.
    memset(data, 0, n);
    u8 *out;
    u32 dlen = n, clen = n;
    u16 type = jffs2_compress_block(nullptr, nullptr, data, &out, &dlen, &clen);
    XT_EXPECT_EQ(t, type, JFFS2_CTYPE_ZLIB);
    XT_EXPECT_EQ(t, dlen, n);
    XT_EXPECT(t, clen < 100);
    memset(back, 0xaa, n);
    XT_EXPECT_EQ(t, jffs2_decompress(nullptr, nullptr, type, out, back, clen, n), 0);
    XT_EXPECT(t, !memcmp(back, data, n));
    // The user byte in the high half is ignored for the known types.
    memset(back, 0xaa, n);
    XT_EXPECT_EQ(t, jffs2_decompress(nullptr, nullptr, 0x0106, out, back, clen, n), 0);
    XT_EXPECT(t, !memcmp(back, data, n));
    jffs2_compr_buf_release(out, data);
    XT_EXPECT_EQ(t, jffs2_decompress(nullptr, nullptr, 0x0107, data, back, 10, 10), -EIO);
    XT_EXPECT_EQ(t, jffs2_decompress(nullptr, nullptr, 3, data, back, 10, 10), -EIO);

    // Random data shrinks with neither: stored plain, as much as fits.
    fill_random(data, n, 7);
    dlen = n;
    clen = 1000;
    type = jffs2_compress_block(nullptr, nullptr, data, &out, &dlen, &clen);
    XT_EXPECT_EQ(t, type, JFFS2_CTYPE_PLAIN);
    XT_EXPECT(t, out == data);
    XT_EXPECT_EQ(t, dlen, 1000u);

    // Text with a little room: zlib takes only what its output holds.
    for (u32 i = 0; i < n; i++)
        data[i] = (u8)("the quick brown fox "[i % 20] + (i / 512));
    dlen = n;
    clen = 64;
    type = jffs2_compress_block(nullptr, nullptr, data, &out, &dlen, &clen);
    XT_EXPECT_EQ(t, type, JFFS2_CTYPE_ZLIB);
    XT_EXPECT(t, dlen < n && clen <= 64);
    XT_EXPECT_EQ(t, jffs2_zlib_unpack(out, back, clen, dlen), 0);
    XT_EXPECT(t, !memcmp(back, data, dlen));
    jffs2_compr_buf_release(out, data);

    // Holes read as zeros; plain data is copied.
    memset(back, 0xaa, 16);
    XT_EXPECT_EQ(t, jffs2_decompress(nullptr, nullptr, JFFS2_CTYPE_ZEROS, data, back, 0, 16), 0);
    XT_EXPECT(t, back[0] == 0 && back[15] == 0);
    kfree(data);
    kfree(back);
}

// A compressor that holds the registry's use count while it runs.
static jffs2_compr_ops *busy_self;
static int busy_result;
static int busy_compress(const u8 *in, u8 *out, u32 *srclen, u32 *dstlen) {
    busy_result = jffs2_compr_remove(busy_self);
    return -1;
}

static void jffs2_compr_in_use(xtest *t) {
    static jffs2_compr_ops busy = {.rank = 100, .name = "busy", .ctype = 0x77,
                                   .compress = busy_compress};
    static jffs2_compr_ops noname = {.rank = 1};
    XT_EXPECT_EQ(t, jffs2_compr_add(&noname), -1);
    busy_self = &busy;
    XT_EXPECT_EQ(t, jffs2_compr_add(&busy), 0);
    u8 data[64] = {};
    u8 *out;
    u32 dlen = 64, clen = 64;
    XT_EXPECT_EQ(t, jffs2_compress_block(nullptr, nullptr, data, &out, &dlen, &clen),
                 JFFS2_CTYPE_ZLIB);
    jffs2_compr_buf_release(out, data);
    XT_EXPECT_EQ(t, busy_result, -1); // in use while it ran
    XT_EXPECT_EQ(t, jffs2_compr_remove(&busy), 0);
}

XTEST_SUITE(jffs2_compr, XTEST_CASE(jffs2_rtime_cases), XTEST_CASE(jffs2_rtime_as_steps),
            XTEST_CASE(jffs2_compress_choice), XTEST_CASE(jffs2_compr_in_use));
