// The direct DMA operations: coherent blocks, bus addresses of pages and
// scatter lists, and the PCI operations word.
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <xumel/gfp.h>
#include <xumel/irqflags.h>
#include <xumel/mm.h>
#include <xumel/mmzone.h>
#include <xumel/scatterlist.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <arch/powerpc/kernel/dma_internal.h>

namespace {

// Runs the body with a DMA offset in force.
struct dram_offset_guard {
    unsigned long saved;
    // The old offset is saved before the body overwrites it, and the destructor restores it on
    // leaving the scope, so a test need not do so itself.
    explicit dram_offset_guard(unsigned long off) : saved(pci_dram_offset) { pci_dram_offset = off; }
    ~dram_offset_guard() { pci_dram_offset = saved; }
};

} // namespace

static void dma_direct_table(xtest *t) {
    const dma_mapping_ops &o = dma_direct_ops;
    XT_EXPECT(t, o.alloc_coherent == direct_dma_alloc && o.free_coherent == direct_dma_free);
    XT_EXPECT(t, o.map_page == direct_dma_map_page && o.map_sg == direct_dma_map_list);
    XT_EXPECT(t, o.unmap_page && o.unmap_sg);
    XT_EXPECT(t, !o.sync_single_for_cpu && !o.sync_single_for_device &&
                     !o.sync_single_range_for_cpu && !o.sync_single_range_for_device &&
                     !o.sync_sg_for_cpu && !o.sync_sg_for_device);
    XT_EXPECT(t, !o.mapping_error && !o.set_dma_mask);
    // Both a zero mask and a full 32-bit mask must be accepted, and without a device.
    XT_EXPECT_EQ(t, o.dma_supported(nullptr, 0), 1);
    XT_EXPECT_EQ(t, o.dma_supported(nullptr, 0xffffffffull), 1);
}

// A block is 2^order pages, zeroed over the size asked for, at physical
// address + offset on the bus; freeing gives every page back.
static void dma_direct_coherent_blocks(xtest *t) {
    // The sizes sit on and just past the points where the block grows. With 4096-byte pages, 16384
    // bytes fill 4 pages exactly, while 16385 need 5 and are rounded up to 8.
    static const struct {
        size_t size;
        long pages;
    } cases[] = { { 4097, 2 }, { 8192, 2 }, { 12289, 4 }, { 16384, 4 }, { 16385, 8 } };
    dram_offset_guard off(0x40000000);
    for (const auto &c : cases) {
        // Leave stale bytes where the block is likely to come from.
        u64 stale_bus;
        void *dirty = direct_dma_alloc(nullptr, c.size, &stale_bus, GFP_KERNEL);
        XT_ASSERT(t, dirty);
        // Without this fill, pages that happened to be zero already would let the later zero check
        // pass even if the allocator cleared nothing.
        memset(dirty, 0xa5, c.size);
        direct_dma_free(nullptr, c.size, dirty, 0);

        u64 bus = 0;
        long before, during, after;
        void *p;
        {
            // Interrupts stay off between the two readings so that no handler can allocate or free
            // pages and upset the exact difference. The allocation inside must not sleep, hence
            // gfp_urgent and not GFP_KERNEL.
            irq_off_guard g;
            before = global_page_state(vm_nr_free_pages);
            p = direct_dma_alloc(nullptr, c.size, &bus, gfp_urgent);
            during = global_page_state(vm_nr_free_pages);
        }
        XT_ASSERT(t, p);
        XT_EXPECT_EQ(t, before - during, c.pages);
        XT_EXPECT_EQ(t, (unsigned long)p & (PAGE_SIZE - 1), 0ul);
        XT_EXPECT_EQ(t, bus, (u64)__pa(p) + 0x40000000);
        const u8 *b = (const u8 *)p;
        size_t nonzero = 0;
        for (size_t i = 0; i < c.size; i++)
            nonzero += b[i] != 0;
        XT_EXPECT_EQ(t, nonzero, 0u);
        {
            irq_off_guard g;
            direct_dma_free(nullptr, c.size, p, bus);
            after = global_page_state(vm_nr_free_pages);
        }
        // Equality here means that the whole rounded block came back, for example 8 pages for
        // 16385 bytes.
        XT_EXPECT_EQ(t, after, before);
    }
}

static void dma_direct_small_block(xtest *t) {
    u64 bus = 0;
    u8 *p = (u8 *)direct_dma_alloc(nullptr, 1, &bus, GFP_KERNEL);
    XT_ASSERT(t, p);
    XT_EXPECT_EQ(t, p[0], 0);
    // No guard is used in this test, so the expected address takes whatever offset the board has
    // in force.
    XT_EXPECT_EQ(t, bus, (u64)__pa(p) + pci_dram_offset);
    direct_dma_free(nullptr, 1, p, bus);
}

