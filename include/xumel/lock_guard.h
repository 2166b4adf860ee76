// One scope guard for every lock kind. An operations record names the lock
// type, how the lock is taken (returning what the release needs: the saved
// interrupt state, or nothing) and how it is released; every early return
// releases, unlock() lets go before the scope ends and relock() takes the
// lock again. The interrupt-off
// region is the guard's lockless kind. A guard is a scoped capability: the
// thread-safety analysis sees the lock held from the guard's start to its
// release, shared for a reader's guard. The guard's steps are always
// inline, as the lock steps they call are.
#pragma once

#include <xumel/compiler.h>

// What a guard keeps when the taking returns nothing.
struct guard_no_state {};

// Marks the guard constructor that adopts a lock already taken.
struct guard_adopt_t {};
inline constexpr guard_adopt_t guard_adopt{};

template <typename Ops>
struct [[nodiscard]] SCOPED_CAPABILITY lock_guard {
    using lock_type = typename Ops::lock_type;
    using state_type = typename Ops::state_type;

    lock_type *lock;
    state_type state;
    bool held;

    __always_inline explicit lock_guard(lock_type *l)
        requires(!Ops::shared)
    ACQUIRE(l) NO_THREAD_SAFETY_ANALYSIS : lock(l), state(Ops::acquire(l)), held(true) {}
    __always_inline explicit lock_guard(lock_type *l)
        requires(Ops::shared)
    ACQUIRE_SHARED(l) NO_THREAD_SAFETY_ANALYSIS : lock(l), state(Ops::acquire(l)), held(true) {}
    // Takes over a lock the caller holds already: one whose interruptible
    // or killable taking succeeded, or that a look-up took. The analysis
    // keeps such a lock the caller's until relock(): a path that lets go
    // of it early must not join one that holds it (it returns instead).
    lock_guard(lock_type *l, guard_adopt_t)
        requires(!Ops::shared && !Ops::saves_state)
    REQUIRES(l) : lock(l), state(), held(true) {}
    // ... and one taken with the interrupt state its release restores.
    lock_guard(lock_type *l, guard_adopt_t, state_type s)
        requires(!Ops::shared && Ops::saves_state)
    REQUIRES(l) : lock(l), state(s), held(true) {}

    // The early release; the scope's end then does nothing.
    __always_inline void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        held = false;
        Ops::release(lock, state);
    }
    // Hands the lock to the callee called next, which lets go of it (its
    // attribute says RELEASE): the scope's end then does nothing.
    void hand_over() { held = false; }
    // Takes the lock again after unlock(): a loop that lets go around

    // sleeping work keeps its guard.
    __always_inline void relock()
        requires(!Ops::shared)
    ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        state = Ops::acquire(lock);
        held = true;
    }
    __always_inline ~lock_guard() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (held)
            Ops::release(lock, state);
    }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

// The lockless kind (the interrupt-off region) holds no capability.
template <typename Ops>
    requires Ops::lockless
struct [[nodiscard]] lock_guard<Ops> {
    using state_type = typename Ops::state_type;

    state_type state;
    bool held;

    lock_guard() : state(Ops::acquire(nullptr)), held(true) {}
    void unlock() {
        held = false;
        Ops::release(nullptr, state);
    }
    ~lock_guard() {
        if (held)
            Ops::release(nullptr, state);
    }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

// A guard that walks from lock to lock: a loop over records batched by the
// lock that covers them (pages by zone) holds one at a time. take() lets go
// of the lock held, if it is another, and takes the new one; drop() and the
// scope's end let go. The analysis cannot follow a lock whose identity
// changes in a loop, so the fields such a walk touches are not named by
// attribute. Its steps are left to the compiler: forced in line, they
// kept the LRU pass's helper of the page lists from going in line.
template <typename Ops>
    requires(!Ops::lockless && !Ops::shared)
struct [[nodiscard]] lock_hand {
    using lock_type = typename Ops::lock_type;
    using state_type = typename Ops::state_type;

    lock_type *lock = nullptr;
    state_type state{};

    lock_hand() = default;
    // Whether another lock was taken.
    bool take(lock_type *l) NO_THREAD_SAFETY_ANALYSIS {
        if (l == lock)
            return false;
        drop();
        state = Ops::acquire(l);
        lock = l;
        return true;
    }
    void drop() NO_THREAD_SAFETY_ANALYSIS {
        if (lock) {
            Ops::release(lock, state);
            lock = nullptr;
        }
    }
    ~lock_hand() { drop(); }
    lock_hand(const lock_hand &) = delete;
    lock_hand &operator=(const lock_hand &) = delete;
};

// An operations record over a lock whose taking returns nothing; a reader's
// record is Shared.
template <typename L, void (*Acquire)(L *), void (*Release)(L *), bool Shared = false>
struct plain_lock_ops {
    using lock_type = L;
    using state_type = guard_no_state;
    static constexpr bool lockless = false;
    static constexpr bool shared = Shared;
    static constexpr bool saves_state = false;
    static __always_inline guard_no_state acquire(L *l) NO_THREAD_SAFETY_ANALYSIS {
        Acquire(l);
        return {};
    }
    static __always_inline void release(L *l, guard_no_state) NO_THREAD_SAFETY_ANALYSIS {
        Release(l);
    }
};

// ... and over one whose taking saves the interrupt state for the release.
template <typename L, unsigned long (*Acquire)(L *), void (*Release)(L *, unsigned long),
          bool Shared = false>
struct irqsave_lock_ops {
    using lock_type = L;
    using state_type = unsigned long;
    static constexpr bool lockless = false;
    static constexpr bool shared = Shared;
    static constexpr bool saves_state = true;
    static __always_inline unsigned long acquire(L *l) NO_THREAD_SAFETY_ANALYSIS {
        return Acquire(l);
    }
    static __always_inline void release(L *l, unsigned long flags) NO_THREAD_SAFETY_ANALYSIS {
        Release(l, flags);
    }
};
