// Signal descriptors (fs/signalfd.cpp): the signals of a set, pending for
// the reading thread or its process, read as 128-byte records.
#pragma once

#include <xumel/signal.h>
#include <xumel/types.h>

#define SFD_CLOEXEC 0x80000
#define SFD_NONBLOCK 0x800

struct signalfd_siginfo {
    u32 ssi_signo;
    s32 ssi_errno;
    s32 ssi_code;
    u32 ssi_pid;
    u32 ssi_uid;
    s32 ssi_fd;
    u32 ssi_tid;
    u32 ssi_band;
    u32 ssi_overrun;
    u32 ssi_trapno;
    s32 ssi_status;
    s32 ssi_int;
    u64 ssi_ptr;
    u64 ssi_utime;
    u64 ssi_stime;
    u64 ssi_addr;
    u8 pad[48];
};
static_assert(sizeof(signalfd_siginfo) == 128);

struct sighand;

extern "C" {
// Before a signal-handler table is freed: pollers hooked on its queue
// (epoll items of other processes) are told to let go of it.
void signalfd_cleanup(sighand *sh);
long sys_signalfd4(int ufd, const sigset_t *user_mask, size_t sizemask, int flags);
long sys_signalfd(int ufd, const sigset_t *user_mask, size_t sizemask);
}
