// System-call handlers: up to six register arguments, then the frame.
#pragma once

#include <xumel/types.h>

struct exception_frame;
struct rlimit;
struct rusage;
struct tms;
struct cred;
struct task_struct;
struct new_utsname;
struct timeval;

typedef long (*syscall_fn)(long, long, long, long, long, long, exception_frame *);

extern "C" {
extern const syscall_fn sys_call_table[];
long sys_ni_syscall(void);
long sys_ni_syscall_224(void);
long sys_ni_syscall_325(void);
long sys_ni_syscall_326(void);

// Identity, sessions, limits, priorities and names (kernel/sys.cpp).
long sys_setuid(uid_t uid);
long sys_setreuid(uid_t ruid, uid_t euid);
long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long sys_getresuid(uid_t *ruid, uid_t *euid, uid_t *suid);
long sys_setfsuid(uid_t uid);
long sys_setgid(gid_t gid);
long sys_setregid(gid_t rgid, gid_t egid);
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long sys_getresgid(gid_t *rgid, gid_t *egid, gid_t *sgid);
long sys_setfsgid(gid_t gid);
long session_create_new(void);
long sys_setpgid(pid_t pid, pid_t pgid);
long sys_getpgid(pid_t pid);
long sys_getpgrp(void);
long sys_getsid(pid_t pid);
long sys_times(tms *buf);
long sys_getrusage(int who, rusage *ru);
long sys_getrlimit(unsigned int resource, rlimit *rlim);
long sys_old_getrlimit(unsigned int resource, rlimit *rlim);
long sys_setrlimit(unsigned int resource, const rlimit *rlim);
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_sethostname(const char *name, int len);
long sys_setdomainname(const char *name, int len);
long sys_getcpu(unsigned *cpu, unsigned *node, void *unused);
long sys_umask(int mask);

// Process control (kernel/sys.cpp).
long sys_prctl(int option, unsigned long a, unsigned long b, unsigned long c, unsigned long d);

// File advice over a byte range of an open file (mm/fadvise.cpp): the full
// call with its 64-bit length, and the system call's form with 32 bits.
long file_advise_syscall(int fd, loff_t offset, loff_t len, int advice);
long file_advise_syscall_short(int fd, loff_t offset, size_t len, int advice);
}
