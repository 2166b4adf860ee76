// Shared set-up of the softirq and timer-wheel suites: softirqs, their
// threads and the wheel started once, a test tick that drives the wheel
// by hand, and a thread to run a case in while the boot task ticks.
#pragma once

#include <xumel/interrupt.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/kthread.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

extern "C" {
// Advances jiffies by n and runs the wheel up to it in this task.
void wheel_test_advance(unsigned long n);
// Runs fn(t) in a test thread, so that it may sleep; while it sleeps the
// boot (idle) task ticks as the timer interrupt would: jiffies + 1 and the
// TIMER softirq raised, its thread then running the wheel.
void wheel_run_in_thread(void (*fn)(xtest *t), xtest *t);
}

// Runs softirqs inline (or only in threads) for a scope.
struct softirq_mode_guard {
    int saved = softirq_preemption;
    explicit softirq_mode_guard(int threaded) { softirq_preemption = threaded; }
    ~softirq_mode_guard() { softirq_preemption = saved; }
};
