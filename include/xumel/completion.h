// Completions: counted one-shot events with their own wait queue
// (kernel/completion.cpp).
#pragma once

#include <xumel/wait.h>

struct completion {
    u32 done_count; // completions not yet taken by a waiter
    wait_queue_head_t wait_head;
};

#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait_head) }
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(completion *x) {
    x->done_count = 0;
    init_waitqueue_head(&x->wait_head);
}
// Makes a completed completion usable again; nobody may wait on it.
static inline void reinit_completion(completion *x) { x->done_count = 0; }

extern "C" {
void complete(completion *x);
void complete_all(completion *x);
[[nodiscard]] bool completion_done(completion *x);
[[nodiscard]] bool try_wait_for_completion(completion *x);
void wait_for_completion(completion *x);
long wait_for_completion_timeout(completion *x, long timeout);
int wait_for_completion_interruptible(completion *x);
long wait_for_completion_interruptible_timeout(completion *x, long timeout);
int wait_for_completion_killable(completion *x);
}
