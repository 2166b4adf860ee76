// Copies into I/O memory one 32-bit write at a time, in ascending address
// order, for devices that take only whole-word accesses.
#include <xumel/io.h>
#include <xumel/export.h>

extern "C" void __iowrite32_copy(volatile void *to, const void *from, size_t count) {
    volatile u32 *dst = (volatile u32 *)to;
    const u32 *src = (const u32 *)from;
    for (size_t i = 0; i < count; i++)
        dst[i] = src[i];
}
EXPORT_KSYM(__iowrite32_copy);

// 64-bit words go as two 32-bit writes each.
extern "C" void __iowrite64_copy(volatile void *to, const void *from, size_t count) {
    __iowrite32_copy(to, from, count * 2);
}
EXPORT_KSYM(__iowrite64_copy);
