// Asynchronous calls: functions run in parallel by worker threads, each
// with a cookie in the order of scheduling, in domains whose order can be
// waited for (kernel/async.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func_ptr)(void *data, async_cookie_t cookie);

extern "C" {
async_cookie_t async_schedule(async_func_ptr fn, void *data);
async_cookie_t async_schedule_domain(async_func_ptr fn, void *data, list_head *running);
void async_synchronize_full(void);
void async_synchronize_full_domain(list_head *running);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, list_head *running);
}
