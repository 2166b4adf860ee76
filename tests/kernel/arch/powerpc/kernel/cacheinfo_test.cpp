// The processor's system device: its files, and the cache directories the
// board's tree gives (a split first level without set counts) and a tree
// with set counts and a unified second level.
#include <arch/powerpc/kernel/cacheinfo_internal.h>
#include <asm/page.h>
#include <tests/kernel/framework/fdt_blob.h>
#include <tests/kernel/framework/sysfs_tree.h>
#include <xumel/kexec.h>
#include <xumel/kernel.h>
#include <tests/kernel/framework/xtest.h>

// Compares sysfs files with tables of a path and its expected text, once for the running board's
// own cpu0 directory and once for a device tree built by hand. Both tests fill such a table and
// pass it to check_files, which reports a mismatch and goes on to the next row. The hand-built
// tree takes the place of the live one, and its cache directories are made under a separate
// kobject, so those paths start at /xtcpu.
struct file_case {
    const char *path, *text; // null text: the file is absent
};

static void check_files(xtest *t, const file_case *cases, size_t n) {
    char buf[64];
    for (size_t i = 0; i < n; i++) {
        if (!cases[i].text) {
            if (sysfs_exists(cases[i].path))
                xtest_fail(t, __FILE__, __LINE__, "%s exists", cases[i].path);
            continue;
        }
        if (sysfs_read(cases[i].path, buf, sizeof(buf)) < 0 || strcmp(buf, cases[i].text))
            xtest_fail(t, __FILE__, __LINE__, "%s: got \"%s\", want \"%s\"", cases[i].path, buf,
                       cases[i].text);
    }
}

static void cpu_board_files(xtest *t) {
    char crash[32];
    // The buffer's address is known only at run time, so this expected text is made here: bare hex
    // digits of the physical address, with no 0x, and a newline.
    snprintf(crash, sizeof(crash), "%llx\n", (unsigned long long)__pa(crash_notes_buffer));
    const file_case cases[] = {
        {"/devices/system/cpu/cpu0/physical_id", "0\n"},
        {"/devices/system/cpu/cpu0/crash_notes", crash},
        {"/devices/system/cpu/cpu0/cache/index0/type", "Data\n"},
        {"/devices/system/cpu/cpu0/cache/index0/level", "1\n"},
        {"/devices/system/cpu/cpu0/cache/index0/shared_cpu_map", "1\n"},
        {"/devices/system/cpu/cpu0/cache/index0/size", "32K\n"},
        {"/devices/system/cpu/cpu0/cache/index0/coherency_line_size", "32\n"},
        {"/devices/system/cpu/cpu0/cache/index0/number_of_sets", nullptr},
        {"/devices/system/cpu/cpu0/cache/index0/ways_of_associativity", nullptr},
        {"/devices/system/cpu/cpu0/cache/index1/type", "Instruction\n"},
        {"/devices/system/cpu/cpu0/cache/index2", nullptr},
    };
    check_files(t, cases, ARRAY_SIZE(cases));
}

static void cpu_cache_chain(xtest *t) {
    static fdt_blob b;
    b.start(17);
    b.begin("");
    b.begin("cpus");
    b.prop_u32("#address-cells", 1);
    b.prop_u32("#size-cells", 0);
    b.begin("cpu@0");
    b.prop_str("device_type", "cpu");
    b.prop_u32("reg", 0);
    b.prop_u32("d-cache-size", 32768);
    b.prop_u32("d-cache-line-size", 32);
    // With 32768 bytes, 32-byte lines and 128 sets, each set has 32768 / 32 / 128 = 8 ways, the
    // figure expected for index0.
    b.prop_u32("d-cache-sets", 128);
    b.prop_u32("i-cache-size", 16384);
    b.prop_u32("i-cache-block-size", 64);
    // Dividing by a single set would give 16384 / 64 = 256 ways, but the table expects 0 for this
    // case.
    b.prop_u32("i-cache-sets", 1);
    // This value matches the phandle of the l2 node below, and the link is what leads from the
    // processor to index2.
    b.prop_u32("l2-cache", 7);
    b.end();
    b.end();
    b.begin("l2");
    b.prop_u32("phandle", 7);
    b.prop_empty("cache-unified");
    b.prop_u32("d-cache-size", 524288);
    b.prop_u32("d-cache-line-size", 32);
    b.end();
    b.end();
    // The swap object lasts until the function returns, so the tree is still in place for the
    // lookup, the build and the file reads.
    live_tree_swap swap(b.finish());
    of_node *cpu = of_find_node_by_path("/cpus/cpu@0");
    XT_ASSERT(t, cpu);
    kobject *parent = kobject_create_and_add("xtcpu", nullptr);
    XT_ASSERT(t, parent && cache_dirs_build(0, cpu, parent) == 0);
    // Drops the reference that the lookup by path took; the node is not used after this.
    of_node_put(cpu);
    const file_case cases[] = {
        {"/xtcpu/cache/index0/type", "Data\n"},
        {"/xtcpu/cache/index0/number_of_sets", "128\n"},
        {"/xtcpu/cache/index0/ways_of_associativity", "8\n"},
        {"/xtcpu/cache/index1/type", "Instruction\n"},
        {"/xtcpu/cache/index1/size", "16K\n"},
        {"/xtcpu/cache/index1/coherency_line_size", "64\n"}, // from the block size
        {"/xtcpu/cache/index1/ways_of_associativity", "0\n"}, // one set
        {"/xtcpu/cache/index2/type", "Unified\n"},
        {"/xtcpu/cache/index2/level", "2\n"},
        {"/xtcpu/cache/index2/size", "512K\n"},
        {"/xtcpu/cache/index2/number_of_sets", nullptr},
        {"/xtcpu/cache/index2/ways_of_associativity", nullptr},
        {"/xtcpu/cache/index3", nullptr},
    };
    check_files(t, cases, ARRAY_SIZE(cases));
}

XTEST_SUITE(cacheinfo, XTEST_CASE(cpu_board_files), XTEST_CASE(cpu_cache_chain));
