// The early device-tree scan: what the kernel learns from the boot loader's
// flattened tree before memory management exists (memory, reservations, the
// command line, the boot processor), the early boot options that shape it,
// and the device-tree helpers of the architecture.
#include <asm/cputable.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/prom.h>
#include <asm/qel_board.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <xumel/cmdline.h>
#include <xumel/ctype.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/mm.h>
#include <xumel/of.h>
#include <xumel/of_fdt.h>
#include <xumel/sections.h>
#include <xumel/string.h>

#include "setup_internal.h"
#include "cputable_internal.h"
#include "prom_internal.h"
#include "../platforms/85xx/bdinfo_internal.h"


extern "C" {
char boot_command_line[COMMAND_LINE_SIZE];
char cmd_line[COMMAND_LINE_SIZE];
u64 memstart_addr = ~0ull;
EXPORT_KSYM(memstart_addr);
u64 memory_limit;
resource crashk_res = { .start = 0, .end = 0, .name = "Crash kernel", .flags = RESOURCE_MEM };
unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
unsigned long isord_start, isord_end;
EXPORT_KSYM(isord_start);
EXPORT_KSYM(isord_end);
int boot_cpuid;
EXPORT_KSYM(boot_cpuid);
u32 boot_cpu_hwid;

// The watchdog driver's settings, which the boot options below change.
}

static u32 fdt_u32_property(unsigned long node, const char *name, bool *found) {
    unsigned long len;
    const u32 *p = (const u32 *)fdt_get_node_property(node, name, &len);
    *found = p && len >= 4;
    return *found ? *p : 0;
}

extern "C" void initrd_region_set_from_dt(unsigned long start, unsigned long end) {
    initrd_start = start + KERNELBASE;
    initrd_end = end + KERNELBASE;
    initrd_below_start_ok = 1;
}

extern "C" void dt_memory_region_add(u64 base, u64 size) {
    lmb_add_memory(base, size);
    if (base < memstart_addr)
        memstart_addr = base;
}

// The room a blob may take. The boot blob, once the memory nodes are read,
// gets what the memory block it sits in leaves; any other blob, and the boot
// blob before that, what the kernel's mapping leaves (until low memory is
// set up, the boot mapping reaches the top of the address space).
static const boot_param_header *dt_bounded_blob;
static u64 dt_bounded_room;

static u64 dt_memory_block_room(const boot_param_header *blob) {
    u64 pa = __pa(blob);
    for (u32 i = 0; i < lmb.memory.cnt; i++) {
        const lmb_property &r = lmb.memory.region[i];
        if (pa >= r.base && pa - r.base < r.size)
            return r.base + r.size - pa;
    }
    return 0;
}

static void dt_boot_blob_bound(void) {
    dt_bounded_room = dt_memory_block_room(fdt_boot_blob);
    dt_bounded_blob = fdt_boot_blob;
}

extern "C" u64 dt_blob_room(const boot_param_header *blob) {
    if (blob == dt_bounded_blob)
        return dt_bounded_room;
    u64 va = (unsigned long)blob;
    u64 end = high_memory ? (unsigned long)high_memory : 1ull << 32;
    return va >= KERNELBASE && va < end ? end - va : 0;
}

extern "C" void *dt_boot_alloc(unsigned long size, unsigned long align) {
    return __va(lmb_alloc_anywhere(size, align));
}

static int early_scan_chosen(unsigned long node, const char *uname, int depth, void *data) {
    if (!fdt_scan_chosen_node(node, uname, depth, data))
        return 0;
    bool found;
    u32 v = fdt_u32_property(node, "xumel,memory-limit", &found);
    if (found)
        memory_limit = v;
    v = fdt_u32_property(node, "xumel,crashkernel-base", &found);
    if (found)
        crashk_res.start = v;
    v = fdt_u32_property(node, "xumel,crashkernel-size", &found);
    // A size of 0 would wrap the end below the start into a huge region.
    if (found && v)
        crashk_res.end = crashk_res.start + v - 1;
    board_bdinfo_scan(node);
    return 1;
}

static int early_scan_memory(unsigned long node, const char *uname, int depth, void *data) {
    if (depth == 1 && !strcmp(uname, "ibm,dynamic-reconfiguration-memory"))
        return 0;
    return fdt_scan_memory_node(node, uname, depth, data);
}

static u32 blob_word(const boot_param_header *blob, u32 offset) {
    return *(const u32 *)((const u8 *)blob + offset);
}

