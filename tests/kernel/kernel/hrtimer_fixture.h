// Shared set-up of the high-resolution timer suites: the time base as clock
// source, the softirq threads, the boot task letting threads and the real
// decrementer run, a case run in a kernel thread, and timers that record
// when, where and in which order they ran.
#pragma once

#include <asm/setup.h>
#include <asm/time.h>
#include <xumel/hrtimer.h>
#include <xumel/irqflags.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/kernel/time/time_fixture.h>

extern "C" {
// Runs threads and interrupts from the boot task until done() holds or
// ms milliseconds of time base passed; returns done().
bool hrt_run_until(bool (*done)(void), u32 ms);
// Runs fn(t) in a kernel thread while the boot task waits with interrupts
// on, at most ms milliseconds.
bool hrt_run_in_thread(void (*fn)(xtest *t), xtest *t, u32 ms);
// Nanoseconds of time base between two readings.
u64 hrt_tb_ns(u64 tb0, u64 tb1);
}

#define HRT_LOG_MAX 16

// A timer that appends its id, the monotonic time, whether it ran in the
// hard interrupt and the task it ran in to hrt_log.
struct rec_timer {
    hrtimer timer;
    int id;
};

struct hrt_log_rec {
    int n;
    int id[HRT_LOG_MAX];
    ktime at[HRT_LOG_MAX];
    bool hardirq[HRT_LOG_MAX];
    task_struct *who[HRT_LOG_MAX];
};

extern "C" {
extern hrt_log_rec hrt_log;
void hrt_log_reset(void);
void rec_timer_init(rec_timer *r, int id, int clock, hrtimer_mode mode, bool irqsafe);
}
