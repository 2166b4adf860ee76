// The test image's first program (/init of every test initramfs). The boot
// words reach it through the environment:
//   xtest=SUITE,...   in-kernel suites, run through /proc/xtest
//   xuser=PROG,...    test programs, /xtest/PROG unless PROG starts with '/'
// It runs the in-kernel suites first, then each program with fork and exec,
// its output through a pipe: the result lines go on to the console and are
// counted, and a program that dies, exits badly or stops short of its cases
// counts as one more failure. The closing line adds everything up, in the
// in-kernel suites' format, and then the board is powered off.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int passed, failed;

// The kernel opens the console on descriptors 0-2 before it runs us; when
// it could not, try once more, so results are seen.
static void console_check(void) {
    if (fcntl(1, F_GETFD) >= 0)
        return;
    int fd = open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0)
        return;
    for (int i = 0; i < 3; i++)
        if (fd != i)
            dup2(fd, i);
    if (fd > 2)
        close(fd);
}

// What a program may expect to find mounted, where the image has the
// directory and the kernel the file system; a failure is only noted.
static void mounts_try(void) {
    static const struct { const char *type, *dir; } m[] = {
        { "proc", "/proc" }, { "sysfs", "/sys" }, { "tmpfs", "/tmp" },
    };
    for (size_t i = 0; i < sizeof(m) / sizeof(m[0]); i++) {
        struct stat st;
        if (stat(m[i].dir, &st) || !S_ISDIR(st.st_mode))
            continue;
        if (mount(m[i].type, m[i].dir, m[i].type, 0, NULL))
            dprintf(1, "init: %s not mounted on %s: %s\n", m[i].type, m[i].dir,
                    strerror(errno));
    }
}

// Writing the suite list to /proc/xtest runs those suites in this process;
// reading it then gives "PASSED FAILED" of that run.
static void kernel_suites_run(const char *list) {
    int fd = open("/proc/xtest", O_RDWR);
    if (fd < 0) {
        dprintf(1, "xtest: FAIL init: in-kernel suites %s: /proc/xtest: %s\n", list,
                strerror(errno));
        failed++;
        return;
    }
    char buf[64], *end;
    ssize_t n = -1;
    size_t len = strlen(list);
    if (write(fd, list, len) == (ssize_t)len && lseek(fd, 0, SEEK_SET) == 0)
        n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n > 0) {
        buf[n] = '\0';
        long p = strtol(buf, &end, 10);
        if (end != buf && *end == ' ') {
            char *num = end + 1;
            long f = strtol(num, &end, 10);
            if (end != num && p >= 0 && f >= 0) {
                passed += p;
                failed += f;
                return;
            }
        }
    }
    dprintf(1, "xtest: FAIL init: in-kernel suites %s: no result from /proc/xtest (%s)\n",
            list, n < 0 ? strerror(errno) : "bad answer");
    failed++;
}

struct program_report {
    int cases; // announced by the suite lines
    int ok, fail;
};

// "xtest: suite NAME (N cases)", "xtest: ok ...", "xtest: FAIL ...".
static void line_note(struct program_report *r, const char *line) {
    if (!strncmp(line, "xtest: ok ", 10)) {
        r->ok++;
    } else if (!strncmp(line, "xtest: FAIL ", 12)) {
        r->fail++;
    } else if (!strncmp(line, "xtest: suite ", 13)) {
        const char *count = strstr(line + 13, " (");
        char *end;
        long n = count ? strtol(count + 2, &end, 10) : 0;
        if (n > 0 && !strncmp(end, " cases)", 7))
            r->cases += n;
    }
}

// Passes the program's output on to the console line by line, noting the
// result lines, until every writer has closed the pipe.
static void output_follow(int fd, struct program_report *r) {
    char line[1024], chunk[512];
    size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            line[len++] = chunk[i];
            if (chunk[i] == '\n' || len == sizeof(line) - 1) {
                line[len] = '\0';
                line_note(r, line);
                dprintf(1, "%s", line);
                len = 0;
            }
        }
    }
    if (len) {
        line[len++] = '\n';
        line[len] = '\0';
        line_note(r, line);
        dprintf(1, "%s", line);
    }
}

