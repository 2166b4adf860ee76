// The board-information record: what the scan copies from crafted records
// of each version, what it refuses from impossible ones, and the
// crash-kernel size it sets.
#include <arch/powerpc/platforms/85xx/board_internal.h>
#include <asm/page.h>
#include <asm/prom.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/fdt_blob.h>
#include <tests/kernel/framework/log_text.h>
#include <arch/powerpc/platforms/85xx/bdinfo_internal.h>

// The monitor's memory as the record describes it: the record, its version
// text, environment and blocks A and B, in one RAM area.
struct monitor_area {
    u8 rec[BOARD_INFO_SIZE];
    char text[600];
    char env[2048];
    u8 block_a[KELDA_BVER_A];
    u8 block_b[KELDA_BVER_B];
};
alignas(8) static monitor_area mon;

static u32 pa(const void *p) { return (u32)__pa(p); }
static void put32(u32 off, u32 v) { fdt_blob::put32(mon.rec + off, v); }
static u32 rec_word(const u8 *r, u32 off) { return fdt_blob::get32(r + off); }

// A record of this version with every block filled in.
static void record_make(u16 version) {
    memset(&mon, 0, sizeof(mon));
    put32(BI_MEMSIZE, 0x10000000);
    put32(BI_CCSRBAR, 0xe0000000);
    mon.rec[BI_VERSION] = version >> 8;
    mon.rec[BI_VERSION + 1] = version;
    put32(BI_ISORD_START, 0x03800000);
    put32(BI_ISORD_END, 0x03900000);
    strcpy(mon.text, "monitor 2.5");
    put32(BI_MONITOR_VERSION, pa(mon.text));
    static const char env[] = "NEVRA_DUAL_NEV\0001\0OTHER\0x\0";
    memcpy(mon.env, env, sizeof(env));
    put32(BI_ENV, pa(mon.env));
    put32(BI_ENV_LEN, sizeof(env));
    memset(mon.block_a, 0xa5, sizeof(mon.block_a));
    memset(mon.block_b, 0x5b, sizeof(mon.block_b));
    put32(BI_BLOCK_A, pa(mon.block_a));
    put32(BI_BLOCK_B, pa(mon.block_b));
    memset(mon.rec + 0x1a8, 0xee, BOARD_INFO_SIZE - 0x1a8);
}

// The state the scan writes, put back when the case ends.
struct bdinfo_guard {
    static u8 info[BOARD_INFO_SIZE];
    static char env[KELDA_ENV_SIZE];
    static u8 bver[sizeof(kelda_bver)];
    u32 ccsr = qel_ccsrbar;
    unsigned long is = isord_start, ie = isord_end;
    resource crash = crashk_res;
    bdinfo_guard() {
        memcpy(info, board_info, sizeof(info));
        memcpy(env, kelda_env, sizeof(env));
        memcpy(bver, kelda_bver, sizeof(bver));
        // As before any record was read.
        memset(board_info, 0, sizeof(board_info));
        memset(kelda_env, 0, sizeof(kelda_env));
        strcpy(kelda_env, "KLDA_ENV_VAR=FALSE");
        memset(kelda_bver, 0, sizeof(kelda_bver));
        isord_start = isord_end = 0;
        crashk_res.start = crashk_res.end = 0;
    }
    ~bdinfo_guard() {
        memcpy(board_info, info, sizeof(info));
        memcpy(kelda_env, env, sizeof(env));
        memcpy(kelda_bver, bver, sizeof(bver));
        qel_ccsrbar = ccsr;
        isord_start = is;
        isord_end = ie;
        crashk_res = crash;
    }
};
u8 bdinfo_guard::info[BOARD_INFO_SIZE];
char bdinfo_guard::env[KELDA_ENV_SIZE];
u8 bdinfo_guard::bver[sizeof(kelda_bver)];

static int scan_chosen(unsigned long node, const char *uname, int depth, void *data) {
    if (depth != 1 || strcmp(uname, "chosen"))
        return 0;
    board_bdinfo_scan(node);
    return 1;
}

// Scans a tree whose chosen node names the record at phys (cells: how
// many cells the property has, the address last; 0 leaves it out).
static void scan(u32 phys, u32 cells = 1) {
    static fdt_blob b;
    b.start(17);
    b.begin("");
    b.begin("chosen");
    u32 prop[2] = { 0, phys };
    if (cells == 2)
        b.prop_cells("xumel,bdinfo", prop, 2);
    else if (cells == 1)
        b.prop_cells("xumel,bdinfo", prop + 1, 1);
    else if (cells == 3)
        b.prop("xumel,bdinfo", &phys, 2); // too short for an address
    b.end();
    b.end();
    boot_blob_swap swap(b.finish());
    fdt_scan_nodes(scan_chosen, nullptr);
}