static void dma_direct_page_and_list(xtest *t) {
    // Order 1 gives two adjacent pages, which makes pg + 1 valid below and places it at phys +
    // 4096.
    page *pg = alloc_pages(GFP_KERNEL, 1);
    XT_ASSERT(t, pg);
    // The cast comes before the shift so that the address is computed in 64 bits.
    u64 phys = (u64)page_to_pfn(pg) << PAGE_SHIFT;
    dram_offset_guard off(0x20000000);

    static const dma_data_direction dirs[] = { DMA_BIDIRECTIONAL, DMA_TO_DEVICE, DMA_FROM_DEVICE };
    for (dma_data_direction dir : dirs)
        XT_EXPECT_EQ(t, direct_dma_map_page(nullptr, pg, 0x123, 64, dir, nullptr),
                     phys + 0x123 + 0x20000000);

    scatterlist sg[3];
    sg_init_table(sg, 3);
    sg_set_page(&sg[0], pg, 100, 8);
    sg_set_page(&sg[1], pg + 1, 4096, 0);
    sg_set_page(&sg[2], pg, 16, 4000);
    // A marker value: mapping only two entries must leave it alone, and mapping all three must
    // replace it.
    sg[2].dma_address = 0x77;
    XT_EXPECT_EQ(t, direct_dma_map_list(nullptr, sg, 2, DMA_TO_DEVICE, nullptr), 2);
    XT_EXPECT_EQ(t, sg[0].dma_address, phys + 8 + 0x20000000);
    XT_EXPECT_EQ(t, sg[0].dma_length, 100u);
    XT_EXPECT_EQ(t, sg[1].dma_address, phys + 4096 + 0x20000000);
    XT_EXPECT_EQ(t, sg[1].dma_length, 4096u);
    XT_EXPECT_EQ(t, sg[2].dma_address, 0x77ull); // past the count: untouched
    XT_EXPECT_EQ(t, direct_dma_map_list(nullptr, sg, 3, DMA_FROM_DEVICE, nullptr), 3);
    XT_EXPECT_EQ(t, sg[2].dma_address, phys + 4000 + 0x20000000);
    __free_pages(pg, 1);
}

// Counts calls to the substitute allocator, so the test can tell that a request without a device
// never reached it.
static int other_allocs;
static void *other_alloc(device *, size_t, u64 *, gfp_t) {
    other_allocs++;
    return nullptr;
}

// PCI devices get whatever the word holds; no device always means the
// direct operations.
static void dma_pci_operations(xtest *t) {
    XT_EXPECT(t, get_pci_dma_ops() == &dma_direct_ops);
    static const dma_mapping_ops other = { .alloc_coherent = other_alloc };
    pci_dma_ops_set(&other);
    XT_EXPECT(t, get_pci_dma_ops() == &other);

    u64 bus = 0;
    void *p = pci_alloc_consistent(nullptr, 5000, &bus);
    // Puts the direct operations back before the assertion, so a failed allocation does not leave
    // the substitute in force.
    pci_dma_ops_set(&dma_direct_ops);
    XT_ASSERT(t, p);
    XT_EXPECT_EQ(t, other_allocs, 0);
    XT_EXPECT_EQ(t, bus, (u64)__pa(p) + pci_dram_offset);
    // Byte 4999 lies in the second page, so this shows that the clearing goes past the first.
    XT_EXPECT_EQ(t, ((u8 *)p)[4999], 0);
    pci_free_consistent(nullptr, 5000, p, bus);
    XT_EXPECT(t, get_pci_dma_ops() == &dma_direct_ops);
}

XTEST_SUITE(dma_direct, XTEST_CASE(dma_direct_table), XTEST_CASE(dma_direct_coherent_blocks),
            XTEST_CASE(dma_direct_small_block), XTEST_CASE(dma_direct_page_and_list),
            XTEST_CASE(dma_pci_operations));

static void dma_map_for_no_direction(xtest *t) {
    page *pg = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, pg);
    // This call is expected not to return, so reaching the next line is itself the failure.
    direct_dma_map_page(nullptr, pg, 0, 16, DMA_NONE, nullptr);
    xtest_fail(t, __FILE__, __LINE__, "a page mapped for no direction");
}

// Kept in a suite apart from dma_direct, because its one case does not run to a normal end when
// the mapping behaves as expected.
XTEST_SUITE(dma_map_none, XTEST_CASE(dma_map_for_no_direction));
