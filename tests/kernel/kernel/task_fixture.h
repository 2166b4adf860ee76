// Test tasks for the process suites: kernel threads that run a body and
// report its result, and the identities the bodies take on.
#pragma once

#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/sched_signal.h>
#include <xumel/xtest.h>

extern "C" {
// Runs fn(arg) in a new kernel thread and returns its result once the
// thread has ended.
int task_fixture_run(int (*fn)(void *arg), void *arg);
}

// The same for a callable, which reports its findings itself; 0 once it
// has run, or the error of the thread.
template <typename F> static int run_in_thread(F &&f) {
    return task_fixture_run(
        [](void *a) -> int {
            (*(__typeof__(f) *)a)();
            return 0;
        },
        (void *)&f);
}

// An identity: real, effective and saved ids, one gid for all four, and
// the effective and permitted sets (inheritable empty, bounding full).
struct test_ident {
    uid_t uid, euid, suid;
    gid_t gid;
    kernel_cap_t eff, perm;
};

static constexpr kernel_cap_t caps_all = { { 0xFFFFFEFFu, 0xFFFFFFFFu } };
static constexpr kernel_cap_t caps_none = { { 0, 0 } };
static constexpr test_ident ident_root = { 0, 0, 0, 0, caps_all, caps_all };
static constexpr test_ident ident_user(uid_t uid) { return { uid, uid, uid, uid, caps_none, caps_none }; }

// Commits the identity as the running task's credentials; 0 or -ENOMEM.
int become(const test_ident &id);