// The map ends at a zero size. Old loaders wrote it as pairs of 32-bit
// words, recognisable by a first 64-bit base above 4 GB; they also listed
// the blob itself, which is reserved on its own.
extern "C" void early_reserve_map(const boot_param_header *blob) {
    u32 total = blob->totalsize;
    u32 pos = blob->off_mem_rsvmap;
    if (pos > total || total - pos < 8) {
        printk(KERN_ERR "Memory reserve map lies outside the device tree\n");
        return;
    }
    bool old_layout = blob_word(blob, pos) != 0;
    u32 entry = old_layout ? 8 : 16;
    for (;; pos += entry) {
        if (total - pos < entry) {
            printk(KERN_ERR "Memory reserve map runs past the end of the device tree\n");
            return;
        }
        if (old_layout) {
            u32 base = blob_word(blob, pos), size = blob_word(blob, pos + 4);
            if (!size)
                return;
            if (base == __pa(blob) && size == total)
                continue;
            lmb_reserve_range(base, size);
        } else {
            u64 base = (u64)blob_word(blob, pos) << 32 | blob_word(blob, pos + 4);
            u64 size = (u64)blob_word(blob, pos + 8) << 32 | blob_word(blob, pos + 12);
            if (!size)
                return;
            lmb_reserve_range(base, size);
        }
    }
}

static bool crash_region_set(void) { return crashk_res.end > crashk_res.start; }

static void early_reserve_mem(bool blob_ok) {
    lmb_reserve_range(0, __pa(_end));
    // "crashkernel=" joins the tree's region once the kexec code reserves it
    // (crashkernel_reserve).
    if (crash_region_set())
        lmb_reserve_range(crashk_res.start, crashk_res.end - crashk_res.start + 1);
    if (blob_ok)
        lmb_reserve_range(__pa(fdt_boot_blob), fdt_boot_blob->totalsize);
    if (initrd_start && initrd_end > initrd_start) {
        unsigned long start = ALIGN_DOWN(__pa(initrd_start), PAGE_SIZE);
        lmb_reserve_range(start, ALIGN(__pa(initrd_end), PAGE_SIZE) - start);
    }
    if (isord_start && isord_end > isord_start)
        lmb_reserve_range(__pa(isord_start), isord_end - isord_start);
    if (blob_ok)
        early_reserve_map(fdt_boot_blob);
}

// The blob must stay where memory is kept and outside the crash region:
// the live tree points into it for good.
static void early_blob_move(void) {
    u64 start = __pa(fdt_boot_blob);
    u64 size = fdt_boot_blob->totalsize;
    bool above_limit = memory_limit && start + size > memory_limit;
    bool in_crash = crash_region_set() && start <= crashk_res.end &&
                    start + size > crashk_res.start;
    if (!above_limit && !in_crash)
        return;
    // Below the real-mode limit, and within what low memory maps later.
    u64 limit = min(lmb.rmo_size, lowmem_max);
    void *p = __va(lmb_alloc_below_or_panic(size, PAGE_SIZE, limit));
    memcpy(p, fdt_boot_blob, size);
    fdt_boot_blob = (boot_param_header *)p;
    dt_boot_blob_bound();
}

// Feature bits an "ibm,pa-features" bit switches on (or off, inverted).
struct pa_feature {
    u32 cpu_features;
    u32 cpu_user_features;
    u8 pabyte; // byte of the descriptor, from 0
    u8 pabit;  // bit of that byte, 0 the most significant
    u8 invert;
};

// Entries whose feature this core family does not have carry no bits.
static const pa_feature pa_features[8] = {
    { 0, PPC_FEATURE_HAS_MMU, 0, 0, 0 },
    { 0, PPC_FEATURE_HAS_FPU, 0, 1, 0 },
    { 0, 0, 0, 2, 0 },                 // segment lookaside buffer
    { 0, 0, 0, 3, 0 },                 // run-latch control
    { CPU_FTR_NOEXECUTE, 0, 0, 6, 0 },
    { 0, 0, 1, 1, 1 },                 // alignment faults set the DSISR
    { 0, 0, 1, 2, 0 },                 // cache-inhibited large pages
    { 0, PPC_FEATURE_TRUE_LE, 5, 0, 0 },
};

