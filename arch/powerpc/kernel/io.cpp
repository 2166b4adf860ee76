// Block copies and fills of device memory, and string I/O at one fixed
// address. Barriers only: callers serialise access to their devices.
#include <asm/io.h>
#include "io_block_internal.h"
#include <xumel/export.h>

static inline void io_sync(void) { asm volatile("sync" ::: "memory"); }
static inline void io_eieio(void) { asm volatile("eieio" ::: "memory"); }
// The loaded value has arrived before the caller goes on.
static inline void io_read_settle(u32 v) { asm volatile("twi 0,%0,0; isync" ::"r"(v) : "memory"); }

namespace {

struct fill_mover {
    u8 b;
    u32 w;
    void byte(unsigned long d) { *(volatile u8 *)d = b; }
    void word(unsigned long d) { *(volatile u32 *)d = w; }
};

// Every device load is followed by an I/O-ordering barrier.
struct from_io_mover {
    void byte(unsigned long d, unsigned long s) {
        u8 v = *(const volatile u8 *)s;
        io_eieio();
        *(u8 *)d = v;
    }
    void word(unsigned long d, unsigned long s) {
        u32 v = *(const volatile u32 *)s;
        io_eieio();
        *(u32 *)d = v;
    }
};

struct to_io_mover {
    void byte(unsigned long d, unsigned long s) { *(volatile u8 *)d = *(const u8 *)s; }
    void word(unsigned long d, unsigned long s) { *(volatile u32 *)d = *(const u32 *)s; }
};

} // namespace

extern "C" void _memset_io(volatile void *addr, int c, unsigned long n) {
    u8 b = (u8)c;
    fill_mover m{ b, 0x01010101u * b };
    io_sync();
    io_set_split((unsigned long)addr, n, m);
    io_sync();
}
EXPORT_KSYM(_memset_io);

extern "C" void _memcpy_fromio(void *dst, const volatile void *src, unsigned long n) {
    from_io_mover m;
    io_sync();
    io_copy_split((unsigned long)dst, (unsigned long)src, n, m);
    io_sync();
}
EXPORT_KSYM(_memcpy_fromio);

extern "C" void _memcpy_toio(volatile void *dst, const void *src, unsigned long n) {
    to_io_mover m;
    io_sync();
    io_copy_split((unsigned long)dst, (unsigned long)src, n, m);
    io_sync();
}
EXPORT_KSYM(_memcpy_toio);

// String I/O: reads order each load and settle after the last one; writes
// are fenced on both sides.
template <typename T>
static inline void io_ins(const volatile T *port, void *buf, long count) {
    if (count <= 0)
        return;
    T *p = (T *)buf;
    T v = 0;
    io_sync();
    for (long i = 0; i < count; i++) {
        v = *port;
        io_eieio();
        p[i] = v;
    }
    io_read_settle(v);
}

template <typename T>
static inline void io_outs(volatile T *port, const void *buf, long count) {
    if (count <= 0)
        return;
    const T *p = (const T *)buf;
    io_sync();
    for (long i = 0; i < count; i++)
        *port = p[i];
    io_sync();
}

extern "C" void _insb(const volatile u8 *port, void *buf, long count) { io_ins(port, buf, count); }
EXPORT_KSYM(_insb);
extern "C" void _outsb(volatile u8 *port, const void *buf, long count) { io_outs(port, buf, count); }
EXPORT_KSYM(_outsb);
extern "C" void _insw_ns(const volatile u16 *port, void *buf, long count) { io_ins(port, buf, count); }
EXPORT_KSYM(_insw_ns);
extern "C" void _outsw_ns(volatile u16 *port, const void *buf, long count) { io_outs(port, buf, count); }
EXPORT_KSYM(_outsw_ns);
extern "C" void _insl_ns(const volatile u32 *port, void *buf, long count) { io_ins(port, buf, count); }
EXPORT_KSYM(_insl_ns);
extern "C" void _outsl_ns(volatile u32 *port, const void *buf, long count) { io_outs(port, buf, count); }
EXPORT_KSYM(_outsl_ns);
