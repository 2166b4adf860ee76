// Device register access: each access is fenced so stores reach the device
// in program order and loads see the device's state. Also the port I/O names
// (ports are memory-mapped at isa_io_base + port), string I/O, the block
// copies to and from device memory and the iomap cookie accessors
// (arch/powerpc/kernel/io.cpp, iomap.cpp). PCI is little-endian: the plain
// 16- and 32-bit accessors swap bytes, the be and ns forms do not.
#pragma once

#include <xumel/types.h>

static inline u8 in_8(const volatile u8 *addr) {
    u8 v;
    asm volatile("sync; lbz%U1%X1 %0,%1; twi 0,%0,0; isync" : "=r"(v) : "m"(*addr));
    return v;
}
static inline void out_8(volatile u8 *addr, u8 v) {
    asm volatile("sync; stb%U0%X0 %1,%0" : "=m"(*addr) : "r"(v));
}
static inline u16 in_be16(const volatile u16 *addr) {
    u16 v;
    asm volatile("sync; lhz%U1%X1 %0,%1; twi 0,%0,0; isync" : "=r"(v) : "m"(*addr));
    return v;
}
static inline void out_be16(volatile u16 *addr, u16 v) {
    asm volatile("sync; sth%U0%X0 %1,%0" : "=m"(*addr) : "r"(v));
}
static inline u32 in_be32(const volatile u32 *addr) {
    u32 v;
    asm volatile("sync; lwz%U1%X1 %0,%1; twi 0,%0,0; isync" : "=r"(v) : "m"(*addr));
    return v;
}
static inline void out_be32(volatile u32 *addr, u32 v) {
    asm volatile("sync; stw%U0%X0 %1,%0" : "=m"(*addr) : "r"(v));
}
static inline u16 in_le16(const volatile u16 *addr) {
    u16 v;
    asm volatile("sync; lhbrx %0,0,%1; twi 0,%0,0; isync" : "=r"(v) : "r"(addr), "m"(*addr));
    return v;
}
static inline void out_le16(volatile u16 *addr, u16 v) {
    asm volatile("sync; sthbrx %1,0,%2" : "=m"(*addr) : "r"(v), "r"(addr));
}
static inline u32 in_le32(const volatile u32 *addr) {
    u32 v;
    asm volatile("sync; lwbrx %0,0,%1; twi 0,%0,0; isync" : "=r"(v) : "r"(addr), "m"(*addr));
    return v;
}
static inline void out_le32(volatile u32 *addr, u32 v) {
    asm volatile("sync; stwbrx %1,0,%2" : "=m"(*addr) : "r"(v), "r"(addr));
}

// Kernel virtual base of the primary PCI bridge's I/O space.
extern "C" unsigned long isa_io_base;

extern "C" {
void _memset_io(volatile void *addr, int c, unsigned long n);
void _memcpy_fromio(void *dst, const volatile void *src, unsigned long n);
void _memcpy_toio(volatile void *dst, const void *src, unsigned long n);

// count elements moved at one fixed address; nothing for count <= 0.
void _insb(const volatile u8 *port, void *buf, long count);
void _outsb(volatile u8 *port, const void *buf, long count);
void _insw_ns(const volatile u16 *port, void *buf, long count);
void _outsw_ns(volatile u16 *port, const void *buf, long count);
void _insl_ns(const volatile u32 *port, void *buf, long count);
void _outsl_ns(volatile u32 *port, const void *buf, long count);

// A cookie is a kernel virtual address; for ports isa_io_base + port.
unsigned int ioread8(void *addr);
unsigned int ioread16(void *addr);
unsigned int ioread16be(void *addr);
unsigned int ioread32(void *addr);
unsigned int ioread32be(void *addr);
void iowrite8(u8 val, void *addr);
void iowrite16(u16 val, void *addr);
void iowrite16be(u16 val, void *addr);
void iowrite32(u32 val, void *addr);
void iowrite32be(u32 val, void *addr);
void ioread8_rep(void *addr, void *dst, unsigned long count);
void ioread16_rep(void *addr, void *dst, unsigned long count);
void ioread32_rep(void *addr, void *dst, unsigned long count);
void iowrite8_rep(void *addr, const void *src, unsigned long count);
void iowrite16_rep(void *addr, const void *src, unsigned long count);
void iowrite32_rep(void *addr, const void *src, unsigned long count);
void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);
}

// Little-endian memory-mapped registers.
static inline u8 readb(const volatile void *addr) { return in_8((const volatile u8 *)addr); }
static inline u16 readw(const volatile void *addr) { return in_le16((const volatile u16 *)addr); }
static inline u32 readl(const volatile void *addr) { return in_le32((const volatile u32 *)addr); }
static inline void writeb(u8 v, volatile void *addr) { out_8((volatile u8 *)addr, v); }
static inline void writew(u16 v, volatile void *addr) { out_le16((volatile u16 *)addr, v); }
static inline void writel(u32 v, volatile void *addr) { out_le32((volatile u32 *)addr, v); }

static inline void memset_io(volatile void *addr, int c, unsigned long n) { _memset_io(addr, c, n); }
static inline void memcpy_fromio(void *dst, const volatile void *src, unsigned long n) {
    _memcpy_fromio(dst, src, n);
}
static inline void memcpy_toio(volatile void *dst, const void *src, unsigned long n) {
    _memcpy_toio(dst, src, n);
}

// Port I/O. A port write is fenced on both sides: the store has reached the
// bridge before the caller touches anything else.
static inline volatile void *isa_port_addr(unsigned long port) { return (volatile void *)(isa_io_base + port); }

static inline u8 inb(unsigned long port) { return in_8((const volatile u8 *)isa_port_addr(port)); }
static inline u16 inw(unsigned long port) { return in_le16((const volatile u16 *)isa_port_addr(port)); }
static inline u32 inl(unsigned long port) { return in_le32((const volatile u32 *)isa_port_addr(port)); }
static inline void outb(u8 v, unsigned long port) {
    out_8((volatile u8 *)isa_port_addr(port), v);
    asm volatile("sync" ::: "memory");
}
static inline void outw(u16 v, unsigned long port) {
    out_le16((volatile u16 *)isa_port_addr(port), v);
    asm volatile("sync" ::: "memory");
}
static inline void outl(u32 v, unsigned long port) {
    out_le32((volatile u32 *)isa_port_addr(port), v);
    asm volatile("sync" ::: "memory");
}

// String port I/O: elements move in memory order, unswapped.
static inline void insb(unsigned long port, void *buf, long count) {
    _insb((const volatile u8 *)isa_port_addr(port), buf, count);
}
static inline void insw(unsigned long port, void *buf, long count) {
    _insw_ns((const volatile u16 *)isa_port_addr(port), buf, count);
}
static inline void insl(unsigned long port, void *buf, long count) {
    _insl_ns((const volatile u32 *)isa_port_addr(port), buf, count);
}
static inline void outsb(unsigned long port, const void *buf, long count) {
    _outsb((volatile u8 *)isa_port_addr(port), buf, count);
}
static inline void outsw(unsigned long port, const void *buf, long count) {
    _outsw_ns((volatile u16 *)isa_port_addr(port), buf, count);
}
static inline void outsl(unsigned long port, const void *buf, long count) {
    _outsl_ns((volatile u32 *)isa_port_addr(port), buf, count);
}
