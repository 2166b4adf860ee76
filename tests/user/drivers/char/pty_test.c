// Pseudo-terminals between processes: a real line discipline between the
// master, played by the test, and programs on the slave. Canonical lines
// and their editing, echo, VMIN and VTIME, the signals of typed characters
// to the foreground group only, background reads, hang-up of the master,
// flow control, window changes and output processing; the bad requests.
// Then the memory devices.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// Device nodes and a devpts mount of the test's own.
static char base[64];

static const char *at(const char *rel) {
    static char bufs[4][128];
    static int next;
    char *b = bufs[next++ & 3];
    snprintf(b, sizeof(bufs[0]), "%s/%s", base, rel);
    return b;
}

static void nodes_setup(void) {
    if (base[0])
        return;
    strcpy(base, mkdir("/tmp/xtty", 0755) == 0 || errno == EEXIST ? "/tmp/xtty" : "/xtty");
    mkdir(base, 0755);
    mkdir(at("pts"), 0755);
    mount("devpts", at("pts"), "devpts", 0, NULL);
    static const struct { const char *name; int major, minor; } nodes[] = {
        { "ptmx", 5, 2 }, { "tty", 5, 0 }, { "mem", 1, 1 }, { "null", 1, 3 },
        { "zero", 1, 5 }, { "full", 1, 7 }, { "urandom", 1, 9 },
    };
    for (size_t i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++)
        mknod(at(nodes[i].name), S_IFCHR | 0666, makedev(nodes[i].major, nodes[i].minor));
}

struct pair {
    int master, slave, index;
};

// A master with its slave unlocked and not opened: the slave's path, or
// none.
static const char *master_open(struct pair *p) {
    nodes_setup();
    p->slave = -1;
    p->master = open(at("ptmx"), O_RDWR | O_NOCTTY);
    int unlock = 0;
    if (p->master < 0 || ioctl(p->master, TIOCGPTN, &p->index) || ioctl(p->master, TIOCSPTLCK, &unlock))
        return NULL;
    char rel[16];
    snprintf(rel, sizeof(rel), "pts/%d", p->index);
    return at(rel);
}

// A pair with the slave unlocked and opened with flags (O_NOCTTY added
// unless ctty); 0 or -1.
static int pair_open(struct pair *p, int ctty) {
    const char *slave_path = master_open(p);
    if (!slave_path)
        return -1;
    p->slave = open(slave_path, O_RDWR | (ctty ? 0 : O_NOCTTY));
    return p->slave < 0 ? -1 : 0;
}

static void pair_close(struct pair *p) {
    if (p->slave >= 0)
        close(p->slave);
    if (p->master >= 0)
        close(p->master);
}

// Whatever fd has within 100 ms, as a string.
static const char *drain(int fd) {
    static char buf[256];
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    size_t len = 0;
    for (int tries = 0; tries < 10 && len < sizeof(buf) - 1; tries++) {
        ssize_t n = read(fd, buf + len, sizeof(buf) - 1 - len);
        if (n > 0) {
            len += (size_t)n;
            continue;
        }
        usleep(10000);
    }
    buf[len] = 0;
    fcntl(fd, F_SETFL, flags);
    return buf;
}

static void put(int fd, const char *s) { (void)!write(fd, s, strlen(s)); }

static long ms_since(const struct timespec *t0) {
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (t1.tv_sec - t0->tv_sec) * 1000 + (t1.tv_nsec - t0->tv_nsec) / 1000000;
}

