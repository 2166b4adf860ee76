// The C library's own work in its socket and file wrappers, for the
// benchmarks' floors: musl is called, not rewritten, so what its send,
// recv, read and write take around their system calls is work a round trip
// cannot leave out. The same calls made bare, with their numbers and
// arguments in registers and musl's fallback for send and recv (the direct
// call, refused, then the multiplexer with the six words in memory), do the
// same kernel work; the difference is the wrappers' own.
#pragma once

#include <xtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <raw_syscall.h>

// sendto and recvfrom as musl makes them: the direct call, then on its
// refusal the multiplexer (call 11 or 12) with the six words in memory.
static inline long raw_socket_call(long nr, long call, long fd, const void *buf, long len,
                                   long flags) {
    long r = raw_syscall6(nr, fd, (long)buf, len, flags, 0, 0);
    if (r != -ENOSYS)
        return r;
    unsigned long words[6] = { (unsigned long)fd, (unsigned long)buf, (unsigned long)len,
                               (unsigned long)flags, 0, 0 };
    return raw_syscall3(SYS_socketcall, call, (long)words, 0);
}

enum libc_pair { LIBC_SEND_RECV, LIBC_WRITE_READ };

// rounds of a send (or write) of len bytes on one end and a receive (or
// read) of them on the other, through the wrappers (lib 1) or bare; *bad is
// set when a call did not move len bytes. Both ways test the results alike.
static inline unsigned long long libc_pair_loop(enum libc_pair kind, int wfd, int rfd,
                                                void *buf, long len, int rounds, int lib,
                                                int *bad) {
    long w, r;
    unsigned long long t0 = xtest_tb();
    for (int i = 0; i < rounds; i++) {
        if (kind == LIBC_SEND_RECV) {
            if (lib) {
                w = send(wfd, buf, (size_t)len, 0);
                r = recv(rfd, buf, (size_t)len, 0);
            } else {
                w = raw_socket_call(SYS_sendto, 11, wfd, buf, len, 0);
                r = raw_socket_call(SYS_recvfrom, 12, rfd, buf, len, 0);
            }
        } else if (lib) {
            w = write(wfd, buf, (size_t)len);
            r = read(rfd, buf, (size_t)len);
        } else {
            w = raw_syscall3(SYS_write, wfd, (long)buf, len);
            r = raw_syscall3(SYS_read, rfd, (long)buf, len);
        }
        *bad |= (w != len) | (r != len);
    }
    return xtest_tb() - t0;
}

struct libc_pair_run {
    enum libc_pair kind;
    int wfd, rfd;
    void *buf;
    long len;
    int rounds, bad;
};

static inline unsigned long long libc_pair_run_loop(void *ctx, int lib) {
    struct libc_pair_run *p = ctx;
    return libc_pair_loop(p->kind, p->wfd, p->rfd, p->buf, p->len, p->rounds, lib, &p->bad);
}

// The wrappers' own work for one such pair, in instructions: the fastest of
// nine runs each way, so that a tick in a run does not count. A tick comes
// every 1,000,000 instructions: a run of 50 round trips (some 350,000 for
// the Unix datagram's, 220,000 for the packet socket's) leaves most runs
// without one, where runs of 200 held one in most runs and moved the
// result by some 40 from one build to the next.
static inline unsigned long libc_pair_alone(struct xtest *t, enum libc_pair kind, int wfd,
                                            int rfd, void *buf, long len) {
    struct libc_pair_run p = { kind, wfd, rfd, buf, len, 50, 0 };
    unsigned long long extra = xtest_fastest_extra(t, libc_pair_run_loop, &p, 9);
    XT_EXPECT(t, !p.bad);
    return (unsigned long)(extra * 5 / 2 / p.rounds);
}
