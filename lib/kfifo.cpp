// The byte FIFO: allocation and the lock-free put and get of one producer
// and one consumer.
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/kfifo.h>
#include <xumel/slab.h>
#include <xumel/string.h>

static inline bool is_power_of_2(unsigned int n) { return n != 0 && (n & (n - 1)) == 0; }

extern "C" kfifo *kfifo_init(u8 *buffer, unsigned int size, gfp_t gfp_mask, spinlock_t *lock) {
    BUG_ON(!is_power_of_2(size));

    kfifo *fifo = (kfifo *)kmalloc(sizeof(kfifo), gfp_mask);
    if (!fifo)
        return (kfifo *)ERR_PTR(-ENOMEM);
    fifo->buffer = buffer;
    fifo->size = size;
    fifo->in = fifo->out = 0;
    fifo->lock = lock;
    return fifo;
}
EXPORT_KSYM(kfifo_init);

extern "C" kfifo *kfifo_alloc(unsigned int size, gfp_t gfp_mask, spinlock_t *lock) {
    if (!is_power_of_2(size)) {
        BUG_ON(size > 0x80000000u);
        size = size <= 1 ? 1 : 1u << fls(size - 1);
    }

    u8 *buffer = (u8 *)kmalloc(size, gfp_mask);
    if (!buffer)
        return (kfifo *)ERR_PTR(-ENOMEM);

    kfifo *ret = kfifo_init(buffer, size, gfp_mask, lock);
    if (IS_ERR(ret))
        kfree(buffer);
    return ret;
}
EXPORT_KSYM(kfifo_alloc);

extern "C" void kfifo_free(kfifo *fifo) {
    kfree(fifo->buffer);
    kfree(fifo);
}
EXPORT_KSYM(kfifo_free);

// Each side reads the other's counter once, copies, and only then publishes
// its own counter, so the other side never sees bytes that are not there.
// With one processor, keeping the compiler from reordering is enough.
extern "C" unsigned int __kfifo_put(kfifo *fifo, const u8 *buffer, unsigned int len) {
    unsigned int in = fifo->in;
    len = min(len, fifo->size - (in - READ_ONCE(fifo->out)));
    barrier();

    unsigned int off = in & (fifo->size - 1);
    unsigned int l = min(len, fifo->size - off);
    memcpy(fifo->buffer + off, buffer, l);
    memcpy(fifo->buffer, buffer + l, len - l);

    barrier();
    WRITE_ONCE(fifo->in, in + len);
    return len;
}
EXPORT_KSYM(__kfifo_put);

extern "C" unsigned int __kfifo_get(kfifo *fifo, u8 *buffer, unsigned int len) {
    unsigned int out = fifo->out;
    len = min(len, READ_ONCE(fifo->in) - out);
    barrier();

    unsigned int off = out & (fifo->size - 1);
    unsigned int l = min(len, fifo->size - off);
    memcpy(buffer, fifo->buffer + off, l);
    memcpy(buffer + l, fifo->buffer, len - l);

    barrier();
    WRITE_ONCE(fifo->out, out + len);
    return len;
}
EXPORT_KSYM(__kfifo_get);
