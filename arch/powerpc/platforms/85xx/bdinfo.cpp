// The boot monitor's board-information record: its copy in the kernel, the
// monitor's version text, environment and data blocks taken from it, and
// the crash-kernel size it implies. Read once, from the early scan of the
// device tree's chosen node, while the boot mapping covers the first 1 GB.
#include <asm/misc.h>
#include <asm/page.h>
#include <asm/prom.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/of.h>
#include <xumel/of_fdt.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "board_internal.h"
#include "bdinfo_internal.h"

extern "C" {
u8 board_info[BOARD_INFO_SIZE];
u8 *__res = board_info;
EXPORT_KSYM(__res);
u32 qel_ccsrbar = 0xfbf00000;
EXPORT_KSYM(qel_ccsrbar);
char kelda_env[KELDA_ENV_SIZE] = "KLDA_ENV_VAR=FALSE";
EXPORT_KSYM(kelda_env);
u8 kelda_bver[KELDA_BVER_TEXT + KELDA_BVER_A + KELDA_BVER_B];
EXPORT_KSYM(kelda_bver);
}

// What the kernel maps: low memory once it is set up, before that the boot
// mapping from physical 0 to the top of the address space.
static u64 bdinfo_mapped_end(void) {
    return high_memory ? __pa(high_memory) : 0x100000000ull - KERNELBASE;
}

static u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
static void put_be32(u8 *p, u32 v) {
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

extern "C" u32 board_info_word(u32 offset) { return get_be32(board_info + offset); }
extern "C" u16 board_info_version(void) { return board_info[BI_VERSION] << 8 | board_info[BI_VERSION + 1]; }

// A block the record names must lie inside the boot mapping; anything else
// is an address no monitor could have written, and is not read.
static const void *bdinfo_source(const char *what, u32 phys, u32 len) {
    if ((u64)phys + len <= bdinfo_mapped_end())
        return __va(phys);
    printk(KERN_ERR "bdinfo: %s at 0x%08x (%u bytes) lies outside memory, not copied\n", what,
           phys, len);
    return nullptr;
}

// Version 7 on: the record carries pointers into itself for the modules.
static void bdinfo_v7_setup(void) {
    static const struct {
        u32 ptr, target;
    } ptrs[] = { { 0x1a8, 0x1c0 }, { 0x1ac, 0x1e0 }, { 0x1b0, 0x3e0 }, { 0x5e0, 0x5f0 },
                 { 0x5e4, 0x611 } };
    memset(board_info + 0x1b4, 0, 0x3e0 + 512 - 0x1b4);
    memset(board_info + 0x5e8, 0, 0x611 + 33 - 0x5e8);
    for (const auto &p : ptrs)
        put_be32(board_info + p.ptr, (u32)(unsigned long)(board_info + p.target));
}

static void bdinfo_copy(u32 phys) {
    const u8 *rec = (const u8 *)bdinfo_source("record", phys, BOARD_INFO_SIZE);
    if (!rec)
        return;
    memcpy(board_info, rec, BOARD_INFO_SIZE);
    qel_ccsrbar = board_info_word(BI_CCSRBAR);

    u32 start = board_info_word(BI_ISORD_START), end = board_info_word(BI_ISORD_END);
    if (start < end && end <= bdinfo_mapped_end()) {
        isord_start = start + KERNELBASE;
        isord_end = end + KERNELBASE;
    } else if (start || end) {
        printk(KERN_ERR "bdinfo: isord range 0x%08x-0x%08x is impossible, ignored\n", start, end);
    }

    u16 version = board_info_version();
    if (version >= 3) {
        u32 text = board_info_word(BI_MONITOR_VERSION);
        u64 mapped = bdinfo_mapped_end();
        u64 room = text < mapped ? mapped - text : 0;
        const char *src = (const char *)bdinfo_source("version text", text, room ? 1 : 0);
        if (src) {
            size_t n = strnlen(src, min<u64>(room, KELDA_BVER_TEXT - 1));
            memcpy(kelda_bver, src, n);
            kelda_bver[n] = 0;
        }
    }
    if (version >= 4) {
        memset(kelda_env, 0, sizeof(kelda_env));
        u32 len = board_info_word(BI_ENV_LEN);
        if (len > KELDA_ENV_MAX)
            len = KELDA_ENV_MAX;
        put_be32(board_info + BI_ENV_LEN, len);
        const void *env = bdinfo_source("environment", board_info_word(BI_ENV), len);
        if (env)
            memcpy(kelda_env, env, len);
    }
    if (version >= 5) {
        u8 *a = kelda_bver + KELDA_BVER_TEXT, *b = a + KELDA_BVER_A;
        memset(a, 0, KELDA_BVER_A + KELDA_BVER_B);
        const void *src;
        if (u32 pa = board_info_word(BI_BLOCK_A); pa && (src = bdinfo_source("block A", pa, KELDA_BVER_A)))
            memcpy(a, src, KELDA_BVER_A);
        if (u32 pb = board_info_word(BI_BLOCK_B); pb && (src = bdinfo_source("block B", pb, KELDA_BVER_B)))
            memcpy(b, src, KELDA_BVER_B);
    }
    if (version >= 7)
        bdinfo_v7_setup();
}

extern "C" void board_bdinfo_scan(unsigned long node) {
    // What the kexec hand-over passes to the next kernel.
    kexec_boot_words[0] = (u32)(unsigned long)fdt_boot_blob;
    kexec_boot_words[1] = (u32)(unsigned long)board_info;
    unsigned long len;
    const u32 *p = (const u32 *)fdt_get_node_property(node, "xumel,bdinfo", &len);
    if (p && len >= 4)
        bdinfo_copy(of_read_cell(p + len / 4 - 1));

    // Up to 512 MB the crash kernel gets 42 MB from the start of its region;
    // without a region there is nothing to size.
    bool crash_region = crashk_res.start || crashk_res.end;
    if (crash_region && board_info_word(BI_MEMSIZE) <= 0x20000000)
        crashk_res.end = crashk_res.start + 0x29fffffull;
}
