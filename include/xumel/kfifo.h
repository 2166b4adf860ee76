// Byte FIFO: a power-of-two ring with free-running in and out counts
// (lib/kfifo.cpp). One producer and one consumer need no lock; several of
// either serialise on the record's lock.
#pragma once

#include <xumel/gfp.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct kfifo {
    u8 *buffer;         // the data
    unsigned int size;  // a power of two
    unsigned int in;    // bytes ever written; at offset in & (size - 1)
    unsigned int out;   // bytes ever read; at offset out & (size - 1)
    spinlock_t *lock;   // guards the locked use
};

extern "C" {
kfifo *kfifo_init(u8 *buffer, unsigned int size, gfp_t gfp_mask, spinlock_t *lock);
kfifo *kfifo_alloc(unsigned int size, gfp_t gfp_mask, spinlock_t *lock);
void kfifo_free(kfifo *fifo);
unsigned int __kfifo_put(kfifo *fifo, const u8 *buffer, unsigned int len);
unsigned int __kfifo_get(kfifo *fifo, u8 *buffer, unsigned int len);
}
