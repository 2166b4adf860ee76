// Test processes for the futex suites: an address space with a few pages of
// words, and kernel threads that run in it as the process's threads, each
// a body at a priority, catching the signals the cases send.
#pragma once

#include <xumel/futex.h>
#include <xumel/mm_types.h>
#include <xumel/sched.h>
#include <tests/kernel/framework/xtest.h>

#define FUTEX_WORDS_BASE 0x10000000UL

struct futex_space {
    mm_struct *mm;
    u32 *words; // the first page at FUTEX_WORDS_BASE, a user address
};

extern "C" {
// Maps pages anonymous read-write pages at FUTEX_WORDS_BASE, faulted in
// and zeroed; false when memory ran out.
bool futex_space_create(futex_space *s, int pages);
void futex_space_destroy(futex_space *s);
}

struct utask {
    task_struct *task;
    long (*fn)(utask *u);
    long arg, arg2;        // for the body
    volatile long result;  // what fn returned
    volatile int done;
};

extern "C" {
// Creates a thread of s (null: a kernel thread of its own) that runs fn
// at the real-time priority number prio (0: a fair task), starts it and
// lets it run until it sleeps or ends.
int utask_start(utask *u, futex_space *s, long (*fn)(utask *u), int prio, const char *name);
// Every runnable thread runs until it sleeps or ends.
void utask_settle(void);
// The same, waking from the idle wait on each interrupt, until u has ended
// or about a second has passed.
void utask_settle_until_done(utask *u);
// ... until u's thread has gone through its exit.
void utask_wait_exit(utask *u);
// Waits for the end of the thread and releases it.
void utask_reap(utask *u);
bool utask_asleep(const utask *u);
// As delivery would: sig pending, the sleeper woken.
void utask_signal(utask *u, int sig);
}

// A futex call of the running task in the space; its result.
long futex_call(futex_space *s, u32 *uaddr, int op, u32 val, const void *utime = nullptr,
                u32 *uaddr2 = nullptr, u32 val3 = 0);
// The word at uaddr of the space, read or written from the running task.
u32 futex_word(futex_space *s, const u32 *uaddr);
void futex_word_set(futex_space *s, u32 *uaddr, u32 v);
