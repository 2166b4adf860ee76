// The direct DMA operations (bus address = physical address + DMA offset, no
// cache maintenance: DMA is coherent here), the PCI DMA operations word and
// coherent allocation for PCI devices.
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <xumel/bug.h>
#include <xumel/compiler.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/mm.h>
#include <xumel/scatterlist.h>
#include <xumel/string.h>
#include "dma_internal.h"

// Stand-in until the PCI host bridges define it.
__weak unsigned long pci_dram_offset;

// Stand-in until the device record exists: the offset belongs in the device's
// architecture data, and every PCI device is given pci_dram_offset there at
// set-up, so this is what any device would read today.
static u64 direct_dma_offset(device *dev) {
    (void)dev;
    return pci_dram_offset;
}

// Smallest order with PAGE_SIZE << order >= size.
static unsigned int direct_dma_order(size_t size) {
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

extern "C" void *direct_dma_alloc(device *dev, size_t size, u64 *dma_handle, gfp_t flags) {
    // The caller gets a kernel address: the block must be in low memory.
    void *ret = (void *)__get_free_pages(flags & ~__GFP_HIGHMEM, direct_dma_order(size));
    if (!ret)
        return nullptr;
    memset(ret, 0, size);
    *dma_handle = (u64)__pa(ret) + direct_dma_offset(dev);
    return ret;
}

extern "C" void direct_dma_free(device *dev, size_t size, void *vaddr, u64 dma_handle) {
    (void)dev;
    (void)dma_handle;
    free_pages((unsigned long)vaddr, direct_dma_order(size));
}

static u64 direct_dma_page_bus(device *dev, page *pg, unsigned long offset) {
    return ((u64)page_to_pfn(pg) << PAGE_SHIFT) + offset + direct_dma_offset(dev);
}

extern "C" u64 direct_dma_map_page(device *dev, page *pg, unsigned long offset, size_t size,
                                   dma_data_direction dir, dma_attrs *attrs) {
    (void)size;
    (void)attrs;
    BUG_ON(dir == DMA_NONE);
    return direct_dma_page_bus(dev, pg, offset);
}

static void direct_dma_unmap_page(device *, u64, size_t, dma_data_direction, dma_attrs *) {}

extern "C" int direct_dma_map_list(device *dev, scatterlist *sg, int nents,
                                   dma_data_direction dir, dma_attrs *attrs) {
    (void)dir;
    (void)attrs;
    for (int i = 0; i < nents; i++) {
        sg->dma_address = direct_dma_page_bus(dev, sg_page(sg), sg->offset);
        sg->dma_length = sg->length;
        if (i + 1 < nents)
            sg = sg_next(sg);
    }
    return nents;
}

static void direct_dma_unmap_list(device *, scatterlist *, int, dma_data_direction, dma_attrs *) {}

extern "C" int direct_dma_mask_ok(device *dev, u64 mask) {
    (void)dev;
    (void)mask;
    return 1;
}

extern "C" const dma_mapping_ops dma_direct_ops = {
    .alloc_coherent = direct_dma_alloc,
    .free_coherent = direct_dma_free,
    .map_page = direct_dma_map_page,
    .unmap_page = direct_dma_unmap_page,
    .map_sg = direct_dma_map_list,
    .unmap_sg = direct_dma_unmap_list,
    .dma_supported = direct_dma_mask_ok,
};
EXPORT_KSYM(dma_direct_ops);

static const dma_mapping_ops *pci_dma_ops = &dma_direct_ops;

extern "C" void pci_dma_ops_set(const dma_mapping_ops *ops) { pci_dma_ops = ops; }
extern "C" const dma_mapping_ops *get_pci_dma_ops(void) { return pci_dma_ops; }
EXPORT_KSYM(get_pci_dma_ops);

// Stand-ins until the PCI device record exists: a PCI device holds the PCI
// DMA operations it was given at set-up, and its embedded device.
static const dma_mapping_ops *pci_dev_dma_ops(pci_dev *pdev) {
    return pdev ? pci_dma_ops : &dma_direct_ops;
}
static device *pci_dev_device(pci_dev *pdev) {
    (void)pdev;
    return nullptr;
}

extern "C" void *pci_alloc_consistent(pci_dev *pdev, size_t size, u64 *dma_handle) {
    const dma_mapping_ops *ops = pci_dev_dma_ops(pdev);
    BUG_ON(!ops);
    return ops->alloc_coherent(pci_dev_device(pdev), size, dma_handle, gfp_urgent);
}
EXPORT_KSYM(pci_alloc_consistent);

extern "C" void pci_free_consistent(pci_dev *pdev, size_t size, void *vaddr, u64 dma_handle) {
    const dma_mapping_ops *ops = pci_dev_dma_ops(pdev);
    BUG_ON(!ops);
    ops->free_coherent(pci_dev_device(pdev), size, vaddr, dma_handle);
}
EXPORT_KSYM(pci_free_consistent);
