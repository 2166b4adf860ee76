// Asynchronous calls: cookies in the order of scheduling, waits that cover
// every earlier call of their domain and nothing of another, the worker
// limit, and workers that end once idle.
#include <xumel/async.h>
#include <xumel/list.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

#include "task_fixture.h"

#define CALLS 16

struct call_log {
    volatile int done[CALLS];
    volatile int hold; // calls wait while it is set
    async_cookie_t cookie[CALLS];
};

static call_log log_a, log_b;

static void note_call(call_log *l, async_cookie_t cookie) {
    while (l->hold)
        yield();
    for (int i = 0; i < CALLS; i++)
        if (l->cookie[i] == cookie)
            l->done[i] = 1;
}

static void call_a(void *data, async_cookie_t cookie) { note_call(&log_a, cookie); }
static void call_b(void *data, async_cookie_t cookie) { note_call(&log_b, cookie); }

static int workers_alive(void) {
    int n = 0;
    task_struct *p;
    for_each_process(p)
        if (!strncmp(p->cmd_name, "async/", 6) && strcmp(p->cmd_name, "async/mgr"))
            n++;
    return n;
}

// Cookies rise in scheduling order; a wait on a cookie returns once every
// earlier call of the domain is done, and a wait on a finished one returns
// at once.
static void async_cookie_order(xtest *t) {
    static LIST_HEAD(domain_a);
    memset(&log_a, 0, sizeof(log_a));
    XT_EXPECT_EQ(t, run_in_thread([&] {
        for (int i = 0; i < CALLS; i++) {
            log_a.cookie[i] = async_schedule_domain(call_a, nullptr, &domain_a);
            if (i)
                XT_EXPECT_EQ(t, log_a.cookie[i], log_a.cookie[i - 1] + 1);
        }
        async_synchronize_cookie_domain(log_a.cookie[CALLS / 2], &domain_a);
        for (int i = 0; i < CALLS / 2; i++)
            XT_EXPECT(t, log_a.done[i]);
        async_synchronize_full_domain(&domain_a);
        for (int i = 0; i < CALLS; i++)
            XT_EXPECT(t, log_a.done[i]);
        async_synchronize_cookie_domain(log_a.cookie[0], &domain_a); // long done
        XT_EXPECT(t, list_empty(&domain_a));
    }), 0);
}

// Two domains: waiting for one does not wait for the other's calls.
static void async_domains_apart(xtest *t) {
    static LIST_HEAD(domain_a);
    static LIST_HEAD(domain_b);
    memset(&log_a, 0, sizeof(log_a));
    memset(&log_b, 0, sizeof(log_b));
    log_b.hold = 1;
    XT_EXPECT_EQ(t, run_in_thread([&] {
        log_b.cookie[0] = async_schedule_domain(call_b, nullptr, &domain_b);
        for (int i = 0; i < 4; i++)
            log_a.cookie[i] = async_schedule_domain(call_a, nullptr, &domain_a);
        async_synchronize_full_domain(&domain_a);
        for (int i = 0; i < 4; i++)
            XT_EXPECT(t, log_a.done[i]);
        XT_EXPECT_EQ(t, log_b.done[0], 0); // still held
        log_b.hold = 0;
        async_synchronize_full_domain(&domain_b);
        XT_EXPECT_EQ(t, log_b.done[0], 1);
        async_synchronize_full();
    }), 0);
}

// 300 calls that all wait at once get at most 256 workers; once they are
// done and a second has passed, the workers have ended.
static volatile int hold_many;
static volatile int many_done;

static void held_call(void *data, async_cookie_t cookie) {
    while (hold_many)
        schedule_timeout_uninterruptible(1);
    __atomic_fetch_add(&many_done, 1, __ATOMIC_RELAXED);
}

static void async_worker_limit(xtest *t) {
    hold_many = 1;
    many_done = 0;
    XT_EXPECT_EQ(t, run_in_thread([&] {
        for (int i = 0; i < 300; i++)
            async_schedule(held_call, nullptr);
        int most = 0;
        for (int i = 0; i < 400; i++) {
            schedule_timeout_uninterruptible(1);
            int n = workers_alive();
            if (n > most)
                most = n;
        }
        XT_EXPECT_EQ(t, most, 256);
        hold_many = 0;
        async_synchronize_full();
        XT_EXPECT_EQ(t, many_done, 300);
        for (int i = 0; i < 200 && workers_alive(); i++)
            schedule_timeout_uninterruptible(20);
        XT_EXPECT_EQ(t, workers_alive(), 0);
    }), 0);
}

XTEST_SUITE_BOOT(async, XTEST_CASE(async_cookie_order), XTEST_CASE(async_domains_apart),
            XTEST_CASE(async_worker_limit));