static void bdinfo_full_record(xtest *t) {
    bdinfo_guard g;
    record_make(7);
    scan(pa(mon.rec), 2);
    XT_EXPECT_EQ(t, qel_ccsrbar, 0xe0000000u);
    XT_EXPECT_EQ(t, isord_start, 0xc3800000ul);
    XT_EXPECT_EQ(t, isord_end, 0xc3900000ul);
    XT_EXPECT_STREQ(t, (const char *)kelda_bver, "monitor 2.5");
    XT_EXPECT_STREQ(t, kelda_env, "NEVRA_DUAL_NEV");
    XT_EXPECT_STREQ(t, kelda_env + 15, "1");
    XT_EXPECT_STREQ(t, kelda_env + 17, "OTHER");
    XT_EXPECT_EQ(t, kelda_bver[KELDA_BVER_TEXT], 0xa5);
    XT_EXPECT_EQ(t, kelda_bver[KELDA_BVER_TEXT + KELDA_BVER_A - 1], 0xa5);
    XT_EXPECT_EQ(t, kelda_bver[KELDA_BVER_TEXT + KELDA_BVER_A], 0x5b);
    XT_EXPECT_EQ(t, kelda_bver[sizeof(kelda_bver) - 1], 0x5b);
    XT_EXPECT(t, __res == board_info);
    XT_EXPECT_EQ(t, memcmp(board_info, mon.rec, 0x1a8), 0);
    // The pointers lead into the copy, and what they point at is cleared.
    static const struct {
        u32 at, target;
    } ptrs[] = { { 0x1a8, 0x1c0 }, { 0x1ac, 0x1e0 }, { 0x1b0, 0x3e0 }, { 0x5e0, 0x5f0 },
                 { 0x5e4, 0x611 } };
    for (const auto &p : ptrs)
        XT_EXPECT_EQ(t, rec_word(board_info, p.at), (u32)(unsigned long)(board_info + p.target));
    bool cleared = true;
    for (u32 off = 0x1b4; off < 0x5e0; off++)
        cleared &= board_info[off] == 0;
    for (u32 off = 0x5e8; off < 0x632; off++)
        cleared &= board_info[off] == 0;
    XT_EXPECT(t, cleared);
    // Bytes past the record's last buffer are copied as they are.
    XT_EXPECT_EQ(t, board_info[0x632], 0xee);
}

// What each version of the record carries.
static void bdinfo_versions(xtest *t) {
    static const struct {
        u16 version;
        u32 env_len; // 0: the record's own
        bool text, env, blocks, v7;
        u32 env_len_after;
    } cases[] = {
        { 2, 0, false, false, false, false, 26 },
        { 3, 0, true, false, false, false, 26 },
        { 4, 0, true, true, false, false, 26 },
        { 4, 2000, true, true, false, false, 1020 }, // cut, and written back
        { 6, 0, true, true, true, false, 26 },
        { 7, 0, true, true, true, true, 26 },
    };
    for (const auto &c : cases) {
        bdinfo_guard g;
        record_make(c.version);
        if (c.env_len)
            put32(BI_ENV_LEN, c.env_len);
        scan(pa(mon.rec));
        bool text = !strcmp((const char *)kelda_bver, "monitor 2.5");
        bool env = !strcmp(kelda_env, "NEVRA_DUAL_NEV");
        bool env_default = !strcmp(kelda_env, "KLDA_ENV_VAR=FALSE");
        bool blocks = kelda_bver[KELDA_BVER_TEXT] == 0xa5;
        bool v7 = board_info[0x1b4] == 0;
        if (text != c.text || env != c.env || env_default == c.env || blocks != c.blocks ||
            v7 != c.v7)
            xtest_fail(t, __FILE__, __LINE__, "version %u: text %d env %d blocks %d v7 %d",
                       c.version, text, env, blocks, v7);
        XT_EXPECT_EQ(t, rec_word(board_info, BI_ENV_LEN), c.env_len_after);
    }
    // Block addresses of 0 leave the blocks empty.
    bdinfo_guard g;
    record_make(5);
    put32(BI_BLOCK_A, 0);
    put32(BI_BLOCK_B, 0);
    scan(pa(mon.rec));
    XT_EXPECT_EQ(t, kelda_bver[KELDA_BVER_TEXT], 0);
    XT_EXPECT_EQ(t, kelda_bver[sizeof(kelda_bver) - 1], 0);
}

