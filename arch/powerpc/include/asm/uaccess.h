// Access to user memory: the range check against the task's address limit
// and the copies, loads and stores that survive a fault. Every instruction
// that touches user memory has an exception-table entry; a fault there
// resumes at its fix-up, which finishes the routine with a short count or
// -EFAULT (arch/powerpc/lib/copy_32.S, string_32.S).
#pragma once

#define USER_ADDR_LIMIT 0xbfffffffUL
#define KERNEL_ADDR_LIMIT 0xffffffffUL

#ifdef __ASSEMBLY__

// Exception-table entry: a fault at insn continues at fixup.
#define EX_TABLE(insn, fixup)           \
	.pushsection __ex_table, "a";   \
	.balign 4;                      \
	.long insn, fixup;              \
	.popsection

#else

#include <xumel/compiler.h>
#include <xumel/errno.h>
#include <xumel/sched.h>
#include <xumel/types.h>

extern "C" {
// Callers have checked the range. Each returns what it could not do.
unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n);
unsigned long __clear_user(void *addr, unsigned long n);
// Length copied without the NUL (count when none was met), or -EFAULT.
long __strncpy_from_user(char *dst, const char *src, long count);
// Length with the NUL; n + 1 when none lies within n bytes; 0 when the scan
// reached top first or faulted.
unsigned long __strnlen_user(const char *s, unsigned long n, unsigned long top);
// count strings laid one after another from s: their addresses stored in
// vec and each measured as __strnlen_user measures it with n = 131072. The
// address past the last; 0 when one runs past top or n or a load faults, 1
// when a store faults.
unsigned long __strings_point_user(unsigned long *vec, unsigned long s, unsigned long count,
                                   unsigned long top);
// Measures s as __strnlen_user does with n = 131072; when the length with
// the NUL is at most room, copies the string to end - length. The length,
// copied or not; 0 when it runs past top or a load faults.
unsigned long __strcopy_user_below(char *end, const char *s, unsigned long room,
                                   unsigned long top);
// The strings vec[count - 1] down to vec[0] copied one below the other
// from end as __strcopy_user_below copies each, while each fits in the
// room left, its vector entry (at most at top - 3) loads and *flags & mask
// is clear before it: the strings left, the first of them untouched, with
// the bytes the copied ones took at *used.
unsigned long __strings_copy_user_below(char *end, const char *const *vec, unsigned long count,
                                        unsigned long room, unsigned long top,
                                        const volatile u32 *flags, u32 mask,
                                        unsigned long *used);
// The ends of the routines, for checks of their exception-table entries.
extern const unsigned int __copy_tofrom_user_end[], __clear_user_end[];
extern const unsigned int __strncpy_from_user_end[], __strnlen_user_end[];
extern const unsigned int __strings_point_user_end[];
extern const unsigned int __strcopy_user_below_end[];
extern const unsigned int __strings_copy_user_below_end[];
}

// The string form of EX_TABLE for inline assembly.
#define EX_TABLE_ASM(insn, fixup)                 \
    ".pushsection __ex_table,\"a\"\n"             \
    "\t.balign 4\n"                               \
    "\t.long " insn ", " fixup "\n"               \
    ".popsection\n"

// Fix-up code of the inline accessors, kept out of the callers' way.
#define UACCESS_FIXUP_SECTION ".pushsection .fixup,\"ax\"\n"

// addr lies at or below limit, and so does the rest of a non-empty range.
static constexpr bool __access_ok(unsigned long addr, unsigned long size, unsigned long limit) {
    return addr <= limit && (size == 0 || size - 1 <= limit - addr);
}

static inline bool access_ok(const void *addr, unsigned long size) {
    return __access_ok((unsigned long)addr, size, current->thread.addr_limit);
}

[[nodiscard]] static inline unsigned long copy_to_user(void *to, const void *from,
                                                       unsigned long n) {
    if (likely(access_ok(to, n)))
        return __copy_tofrom_user(to, from, n);
    return n;
}

