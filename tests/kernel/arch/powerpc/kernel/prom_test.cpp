// The early device-tree scan: what it found on the board, the reserve map in
// both layouts, the memory-size and watchdog options, and the device-tree
// helpers of the architecture.
#include <tests/kernel/framework/fdt_blob.h>
#include <tests/kernel/framework/log_text.h>

#include <arch/powerpc/kernel/setup_internal.h>
#include <asm/cputable.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/prom.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <xumel/decompress.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/of.h>
#include <xumel/of_fdt.h>
#include <xumel/sections.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <arch/powerpc/kernel/prom_internal.h>
#include <lib/lib_internal.h>


static const u64 board_ram = 0x10000000;
static const u64 bdinfo_page = 0x03f00000;

// Whether one reserved entry covers [base, base + size).
static bool lmb_reserved_covers(u64 base, u64 size) {
    for (u32 i = 0; i < lmb.reserved.cnt; i++) {
        const lmb_property &r = lmb.reserved.region[i];
        if (r.size && r.base <= base && base + size <= r.base + r.size)
            return true;
    }
    return false;
}

static void prom_board_memory(xtest *t) {
    XT_EXPECT_EQ(t, memstart_addr, 0ull);
    XT_EXPECT_EQ(t, memory_limit, 0ull);
    XT_ASSERT(t, lmb.memory.cnt == 1);
    XT_EXPECT_EQ(t, lmb.memory.region[0].base, 0ull);
    XT_EXPECT_EQ(t, lmb.memory.region[0].size, board_ram);
    XT_EXPECT_EQ(t, lmb_memory_size(), board_ram);
    XT_EXPECT_EQ(t, lmb.rmo_size, board_ram);
    XT_EXPECT_STREQ(t, cmd_line, boot_command_line);
    XT_EXPECT(t, log_contains("Using MPC85xx ADS machine description"));
}

static void prom_board_reservations(xtest *t) {
    XT_EXPECT(t, lmb_reserved_covers(0, __pa(_end)));
    XT_EXPECT(t, lmb_reserved_covers(__pa(fdt_boot_blob), fdt_boot_blob->totalsize));
    XT_EXPECT(t, lmb_reserved_covers(bdinfo_page, 0x1000));
    // The page above the record is free.
    XT_EXPECT(t, !lmb_address_is_reserved(bdinfo_page + 0x1000));
    void *stacks[] = { exc_stack_critical, exc_stack_debug, exc_stack_mcheck };
    for (void *s : stacks) {
        XT_ASSERT(t, s != nullptr);
        XT_EXPECT_EQ(t, (unsigned long)s & (THREAD_SIZE - 1), 0ul);
        XT_EXPECT(t, lmb_reserved_covers(__pa(s), THREAD_SIZE));
    }
    XT_EXPECT(t, stacks[0] != stacks[1] && stacks[1] != stacks[2] && stacks[0] != stacks[2]);
}

static void prom_board_cpu(xtest *t) {
    XT_EXPECT_EQ(t, boot_cpuid, 0);
    XT_EXPECT_EQ(t, boot_cpu_hwid, 0u);
    XT_EXPECT_EQ(t, dcache_bsize, 32u);
    XT_EXPECT_EQ(t, icache_bsize, 32u);
    XT_EXPECT_EQ(t, ucache_bsize, 0u);
    unsigned int thread = 99;
    of_node *cpu = of_get_cpu_node(0, &thread);
    XT_ASSERT(t, cpu != nullptr);
    XT_EXPECT_STREQ(t, cpu->full_name, "/cpus/PowerPC,8548@0");
    XT_EXPECT_EQ(t, thread, 0u);
    // The board's tree describes no further cache level.
    XT_EXPECT(t, cache_node_next_level(cpu) == nullptr);
    of_node_put(cpu);
    XT_EXPECT(t, of_get_cpu_node(1, nullptr) == nullptr);

    static const struct {
        unsigned long addr;
        int above;
    } addrs[] = { { 0, 0 }, { 0xbfffffff, 0 }, { 0xc0000000, 1 }, { 0xffffffff, 1 } };
    for (auto &a : addrs)
        XT_EXPECT_EQ(t, kernel_addr_above_page_offset(a.addr), a.above);
}