// Addresses and sizes no monitor could have written are refused with a
// message; nothing is read from them and the rest of the record still counts.
// The suite runs with low memory (the board's 256 MB) mapped.
static void bdinfo_impossible(xtest *t) {
    static const struct {
        const char *name;
        u32 off, value;
        const char *line;
    } cases[] = {
        { "text beyond memory", BI_MONITOR_VERSION, 0xfffffff0,
          "bdinfo: version text at 0xfffffff0 (0 bytes) lies outside memory" },
        { "environment crossing the end", BI_ENV, 0x0ffffff0,
          "bdinfo: environment at 0x0ffffff0 (26 bytes) lies outside memory" },
        { "block A crossing the end", BI_BLOCK_A, 0x0fff0000,
          "bdinfo: block A at 0x0fff0000 (81920 bytes) lies outside memory" },
        { "isord backwards", BI_ISORD_END, 0x03700000,
          "bdinfo: isord range 0x03800000-0x03700000 is impossible, ignored" },
        { "isord beyond memory", BI_ISORD_END, 0x10001000,
          "bdinfo: isord range 0x03800000-0x10001000 is impossible, ignored" },
    };
    for (const auto &c : cases) {
        bdinfo_guard g;
        record_make(7);
        put32(c.off, c.value);
        u32 mark = log_mark();
        scan(pa(mon.rec));
        if (!log_contains(mark, c.line))
            xtest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", c.name, c.line);
        XT_EXPECT_EQ(t, qel_ccsrbar, 0xe0000000u);
        bool isord = c.off == BI_ISORD_END;
        XT_EXPECT_EQ(t, isord_start, isord ? 0ul : 0xc3800000ul);
        XT_EXPECT_EQ(t, kelda_bver[0] != 0, c.off != BI_MONITOR_VERSION);
        XT_EXPECT_EQ(t, kelda_env[0] != 0, c.off != BI_ENV);
        XT_EXPECT_EQ(t, kelda_bver[KELDA_BVER_TEXT] == 0xa5, c.off != BI_BLOCK_A);
    }
    // A record that runs past the mapping, or a property without a whole
    // address, copies nothing.
    static const struct {
        u32 phys, cells;
    } records[] = { { 0x0ffffc00, 1 }, { 0, 3 } };
    for (const auto &r : records) {
        bdinfo_guard g;
        u32 ccsr = qel_ccsrbar;
        scan(r.phys, r.cells);
        XT_EXPECT_EQ(t, qel_ccsrbar, ccsr);
        XT_EXPECT_EQ(t, board_info_word(BI_MEMSIZE), 0u);
        XT_EXPECT_STREQ(t, kelda_env, "KLDA_ENV_VAR=FALSE");
    }
    XT_EXPECT(t, log_contains("bdinfo: record at 0x0ffffc00 (1592 bytes) lies outside memory"));
}

// Up to 512 MB of RAM a configured crash region gets 42 MB; without a
// configured region nothing is made up.
static void bdinfo_crash_region(xtest *t) {
    static const struct {
        u32 memsize;
        bool record;
        u64 start, end, end_after;
    } cases[] = {
        { 0x20000000, true, 0x08000000, 0x080fffff, 0x08000000 + 0x29fffff },
        { 0x20001000, true, 0x08000000, 0x080fffff, 0x080fffff },
        { 0x10000000, true, 0, 0, 0 },
        { 0x10000000, true, 0x06000000, 0, 0x06000000 + 0x29fffff },
        // No record: the size comes from the empty one, 0.
        { 0, false, 0x08000000, 0x080fffff, 0x08000000 + 0x29fffff },
    };
    for (const auto &c : cases) {
        bdinfo_guard g;
        record_make(7);
        put32(BI_MEMSIZE, c.memsize);
        crashk_res.start = c.start;
        crashk_res.end = c.end;
        scan(pa(mon.rec), c.record ? 1 : 0);
        if (crashk_res.start != c.start || crashk_res.end != c.end_after)
            xtest_fail(t, __FILE__, __LINE__, "memory 0x%x, region 0x%llx-0x%llx: got 0x%llx-0x%llx",
                       c.memsize, c.start, c.end, crashk_res.start, crashk_res.end);
    }
}

XTEST_SUITE(bdinfo, XTEST_CASE(bdinfo_full_record), XTEST_CASE(bdinfo_versions),
            XTEST_CASE(bdinfo_impossible), XTEST_CASE(bdinfo_crash_region));
