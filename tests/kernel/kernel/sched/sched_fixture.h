// Test threads for the scheduler suites: task records made by hand on
// static stacks (no task creation exists yet), and the test tick that
// stands for the timer interrupt.
#pragma once

#include <kernel/sched/sched_internal.h>

#include <xumel/errno.h>
#include <xumel/sched_signal.h>
#include <xumel/wait.h>
#include <tests/kernel/framework/xtest.h>

struct test_thread {
    task_struct task;
    void (*fn)(test_thread *t);
    int done;
    unsigned long ticks; // ticks charged while it ran its loop
    long arg;
    long seen;                    // what the thread observed, per test
    // A process of its own for signals, catching all it can.
    sighand handlers;
    thread_group_signal group;
};

#define TEST_THREADS_MAX 4

extern "C" {
// Makes thread slot i ready to start: a copy of the boot task's record
// with its own stack, set up as a new task would be.
test_thread *test_thread_create(int i, void (*fn)(test_thread *), const char *name);
// First wake-up of a created thread.
void test_thread_start(test_thread *t);
// Counts a created thread as live but leaves it asleep in state, as if
// it had gone to sleep: the test wakes it.
void test_thread_start_asleep(test_thread *t, long state);
// Lets the test threads run from the boot task until every started one
// has finished, ticking while the boot task is the one left running.
void test_threads_run(void);
// One timer tick in the running task.
void test_tick(void);
// Stops and restarts the decrementer tick, for tests that count only
// test ticks.
void real_tick_pause(void);
void real_tick_resume(void);
}
