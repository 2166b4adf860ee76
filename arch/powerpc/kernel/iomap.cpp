// The iomap cookie interface: a cookie is a kernel virtual address (for
// ports isa_io_base + port), accessed with the fenced register accessors.
#include <asm/io.h>
#include <xumel/export.h>

// Turns cookies into device accesses: single reads and writes go to the in_ and out_ accessors,
// repeated ones to the string I/O routines of io.cpp. A cookie carries no tag telling a port from
// memory, since both are plain addresses by the time they get here. No state is kept, so mapping a
// port is an addition and unmapping it does nothing.
extern "C" unsigned int ioread8(void *addr) { return in_8((const volatile u8 *)addr); }
EXPORT_KSYM(ioread8);
// Device bytes 0x34 0x12 read as 0x1234 here and as 0x3412 through ioread16be.
extern "C" unsigned int ioread16(void *addr) { return in_le16((const volatile u16 *)addr); }
EXPORT_KSYM(ioread16);
extern "C" unsigned int ioread16be(void *addr) { return in_be16((const volatile u16 *)addr); }
EXPORT_KSYM(ioread16be);
extern "C" unsigned int ioread32(void *addr) { return in_le32((const volatile u32 *)addr); }
EXPORT_KSYM(ioread32);
extern "C" unsigned int ioread32be(void *addr) { return in_be32((const volatile u32 *)addr); }
EXPORT_KSYM(ioread32be);

extern "C" void iowrite8(u8 val, void *addr) { out_8((volatile u8 *)addr, val); }
EXPORT_KSYM(iowrite8);
extern "C" void iowrite16(u16 val, void *addr) { out_le16((volatile u16 *)addr, val); }
EXPORT_KSYM(iowrite16);
extern "C" void iowrite16be(u16 val, void *addr) { out_be16((volatile u16 *)addr, val); }
EXPORT_KSYM(iowrite16be);
extern "C" void iowrite32(u32 val, void *addr) { out_le32((volatile u32 *)addr, val); }
EXPORT_KSYM(iowrite32);
extern "C" void iowrite32be(u32 val, void *addr) { out_be32((volatile u32 *)addr, val); }
EXPORT_KSYM(iowrite32be);

// The count is in elements, not bytes. Zero, or a value that turns negative as a long, transfers
// nothing.
extern "C" void ioread8_rep(void *addr, void *dst, unsigned long count) {
    _insb((const volatile u8 *)addr, dst, (long)count);
}
EXPORT_KSYM(ioread8_rep);
// Unlike ioread16 this does not swap bytes: the data lands in memory in the device's byte order.
extern "C" void ioread16_rep(void *addr, void *dst, unsigned long count) {
    _insw_ns((const volatile u16 *)addr, dst, (long)count);
}
EXPORT_KSYM(ioread16_rep);
extern "C" void ioread32_rep(void *addr, void *dst, unsigned long count) {
    _insl_ns((const volatile u32 *)addr, dst, (long)count);
}
EXPORT_KSYM(ioread32_rep);
extern "C" void iowrite8_rep(void *addr, const void *src, unsigned long count) {
    _outsb((volatile u8 *)addr, src, (long)count);
}
EXPORT_KSYM(iowrite8_rep);
extern "C" void iowrite16_rep(void *addr, const void *src, unsigned long count) {
    _outsw_ns((volatile u16 *)addr, src, (long)count);
}
EXPORT_KSYM(iowrite16_rep);
extern "C" void iowrite32_rep(void *addr, const void *src, unsigned long count) {
    _outsl_ns((volatile u32 *)addr, src, (long)count);
}
EXPORT_KSYM(iowrite32_rep);

// The range length is ignored, so nothing checks that the port or its neighbours exist.
extern "C" void *ioport_map(unsigned long port, unsigned int nr) {
    (void)nr;
    return (void *)(isa_io_base + port);
}

extern "C" void ioport_unmap(void *addr) { (void)addr; }