// The property is a list of descriptors {length, type, length bytes}; the
// features are in the one of type 0.
static void cpu_pa_features_check(unsigned long node) {
    unsigned long len;
    const u8 *p = (const u8 *)fdt_get_node_property(node, "ibm,pa-features", &len);
    if (!p)
        return;
    for (;;) {
        if (len < 2 || len < 2ul + p[0])
            return;
        if (p[1] == 0)
            break;
        len -= 2 + p[0];
        p += 2 + p[0];
    }
    for (const pa_feature &f : pa_features) {
        if (f.pabyte >= p[0])
            continue;
        bool bit = (p[2 + f.pabyte] >> (7 - f.pabit)) & 1;
        if (bit != (bool)f.invert) {
            cur_cpu_spec->cpu_features |= f.cpu_features;
            cur_cpu_spec->cpu_user_features |= f.cpu_user_features;
        } else {
            cur_cpu_spec->cpu_features &= ~f.cpu_features;
            cur_cpu_spec->cpu_user_features &= ~f.cpu_user_features;
        }
    }
}

static int early_scan_cpus(unsigned long node, const char *uname, int depth, void *data) {
    const char *type = (const char *)fdt_get_node_property(node, "device_type", nullptr);
    if (!type || strcmp(type, "cpu"))
        return 0;
    unsigned long len;
    const u32 *ids = (const u32 *)fdt_get_node_property(node, "ibm,ppc-interrupt-server#s", &len);
    unsigned long n = len / 4;
    if (!ids) {
        ids = (const u32 *)fdt_get_node_property(node, "reg", &len);
        n = ids && len >= 4 ? 1 : 0;
    }
    bool marked = fdt_get_node_property(node, "xumel,boot-cpu", nullptr);
    const boot_param_header *blob = fdt_boot_blob;
    int found = 0;
    for (unsigned long i = 0; i < n; i++) {
        if (marked || (blob->version >= 2 && ids[i] == blob->boot_cpuid_phys)) {
            boot_cpuid = 0;
            boot_cpu_hwid = ids[i];
            found = 1;
            break;
        }
    }
    if (found) {
        bool has;
        u32 version = fdt_u32_property(node, "cpu-version", &has);
        if (has && (version & 0xff000000) == 0x0f000000)
            cpu_identify(0, version);
    }
    cpu_pa_features_check(node);
    return found;
}

extern "C" void early_init_devtree(void *tree) {
    fdt_boot_blob = (boot_param_header *)tree;
    dt_bounded_blob = nullptr;

    fdt_scan_nodes(early_scan_chosen, nullptr);

    lmb_setup();
    fdt_scan_nodes(fdt_scan_root_node, nullptr);
    fdt_scan_nodes(early_scan_memory, nullptr);
    // From here on the blob must fit the memory block it sits in.
    dt_boot_blob_bound();
    bool blob_ok = fdt_check_header(fdt_boot_blob) == 0;

    strlcpy(cmd_line, boot_command_line, COMMAND_LINE_SIZE);
    boot_early_params_parse();

    early_reserve_mem(blob_ok);

    // Without a limit, keep the total a whole number of pages.
    u64 limit = memory_limit;
    if (!limit) {
        u64 size = lmb_sum_memory();
        if (size & (PAGE_SIZE - 1))
            limit = size & ~(u64)(PAGE_SIZE - 1);
    }
    lmb_apply_memory_limit(limit);
    lmb_sum_memory();
    lmb_dump_config();

    if (blob_ok)
        early_blob_move();

    fdt_scan_nodes(early_scan_cpus, nullptr);
}

// memparse wraps silently. A digit run longer than 64 bits always hold is a
// size beyond any memory; so is one that its suffix shifts out of range.
static bool mem_size_too_large(const char *p, const char *end) {
    unsigned long max_digits = 19;
    const char *s = p;
    if (s[0] == '0' && tolower(s[1]) == 'x' && isxdigit(s[2])) {
        s += 2;
        max_digits = 16;
    } else if (s[0] == '0') {
        max_digits = 21;
    }
    while (*s == '0')
        s++;
    unsigned shift = 0;
    const char *digits_end = end;
    switch (tolower(end[-1])) {
    case 'g': shift = 30; digits_end--; break;
    case 'm': shift = 20; digits_end--; break;
    case 'k': shift = 10; digits_end--; break;
    }
    if (digits_end > s && (unsigned long)(digits_end - s) > max_digits)
        return true;
    u64 raw = simple_strtoull(p, nullptr, 0);
    return raw > ((~0ull - (PAGE_SIZE - 1)) >> shift);
}

