// Compiler attributes, barriers and the small macros that go with them.
#pragma once

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __unused __attribute__((unused))
#define __aligned(n) __attribute__((aligned(n)))
#define __packed __attribute__((packed))
#define __noreturn __attribute__((noreturn))
#define __noinline __attribute__((noinline))
#define __always_inline inline __attribute__((always_inline))
#define __weak __attribute__((weak))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __cold __attribute__((cold))

#define barrier() asm volatile("" ::: "memory")

#define offsetof(t, m) __builtin_offsetof(t, m)
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)

#define container_of(ptr, type, member) \
    ((type *)((char *)(ptr) - offsetof(type, member)))

template <typename T> static __always_inline T read_once(const volatile T &x) { return x; }
template <typename T> static __always_inline void write_once(volatile T &x, T v) { x = v; }
#define READ_ONCE(x) read_once(x)
#define WRITE_ONCE(x, v) write_once((x), (__typeof__(x))(v))
