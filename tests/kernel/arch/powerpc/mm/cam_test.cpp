// The fixed TLB1 entries: how low memory is split into CAM entries, what the
// bring-up left in TLB1 and the memory globals for the board's RAM size,
// the register words of one entry, and translation through the entries.
#include <arch/powerpc/mm/mmu_internal.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include "tlb_probe.h"
#include <arch/powerpc/mm/fsl_booke_mmu_internal.h>

#define MB (1ul << 20)

static void mmu_cam_plan_sizes(xtest *t) {
    static const struct {
        unsigned long ram, virt, phys;
        unsigned int maxexp;
        unsigned long sizes[3];
    } cases[] = {
        { 256 * MB, 0xc0000000, 0, 34, { 256 * MB, 0, 0 } },
        { 768 * MB, 0xc0000000, 0, 34, { 256 * MB, 256 * MB, 256 * MB } }, // 512 MB is no power of four
        { 100 * MB, 0xc0000000, 0, 34, { 64 * MB, 16 * MB, 16 * MB } },
        { 255 * MB, 0xc0000000, 0, 34, { 64 * MB, 64 * MB, 64 * MB } },
        { 256 * MB, 0xc0000000, 16 * MB, 34, { 16 * MB, 16 * MB, 16 * MB } }, // alignment of phys
        { 256 * MB, 0xc0000000, 0, 24, { 16 * MB, 16 * MB, 16 * MB } },       // largest page
        { 0x1800, 0xc0000000, 0, 34, { 0x1000, 0, 0 } },                      // nothing below 4 KB
        { 0, 0xc0000000, 0, 34, { 0, 0, 0 } },
    };
    for (auto &c : cases) {
        unsigned long sizes[3] = { 1, 1, 1 };
        unsigned long mapped = cam_sizes_plan(c.ram, c.virt, c.phys, c.maxexp, sizes);
        for (int i = 0; i < 3; i++)
            if (sizes[i] != c.sizes[i])
                xtest_fail(t, __FILE__, __LINE__, "ram 0x%lx phys 0x%lx max 2^%u: entry %d is 0x%lx, want 0x%lx",
                           c.ram, c.phys, c.maxexp, i, sizes[i], c.sizes[i]);
        XT_EXPECT_EQ(t, mapped, c.sizes[0] + c.sizes[1] + c.sizes[2]);
    }
}

// What mmu_bringup leaves behind, by the board's RAM size.
static void mmu_bringup_state(xtest *t) {
    static const struct {
        u64 ram;
        int entries;
        u64 low;
        const char *line;
    } rows[] = {
        { 256 * MB, 1, 256 * MB, "<6>Memory CAM mapping: 256/0/0 Mb, residual: 0Mb\n" },
        { 1024 * MB, 3, 768 * MB, "<6>Memory CAM mapping: 256/256/256 Mb, residual: 256Mb\n" },
    };
    const auto *row = &rows[0];
    while (row < rows + ARRAY_SIZE(rows) && row->ram != total_memory)
        row++;
    XT_ASSERT(t, row < rows + ARRAY_SIZE(rows));

    XT_EXPECT_EQ(t, memstart_addr, 0ull);
    XT_EXPECT_EQ(t, lowmem_size, row->low);
    XT_EXPECT_EQ(t, lowmem_end, row->low);
    XT_EXPECT_EQ(t, lowmem_max, row->low);
    XT_EXPECT_EQ(t, early_alloc_limit, row->low);
    // Early I/O mappings (the board's) grow down from 0xffc00000.
    XT_EXPECT(t, ioremap_bot <= 0xffc00000ul && ioremap_bot > 0xffc00000ul - 0x100000);
    XT_EXPECT_EQ(t, cam_index, row->entries);
    XT_EXPECT(t, log_contains(row->line));

    for (int i = 0; i < row->entries; i++) {
        tlb1_entry e = tlb1_read(i);
        XT_EXPECT_EQ(t, e.mas1, 0xc0000900u); // valid, protected, TID 0, 256 MB
        XT_EXPECT_EQ(t, e.mas2, 0xc0000000u + i * 256 * MB);
        XT_EXPECT_EQ(t, e.mas3, (u32)(i * 256 * MB) | 0x15u); // SX, SW, SR only
        XT_EXPECT_EQ(t, cam_size[i], 256 * MB);
    }
    // The early SoC window lay in user space and is gone before any program.
    for (u32 i = row->entries; i < tlb1_entry_count; i++)
        XT_EXPECT_EQ(t, tlb1_read(i).mas1 & MAS1_VALID, 0u);

    // The last word of low memory is reachable through the entries.
    volatile u32 *last = (volatile u32 *)(unsigned long)(KERNELBASE + row->low - 4);
    u32 saved = *last;
    *last = 0xa5a55a5a;
    XT_EXPECT_EQ(t, *last, 0xa5a55a5au);
    *last = saved;
}

