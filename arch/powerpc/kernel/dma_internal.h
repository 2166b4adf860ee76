// dma.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/dma-mapping.h>

extern "C" {
void *direct_dma_alloc(device *dev, size_t size, u64 *dma_handle, gfp_t flags);

void direct_dma_free(device *dev, size_t size, void *vaddr, u64 dma_handle);

u64 direct_dma_map_page(device *dev, page *pg, unsigned long offset, size_t size,
                        dma_data_direction dir, dma_attrs *attrs);

int direct_dma_map_list(device *dev, scatterlist *sg, int nents, dma_data_direction dir,
                        dma_attrs *attrs);

int direct_dma_mask_ok(device *dev, u64 mask);

// The operations every PCI device receives at set-up.
void pci_dma_ops_set(const dma_mapping_ops *ops);
}
