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

// Lock annotations, checked by clang's thread-safety analysis
// (-Wthread-safety). A lock type is a CAPABILITY; a field names the lock
// that guards it (GUARDED_BY, PT_GUARDED_BY for the data behind a pointer);
// a function says what it takes (ACQUIRE), lets go of (RELEASE), needs held
// (REQUIRES) or must not be called holding (EXCLUDES). Where the analysis
// cannot follow a lock (one chosen at run time, one a caller holds across a
// table call), the function asserts it held instead (lock_assert_held, for
// every lock kind), which the lock checker verifies when the code runs; a
// field whose lock no attribute can name (one private to the subsystem, one
// chosen at run time) says "under LOCK" in its comment, and a function the
// analysis cannot follow at all (a lock taken on one path only, handed out
// in a returned record, or taken in a table's start and let go in its stop)
// is NO_THREAD_SAFETY_ANALYSIS, its comment saying what it holds on return.
#define CAPABILITY(x) __attribute__((capability(x)))
#define SCOPED_CAPABILITY __attribute__((scoped_lockable))
#define GUARDED_BY(x) __attribute__((guarded_by(x)))
#define PT_GUARDED_BY(x) __attribute__((pt_guarded_by(x)))
#define REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define REQUIRES_SHARED(...) __attribute__((requires_shared_capability(__VA_ARGS__)))
#define ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define ACQUIRE_SHARED(...) __attribute__((acquire_shared_capability(__VA_ARGS__)))
#define RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#define RELEASE_SHARED(...) __attribute__((release_shared_capability(__VA_ARGS__)))
#define RELEASE_GENERIC(...) __attribute__((release_generic_capability(__VA_ARGS__)))
#define TRY_ACQUIRE(...) __attribute__((try_acquire_capability(__VA_ARGS__)))
#define TRY_ACQUIRE_SHARED(...) __attribute__((try_acquire_shared_capability(__VA_ARGS__)))
#define EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#define ASSERT_CAPABILITY(x) __attribute__((assert_capability(x)))
#define ASSERT_SHARED_CAPABILITY(x) __attribute__((assert_shared_capability(x)))
#define RETURN_CAPABILITY(x) __attribute__((lock_returned(x)))
#define NO_THREAD_SAFETY_ANALYSIS __attribute__((no_thread_safety_analysis))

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
