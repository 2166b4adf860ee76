// This system's socket numbers that musl does not name, or names
// differently, and the calls musl does not reach.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// The test image's datagram family: family word, then a 32-bit port.
#define XS_AF_TEST 36
#define XS_TEST_ADDR_LEN 8

#define XS_SO_SNDBUFOVR 32
#define XS_SO_RCVBUFOVR 33
#define XS_SO_SOCKVRF 35
#define XS_SO_TASKVRF 36
#define XS_SO_RXSTAMP 29
#define XS_SO_RXSTAMPNS 38
#define XS_SO_STAMPING 40
#define XS_SO_DROPCOUNT 43
#define XS_SO_PEERIDENT 21
#define XS_SO_FILTERATTACH 26
#define XS_SO_FILTERDETACH 27

_Static_assert(SOL_SOCKET == 1, "level");
// musl names the time-64 forms of the time options; these are the 32-bit
// ones this system serves.
#define XS_SO_RCVTIMEO 18
#define XS_SO_SNDTIMEO 19
_Static_assert(SO_RCVLOWAT == 16 && SO_SNDLOWAT == 17, "low-water marks");
_Static_assert(SO_LINGER == 13 && SO_SNDBUF == 7 && SO_RCVBUF == 8, "buffers");
_Static_assert(SO_PEERCRED == XS_SO_PEERIDENT && SO_ATTACH_FILTER == XS_SO_FILTERATTACH, "peer");
_Static_assert(SCM_RIGHTS == 1 && MSG_CTRUNC == 8 && MSG_PEEK == 2, "messages");

// Filter programs: 8-byte instructions, and the program descriptor.
struct sock_filter {
    unsigned short code;
    unsigned char jt, jf;
    unsigned k;
};
struct sock_fprog {
    unsigned short len;
    struct sock_filter *filter;
};
#define BPF_STMT(code, k) { (unsigned short)(code), 0, 0, (k) }
#define BPF_JUMP(code, k, jt, jf) { (unsigned short)(code), (jt), (jf), (k) }
#define XS_BPF_LD_IMM 0x00
#define XS_BPF_ST 0x02
#define XS_BPF_DIV_K 0x34
#define XS_BPF_JEQ_K 0x15
#define XS_BPF_RET_K 0x06

#define XS_NR_SOCKETCALL 102
#define XS_NR_RECVMMSG 323

struct xs_mmsghdr {
    struct msghdr msg_hdr;
    unsigned msg_len;
};

// The multiplexer without the C library's wrapper: the result, or the
// negative error.
static inline long xs_socketcall_raw(unsigned long call, unsigned long *args) {
    register unsigned long r0 __asm__("r0") = XS_NR_SOCKETCALL;
    register unsigned long r3 __asm__("r3") = call;
    register unsigned long r4 __asm__("r4") = (unsigned long)args;
    __asm__ volatile("sc\n\tbns+ 1f\n\tneg %1, %1\n1:"
                     : "+r"(r0), "+r"(r3), "+r"(r4)
                     :
                     : "memory", "cr0", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr",
                       "xer");
    return (long)r3;
}

static inline long xs_socketcall(int call, unsigned long *args) {
    return syscall(XS_NR_SOCKETCALL, call, args);
}
// recvmsg without musl's translation of time-stamp messages.
static inline long xs_recvmsg(int fd, struct msghdr *m, unsigned flags) {
    unsigned long args[3] = { (unsigned long)fd, (unsigned long)m, flags };
    return xs_socketcall(17, args);
}
static inline long xs_recvmmsg(int fd, struct xs_mmsghdr *v, unsigned n, unsigned flags,
                               int *timeout) { // 32-bit seconds, then nanoseconds
    return syscall(XS_NR_RECVMMSG, fd, v, n, flags, timeout);
}

// Unix-domain sockets: credentials as messages, the identity message, the
// queue ioctls.
#define XS_SO_CREDMSGS 20
#define XS_SCM_IDENTITY 2
#define XS_SIOCINQ 0x4004667f
#define XS_SIOCOUTQ 0x40047473
#define XS_UNIX_PATH_MAX 108
