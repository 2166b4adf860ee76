// The C library's own work in its open, close and unlink wrappers, for the
// file benchmarks' floors: musl is called, not rewritten, so what its
// wrappers take around their system calls is work a create and unlink
// cannot leave out. The same calls made bare, with their numbers and
// arguments in registers (open's flags with O_LARGEFILE, as musl passes
// them), do the same kernel work; the difference is the wrappers' own.
#pragma once

#include <xtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <raw_syscall.h>

struct fs_create_run {
    const char *path;
    int rounds, bad;
};

// rounds of creating path with open(O_CREAT | O_WRONLY, 0644), closing it
// and unlinking it, through the wrappers (lib 1) or bare; bad is set when a
// call failed. Both ways test the results alike.
static inline unsigned long long fs_create_loop(void *ctx, int lib) {
    struct fs_create_run *p = ctx;
    unsigned long long t0 = xtest_tb();
    for (int i = 0; i < p->rounds; i++) {
        long fd, c, u;
        if (lib) {
            fd = open(p->path, O_CREAT | O_WRONLY, 0644);
            c = close((int)fd);
            u = unlink(p->path);
        } else {
            fd = raw_syscall3(SYS_open, (long)p->path, O_CREAT | O_WRONLY | O_LARGEFILE,
                                 0644);
            c = raw_syscall3(SYS_close, fd, 0, 0);
            u = raw_syscall3(SYS_unlink, (long)p->path, 0, 0);
        }
        p->bad |= (fd < 0) | (c != 0) | (u != 0);
    }
    return xtest_tb() - t0;
}

// The wrappers' own work for one create, close and unlink of path (on a
// file system in memory, whose work is the same each round), in
// instructions: the fastest of fifteen runs of 25 rounds each way, so that
// a tick in a run does not count, after a first measure that is thrown
// away, whose runs come out some 20 low.
static inline unsigned long fs_create_alone(struct xtest *t, const char *path) {
    struct fs_create_run p = { path, 25, 0 };
    xtest_fastest_extra(t, fs_create_loop, &p, 15);
    unsigned long long extra = xtest_fastest_extra(t, fs_create_loop, &p, 15);
    XT_EXPECT(t, !p.bad);
    return (unsigned long)(extra * 5 / 2 / p.rounds);
}
