// The legacy DMA channel registry: claims by atomic exchange, and the
// /proc/dma list. Channel 4 cascades the two controllers and is never free.
#include <xumel/dma.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/printk.h>
#include <xumel/seq_file.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/proc_fs.h>
#include "kernel_internal.h"

// Hands out channels by swapping a busy word: request_dma stores 1, free_dma stores 0, and the
// value that was there before tells each whether it changed anything. The owner's name is written
// after the claim and stays behind after a free, so the listing goes by busy alone. No function
// here takes dma_spin_lock.
struct dma_channel {
    unsigned int busy;
    const char *owner;
};

// Slot 4 starts out busy, so request_dma(4) swaps 1 for 1 and returns -EBUSY.
static dma_channel dma_chan_busy[MAX_DMA_CHANNELS] = {
    { 0, nullptr }, { 0, nullptr }, { 0, nullptr }, { 0, nullptr },
    { 1, "cascade" }, { 0, nullptr }, { 0, nullptr }, { 0, nullptr },
};

extern "C" {
DEFINE_SPINLOCK(dma_spin_lock);
}
EXPORT_KSYM(dma_spin_lock);

extern "C" int request_dma(unsigned int channel, const char *owner) {
    // channel is unsigned: -1 arrives as the largest value and is refused here too.
    if (channel >= MAX_DMA_CHANNELS)
        return -EINVAL;
    if (__atomic_exchange_n(&dma_chan_busy[channel].busy, 1u, __ATOMIC_ACQ_REL))
        return -EBUSY;
    // Only a caller that swapped out a 0 gets here. The pointer is kept, not the text, so the
    // string must outlive the claim.
    dma_chan_busy[channel].owner = owner;
    return 0;
}
EXPORT_KSYM(request_dma);

extern "C" void free_dma(unsigned int channel) {
    if (channel >= MAX_DMA_CHANNELS) {
        printk(KERN_WARNING "Trying to free DMA%d\n", channel);
        return;
    }
    if (!__atomic_exchange_n(&dma_chan_busy[channel].busy, 0u, __ATOMIC_ACQ_REL))
        printk(KERN_WARNING "Trying to free free DMA%d\n", channel);
}
EXPORT_KSYM(free_dma);

extern "C" int proc_dma_show(seq_file *m) {
    for (unsigned i = 0; i < MAX_DMA_CHANNELS; i++)
        if (dma_chan_busy[i].busy)
            seq_printf(m, "%2d: %s\n", i, dma_chan_busy[i].owner);
    return 0;
}

// /proc/dma.

static int proc_dma_single_show(seq_file *m, void *v) { return proc_dma_show(m); }
static int proc_dma_open(inode *ino, file *f) { return single_open(f, proc_dma_single_show, nullptr); }

static const file_operations proc_dma_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = proc_dma_open,
    .release = single_release,
};

static int __init proc_dma_init(void) {
    proc_create("dma", 0, nullptr, &proc_dma_fops);
    return 0;
}
device_initcall(proc_dma_init);
