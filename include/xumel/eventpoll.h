// Event polling (fs/eventpoll.cpp): instances that watch many files and
// report the ready ones, level-triggered, edge-triggered or one-shot.
#pragma once

#include <xumel/fs.h>
#include <xumel/signal.h>
#include <xumel/types.h>

enum : u32 {
    EPOLLIN = 0x1,
    EPOLLPRI = 0x2,
    EPOLLOUT = 0x4,
    EPOLLERR = 0x8,
    EPOLLHUP = 0x10,
    EPOLLRDNORM = 0x40,
    EPOLLRDBAND = 0x80,
    EPOLLWRNORM = 0x100,
    EPOLLWRBAND = 0x200,
    EPOLLMSG = 0x400,
    EPOLLONESHOT = 0x40000000,
    EPOLLET = 0x80000000,
};

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

#define EPOLL_CLOEXEC 0x80000

// The user record: the event bits, 4 bytes of padding, the caller's data.
struct epoll_event {
    u32 events;
    u32 pad;
    u64 data;
};
static_assert(sizeof(epoll_event) == 16);

// Longest epoll_wait array: the records must fit in 2 GiB.
#define EP_MAX_EVENTS (0x7fffffff / (int)sizeof(epoll_event))

extern "C" {
// "max_user_watches": watches one user may hold over all instances.
extern int max_user_watches;

// The final release of a file still watched by epoll instances.
void epoll_file_closing(file *f);

long sys_epoll_create(int size);
long sys_epoll_create1(int flags);
long sys_epoll_ctl(int epfd, int op, int fd, epoll_event *event);
long sys_epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, epoll_event *events, int maxevents, int timeout,
                     const sigset_t *sigmask, size_t sigsetsize);
}