// What could not be read is zero in the destination.
[[nodiscard]] static inline unsigned long copy_from_user(void *to, const void *from,
                                                         unsigned long n) {
    if (likely(access_ok(from, n)))
        return __copy_tofrom_user(to, from, n);
    __builtin_memset(to, 0, n);
    return n;
}

[[nodiscard]] static inline unsigned long clear_user(void *addr, unsigned long n) {
    if (likely(access_ok(addr, n)))
        return __clear_user(addr, n);
    return n;
}

// Length of the string at s with its NUL, n + 1 when longer than n, 0 when
// it runs past the address limit or faults.
static inline unsigned long strnlen_user(const char *s, unsigned long n) {
    return __strnlen_user(s, n, current->thread.addr_limit);
}

// Copies at most count bytes of the string at src. A string that would run
// past the address limit before its NUL or count bytes is refused with
// -EFAULT: the copy never reads beyond the limit.
static inline long strncpy_from_user(char *dst, const char *src, long count) {
    unsigned long a = (unsigned long)src, limit = current->thread.addr_limit;
    if (a > limit)
        return -EFAULT;
    if (count <= 0 || (unsigned long)count - 1 <= limit - a)
        return __strncpy_from_user(dst, src, count);
    long room = (long)(limit - a + 1);
    long r = __strncpy_from_user(dst, src, room);
    return r == room ? -EFAULT : r;
}

namespace uaccess_detail {
template <unsigned N> struct word;
template <> struct word<1> { using type = u8; };
template <> struct word<2> { using type = u16; };
template <> struct word<4> { using type = u32; };
template <> struct word<8> { using type = u64; };
}

// One load or store of a user word; the fix-up sets err (and a loaded value
// to 0) and continues after the access.
#define __get_user_asm(op, err, v, p)                                    \
    asm volatile("1:\t" op " %1,0(%2)\n"                                \
                 "2:\n" UACCESS_FIXUP_SECTION                             \
                 "3:\tli %0,%4\n"                                         \
                 "\tli %1,0\n"                                            \
                 "\tb 2b\n"                                               \
                 ".popsection\n" EX_TABLE_ASM("1b", "3b")                 \
                 : "+r"(err), "=&r"(v)                                    \
                 : "b"(p), "m"(*p), "i"(-EFAULT))

#define __put_user_asm(op, err, v, p)                                    \
    asm volatile("1:\t" op " %2,0(%3)\n"                                \
                 "2:\n" UACCESS_FIXUP_SECTION                             \
                 "3:\tli %0,%4\n"                                         \
                 "\tb 2b\n"                                               \
                 ".popsection\n" EX_TABLE_ASM("1b", "3b")                 \
                 : "+r"(err), "=m"(*p)                                    \
                 : "r"(v), "b"(p), "i"(-EFAULT))

// Loads the word at p into v without a range check; a fault goes to the
// caller's label instead, v unset, where __get_user gives an error word the
// caller must then test.
#define __get_user_word_or_goto(v, p, fault)                                     \
    asm goto("1:\tlwz %0,0(%1)\n" EX_TABLE_ASM("1b", "%l[" #fault "]")          \
             : "=r"(v)                                                            \
             : "b"(p), "m"(*(p))                                                  \
             :                                                                    \
             : fault)

// Loads *p into x without a range check; a fault leaves x zero and gives -EFAULT.
template <typename X, typename T> static __always_inline int __get_user(X &x, const T *p) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    using W = typename uaccess_detail::word<sizeof(T)>::type;
    const W *wp = (const W *)p;
    int err = 0;
    W w;
    if constexpr (sizeof(T) == 8) {
        u32 hi, lo;
        asm volatile("1:\tlwz %1,0(%3)\n"
                     "2:\tlwz %2,4(%3)\n"
                     "3:\n" UACCESS_FIXUP_SECTION
                     "4:\tli %0,%5\n"
                     "\tli %1,0\n"
                     "\tli %2,0\n"
                     "\tb 3b\n"
                     ".popsection\n" EX_TABLE_ASM("1b", "4b") EX_TABLE_ASM("2b", "4b")
                     : "+r"(err), "=&r"(hi), "=&r"(lo)
                     : "b"(wp), "m"(*wp), "i"(-EFAULT));
        w = ((u64)hi << 32) | lo;
    } else {
        unsigned long v;
        if constexpr (sizeof(T) == 1)
            __get_user_asm("lbz", err, v, wp);
        else if constexpr (sizeof(T) == 2)
            __get_user_asm("lhz", err, v, wp);
        else
            __get_user_asm("lwz", err, v, wp);
        w = (W)v;
    }
    x = (X)__builtin_bit_cast(T, w);
    return err;
}

