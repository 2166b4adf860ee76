// Everyday helpers: arithmetic on sizes, min/max, the formatting entry points.
#pragma once

#include <xumel/compiler.h>
#include <xumel/linkage.h>
#include <xumel/printk.h>
#include <xumel/stdarg.h>
#include <xumel/types.h>

#define INT_MAX ((int)(~0U >> 1))
#define INT_MIN (-INT_MAX - 1)
#define UINT_MAX (~0U)
#define LONG_MAX ((long)(~0UL >> 1))
#define LONG_MIN (-LONG_MAX - 1)
#define ULONG_MAX (~0UL)
#define LLONG_MAX ((long long)(~0ULL >> 1))
#define LLONG_MIN (-LLONG_MAX - 1)
#define ULLONG_MAX (~0ULL)
#define USHRT_MAX ((u16)(~0U))
#define SHRT_MAX ((s16)(USHRT_MAX >> 1))

#define ALIGN(x, a) (((x) + ((__typeof__(x))(a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))

template <typename T> static constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T> static constexpr T max(T a, T b) { return a > b ? a : b; }
template <typename T> static constexpr T clamp(T v, T lo, T hi) { return min(max(v, lo), hi); }
#define min_t(t, a, b) min<t>((t)(a), (t)(b))
#define max_t(t, a, b) max<t>((t)(a), (t)(b))

extern "C" {
extern const char hex_asc[];
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int vsprintf(char *buf, const char *fmt, va_list args);
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
                        char *linebuf, size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);
int string_get_size(u64 size, int units, char *buf, int len);

__noreturn __printf(1, 2) void panic(const char *fmt, ...);
void dump_stack(void);
// Stops recording into the trace buffers (kernel/trace/trace.cpp).
void tracing_off(void);
}

// Start-up phase (init/main.cpp): booting, threads started, start-up memory freed.
// Then, on the way down, halt, power-off or restart (kernel/sys.cpp).
enum : int {
    SYSTEM_BOOTING = 0,
    SYSTEM_SCHEDULING = 1,
    SYSTEM_RUNNING = 2,
    SYSTEM_HALT = 3,
    SYSTEM_POWER_OFF = 4,
    SYSTEM_RESTART = 5,
};
extern "C" int system_state;

#define hex_asc_lo(x) hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x) hex_asc[((x) & 0xf0) >> 4]

enum { DUMP_PREFIX_NONE, DUMP_PREFIX_ADDRESS, DUMP_PREFIX_OFFSET };
enum { STRING_UNITS_10, STRING_UNITS_2 };