// Orphans the programs leave are handed to us: they are reaped as they
// end, as an init does, so that none outlives its program as a zombie. The
// program's own status is kept for program_run.
static volatile pid_t program_pid;
static volatile int program_status, program_ended;

static void children_reap(int sig) {
    (void)sig;
    int saved = errno, status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        if (pid == program_pid) {
            program_status = status;
            program_ended = 1;
        }
    errno = saved;
}

static void program_run(const char *name) {
    char path[256];
    snprintf(path, sizeof(path), "%s%s", name[0] == '/' ? "" : "/xtest/", name);
    int fds[2];
    if (pipe(fds)) {
        dprintf(1, "xtest: FAIL %s: pipe: %s\n", name, strerror(errno));
        failed++;
        return;
    }
    // The handler may not reap the program before its id is known.
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    pid_t pid = fork();
    if (pid < 0) {
        dprintf(1, "xtest: FAIL %s: fork: %s\n", name, strerror(errno));
        failed++;
        close(fds[0]);
        close(fds[1]);
        sigprocmask(SIG_SETMASK, &old, NULL);
        return;
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &old, NULL);
        // Its own process group, so that what it leaves behind can be ended.
        setpgid(0, 0);
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (fds[1] > 2)
            close(fds[1]);
        char *argv[] = { (char *)name, NULL };
        execve(path, argv, environ);
        dprintf(1, "xtest: FAIL %s: exec %s: %s\n", name, path, strerror(errno));
        _exit(127);
    }
    program_pid = pid;
    program_ended = 0;
    sigprocmask(SIG_SETMASK, &old, NULL);
    close(fds[1]);
    struct program_report r = { 0, 0, 0 };
    output_follow(fds[0], &r);
    close(fds[0]);
    sigprocmask(SIG_BLOCK, &chld, NULL);
    while (!program_ended)
        sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, NULL);
    int status = program_status;
    kill(-pid, SIGKILL);
    passed += r.ok;
    failed += r.fail;

    int done = r.ok + r.fail;
    if (WIFSIGNALED(status)) {
        dprintf(1, "xtest: FAIL %s: killed by signal %d (%s) after %d of %d cases\n", name,
                WTERMSIG(status), strsignal(WTERMSIG(status)), done, r.cases);
        failed++;
    } else if (WEXITSTATUS(status) != 0 && !r.fail) {
        dprintf(1, "xtest: FAIL %s: exit status %d without a failed case\n", name,
                WEXITSTATUS(status));
        failed++;
    } else if (done < r.cases) {
        dprintf(1, "xtest: FAIL %s: ended after %d of %d cases\n", name, done, r.cases);
        failed++;
    } else if (!r.cases && !r.fail) {
        dprintf(1, "xtest: FAIL %s: ran no cases\n", name);
        failed++;
    }
}

static void programs_run(const char *list) {
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s", list);
    char *save = NULL;
    for (char *name = strtok_r(buf, ",", &save); name; name = strtok_r(NULL, ",", &save))
        program_run(name);
}

int main(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = children_reap;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, NULL);
    console_check();
    mounts_try();
    const char *suites = getenv("xtest");
    const char *programs = getenv("xuser");
    if (suites && *suites)
        kernel_suites_run(suites);
    if (programs && *programs)
        programs_run(programs);
    // The closing line, before anything that may not return.
    dprintf(1, "xtest: %d passed, %d failed\n", passed, failed);
    sync();
    reboot(RB_POWER_OFF);
    reboot(RB_AUTOBOOT);
    dprintf(1, "init: reboot: %s\n", strerror(errno));
    for (;;)
        pause();
}
