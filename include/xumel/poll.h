// Polling (fs/select.cpp): the event bits, and the wait table through
// which a file's poll operation registers the caller on its wait queues.
#pragma once

#include <xumel/fs.h>
#include <xumel/time.h>
#include <xumel/types.h>
#include <xumel/wait.h>

enum : unsigned {
    POLLIN = 0x1,
    POLLPRI = 0x2,
    POLLOUT = 0x4,
    POLLERR = 0x8,
    POLLHUP = 0x10,
    POLLNVAL = 0x20,
    POLLRDNORM = 0x40,
    POLLRDBAND = 0x80,
    POLLWRNORM = 0x100,
    POLLWRBAND = 0x200,
    POLLMSG = 0x400,
    // Kernel-only, in a wake-up's key: the woken queue is about to be
    // freed, and whoever stays hooked on it must let go now.
    POLLFREE = 0x4000,
};
// What a file without a poll operation reports.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct poll_wait_table;
typedef void (*poll_queue_proc)(file *f, wait_queue_head_t *head, poll_wait_table *pt);

// What a file's poll operation reads of the table it gets: the procedure
// that queues the caller, and the events the caller waits for. Epoll's
// table starts with the same two fields.
struct poll_table_head {
    poll_queue_proc qproc;
    unsigned long key;
};

// One registration on a file's wait queue.
struct poll_wait_entry {
    file *filp;
    unsigned long key;
    wait_queue_t wait;
    wait_queue_head_t *wait_address;
};
static_assert(sizeof(poll_wait_entry) == 32);

// A page of registrations past the inline ones.
struct poll_entry_page {
    poll_entry_page *next; // older page
    poll_wait_entry *entry; // next free
    poll_wait_entry entries[];
};
#define POLL_PAGE_ENTRIES ((4096 - sizeof(poll_entry_page)) / sizeof(poll_wait_entry))

#define POLL_INLINE_ENTRIES 18

// The wait table of one select or poll call, on the caller's stack.
struct poll_wait_table {
    poll_table_head pt;
    poll_entry_page *table;
    task_struct *polling_task;
    int triggered;
    int error;
    int inline_index;
    poll_wait_entry inline_entries[POLL_INLINE_ENTRIES];
};

// Called by poll operations for each queue the caller may sleep on; a null
// table asks for the events only.
static inline void poll_wait(file *f, wait_queue_head_t *head, poll_wait_table *p) {
    if (p && head)
        p->pt.qproc(f, head, p);
}

// The key a wake-up passes to poll-table waiters: the events that occurred.
static inline void *poll_key(unsigned long events) { return (void *)events; }

extern "C" {
void poll_initwait(poll_wait_table *pwq);
void poll_wait_set_exclusive(poll_wait_table *p);
int poll_schedule_timeout(poll_wait_table *pwq, int state, ktime *expires, unsigned long slack);
void poll_freewait(poll_wait_table *pwq);
int select_timeout_set(timespec *to, long sec, long nsec);

long sys_select(int n, u32 *inp, u32 *outp, u32 *exp, timeval *tvp);
long sys_pselect6(int n, u32 *inp, u32 *outp, u32 *exp, timespec *tsp, void *sig);
long sys_poll(void *ufds, unsigned int nfds, long timeout_msecs);
long sys_ppoll(void *ufds, unsigned int nfds, timespec *tsp, const sigset_t *sigmask,
               size_t sigsetsize);
}