// Canonical input with the default settings: what the slave reads and
// what the master sees echoed.
static void pty_canonical_editing(struct xtest *t) {
    static const struct {
        const char *typed, *read, *echo;
    } cases[] = {
        { "hello\n", "hello\n", "hello\r\n" },
        { "ab\x7f" "c\n", "ac\n", "ab\b \bc\r\n" },
        { "abc\x15" "d\n", "d\n", "abc\b \b\b \b\b \bd\r\n" },
        { "one two\x17" "2\n", "one 2\n", "one two\b \b\b \b\b \b2\r\n" },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].typed;
        struct pair p;
        XT_ASSERT(t, pair_open(&p, 0) == 0);
        put(p.master, cases[i].typed);
        char buf[64];
        ssize_t n = read(p.slave, buf, sizeof(buf) - 1);
        buf[n > 0 ? n : 0] = 0;
        XT_EXPECT_STREQ(t, buf, cases[i].read);
        XT_EXPECT_STREQ(t, drain(p.master), cases[i].echo);
        pair_close(&p);
    }
    t->row = NULL;
}

// Echo off shows nothing; end-of-file on an empty line reads 0.
static void pty_echo_off_and_eof(struct xtest *t) {
    struct pair p;
    XT_ASSERT(t, pair_open(&p, 0) == 0);
    struct termios tio;
    XT_ASSERT(t, tcgetattr(p.slave, &tio) == 0);
    tio.c_lflag &= ~ECHO;
    XT_ASSERT(t, tcsetattr(p.slave, TCSANOW, &tio) == 0);
    put(p.master, "quiet\n");
    char buf[16];
    XT_EXPECT_EQ(t, read(p.slave, buf, sizeof(buf)), 6);
    XT_EXPECT_STREQ(t, drain(p.master), "");
    put(p.master, "\x04");
    XT_EXPECT_EQ(t, read(p.slave, buf, sizeof(buf)), 0);
    pair_close(&p);
}

// Non-canonical reads of 10 by VMIN and VTIME: bytes typed before the
// read and 100 ms into it; what the read returns and how long it takes.
static void pty_vmin_vtime(struct xtest *t) {
    static const struct {
        int vmin, vtime;
        const char *early, *late;
        int result;
        long min_ms, max_ms;
    } cases[] = {
        { 0, 0, "", "", 0, 0, 50 },
        { 0, 0, "ab", "", 2, 0, 50 },
        { 0, 2, "", "", 0, 150, 500 },
        { 0, 5, "", "x", 1, 80, 450 },
        { 3, 0, "abc", "", 3, 0, 50 },
        { 2, 0, "a", "b", 2, 80, 450 },
        { 5, 1, "ab", "", 2, 80, 450 },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        struct pair p;
        XT_ASSERT(t, pair_open(&p, 0) == 0);
        struct termios tio;
        XT_ASSERT(t, tcgetattr(p.slave, &tio) == 0);
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = (cc_t)cases[i].vmin;
        tio.c_cc[VTIME] = (cc_t)cases[i].vtime;
        XT_ASSERT(t, tcsetattr(p.slave, TCSANOW, &tio) == 0);
        put(p.master, cases[i].early);
        usleep(20000);
        pid_t typist = -1;
        if (*cases[i].late) {
            typist = fork();
            if (typist == 0) {
                usleep(100000);
                put(p.master, cases[i].late);
                _exit(0);
            }
        }
        struct timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        char buf[16];
        ssize_t n = read(p.slave, buf, 10);
        long ms = ms_since(&t0);
        if (typist > 0)
            waitpid(typist, NULL, 0);
        if (n != cases[i].result || ms < cases[i].min_ms || ms > cases[i].max_ms)
            XT_FAIL(t, "VMIN %d VTIME %d: %ld bytes after %ld ms", cases[i].vmin, cases[i].vtime,
                    (long)n, ms);
        pair_close(&p);
    }
}

// What the slave writes under the output flags, as the master reads it.
static void pty_output_processing(struct xtest *t) {
    static const struct {
        tcflag_t oflag;
        const char *written, *seen;
    } cases[] = {
        { OPOST | ONLCR, "a\nb", "a\r\nb" },
        { 0, "a\nb", "a\nb" },
        { OPOST, "a\nb", "a\nb" },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        struct pair p;
        XT_ASSERT(t, pair_open(&p, 0) == 0);
        struct termios tio;
        XT_ASSERT(t, tcgetattr(p.slave, &tio) == 0);
        tio.c_oflag = cases[i].oflag;
        XT_ASSERT(t, tcsetattr(p.slave, TCSANOW, &tio) == 0);
        put(p.slave, cases[i].written);
        XT_EXPECT_STREQ(t, drain(p.master), cases[i].seen);
        pair_close(&p);
    }
}