// mem=size[KMG]: the memory limit, rounded up to a whole page.
static int mem_option_setup(char *p) {
    if (!p || !*p) {
        printk(KERN_WARNING "mem= needs a size, ignored\n");
        return 0;
    }
    char *end;
    u64 size = memparse(p, &end);
    if (end == p || *end) {
        printk(KERN_WARNING "mem=%s: not a size, ignored\n", p);
        return 0;
    }
    if (mem_size_too_large(p, end)) {
        printk(KERN_WARNING "mem=%s: size too large, ignored\n", p);
        return 0;
    }
    memory_limit = ALIGN(size, (u64)PAGE_SIZE);
    return 0;
}
early_param("mem", mem_option_setup);

// wdt=0 keeps the Book-E watchdog from running at boot.
static int wdt_option_setup(char *p) {
    if (p && p[0] == '0')
        booke_wdt_running = 0;
    return 0;
}
early_param("wdt", wdt_option_setup);

static int wdt_period_option_setup(char *p) {
    if (p)
        wdt_period = simple_strtoul(p, nullptr, 0);
    return 0;
}
early_param("wdt_period", wdt_period_option_setup);

// This core has no L2CR or L3CR register: the options are accepted and ignored.
static int l2cr_option_setup(char *p) { return 1; }
__setup("l2cr=", l2cr_option_setup);
static int l3cr_option_setup(char *p) { return 1; }
__setup("l3cr=", l3cr_option_setup);

// The ids of a "cpu" node: its interrupt servers, or its one "reg" value.
static const u32 *cpu_node_ids(of_node *np, int *count) {
    int len;
    const u32 *ids = (const u32 *)of_get_property(np, "ibm,ppc-interrupt-server#s", &len);
    if (ids) {
        *count = len / 4;
        return ids;
    }
    ids = (const u32 *)of_get_property(np, "reg", &len);
    *count = ids && len >= 4 ? 1 : 0;
    return ids;
}

// The one processor: the node whose id is the boot processor's.
extern "C" of_node *of_get_cpu_node(int cpu, unsigned int *thread) {
    if (cpu != boot_cpuid)
        return nullptr;
    for (of_node *np = nullptr; (np = of_find_node_by_type(np, "cpu"));) {
        int n;
        const u32 *ids = cpu_node_ids(np, &n);
        for (int i = 0; i < n; i++) {
            if (ids[i] == boot_cpu_hwid) {
                if (thread)
                    *thread = i;
                return np;
            }
        }
    }
    return nullptr;
}
EXPORT_KSYM(of_get_cpu_node);

extern "C" of_node *cache_node_next_level(of_node *np) {
    const u32 *handle = (const u32 *)of_get_property(np, "l2-cache", nullptr);
    if (!handle)
        handle = (const u32 *)of_get_property(np, "next-level-cache", nullptr);
    if (handle)
        return of_find_node_by_phandle(*handle);
    if (!strcasecmp(np->type, "cpu")) {
        of_node *child;
        for_each_child_of_node(np, child)
            if (!strcasecmp(child->name, "cache"))
                return child;
    }
    return nullptr;
}

// Whether a legacy ISA port (the keyboard controller at 0x60, the floppy
// controller at 0x3f0) is present: its node must sit on an ISA bus.
extern "C" int check_legacy_ioport(unsigned long base_port) {
    of_node *np = nullptr;
    switch (base_port) {
    case 0x60:
        np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,303");
        if (!np)
            np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,f03");
        if (np) {
            of_node *parent = of_get_parent(np);
            of_node_put(np);
            np = parent;
            break;
        }
        np = of_find_node_by_type(nullptr, "8042");
        if (!np)
            np = of_find_node_by_name(nullptr, "8042");
        break;
    case 0x3f0:
        np = of_find_node_by_type(nullptr, "fdc");
        break;
    }
    if (!np)
        return -ENODEV;
    int ret = -ENODEV;
    of_node *parent = of_get_parent(np);
    if (parent && !strcasecmp(parent->type, "isa"))
        ret = 0;
    of_node_put(parent);
    of_node_put(np);
    return ret;
}
EXPORT_KSYM(check_legacy_ioport);

extern "C" int kernel_addr_above_page_offset(unsigned long addr) { return addr >= PAGE_OFFSET; }