// The whole memory-block state, put back when the guard ends.
struct lmb_state_guard {
    static lmb_state saved;
    lmb_state_guard() { saved = lmb; }
    ~lmb_state_guard() { lmb = saved; }
};
inline lmb_state lmb_state_guard::saved;

// The reserve map of a fixture blob, read into an emptied reserved list.
struct rsv_case {
    const char *name;
    bool old_layout;
    u32 words[10];        // the map as written, 32-bit words
    bool truncate;        // the blob ends right after the words
    u64 want[3][2];       // reserved ranges expected, {0, 0} ends
    const char *message;  // expected in the log, or null
};

static void prom_reserve_map_layouts(xtest *t) {
    static fdt_blob b;
    static const u32 self = 0xffffffff; // stands for the blob's own base and size
    static const rsv_case cases[] = {
        { "64-bit pairs", false,
          { 0, 0x01000000, 0, 0x2000, 0x1, 0x00000000, 0, 0x1000, 0, 0 },
          false, { { 0x01000000, 0x2000 }, { 0x100000000ull, 0x1000 } }, nullptr },
        { "old 32-bit pairs, the blob skipped", true,
          { 0x01000000, 0x2000, self, self, 0x02000000, 0x1000, 0, 0 },
          false, { { 0x01000000, 0x2000 }, { 0x02000000, 0x1000 } }, nullptr },
        { "no terminator before the end", false,
          { 0, 0x01000000, 0, 0x2000 },
          true, { { 0x01000000, 0x2000 } }, "Memory reserve map runs past the end" },
    };
    static char log[512];
    for (const rsv_case &c : cases) {
        b.start(17);
        b.begin("");
        b.end();
        for (int i = 0; i < 2; i++)
            b.reserve(0x5000, 0x1000); // room for the map; overwritten below
        boot_param_header *h = b.finish();
        u32 *map = (u32 *)(b.blob + h->off_mem_rsvmap);
        u32 nwords = 0;
        for (u32 w : c.words) {
            map[nwords] = w == self ? (nwords & 1 ? h->totalsize : (u32)__pa(h)) : w;
            nwords++;
        }
        if (c.truncate)
            h->totalsize = h->off_mem_rsvmap + 4 * 4;

        lmb_state_guard g;
        lmb.reserved.cnt = 1;
        lmb.reserved.region[0] = { 0, 0 };
        u32 mark = log_mark();
        early_reserve_map(h);
        u32 n = 0;
        while (n < 3 && c.want[n][1])
            n++;
        bool ok = lmb.reserved.cnt == n;
        for (u32 i = 0; ok && i < n; i++)
            ok = lmb.reserved.region[i].base == c.want[i][0] &&
                 lmb.reserved.region[i].size == c.want[i][1];
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "%s: %u reserved entries, first 0x%llx+0x%llx",
                       c.name, lmb.reserved.cnt, lmb.reserved.region[0].base,
                       lmb.reserved.region[0].size);
        if (c.message)
            XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)), c.message));
    }
}

// Early options parsed from a string, as the command line would give them.
static void early_options(const char *text) {
    static char buf[128];
    strlcpy(buf, text, sizeof(buf));
    early_options_parse(buf);
}

static void prom_mem_option(xtest *t) {
    static const struct {
        const char *option;
        u64 limit;           // ~0: unchanged
        const char *message; // expected in the log, or null
    } cases[] = {
        { "mem=100M", 100ull << 20, nullptr },
        { "mem=1g", 1ull << 30, nullptr },
        { "mem=4097", 0x2000, nullptr }, // rounded up to a page
        { "mem=0x800000", 0x800000, nullptr },
        { "mem=64k", 0x10000, nullptr },
        { "mem=abc", ~0ull, "mem=abc: not a size, ignored" },
        { "mem=12x", ~0ull, "mem=12x: not a size, ignored" },
        { "mem=", ~0ull, "mem= needs a size, ignored" },
        { "mem", ~0ull, "mem= needs a size, ignored" },
        { "mem=18446744073709551616", ~0ull, "size too large, ignored" },
        { "mem=0x10000000000000000", ~0ull, "size too large, ignored" },
        { "mem=17179869184G", ~0ull, "size too large, ignored" },
        { "mem=0xffffffffffffffff", ~0ull, "size too large, ignored" },
    };
    static char log[256];
    u64 saved = memory_limit;
    for (auto &c : cases) {
        const u64 before = 0x1234000;
        memory_limit = before;
        u32 mark = log_mark();
        early_options(c.option);
        u64 want = c.limit == ~0ull ? before : c.limit;
        if (memory_limit != want)
            xtest_fail(t, __FILE__, __LINE__, "%s: limit 0x%llx, want 0x%llx", c.option,
                       memory_limit, want);
        const char *text = log_since(mark, log, sizeof(log));
        if (c.message ? !strstr(text, c.message) : text[0] != '\0')
            xtest_fail(t, __FILE__, __LINE__, "%s: logged \"%s\"", c.option, text);
    }
    memory_limit = saved;
}

