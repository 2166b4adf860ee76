// Per-user records: what each user id holds across all its processes, and
// the one user namespace whose hash finds them (kernel/user.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct task_struct;
struct user_namespace;

struct uid_account {
    atomic_t ref_count;
    atomic_t processes;
    atomic_t files;
    atomic_t sigpending; // queued signals, limited by RLIMIT_SIGPENDING
    atomic_t inotify_watches;
    atomic_t inotify_devs;
    atomic_t epoll_watches;
    unsigned long mq_bytes; // message-queue bytes
    unsigned long locked_shm; // pages of locked shared memory (mm/mlock.cpp)
    hlist_node uidhash_node;
    uid_t uid;
    user_namespace *user_ns;
    atomic_t locked_vm; // locked memory of performance events
};

#define UIDHASH_SZ 256

struct user_namespace {
    atomic_t ref_count;
    hlist_head uidhash_table[UIDHASH_SZ];
    uid_account *creator;
};

extern "C" {
extern user_namespace init_user_ns;
extern uid_account root_user;

void uid_account_put(uid_account *up);
}

static inline uid_account *uid_account_get(uid_account *up) {
    atomic_inc(&up->ref_count);
    return up;
}

// uid_account_put in line for a record known to exist: a reference above
// the last drops without the hash lock.
static inline void uid_account_put_inline(uid_account *up) {
    if (!atomic_dec_unless_one(&up->ref_count))
        uid_account_put(up);
}
