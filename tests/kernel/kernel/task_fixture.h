// Test tasks for the process suites: kernel threads that run a body and
// report its result, and the identities the bodies take on.
#pragma once

#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/sched_signal.h>
#include <tests/kernel/framework/xtest.h>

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

// fn_thread(t): the case fn(t) run in a kernel thread of its own, for
// cases that sleep.
#define XTEST_IN_THREAD(fn) \
    static void fn##_thread(xtest *t) { run_in_thread([t] { fn(t); }); }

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

// A second task for calls that name another process: a kernel thread that
// takes on an identity and sleeps until partner_stop.
struct partner {
    test_ident id;
    volatile bool ready;
    task_struct *task;
};

// Starts it and waits until it has its identity; its task, or null.
task_struct *partner_start(partner &pt, const test_ident &id);
void partner_stop(partner &pt);
// Gives a task that has not run yet the identity as both credentials.
int task_set_ident(task_struct *p, const test_ident &id);

// A kernel thread that acts as a user task on its way back to user mode:
// whenever a signal is pending it asks delivery for the next one (stops
// and default actions happen there) and records those a handler would
// run; otherwise it sleeps interruptibly.
#define SIM_LOG 8
struct sim_task {
    task_struct *task;
    volatile int n;       // signals handed to handlers
    int sig[SIM_LOG];
    siginfo info[SIM_LOG];
    volatile int quit;    // end the loop
    int result;           // the thread's end: 0, or the exit code it died with
    bool held;            // task's reference, taken here and dropped by sim_stop
};

// Created asleep, every action the default.
// The records are large: tests keep them static.
int sim_create(sim_task *s, const char *name);
// Takes a kernel thread created elsewhere (not started) into a cleared s,
// with the reference sim_stop drops.
void sim_adopt(sim_task *s, task_struct *p);
void sim_start(sim_task *s);
// Ends the thread (if it has not died) and releases it; its result.
int sim_stop(sim_task *s);
// Every thread that may run has run until it sleeps or stops.
void sim_settle(void);
// Makes s a thread of leader's group (s created, not started); threads go
// before their leader when they are stopped.
void sim_join_group(sim_task *leader, sim_task *s);
void task_join_group(task_struct *leader, task_struct *p);
// The task's process group becomes pgrp's (a pid of a group leader).
void sim_set_pgrp(sim_task *s, pid *pgrp);
void sim_set_handler(sim_task *s, int sig, unsigned long handler, unsigned long flags);