// Stores v at *p without a range check; a fault gives -EFAULT.
template <typename T, typename V> static __always_inline int __put_user(V v, T *p) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    using W = typename uaccess_detail::word<sizeof(T)>::type;
    W *wp = (W *)p;
    W w = __builtin_bit_cast(W, (T)v);
    int err = 0;
    if constexpr (sizeof(T) == 8) {
        asm volatile("1:\tstw %2,0(%4)\n"
                     "2:\tstw %3,4(%4)\n"
                     "3:\n" UACCESS_FIXUP_SECTION
                     "4:\tli %0,%5\n"
                     "\tb 3b\n"
                     ".popsection\n" EX_TABLE_ASM("1b", "4b") EX_TABLE_ASM("2b", "4b")
                     : "+r"(err), "=m"(*wp)
                     : "r"((u32)(w >> 32)), "r"((u32)w), "b"(wp), "i"(-EFAULT));
    } else if constexpr (sizeof(T) == 1) {
        __put_user_asm("stb", err, (unsigned long)w, wp);
    } else if constexpr (sizeof(T) == 2) {
        __put_user_asm("sth", err, (unsigned long)w, wp);
    } else {
        __put_user_asm("stw", err, (unsigned long)w, wp);
    }
    return err;
}

// Stores v at base + Off, the offset in the store itself, without a range
// check: a record written field by field after one access_ok of the whole.
// A fault sets err to -EFAULT and goes on after the store. The clobber
// stands for the store, whose address the compiler need not make.
template <unsigned long Off, typename V>
static __always_inline void __put_user_at(int &err, V v, void *base) {
    static_assert(sizeof(V) == 4 || sizeof(V) == 8);
    static_assert(Off + sizeof(V) <= 0x8000);
    using W = typename uaccess_detail::word<sizeof(V)>::type;
    W w = __builtin_bit_cast(W, v);
    if constexpr (sizeof(V) == 8) {
        asm volatile("1:\tstw %1,%4(%3)\n"
                     "2:\tstw %2,%4+4(%3)\n"
                     "3:\n" UACCESS_FIXUP_SECTION
                     "4:\tli %0,%5\n"
                     "\tb 3b\n"
                     ".popsection\n" EX_TABLE_ASM("1b", "4b") EX_TABLE_ASM("2b", "4b")
                     : "+r"(err)
                     : "r"((u32)(w >> 32)), "r"((u32)w), "b"(base), "i"(Off), "i"(-EFAULT)
                     : "memory");
    } else {
        asm volatile("1:\tstw %1,%3(%2)\n"
                     "2:\n" UACCESS_FIXUP_SECTION
                     "3:\tli %0,%4\n"
                     "\tb 2b\n"
                     ".popsection\n" EX_TABLE_ASM("1b", "3b")
                     : "+r"(err)
                     : "r"(w), "b"(base), "i"(Off), "i"(-EFAULT)
                     : "memory");
    }
}

template <typename X, typename T> static inline int get_user(X &x, const T *p) {
    if (likely(access_ok(p, sizeof(T))))
        return __get_user(x, p);
    x = (X)__builtin_bit_cast(T, (typename uaccess_detail::word<sizeof(T)>::type)0);
    return -EFAULT;
}

template <typename T, typename V> static inline int put_user(V v, T *p) {
    if (likely(access_ok(p, sizeof(T))))
        return __put_user(v, p);
    return -EFAULT;
}

#endif