static void prom_wdt_options(xtest *t) {
    static const struct {
        const char *option;
        int running;
        u32 period;
    } cases[] = {
        { "wdt=0", 0, 33 },
        { "wdt=1", 1, 33 },
        { "wdt", 1, 33 },
        { "wdt_period=20", 1, 20 },
        { "wdt_period=0x21", 1, 33 },
        { "wdt=0 wdt_period=17", 0, 17 },
    };
    int saved_running = booke_wdt_running;
    u32 saved_period = wdt_period;
    for (auto &c : cases) {
        booke_wdt_running = 1;
        wdt_period = 33;
        early_options(c.option);
        if (booke_wdt_running != c.running || wdt_period != c.period)
            xtest_fail(t, __FILE__, __LINE__, "%s: running %d period %u", c.option,
                       booke_wdt_running, wdt_period);
    }
    booke_wdt_running = saved_running;
    wdt_period = saved_period;
}

// A tree with the nodes the legacy-port and cache helpers look for.
static boot_param_header *helper_tree(fdt_blob &b, bool isa_parent) {
    b.start(17);
    b.begin("");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    b.begin("cpus");
    b.begin("cpu@0"); // names its next cache level
    b.prop_str("device_type", "cpu");
    b.prop_u32("reg", 0);
    b.prop_u32("next-level-cache", 7);
    b.end();
    b.begin("cpu@1"); // has a cache child instead
    b.prop_str("device_type", "cpu");
    b.prop_u32("reg", 1);
    b.begin("cache");
    b.end();
    b.end();
    b.end();
    b.begin("l2-cache-controller@20000");
    b.prop_u32("phandle", 7);
    b.end();
    b.begin("bus");
    b.prop_str("device_type", isa_parent ? "isa" : "pci");
    b.begin("keyboard@60");
    b.prop_str("device_type", "8042");
    b.end();
    b.begin("floppy@3f0");
    b.prop_str("device_type", "fdc");
    b.end();
    b.end();
    b.end();
    return b.finish();
}

static void prom_live_tree_helpers(xtest *t) {
    static fdt_blob b;
    static const struct {
        bool isa;
        int kbd, fdc, other;
    } cases[] = {
        { true, 0, 0, -ENODEV },
        { false, -ENODEV, -ENODEV, -ENODEV },
    };
    for (auto &c : cases) {
        live_tree_swap swap(helper_tree(b, c.isa));
        XT_EXPECT_EQ(t, check_legacy_ioport(0x60), c.kbd);
        XT_EXPECT_EQ(t, check_legacy_ioport(0x3f0), c.fdc);
        XT_EXPECT_EQ(t, check_legacy_ioport(0x2f8), c.other);
    }

    live_tree_swap swap(helper_tree(b, true));
    of_node *cpu0 = of_find_node_by_path("/cpus/cpu@0");
    of_node *cpu1 = of_find_node_by_path("/cpus/cpu@1");
    XT_ASSERT(t, cpu0 && cpu1);
    of_node *next = cache_node_next_level(cpu0);
    XT_EXPECT_STREQ(t, next ? next->full_name : "(none)", "/l2-cache-controller@20000");
    of_node_put(next);
    next = cache_node_next_level(cpu1);
    XT_EXPECT_STREQ(t, next ? next->full_name : "(none)", "/cpus/cpu@1/cache");
    of_node_put(next);
    of_node *l2 = of_find_node_by_path("/l2-cache-controller@20000");
    XT_EXPECT(t, l2 && cache_node_next_level(l2) == nullptr);
    of_node_put(l2);
    of_node_put(cpu0);
    of_node_put(cpu1);
}

