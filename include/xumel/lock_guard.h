// One scope guard for every lock kind. An operations record names the lock
// type, how the lock is taken (returning what the release needs: the saved
// interrupt state, or nothing) and how it is released; every early return
// releases. The interrupt-off region is a guard without a lock.
#pragma once

// What a guard keeps when the taking returns nothing.
struct guard_no_state {};

template <typename Ops>
struct [[nodiscard]] lock_guard {
    using lock_type = typename Ops::lock_type;
    using state_type = typename Ops::state_type;

    lock_type *lock;
    state_type state;

    explicit lock_guard(lock_type *l) : lock(l), state(Ops::acquire(l)) {}
    // The lockless kind (the interrupt-off region).
    lock_guard()
        requires Ops::lockless
        : lock(nullptr), state(Ops::acquire(nullptr)) {}
    ~lock_guard() { Ops::release(lock, state); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

// An operations record over a lock whose taking returns nothing.
template <typename L, void (*Acquire)(L *), void (*Release)(L *)>
struct plain_lock_ops {
    using lock_type = L;
    using state_type = guard_no_state;
    static constexpr bool lockless = false;
    static guard_no_state acquire(L *l) {
        Acquire(l);
        return {};
    }
    static void release(L *l, guard_no_state) { Release(l); }
};

// ... and over one whose taking saves the interrupt state for the release.
template <typename L, unsigned long (*Acquire)(L *), void (*Release)(L *, unsigned long)>
struct irqsave_lock_ops {
    using lock_type = L;
    using state_type = unsigned long;
    static constexpr bool lockless = false;
    static unsigned long acquire(L *l) { return Acquire(l); }
    static void release(L *l, unsigned long flags) { Release(l, flags); }
};