// Register words of one entry, loaded at a spare index and read back.
static void mmu_cam_entry_words(xtest *t) {
    static const int index = 10;
    static const struct {
        unsigned long size, flags;
        unsigned int pid;
        u32 mas1, mas2, mas3;
    } cases[] = {
        { 16 * MB, PAGE_KERNEL_RWX, 0, 0xc0000700, 0x80000000, 0x08000015 },
        { 4096, PAGE_KERNEL_NOCACHE | _PAGE_W | _PAGE_M, 3, 0xc0030100, 0x8000001e, 0x08000015 },
        { 1 * MB, PAGE_KERNEL_TEXT, 0, 0xc0000500, 0x80000000, 0x08000011 },
        { 1 * MB, PAGE_SHARED | _PAGE_DIRTY, 0, 0xc0000500, 0x80000000, 0x0800003f },
        { 1 * MB, PAGE_READONLY, 0, 0xc0000500, 0x80000000, 0x08000033 },
    };
    for (auto &c : cases) {
        cam_entry_set(index, 0x80000000, 0x08000000, c.size, c.flags, c.pid);
        tlb1_entry e = tlb1_read(index);
        XT_EXPECT_EQ(t, cam_regs[index].mas0, 0x100a000bu);
        XT_EXPECT_EQ(t, e.mas1, c.mas1);
        XT_EXPECT_EQ(t, e.mas2, c.mas2);
        XT_EXPECT_EQ(t, e.mas3, c.mas3);
        XT_EXPECT_EQ(t, cam_range[index].start, 0x80000000ul);
        XT_EXPECT_EQ(t, cam_range[index].limit, 0x80000000ul + c.size - 1);
        XT_EXPECT_EQ(t, cam_range[index].phys, 0x08000000ull);
    }
    cam_entry_clear(index);
    XT_EXPECT_EQ(t, tlb1_read(index).mas1 & MAS1_VALID, 0u);
    XT_EXPECT_EQ(t, cam_regs[index].mas1, 0x7fffffffu);
}

static void mmu_cam_translate(xtest *t) {
    unsigned long top = KERNELBASE + (unsigned long)lowmem_end; // first address past low memory
    XT_EXPECT_EQ(t, cam_virt_to_phys(0xc0001234), 0x1234ull);
    XT_EXPECT_EQ(t, cam_virt_to_phys(top - 1), lowmem_end - 1);
    XT_EXPECT_EQ(t, cam_virt_to_phys(top), 0ull);
    XT_EXPECT_EQ(t, cam_virt_to_phys(0xbffff000), 0ull);
    XT_EXPECT_EQ(t, cam_phys_to_virt(0x1234), 0xc0001234ul);
    XT_EXPECT_EQ(t, cam_phys_to_virt(lowmem_end - 1), top - 1);
    XT_EXPECT_EQ(t, cam_phys_to_virt(lowmem_end), 0ul);
    XT_EXPECT_EQ(t, cam_phys_to_virt(0xfe0000000ull), 0ul);
}

XTEST_SUITE(mmu,
            XTEST_CASE(mmu_cam_plan_sizes),
            XTEST_CASE(mmu_bringup_state),
            XTEST_CASE(mmu_cam_entry_words),
            XTEST_CASE(mmu_cam_translate));