// A whole early scan over a fixture: the chosen node's limit and crash
// region, a memory node to skip, and a boot processor found by the loader's
// id among the interrupt servers, re-identified and with adjusted features.
static boot_param_header *scan_tree(fdt_blob &b) {
    b.start(17);
    b.reserve(0x00f00000, 0x1000);
    b.begin("");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    b.begin("chosen");
    b.prop_u32("xumel,memory-limit", 0x0c000000);
    u32 crash = ALIGN_DOWN((u32)__pa(b.blob), 0x1000);
    b.prop_u32("xumel,crashkernel-base", crash);
    b.prop_u32("xumel,crashkernel-size", 0x10000);
    b.end();
    b.begin("memory");
    b.prop_str("device_type", "memory");
    u32 mem[] = { 0, 0x08000000 };
    b.prop_cells("reg", mem, 2);
    b.end();
    b.begin("ibm,dynamic-reconfiguration-memory");
    b.prop_str("device_type", "memory");
    u32 dyn[] = { 0x08000000, 0x100000 };
    b.prop_cells("reg", dyn, 2);
    b.end();
    b.begin("cpus");
    b.begin("cpu@0");
    b.prop_str("device_type", "cpu");
    u32 servers0[] = { 4, 5 };
    b.prop_cells("ibm,ppc-interrupt-server#s", servers0, 2);
    b.end();
    b.begin("cpu@1");
    b.prop_str("device_type", "cpu");
    u32 servers1[] = { 6, 7 };
    b.prop_cells("ibm,ppc-interrupt-server#s", servers1, 2);
    b.prop_u32("cpu-version", 0x0f000002);
    // A descriptor of another type, then the features: byte 0 has only the
    // floating-point bit, byte 5 the little-endian one.
    static const u8 pa[] = { 2, 1, 0xff, 0xff, 6, 0, 0x40, 0, 0, 0, 0, 0x80 };
    b.prop("ibm,pa-features", pa, sizeof(pa));
    b.end();
    b.end();
    b.end();
    boot_param_header *h = b.finish();
    h->boot_cpuid_phys = 7;
    return h;
}

static void prom_scan_fixture(xtest *t) {
    static fdt_blob b;
    boot_param_header *h = scan_tree(b);
    u32 crash = ALIGN_DOWN((u32)__pa(h), 0x1000);

    lmb_state_guard g;
    boot_param_header *saved_blob = fdt_boot_blob;
    u64 saved_limit = memory_limit, saved_memstart = memstart_addr;
    resource saved_crash = crashk_res;
    u32 saved_hwid = boot_cpu_hwid;
    cpu_description saved_cpu = cpu_description_current;
    static char saved_cmdline[COMMAND_LINE_SIZE];
    strlcpy(saved_cmdline, boot_command_line, sizeof(saved_cmdline));

    early_init_devtree(h);

    boot_param_header *moved = fdt_boot_blob;
    u64 limit = memory_limit;
    resource crash_res = crashk_res;
    u32 hwid = boot_cpu_hwid;
    cpu_description cpu = cpu_description_current;
    static lmb_state scanned, now;
    scanned = lmb;

    fdt_boot_blob = saved_blob;
    memory_limit = saved_limit;
    memstart_addr = saved_memstart;
    crashk_res = saved_crash;
    boot_cpu_hwid = saved_hwid;
    cpu_description_current = saved_cpu;

    XT_EXPECT_STREQ(t, boot_command_line, saved_cmdline);
    XT_EXPECT_EQ(t, limit, 0x0c000000ull);
    XT_EXPECT_EQ(t, crash_res.start, (u64)crash);
    // The board's record (256 MB of RAM) sizes the region to 42 MB.
    XT_EXPECT_EQ(t, crash_res.end, (u64)crash + 0x29fffff);
    XT_EXPECT_EQ(t, scanned.memory.cnt, 1u);
    XT_EXPECT_EQ(t, scanned.memory.region[0].size, 0x08000000ull);
    now = lmb;
    lmb = scanned;
    XT_EXPECT(t, lmb_reserved_covers(crash, 0x10000));
    XT_EXPECT(t, lmb_reserved_covers(0x00f00000, 0x1000));
    XT_EXPECT(t, lmb_reserved_covers(0, __pa(_end)));
    XT_EXPECT(t, lmb_reserved_covers(__pa(moved), h->totalsize));
    lmb = now;
    // The blob lay in the crash region: a copy outside it serves from now on.
    XT_EXPECT(t, moved != h);
    XT_EXPECT(t, __pa(moved) > crash + 0xffff || __pa(moved) + h->totalsize <= crash);
    XT_EXPECT(t, __pa(moved) + h->totalsize <= 0x08000000);
    XT_EXPECT(t, !memcmp(moved, h, h->totalsize));

    XT_EXPECT_EQ(t, hwid, 7u);
    XT_EXPECT_STREQ(t, cpu.cpu_name, "(generic E500 PPC)");
    XT_EXPECT_EQ(t, cpu.cpu_user_features, (0x84c08000u & ~0x04000000u) | 0x08000000u | 0x2u);
    XT_EXPECT_EQ(t, cpu.cpu_features, 0x12100460u & ~0x10000000u);
}