// ^S stops the slave's output, ^Q starts it again.
static void pty_flow_control(struct xtest *t) {
    struct pair p;
    XT_ASSERT(t, pair_open(&p, 0) == 0);
    put(p.master, "\x13");
    usleep(20000);
    fcntl(p.slave, F_SETFL, O_NONBLOCK);
    XT_EXPECT_ERRNO(t, write(p.slave, "held", 4), EAGAIN);
    put(p.master, "\x11");
    usleep(20000);
    XT_EXPECT_EQ(t, write(p.slave, "free", 4), 4);
    XT_EXPECT_STREQ(t, drain(p.master), "free");
    pair_close(&p);
}

// Signals a case only looks for stay pending.
static void hold_signals(int a, int b, int c) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, a);
    if (b)
        sigaddset(&set, b);
    if (c)
        sigaddset(&set, c);
    sigprocmask(SIG_BLOCK, &set, NULL);
}

static int pending(int sig) {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, sig);
}

// Waits up to a second for a held signal.
static int pending_soon(int sig) {
    for (int i = 0; i < 100 && !pending(sig); i++)
        usleep(10000);
    return pending(sig);
}

// Waits for a byte on a pipe.
static void wait_byte(int fd) {
    char c;
    (void)!read(fd, &c, 1);
}
static void send_byte(int fd) { (void)!write(fd, "", 1); }

// A session on the slave: a leader in the foreground and a child in a
// background group. ^C reaches the foreground group only; a background
// read stops its group with SIGTTIN; the leader's terminal requests and a
// new window size.
static void pty_job_control(struct xtest *t) {
    struct pair p;
    const char *slave_path = master_open(&p);
    XT_ASSERT(t, slave_path);
    int go[2], done[2];
    XT_ASSERT(t, pipe(go) == 0 && pipe(done) == 0);

    pid_t leader = fork();
    XT_ASSERT(t, leader >= 0);
    if (leader == 0) {
        int fails = 0;
        setsid();
        int s = open(slave_path, O_RDWR); // becomes the controlling terminal
        hold_signals(SIGINT, SIGWINCH, SIGHUP);
        int sync[2];
        (void)!pipe(sync);
        pid_t bg = fork();
        if (bg == 0) {
            setpgid(0, 0);
            hold_signals(SIGINT, 0, 0);
            send_byte(sync[1]);
            wait_byte(go[0]); // the ^C has been typed
            if (pending(SIGINT))
                _exit(1); // the background group got it
            char c;
            (void)!read(s, &c, 1); // SIGTTIN stops the group here
            _exit(2);
        }
        wait_byte(sync[0]);
        if (tcgetpgrp(s) != getpid())
            fails |= 4;
        if (ioctl(s, TIOCSCTTY, 0) != 0) // already ours
            fails |= 8;
        errno = 0;
        if (tcsetpgrp(s, 99999) != -1 || errno != ESRCH)
            fails |= 16;
        send_byte(done[1]); // ready for the ^C
        wait_byte(go[0]);
        if (!pending_soon(SIGINT))
            fails |= 32;
        int status;
        waitpid(bg, &status, WUNTRACED);
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTTIN)
            fails |= 64 | (WIFEXITED(status) ? WEXITSTATUS(status) : 0);
        kill(bg, SIGKILL);
        waitpid(bg, &status, 0);
        send_byte(done[1]);
        wait_byte(go[0]); // the window changed
        struct winsize ws;
        if (!pending_soon(SIGWINCH) || ioctl(s, TIOCGWINSZ, &ws) || ws.ws_row != 40)
            fails |= 128;
        _exit(fails);
    }
    wait_byte(done[0]);
    put(p.master, "\x03");
    usleep(50000);
    send_byte(go[1]);
    send_byte(go[1]);
    wait_byte(done[0]);
    struct winsize ws = { 40, 100, 0, 0 };
    XT_EXPECT_EQ(t, ioctl(p.master, TIOCSWINSZ, &ws), 0);
    usleep(20000);
    send_byte(go[1]);
    int status;
    XT_ASSERT(t, waitpid(leader, &status, 0) == leader);
    XT_EXPECT(t, WIFEXITED(status));
    XT_EXPECT_EQ(t, WEXITSTATUS(status), 0);
    close(p.master);
    close(go[0]);
    close(go[1]);
    close(done[0]);
    close(done[1]);
}

