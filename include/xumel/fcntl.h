// Descriptor control (fs/fcntl.cpp): the fcntl commands, the owner that
// signal-driven I/O notifies, and the fasync lists drivers keep for it.
#pragma once

#include <xumel/signal.h>
#include <xumel/types.h>

struct file;
struct pid;

// fcntl commands.
enum : unsigned {
    F_DUPFD = 0,
    F_GETFD = 1,
    F_SETFD = 2,
    F_GETFL = 3,
    F_SETFL = 4,
    F_GETLK = 5,
    F_SETLK = 6,
    F_SETLKW = 7,
    F_SETOWN = 8,
    F_GETOWN = 9,
    F_SETSIG = 10,
    F_GETSIG = 11,
    F_GETLK64 = 12,
    F_SETLK64 = 13,
    F_SETLKW64 = 14,
    F_SETOWN_EX = 15,
    F_GETOWN_EX = 16,
    F_SETLEASE = 1024,
    F_GETLEASE = 1025,
    F_NOTIFY = 1026,
    F_DUPFD_CLOEXEC = 1030,
};
#define FD_CLOEXEC 1

// The owner kinds of F_SETOWN_EX.
enum : int { F_OWNER_TID = 0, F_OWNER_PID = 1, F_OWNER_PGRP = 2 };
struct f_owner_ex {
    int type;
    int pid;
};
static_assert(sizeof(f_owner_ex) == 8);

// Why a signal-driven I/O signal was sent (its si_code).
enum : int {
    POLL_IN = __SI_POLL | 1,
    POLL_OUT = __SI_POLL | 2,
    POLL_MSG = __SI_POLL | 3,
    POLL_ERR = __SI_POLL | 4,
    POLL_PRI = __SI_POLL | 5,
    POLL_HUP = __SI_POLL | 6,
};

// The owner record's pid kinds (fown_struct.pid_type).
enum : int { FOWN_PROCESS = 0, FOWN_PGRP = 1, FOWN_THREAD = 3 };

#define FASYNC_MAGIC 0x4601

// One file on a driver's list of files to signal.
struct fasync_struct {
    int magic;
    int fa_fd;
    fasync_struct *fa_next;
    file *fa_file;
};
static_assert(sizeof(fasync_struct) == 16);

extern "C" {
int fasync_helper(int fd, file *f, int on, fasync_struct **fapp);
// fasync_helper's adding in two steps, for callers that may not sleep
// once the list is chosen: the record first, then the insertion, which
// never sleeps (1 when added, 0 when f was there and took fd).
fasync_struct *fasync_alloc(void);
void fasync_free(fasync_struct *fa);
void kill_fasync(fasync_struct **fp, int sig, int band);
void __kill_fasync(fasync_struct *fa, int sig, int band);

int f_setown(file *f, long arg, int force);
int __f_setown(file *f, pid *pid, int type, int force);
void fown_clear(file *f);
pid_t fown_get_owner_pid(file *f);
int fown_signal_urgent(file *f);

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
}