// A blob whose total size reaches past the memory block it sits in is
// refused once the memory nodes are read: the scans before that still run,
// but nothing of it is reserved or kept.
static void prom_blob_beyond_memory(xtest *t) {
    static fdt_blob b;
    b.start(17);
    b.reserve(0x06000000, 0x1000);
    b.begin("");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 1);
    b.begin("memory");
    b.prop_str("device_type", "memory");
    u32 mem[] = { 0, 0x08000000 };
    b.prop_cells("reg", mem, 2);
    b.end();
    b.end();
    boot_param_header *h = b.finish();
    h->totalsize = 0x08000000; // from a few MB up: past the 128 MB block

    lmb_state_guard g;
    boot_param_header *saved_blob = fdt_boot_blob;
    u32 mark = log_mark();
    early_init_devtree(h);
    boot_param_header *kept = fdt_boot_blob;
    static lmb_state scanned, now;
    scanned = lmb;
    fdt_boot_blob = saved_blob;

    XT_EXPECT(t, log_contains(mark, "Invalid device tree blob header: total size beyond the "
                                    "memory that holds the blob"));
    XT_EXPECT(t, kept == h);
    XT_EXPECT_EQ(t, scanned.memory.region[0].size, 0x08000000ull);
    now = lmb;
    lmb = scanned;
    XT_EXPECT(t, !lmb_reserved_covers(0x06000000, 0x1000));
    lmb = now;
}

XTEST_SUITE(prom,
    XTEST_CASE(prom_board_memory),
    XTEST_CASE(prom_board_reservations),
    XTEST_CASE(prom_board_cpu),
    XTEST_CASE(prom_reserve_map_layouts),
    XTEST_CASE(prom_mem_option),
    XTEST_CASE(prom_wdt_options),
    XTEST_CASE(prom_live_tree_helpers),
    XTEST_CASE(prom_scan_fixture),
    XTEST_CASE(prom_blob_beyond_memory));

// Boots with a mem= option: the memory list ends at the limit, reservations
// above it are gone, and the blob was moved below it when it lay above.
static void prom_mem_limit_boot(xtest *t) {
    static const struct {
        const char *option;
        u64 limit;
        u64 memory;
        const char *message;
    } boots[] = {
        { "mem=100M", 100ull << 20, 100ull << 20, nullptr },
        { "mem=20M", 20ull << 20, 20ull << 20, nullptr },
        { "mem=1G", 1ull << 30, board_ram, nullptr },
        { "mem=abc", 0, board_ram, "mem=abc: not a size, ignored" },
    };
    for (auto &b : boots) {
        char word[24];
        snprintf(word, sizeof(word), " %s ", b.option);
        char line[COMMAND_LINE_SIZE + 2];
        snprintf(line, sizeof(line), " %s ", boot_command_line);
        if (!strstr(line, word))
            continue;
        XT_EXPECT_EQ(t, memory_limit, b.limit);
        XT_EXPECT_EQ(t, lmb.memory.cnt, 1u);
        XT_EXPECT_EQ(t, lmb_memory_end(), b.memory);
        XT_EXPECT_EQ(t, lmb_memory_size(), b.memory);
        XT_EXPECT_EQ(t, total_memory, b.memory);
        for (u32 i = 0; i < lmb.reserved.cnt; i++)
            XT_EXPECT(t, lmb.reserved.region[i].base + lmb.reserved.region[i].size <= b.memory);
        // The bdinfo page stays reserved only while it lies below the end.
        XT_EXPECT_EQ(t, lmb_reserved_covers(bdinfo_page, 0x1000), bdinfo_page < b.memory);
        XT_EXPECT(t, __pa(fdt_boot_blob) + fdt_boot_blob->totalsize <= b.memory);
        XT_EXPECT_EQ(t, fdt_boot_blob->magic, (u32)OF_DT_HEADER);
        if (b.message)
            XT_EXPECT(t, log_contains(b.message));
        return;
    }
    xtest_fail(t, __FILE__, __LINE__, "no mem= case for \"%s\"", boot_command_line);
}

