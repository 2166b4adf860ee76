// Device register access: each access is fenced so stores reach the device
// in program order and loads see the device's state.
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