// Closing the master hangs the slave up: its session leader gets SIGHUP,
// a blocked reader returns, writes fail.
static void pty_master_hangup(struct xtest *t) {
    struct pair p;
    const char *slave_path = master_open(&p);
    XT_ASSERT(t, slave_path);
    int ready[2];
    XT_ASSERT(t, pipe(ready) == 0);
    pid_t leader = fork();
    XT_ASSERT(t, leader >= 0);
    if (leader == 0) {
        close(p.master);
        setsid();
        int s = open(slave_path, O_RDWR);
        hold_signals(SIGHUP, 0, 0);
        send_byte(ready[1]);
        char c;
        ssize_t n = read(s, &c, 1); // blocks until the hang-up
        int fails = 0;
        if (n > 0)
            fails |= 1;
        if (!pending_soon(SIGHUP)) // it may come just after the reader woke
            fails |= 2;
        if (write(s, "x", 1) != -1 || errno != EIO)
            fails |= 4;
        _exit(fails);
    }
    wait_byte(ready[0]);
    usleep(50000);
    close(p.master);
    int status;
    XT_ASSERT(t, waitpid(leader, &status, 0) == leader);
    XT_EXPECT(t, WIFEXITED(status));
    XT_EXPECT_EQ(t, WEXITSTATUS(status), 0);
    close(ready[0]);
    close(ready[1]);
}

// A poll that finds nothing it asked for sleeps out its time-out, also
// while the slave's input is still on its way to the discipline (a line
// not yet ended, typed just before): poll and ppoll for input, and a poll
// for priority data only.
static void pty_poll_waits(struct xtest *t) {
    static const struct {
        const char *name;
        short events;
        int use_ppoll;
    } cases[] = {
        { "poll in", POLLIN, 0 },
        { "ppoll in", POLLIN, 1 },
        { "poll pri", POLLPRI, 0 },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].name;
        struct pair p;
        XT_ASSERT(t, pair_open(&p, 0) == 0);
        struct timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        put(p.master, "no line end");
        struct pollfd pfd = { p.slave, cases[i].events, 0 };
        int n;
        if (cases[i].use_ppoll) {
            struct timespec to = { 0, 100 * 1000000 };
            n = ppoll(&pfd, 1, &to, NULL);
        } else {
            n = poll(&pfd, 1, 100);
        }
        long ms = ms_since(&t0);
        XT_EXPECT_EQ(t, n, 0);
        XT_EXPECT(t, ms >= 90 && ms < 1000);
        put(p.master, "\n");
        pfd.events = POLLIN;
        XT_EXPECT_EQ(t, poll(&pfd, 1, 1000), 1);
        pair_close(&p);
    }
    t->row = NULL;
}

