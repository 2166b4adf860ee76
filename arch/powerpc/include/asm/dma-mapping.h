// DMA mapping operations and the direct operations (arch/powerpc/kernel/dma.cpp).
// DMA is cache-coherent on the e500: a bus address is the physical address
// plus the device's DMA offset, and nothing is flushed.
#pragma once

#include <xumel/gfp.h>
#include <xumel/types.h>

struct device;
struct page;
struct pci_dev;
struct scatterlist;
struct dma_attrs;

enum dma_data_direction : int {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

// Bus addresses are 64-bit.
struct dma_mapping_ops {
    void *(*alloc_coherent)(device *dev, size_t size, u64 *dma_handle, gfp_t flags);
    void (*free_coherent)(device *dev, size_t size, void *vaddr, u64 dma_handle);
    u64 (*map_page)(device *dev, page *pg, unsigned long offset, size_t size,
                    dma_data_direction dir, dma_attrs *attrs);
    void (*unmap_page)(device *dev, u64 dma_addr, size_t size, dma_data_direction dir,
                       dma_attrs *attrs);
    int (*map_sg)(device *dev, scatterlist *sg, int nents, dma_data_direction dir,
                  dma_attrs *attrs);
    void (*unmap_sg)(device *dev, scatterlist *sg, int nents, dma_data_direction dir,
                     dma_attrs *attrs);
    void (*sync_single_for_cpu)(device *dev, u64 dma_addr, size_t size, dma_data_direction dir);
    void (*sync_single_for_device)(device *dev, u64 dma_addr, size_t size,
                                   dma_data_direction dir);
    void (*sync_single_range_for_cpu)(device *dev, u64 dma_addr, unsigned long offset,
                                      size_t size, dma_data_direction dir);
    void (*sync_single_range_for_device)(device *dev, u64 dma_addr, unsigned long offset,
                                         size_t size, dma_data_direction dir);
    void (*sync_sg_for_cpu)(device *dev, scatterlist *sg, int nents, dma_data_direction dir);
    void (*sync_sg_for_device)(device *dev, scatterlist *sg, int nents, dma_data_direction dir);
    int (*mapping_error)(device *dev, u64 dma_addr);
    int (*dma_supported)(device *dev, u64 mask);
    int (*set_dma_mask)(device *dev, u64 mask);
};

// The architecture data every device carries: its DMA operations first.
struct device_arch_data {
    const dma_mapping_ops *dma_ops;
    u64 dma_data; // DMA offset
};

extern "C" {
extern const dma_mapping_ops dma_direct_ops;
// DMA offset of the primary bridge, used for no device.
extern unsigned long pci_dram_offset;

const dma_mapping_ops *get_pci_dma_ops(void);

// Coherent memory for a PCI device (null: the direct operations); never sleeps.
void *pci_alloc_consistent(pci_dev *pdev, size_t size, u64 *dma_handle);
void pci_free_consistent(pci_dev *pdev, size_t size, void *vaddr, u64 dma_handle);
}
