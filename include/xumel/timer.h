// Low-resolution timers on the five-level timer wheel, the per-tick work the
// tick layer calls and sleeping on a timeout (kernel/time/timer.cpp).
#pragma once

#include <xumel/jiffies.h>
#include <xumel/list.h>
#include <xumel/types.h>
#include <xumel/wait.h>

struct timer_wheel;
struct lock_class_key;
struct softirq_action;

// Six words; a timer is pending exactly when entry.next is not null.
struct timer_list {
    list_head entry;
    unsigned long expires;
    void (*function)(unsigned long data);
    unsigned long data;
    timer_wheel *base; // bit 0: deferrable
};
static_assert(sizeof(timer_list) == 24);

#define TIMER_DEFERRABLE_FLAG 0x1UL
#define TIMER_LIST_POISON ((list_head *)0x00200200)
#define TIMER_STATIC_POISON ((list_head *)0x74737461)

#define TVN_BITS 6
#define TVR_BITS 8
#define TVN_SIZE (1 << TVN_BITS)
#define TVR_SIZE (1 << TVR_BITS)
#define TVN_MASK (TVN_SIZE - 1)
#define TVR_MASK (TVR_SIZE - 1)

// Level 1 by the low 8 bits of the expiry, levels 2 to 5 by 6 bits each.
struct wheel_lists {
    list_head tv1[TVR_SIZE];
    list_head tv2[TVN_SIZE];
    list_head tv3[TVN_SIZE];
    list_head tv4[TVN_SIZE];
    list_head tv5[TVN_SIZE];
};

// One per CPU; its address has bit 0 clear.
struct timer_wheel {
    spinlock_t lock;
    timer_list *running_timer GUARDED_BY(lock);
    wait_queue_head_t wait_for_running_timer;
    unsigned long timer_jiffies GUARDED_BY(lock); // the next jiffy to process
    unsigned long next_timer GUARDED_BY(lock);    // earliest non-deferrable expiry, a hint
    wheel_lists lists GUARDED_BY(lock);
};

// The boot CPU's wheel, for statically defined timers.
extern "C" timer_wheel boot_timer_wheel;

#define TIMER_INITIALIZER(fn, exp, d)                                          \
    { { nullptr, TIMER_STATIC_POISON }, (exp), (fn), (d), &boot_timer_wheel }
#define DEFINE_TIMER(name, fn, exp, d) timer_list name = TIMER_INITIALIZER(fn, exp, d)

// Jiffies value at boot: the low word wraps 300 seconds later.
#define INITIAL_JIFFIES 0xfffb6c20UL

extern "C" {
void init_timer_key(timer_list *timer, const char *name, lock_class_key *key);
void init_timer_deferrable_key(timer_list *timer, const char *name, lock_class_key *key);
int mod_timer(timer_list *timer, unsigned long expires);
// Moves a pending timer to expires; 0, leaving it alone, when none is.
int mod_timer_pending(timer_list *timer, unsigned long expires);
void add_timer(timer_list *timer);
int del_timer(timer_list *timer);
int del_timer_sync(timer_list *timer);

unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long round_jiffies_up(unsigned long j);

long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);

// Start-up: the boot CPU's wheel and the TIMER softirq handler.
void init_timers(void);
}

static inline void init_timer(timer_list *timer) { init_timer_key(timer, nullptr, nullptr); }
static inline void init_timer_deferrable(timer_list *timer) {
    init_timer_deferrable_key(timer, nullptr, nullptr);
}
static inline void setup_timer(timer_list *timer, void (*fn)(unsigned long), unsigned long data) {
    init_timer(timer);
    timer->function = fn;
    timer->data = data;
}
static inline int timer_pending(const timer_list *timer) { return timer->entry.next != nullptr; }