XTEST_SUITE(prom_mem, XTEST_CASE(prom_mem_limit_boot));

// The RAM image the boot monitor placed (the product initramfs): collects
// the length and the two ends of the unpacked stream.
static struct {
    unsigned long len;
    char head[6];
    char tail[1024];
} initrd_stream;

static long initrd_stream_take(void *buf, unsigned long len) {
    const char *p = (const char *)buf;
    for (unsigned long i = 0; i < len; i++, initrd_stream.len++) {
        if (initrd_stream.len < sizeof(initrd_stream.head))
            initrd_stream.head[initrd_stream.len] = p[i];
        initrd_stream.tail[initrd_stream.len % sizeof(initrd_stream.tail)] = p[i];
    }
    return len;
}

static void initrd_stream_error(const char *msg) { printk(KERN_ERR "prom_initrd: %s\n", msg); }

// The tree's bounds reach the kernel, the range is kept from the
// allocator, and the bytes there are exactly the gzip-compressed newc
// archive the build wrote: it inflates to a header and a trailer, and the
// gzip member ends at the tree's end. Start-up has unpacked the image and
// forgotten its bounds; "retain_initrd" kept its pages, found again
// through the tree.
static void prom_initrd_placed(xtest *t) {
    const unsigned long phys = 0x04000000;
    XT_EXPECT_EQ(t, initrd_start, 0ul);
    of_node *chosen = of_find_node_by_path("/chosen");
    XT_ASSERT(t, chosen);
    int l1, l2;
    const u32 *start = (const u32 *)of_get_property(chosen, "xumel,initrd-start", &l1);
    const u32 *end = (const u32 *)of_get_property(chosen, "xumel,initrd-end", &l2);
    XT_ASSERT(t, start && end && l1 >= 4 && l2 >= 4);
    XT_ASSERT(t, start[l1 / 4 - 1] == phys);
    XT_ASSERT(t, end[l2 / 4 - 1] > phys);
    unsigned long len = end[l2 / 4 - 1] - phys;
    XT_EXPECT(t, lmb_reserved_covers(phys, len));
    XT_EXPECT(t, log_contains("Found initrd at 0xc4000000:0x"));
    u8 *image = (u8 *)(KERNELBASE + phys);
    XT_ASSERT(t, image[0] == 0x1f && image[1] == 0x8b);

    memset(&initrd_stream, 0, sizeof(initrd_stream));
    long pos = 0;
    XT_ASSERT(t, gunzip_buffer(image, len, nullptr, initrd_stream_take, nullptr, 0, &pos,
                               initrd_stream_error) == 0);
    XT_EXPECT_EQ(t, (unsigned long)pos, len);
    XT_EXPECT(t, !memcmp(initrd_stream.head, "070701", 6));
    // cpio pads the archive to 512-byte blocks after the trailer entry.
    XT_ASSERT(t, initrd_stream.len % 512 == 0 && initrd_stream.len >= 1024);
    char last[sizeof(initrd_stream.tail) + 1];
    for (unsigned long i = 0; i < sizeof(initrd_stream.tail); i++) {
        char c = initrd_stream.tail[(initrd_stream.len + i) % sizeof(initrd_stream.tail)];
        last[i] = c ? c : ' ';
    }
    last[sizeof(initrd_stream.tail)] = '\0';
    XT_EXPECT(t, strstr(last, "TRAILER!!!"));
}

XTEST_SUITE(prom_initrd, XTEST_CASE(prom_initrd_placed));
