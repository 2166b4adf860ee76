// The eight legacy DMA channels and who holds them (kernel/dma.cpp).
#pragma once

#include <xumel/spinlock.h>

#define MAX_DMA_CHANNELS 8

struct seq_file;

extern "C" {
// Offered to drivers that program the channels; the registry needs none.
extern spinlock_t dma_spin_lock;

// 0, -EINVAL for no such channel, -EBUSY when it is taken.
int request_dma(unsigned int channel, const char *owner);
void free_dma(unsigned int channel);
}
