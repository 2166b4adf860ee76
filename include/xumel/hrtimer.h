// High-resolution timers (kernel/hrtimer.cpp): timers that expire at a
// nanosecond time of the real-time or the monotonic clock, the CPU base
// with one red-black tree per clock, and sleeping on them.
#pragma once

#include <xumel/ktime.h>
#include <xumel/list.h>
#include <xumel/rbtree.h>
#include <xumel/spinlock.h>
#include <xumel/time.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct task_struct;
struct clockevent_device;
struct restart_block;

enum : int {
    CLOCK_REALTIME = 0,
    CLOCK_MONOTONIC = 1,
};
#define HRTIMER_MAX_CLOCK_BASES 2

enum hrtimer_mode : int {
    HRTIMER_MODE_ABS = 0,
    HRTIMER_MODE_REL = 1,
};

enum hrtimer_restart : int {
    HRTIMER_NORESTART = 0,
    HRTIMER_RESTART = 1,
};

enum : unsigned long {
    HRTIMER_STATE_INACTIVE = 0x0,
    HRTIMER_STATE_ENQUEUED = 0x1,
    HRTIMER_STATE_CALLBACK = 0x2,
};

struct hrtimer_clock_base;
struct hrtimer_cpu_state;

struct hrtimer {
    rb_tree_node node;
    ktime expires;      // hard expiry
    ktime soft_expires; // may run from here on
    hrtimer_restart (*function)(hrtimer *timer);
    hrtimer_clock_base *base;
    unsigned long state;
    list_head cb_entry; // on the base's expired list; empty otherwise
    int irqsafe;        // the function runs in the interrupt
};

// A timer that wakes a task: task is cleared when the timer fired.
struct hrtimer_sleep_record {
    hrtimer timer;
    task_struct *task;
};

struct hrtimer_clock_base {
    hrtimer_cpu_state *cpu_base;
    int index;
    rb_tree_root active;
    list_head expired;
    rb_tree_node *first; // earliest timer, or null
    ktime resolution;
    ktime (*get_time)(void);
    ktime softirq_time; // time at the last tick (low-resolution mode)
    ktime offset;       // from the monotonic clock
};

struct hrtimer_cpu_state {
    spinlock_t lock;
    hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
    ktime expires_next; // programmed expiry, monotonic
    int hres_active;
    int hang_detected;
    unsigned long nr_events;
    unsigned long nr_retries;
    unsigned long nr_hangs;
    ktime max_hang_time;
    wait_queue_head_t wait; // cancellers of a running callback
};

// Low-resolution and high-resolution resolutions.
#define HRTIMER_LOW_RES_NSEC NSEC_PER_MSEC
#define HRTIMER_HIGH_RES_NSEC 1

extern "C" {
void hrtimer_init(hrtimer *timer, int clock, hrtimer_mode mode);
int hrtimer_start(hrtimer *timer, ktime time, hrtimer_mode mode);
int hrtimer_start_range_ns(hrtimer *timer, ktime time, unsigned long delta_ns, hrtimer_mode mode);
int hrtimer_try_to_cancel(hrtimer *timer);
int hrtimer_cancel(hrtimer *timer);
u64 hrtimer_forward(hrtimer *timer, ktime now, ktime interval);
int schedule_hrtimeout_range(ktime *expires, unsigned long delta, hrtimer_mode mode);
int schedule_hrtimeout(ktime *expires, hrtimer_mode mode);

// Sleeps until the timer fired (1) or a signal is pending (0).
long sys_nanosleep(timespec *rqtp, timespec *rmtp);

// The timer list report (kernel/time/timer_list.cpp): the show step of
// /proc/timer_list, and the same text in the log.
struct seq_file;
}

static inline bool hrtimer_active(const hrtimer *timer) { return timer->state != HRTIMER_STATE_INACTIVE; }
static inline bool hrtimer_is_queued(const hrtimer *timer) {
    return timer->state & HRTIMER_STATE_ENQUEUED;
}
static inline bool hrtimer_callback_running(const hrtimer *timer) {
    return timer->state & HRTIMER_STATE_CALLBACK;
}

static inline void hrtimer_set_expires(hrtimer *timer, ktime t) { timer->expires = timer->soft_expires = t; }
static inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime t, unsigned long delta) {
    timer->soft_expires = t;
    timer->expires = ktime_add_safe(t, ns_to_ktime(delta));
}
static inline ktime hrtimer_get_expires(const hrtimer *timer) { return timer->expires; }

// Starts the timer at the expiry and range already set on it.
static inline int hrtimer_start_expires(hrtimer *timer, hrtimer_mode mode) {
    ktime range = ktime_sub(timer->expires, timer->soft_expires);
    return hrtimer_start_range_ns(timer, timer->soft_expires, (unsigned long)ktime_to_ns(range),
                                  mode);
}

static inline timespec ktime_to_timespec(ktime k) { return timespec{ k.tv.sec, k.tv.nsec }; }
static inline ktime timespec_to_ktime(timespec ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