// Fields 7 and 8 of /proc/<pid>/stat, the terminal and its foreground
// group; 0 when the file cannot be read.
static int stat_terminal(pid_t pid, int *tty_nr, int *tpgid) {
    char path[32], text[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = 0;
    char *end = strrchr(text, ')');
    char state;
    int ppid, pgrp, sid;
    return end && sscanf(end + 1, " %c %d %d %d %d %d", &state, &ppid, &pgrp, &sid, tty_nr,
                         tpgid) == 6;
}

// /proc/<pid>/stat names a session's controlling terminal and the
// terminal's foreground group, for every process of the session; a
// process without a terminal shows 0 and -1.
static void pty_proc_stat_terminal(struct xtest *t) {
    struct pair p;
    const char *slave_path = master_open(&p);
    XT_ASSERT(t, slave_path);
    int want_nr = (int)makedev(136, p.index);
    pid_t leader = fork();
    XT_ASSERT(t, leader >= 0);
    if (leader == 0) {
        int fails = 0, nr = -2, pg = -2;
        setsid();
        if (!stat_terminal(getpid(), &nr, &pg) || nr != 0 || pg != -1)
            fails |= 1;
        int s = open(slave_path, O_RDWR); // becomes the controlling terminal
        if (!stat_terminal(getpid(), &nr, &pg) || nr != want_nr || pg != getpid())
            fails |= 2;
        int sync[2];
        (void)!pipe(sync);
        pid_t bg = fork();
        if (bg == 0) {
            setpgid(0, 0);
            send_byte(sync[1]);
            pause();
            _exit(0);
        }
        wait_byte(sync[0]);
        if (tcsetpgrp(s, bg))
            fails |= 4;
        if (!stat_terminal(getpid(), &nr, &pg) || nr != want_nr || pg != bg)
            fails |= 8;
        if (!stat_terminal(bg, &nr, &pg) || nr != want_nr || pg != bg)
            fails |= 16;
        kill(bg, SIGKILL);
        waitpid(bg, NULL, 0);
        _exit(fails);
    }
    int status;
    XT_ASSERT(t, waitpid(leader, &status, 0) == leader);
    XT_EXPECT(t, WIFEXITED(status));
    XT_EXPECT_EQ(t, WEXITSTATUS(status), 0);
    close(p.master);
}

// Bad requests: an unknown ioctl, a speed code without a table entry, a
// second open of a master, TIOCSCTTY on another session's terminal
// without the privilege, /dev/ptmx past the pair limit; the terminal
// works on after each.
static void pty_bad_requests(struct xtest *t) {
    struct pair p;
    XT_ASSERT(t, pair_open(&p, 0) == 0);
    XT_EXPECT_ERRNO(t, ioctl(p.slave, 0x5499, 0), EINVAL);
    struct termios tio;
    XT_ASSERT(t, tcgetattr(p.slave, &tio) == 0);
    tio.c_cflag = (tio.c_cflag & ~CBAUD) | 40;
    XT_EXPECT_OK(t, tcsetattr(p.slave, TCSANOW, &tio));
    put(p.master, "still\n");
    char buf[16];
    XT_EXPECT_EQ(t, read(p.slave, buf, sizeof(buf)), 6);

    // A terminal owned by a session: another session cannot take it
    // without the privilege.
    int ready[2], go[2];
    XT_ASSERT(t, pipe(ready) == 0 && pipe(go) == 0);
    char rel[16];
    snprintf(rel, sizeof(rel), "pts/%d", p.index);
    const char *slave_path = at(rel);
    pid_t owner = fork();
    XT_ASSERT(t, owner >= 0);
    if (owner == 0) {
        setsid();
        int s = open(slave_path, O_RDWR);
        send_byte(ready[1]);
        wait_byte(go[0]);
        _exit(s >= 0 ? 0 : 1);
    }
    wait_byte(ready[0]);
    pid_t user = fork();
    XT_ASSERT(t, user >= 0);
    if (user == 0) {
        setsid();
        if (setuid(1000))
            _exit(2);
        errno = 0;
        _exit(ioctl(p.slave, TIOCSCTTY, 1) == -1 && errno == EPERM ? 0 : 1);
    }
    int status;
    XT_ASSERT(t, waitpid(user, &status, 0) == user);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    send_byte(go[1]);
    waitpid(owner, NULL, 0);

    // The pair limit: lowered to what exists, the next open fails.
    char nr[16], max[16];
    int fd = open("/proc/sys/kernel/pty/nr", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    ssize_t n = read(fd, nr, sizeof(nr) - 1);
    close(fd);
    XT_ASSERT(t, n > 0);
    nr[n] = 0;
    fd = open("/proc/sys/kernel/pty/max", O_RDWR);
    XT_ASSERT(t, fd >= 0);
    n = read(fd, max, sizeof(max) - 1);
    XT_ASSERT(t, n > 0);
    max[n] = 0;
    XT_ASSERT(t, pwrite(fd, nr, strlen(nr), 0) > 0);
    XT_EXPECT_ERRNO(t, open(at("ptmx"), O_RDWR | O_NOCTTY), EIO);
    XT_ASSERT(t, pwrite(fd, max, strlen(max), 0) > 0);
    close(fd);
    int m2 = open(at("ptmx"), O_RDWR | O_NOCTTY);
    XT_EXPECT(t, m2 >= 0);
    close(m2);
    close(ready[0]);
    close(ready[1]);
    close(go[0]);
    close(go[1]);
    pair_close(&p);
}

// The memory devices.
static void mem_devices(struct xtest *t) {
    nodes_setup();
    static char buf[8193];
    int zero = open(at("zero"), O_RDWR), full = open(at("full"), O_RDWR);
    int null = open(at("null"), O_RDWR), urnd = open(at("urandom"), O_RDONLY);
    XT_ASSERT(t, zero >= 0 && full >= 0 && null >= 0 && urnd >= 0);
    memset(buf, 0x55, sizeof(buf));
    XT_EXPECT_EQ(t, read(zero, buf, 8192), 8192);
    XT_EXPECT(t, buf[0] == 0 && buf[8191] == 0 && buf[8192] == 0x55);
    XT_EXPECT_ERRNO(t, write(full, buf, 1), ENOSPC);
    XT_EXPECT_EQ(t, read(full, buf, 3), 3);
    XT_EXPECT_EQ(t, write(null, buf, 100), 100);
    XT_EXPECT_EQ(t, read(null, buf, 100), 0);
    static const size_t sizes[] = { 1, 3, 7, 10, 11, 4097 };
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++)
        XT_EXPECT_EQ(t, read(urnd, buf, sizes[i]), (ssize_t)sizes[i]);
    // A shared mapping of /dev/zero is memory shared with a child.
    volatile char *shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, zero, 0);
    XT_ASSERT(t, shared != MAP_FAILED);
    XT_EXPECT_EQ(t, shared[100], 0);
    pid_t writer = fork();
    XT_ASSERT(t, writer >= 0);
    if (writer == 0) {
        shared[100] = 'z';
        _exit(0);
    }
    waitpid(writer, NULL, 0);
    XT_EXPECT_EQ(t, shared[100], 'z');
    munmap((void *)shared, 4096);
    close(zero);
    close(full);
    close(null);
    close(urnd);

    pid_t child = fork();
    XT_ASSERT(t, child >= 0);
    if (child == 0) {
        if (setuid(1000))
            _exit(2);
        errno = 0;
        _exit(open(at("mem"), O_RDONLY) == -1 && errno == EPERM ? 0 : 1);
    }
    int status;
    XT_ASSERT(t, waitpid(child, &status, 0) == child);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

XTEST_SUITE(pty,
    XTEST_CASE(pty_canonical_editing),
    XTEST_CASE(pty_echo_off_and_eof),
    XTEST_CASE(pty_vmin_vtime),
    XTEST_CASE(pty_output_processing),
    XTEST_CASE(pty_flow_control),
    XTEST_CASE(pty_job_control),
    XTEST_CASE(pty_master_hangup),
    XTEST_CASE(pty_poll_waits),
    XTEST_CASE(pty_proc_stat_terminal),
    XTEST_CASE(pty_bad_requests));

XTEST_SUITE(mem_devices_user, XTEST_CASE(mem_devices));
