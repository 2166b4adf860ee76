// /proc and /proc/sys from a process: its status, its maps after known
// mappings, descriptor links, settings written and read back (integers,
// vectors, strings, the number parser), the binary sysctl call, and the
// errors of bad writes, read-only files, reads past the end and files of
// a process that is gone; sequential files read far past their text, the
// vDSO named in maps, auxv refused once its process ran a set-uid program,
// and the times file given more than its 12 bytes.
#define _GNU_SOURCE
#include <xtest.h>

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static char text[16384];

// The whole text of a file, or NULL.
static const char *read_text(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return NULL;
    size_t len = 0;
    ssize_t n;
    while (len < sizeof(text) - 1 && (n = read(fd, text + len, sizeof(text) - 1 - len)) > 0)
        len += (size_t)n;
    close(fd);
    text[len] = 0;
    return text;
}

// One write at position 0: its result, or -errno.
static long write_text(const char *path, const char *s, size_t len) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, s, len);
    long rc = n < 0 ? -errno : n;
    close(fd);
    return rc;
}

static void self_status(struct xtest *t) {
    XT_ASSERT(t, read_text("/proc/self/status"));
    char want[128];
    XT_EXPECT(t, !strncmp(text, "Name:\tproc_test\nState:\tR (running)\n", 34));
    snprintf(want, sizeof(want), "\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t0\n", getpid(),
             getpid(), getppid());
    XT_EXPECT(t, strstr(text, want) != NULL);
    XT_EXPECT(t, strstr(text, "\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n") != NULL);
    // self is a link to the process's own directory.
    char link[32], pid[16];
    ssize_t n = readlink("/proc/self", link, sizeof(link) - 1);
    XT_ASSERT(t, n > 0);
    link[n] = 0;
    snprintf(pid, sizeof(pid), "%d", getpid());
    XT_EXPECT_STREQ(t, link, pid);
}

// Three mappings at known places show as three lines with their rights.
static void maps_after_mmaps(struct xtest *t) {
    static const struct {
        unsigned long addr, len;
        int prot, flags;
        const char *line;
    } maps[] = {
        { 0x30000000, 0x3000, PROT_READ, MAP_PRIVATE,
          "30000000-30003000 r--p 00000000 00:00 0 \n" },
        { 0x30010000, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE,
          "30010000-30011000 rw-p 00000000 00:00 0 \n" },
        { 0x30020000, 0x2000, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_SHARED,
          "30020000-30022000 rwxs 00000000 00:" },
    };
    for (size_t i = 0; i < sizeof(maps) / sizeof(maps[0]); i++) {
        void *p = mmap((void *)maps[i].addr, maps[i].len, maps[i].prot,
                       maps[i].flags | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        XT_ASSERT(t, p == (void *)maps[i].addr);
    }
    XT_ASSERT(t, read_text("/proc/self/maps"));
    for (size_t i = 0; i < sizeof(maps) / sizeof(maps[0]); i++)
        if (!strstr(text, maps[i].line))
            XT_FAIL(t, "no line \"%s\" in maps", maps[i].line);
    for (size_t i = 0; i < sizeof(maps) / sizeof(maps[0]); i++)
        munmap((void *)maps[i].addr, maps[i].len);
    XT_ASSERT(t, read_text("/proc/self/maps"));
    XT_EXPECT(t, !strstr(text, "30000000-") && !strstr(text, "30010000-"));
}

static void fd_links(struct xtest *t) {
    int fd = open("/tmp/xt-fdlink", O_CREAT | O_RDWR, 0600);
    int p[2];
    XT_ASSERT(t, fd >= 0 && pipe(p) == 0);
    char path[64], link[128];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, link, sizeof(link) - 1);
    XT_ASSERT(t, n > 0);
    link[n] = 0;
    XT_EXPECT_STREQ(t, link, "/tmp/xt-fdlink");
    snprintf(path, sizeof(path), "/proc/self/fd/%d", p[0]);
    n = readlink(path, link, sizeof(link) - 1);
    XT_ASSERT(t, n > 0);
    link[n] = 0;
    XT_EXPECT(t, !strncmp(link, "pipe:[", 6) && link[n - 1] == ']');
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
    XT_EXPECT(t, read_text(path) && !strncmp(text, "pos:\t0\nflags:\t", 14));
    close(p[0]);
    close(p[1]);
    snprintf(path, sizeof(path), "/proc/self/fd/%d", p[0]);
    XT_EXPECT_ERRNO(t, readlink(path, link, sizeof(link)), ENOENT);
    close(fd);
    unlink("/tmp/xt-fdlink");
}

// Writes to a setting and what they leave there.
static void settings_round_trip(struct xtest *t) {
    static char long_name[301];
    memset(long_name, 'h', 300);
    static char kept[65];
    memset(kept, 'h', 64);
    static const struct {
        const char *path, *write;
        long rc; // 0: the length of the text
        const char *after;
    } cases[] = {
        { "/proc/sys/vm/dirty_ratio", "   42\n", 0, "42\n" },
        { "/proc/sys/vm/dirty_ratio", "0x10", 0, "16\n" },
        { "/proc/sys/vm/dirty_ratio", "010", 0, "8\n" },
        { "/proc/sys/vm/dirty_ratio", "-", -EINVAL, "8\n" },
        { "/proc/sys/vm/dirty_ratio", "12abc", -EINVAL, "8\n" },
        { "/proc/sys/vm/dirty_ratio", "7 x", 2, "7\n" },
        { "/proc/sys/vm/dirty_ratio", "5 6", 2, "5\n" },
        { "/proc/sys/vm/dirty_ratio", "101", -EINVAL, "5\n" },
        { "/proc/sys/vm/dirty_ratio", "-1", -EINVAL, "5\n" },
        { "/proc/sys/vm/dirty_ratio", "20", 0, "20\n" },
        { "/proc/sys/kernel/printk", "6 4 1 7\n", 0, "6\t4\t1\t7\n" },
        { "/proc/sys/kernel/printk", "7", 0, "7\t4\t1\t7\n" },
        { "/proc/sys/vm/dirty_background_bytes", "-3", 0, "0\n" },
        { "/proc/sys/kernel/hostname", "xt-host", 0, "xt-host\n" },
        { "/proc/sys/kernel/hostname", long_name, 0, kept },
        { "/proc/sys/fs/file-nr", "1 2 3", -EACCES, NULL },
    };
    char old_printk[64];
    XT_ASSERT(t, read_text("/proc/sys/kernel/printk"));
    strcpy(old_printk, text);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        size_t len = strlen(cases[i].write);
        long want = cases[i].rc ? cases[i].rc : (long)len;
        long rc = write_text(cases[i].path, cases[i].write, len);
        if (rc != want)
            XT_FAIL(t, "%s: write \"%.20s\": %ld, want %ld", cases[i].path, cases[i].write, rc,
                    want);
        if (!cases[i].after)
            continue;
        const char *now = read_text(cases[i].path);
        // The long host name comes back with its newline.
        if (!now || (cases[i].after == kept ? strncmp(now, kept, 64) || strcmp(now + 64, "\n")
                                            : strcmp(now, cases[i].after)))
            XT_FAIL(t, "%s after \"%.20s\": \"%.70s\"", cases[i].path, cases[i].write,
                    now ? now : "(unreadable)");
    }
    write_text("/proc/sys/kernel/printk", old_printk, strlen(old_printk));
}

// Reads at a later position and seeks past the end give nothing.
static void reads_past_the_end(struct xtest *t) {
    int fd = open("/proc/sys/vm/dirty_ratio", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    char buf[16];
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 3);
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 0);
    XT_EXPECT_EQ(t, lseek(fd, 1000, SEEK_SET), 1000);
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 0);
    close(fd);
    fd = open("/proc/self/status", O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, lseek(fd, 1 << 20, SEEK_SET), 1 << 20);
    XT_EXPECT_EQ(t, read(fd, buf, sizeof(buf)), 0);
    close(fd);
}

// The files of a reaped process answer that it is gone.
static void files_of_a_gone_process(struct xtest *t) {
    pid_t child = fork();
    XT_ASSERT(t, child >= 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", child);
    int fd = open(path, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    kill(child, SIGKILL);
    XT_EXPECT_EQ(t, waitpid(child, NULL, 0), child);
    char buf[64];
    XT_EXPECT_ERRNO(t, read(fd, buf, sizeof(buf)), ESRCH);
    close(fd);
    XT_EXPECT_ERRNO(t, open(path, O_RDONLY), ENOENT);
}

// Sequential files read at positions no text reaches, by pread and by
// splice, on a new descriptor and on one partly read: nothing, and reads
// at the descriptor's own position go on with the text where they were.
static ssize_t far_reads(struct xtest *t, int fd) {
    static const long long positions[] = { 1LL << 32, 1LL << 40, 0x7fffffffffffffffLL - 64 };
    char far[64];
    int p[2];
    if (pipe(p))
        return -1;
    for (size_t j = 0; j < sizeof(positions) / sizeof(positions[0]); j++) {
        XT_EXPECT_EQ(t, pread(fd, far, sizeof(far), positions[j]), 0);
        loff_t off = positions[j];
        XT_EXPECT_EQ(t, splice(fd, &off, p[1], NULL, sizeof(far), SPLICE_F_NONBLOCK), 0);
        XT_EXPECT_EQ(t, off, positions[j]);
    }
    close(p[0]);
    close(p[1]);
    return 0;
}

static ssize_t read_rest(int fd, char *buf, size_t size) {
    size_t len = 0;
    ssize_t n;
    while (len < size && (n = read(fd, buf + len, size - len)) > 0)
        len += (size_t)n;
    return (ssize_t)len;
}

static void seq_files_far_positions(struct xtest *t) {
    static const char *const paths[] = { "/proc/self/maps", "/proc/mounts",
                                         "/proc/self/mountinfo", "/proc/filesystems",
                                         "/proc/self/smaps", "/proc/self/stat" };
    static char want[8192], got[8192];
    for (size_t i = 0; i < sizeof(paths) / sizeof(paths[0]); i++) {
        t->row = paths[i];
        // smaps and stat count what the test itself does: only their
        // first bytes stay the same.
        size_t cmp = i < 4 ? sizeof(want) : 8;
        int fd = open(paths[i], O_RDONLY);
        XT_ASSERT(t, fd >= 0);
        ssize_t n = read_rest(fd, want, sizeof(want));
        close(fd);
        XT_ASSERT(t, n > 16);
        if ((size_t)n < cmp)
            cmp = (size_t)n;
        fd = open(paths[i], O_RDONLY);
        XT_ASSERT(t, fd >= 0);
        far_reads(t, fd);
        ssize_t m = read_rest(fd, got, sizeof(got));
        if (m < (ssize_t)cmp || memcmp(want, got, cmp))
            XT_FAIL(t, "new descriptor: %d bytes after far reads, %d before", (int)m, (int)n);
        XT_EXPECT_EQ(t, pread(fd, got, 16, 0), 16);
        XT_EXPECT(t, !memcmp(want, got, 16));
        close(fd);
        fd = open(paths[i], O_RDONLY);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, read(fd, got, 10), 10);
        far_reads(t, fd);
        XT_EXPECT_EQ(t, lseek(fd, 0, SEEK_CUR), 10);
        m = read_rest(fd, got + 10, sizeof(got) - 10);
        if (m + 10 < (ssize_t)cmp || memcmp(want, got, cmp))
            XT_FAIL(t, "after 10 bytes: %d more bytes after far reads, %d in all", (int)m, (int)n);
        close(fd);
    }
    t->row = NULL;
}

// The vDSO mapping is named in maps and smaps, at the address the
// auxiliary vector gives.
static void maps_name_the_vdso(struct xtest *t) {
    unsigned long base = getauxval(AT_SYSINFO_EHDR);
    XT_ASSERT(t, base != 0);
    char start[16];
    snprintf(start, sizeof(start), "%08lx-", base);
    static const char *const paths[] = { "/proc/self/maps", "/proc/self/smaps" };
    for (size_t i = 0; i < 2; i++) {
        t->row = paths[i];
        XT_ASSERT(t, read_text(paths[i]));
        char *line = strstr(text, start);
        XT_ASSERT(t, line && (line == text || line[-1] == '\n'));
        char *end = strchr(line, '\n');
        XT_ASSERT(t, end && end - line > 6);
        XT_EXPECT(t, !strncmp(end - 6, "[vdso]", 6));
        XT_EXPECT_EQ(t, strstr(text, "[vdso]") - text, end - 6 - text);
    }
    t->row = NULL;
}

// A program that waits for ever: li r0,29 (pause); sc; b .-8.
static int write_pause_program(const char *path, mode_t mode) {
    static struct {
        Elf32_Ehdr h;
        Elf32_Phdr ph;
        uint32_t code[3];
    } e;
    memset(&e, 0, sizeof(e));
    memcpy(e.h.e_ident, ELFMAG, SELFMAG);
    e.h.e_ident[EI_CLASS] = ELFCLASS32;
    e.h.e_ident[EI_DATA] = ELFDATA2MSB;
    e.h.e_ident[EI_VERSION] = EV_CURRENT;
    e.h.e_type = ET_EXEC;
    e.h.e_machine = EM_PPC;
    e.h.e_version = EV_CURRENT;
    e.h.e_phoff = offsetof(__typeof__(e), ph);
    e.h.e_ehsize = sizeof(Elf32_Ehdr);
    e.h.e_phentsize = sizeof(Elf32_Phdr);
    e.h.e_phnum = 1;
    e.h.e_entry = 0x10000000 + offsetof(__typeof__(e), code);
    e.ph.p_type = PT_LOAD;
    e.ph.p_vaddr = e.ph.p_paddr = 0x10000000;
    e.ph.p_filesz = e.ph.p_memsz = sizeof(e);
    e.ph.p_flags = PF_R | PF_X;
    e.ph.p_align = 0x1000;
    e.code[0] = 0x3800001d;
    e.code[1] = 0x44000002;
    e.code[2] = 0x4bfffff8;
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    if (fd < 0)
        return -1;
    int ok = write(fd, &e, sizeof(e)) == (ssize_t)sizeof(e);
    close(fd);
    return ok && chmod(path, mode) == 0 ? 0 : -1;
}

// Run by a process the auxv case starts: waits for a byte on standard
// input, then runs the set-uid program the environment names.
__attribute__((constructor)) static void auxv_exec_later(void) {
    const char *next = getenv("XT_EXEC_LATER");
    if (!next)
        return;
    char c;
    if (read(0, &c, 1) == 1) {
        char *argv[] = { "xsuid-pause", NULL }, *envp[] = { NULL };
        execve(next, argv, envp);
    }
    _exit(127);
}

// An auxv descriptor opened while its process could be read is refused
// once that process runs a set-uid program.
static void auxv_checked_at_read(struct xtest *t) {
    XT_ASSERT(t, write_pause_program("/tmp/xsuid-pause", 04755) == 0);
    int go[2], ready[2], done[2];
    XT_ASSERT(t, pipe(go) == 0 && pipe(ready) == 0 && pipe(done) == 0);
    pid_t target = fork();
    XT_ASSERT(t, target >= 0);
    if (target == 0) {
        dup2(go[0], 0);
        if (setgid(1000) || setuid(1000))
            _exit(126);
        char *argv[] = { "proc_test", NULL };
        char *envp[] = { "XT_EXEC_LATER=/tmp/xsuid-pause", NULL };
        execve("/proc/self/exe", argv, envp);
        _exit(127);
    }
    // The target's first program is running when its name changed.
    char path[64], buf[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", target);
    for (int i = 0; i < 500 && !strstr(xtest_file_text(path), "(proc_test)"); i++)
        usleep(2000);
    pid_t reader = fork();
    XT_ASSERT(t, reader >= 0);
    if (reader == 0) {
        if (setgid(1000) || setuid(1000))
            _exit(20);
        snprintf(path, sizeof(path), "/proc/%d/auxv", target);
        int fd = open(path, O_RDONLY);
        if (fd < 0)
            _exit(21);
        int before = pread(fd, buf, sizeof(buf), 0) > 0;
        char c = 1;
        write(ready[1], &c, 1);
        read(done[0], &c, 1);
        errno = 0;
        ssize_t after = pread(fd, buf, sizeof(buf), 0);
        int err = errno;
        _exit(!before ? 22 : after != -1 ? 23 : err != ESRCH ? 100 + err : 0);
    }
    char c;
    XT_EXPECT_EQ(t, read(ready[0], &c, 1), 1);
    XT_EXPECT_EQ(t, write(go[1], "g", 1), 1);
    snprintf(path, sizeof(path), "/proc/%d/stat", target);
    for (int i = 0; i < 500 && !strstr(xtest_file_text(path), "(xsuid-pause)"); i++)
        usleep(2000);
    XT_EXPECT(t, strstr(xtest_file_text(path), "(xsuid-pause)") != NULL);
    XT_EXPECT_EQ(t, write(done[1], "d", 1), 1);
    int status;
    XT_EXPECT_EQ(t, waitpid(reader, &status, 0), reader);
    XT_EXPECT(t, WIFEXITED(status));
    XT_EXPECT_EQ(t, WEXITSTATUS(status), 0);
    kill(target, SIGKILL);
    XT_EXPECT_EQ(t, waitpid(target, NULL, 0), target);
    close(go[0]), close(go[1]), close(ready[0]), close(ready[1]), close(done[0]), close(done[1]);
    unlink("/tmp/xsuid-pause");
}

// times takes its first 12 bytes: a longer text is taken when the rest
// changes nothing and refused when the cut would store other numbers.
static void times_write_lengths_child(struct xtest *t) {
    static const struct {
        const char *text;
        long rc;
        const char *after;
    } cases[] = {
        { "1000 2000000\n", 13, "1000 2000000" },
        { "5 6 and more text", 17, "5 6" },
        { "123456789012 ", 13, "123456789012 6" },
        { "1234567890123", -EINVAL, "123456789012 6" },
        { "7           9", -EINVAL, "123456789012 6" },
        { "0 00000000001", -EINVAL, "123456789012 6" },
        { "0 0", 3, "0 0" },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].text;
        XT_EXPECT_EQ(t, write_text("/proc/self/times", cases[i].text, strlen(cases[i].text)),
                     cases[i].rc);
        char now[64] = "";
        int fd = open("/proc/self/times", O_RDONLY);
        ssize_t got = fd >= 0 ? read(fd, now, sizeof(now) - 1) : -1;
        now[got > 0 ? got : 0] = 0;
        close(fd);
        // Both times move on by themselves: a tick of user time and a few
        // of system time past the stored values pass.
        unsigned long long au = 0, as = 0, nu = 0, ns = 0;
        int an = sscanf(cases[i].after, "%llu %llu", &au, &as);
        int nn = sscanf(now, "%llu %llu", &nu, &ns);
        if (nn != 2 || nu < au || nu - au > 2 || (an == 2 && (ns < as || ns - as > 100)))
            XT_FAIL(t, "after \"%s\": \"%s\"", cases[i].text, now);
    }
    t->row = NULL;
}

static void times_write_lengths(struct xtest *t) { xtest_in_child(t, times_write_lengths_child); }

// The binary call: a host name read into a 3-byte buffer, and the
// names that are no key.
struct sysctl_args {
    int *name;
    int nlen;
    void *oldval;
    size_t *oldlenp;
    void *newval;
    size_t newlen;
    unsigned long unused[4];
};

static long binary_sysctl(int *name, int nlen, void *old, size_t *oldlen, void *new_,
                          size_t newlen) {
    struct sysctl_args a = { name, nlen, old, oldlen, new_, newlen, { 0 } };
    return syscall(149, &a);
}

static void binary_sysctl_call(struct xtest *t) {
    XT_ASSERT(t, write_text("/proc/sys/kernel/hostname", "abcd", 4) == 4);
    int name[] = { 1, 7 }; // kernel, host name
    char buf[3];
    size_t len = sizeof(buf);
    XT_EXPECT_OK(t, binary_sysctl(name, 2, buf, &len, NULL, 0));
    XT_EXPECT(t, buf[0] == 'a' && buf[1] == 'b' && buf[2] == 0);
    XT_EXPECT_EQ(t, len, 4);
    XT_EXPECT_OK(t, binary_sysctl(name, 2, NULL, NULL, "wxyz", 4));
    XT_EXPECT(t, read_text("/proc/sys/kernel/hostname") && !strcmp(text, "wxyz\n"));
    int dir[] = { 1 };
    len = sizeof(buf);
    XT_EXPECT_ERRNO(t, binary_sysctl(dir, 1, buf, &len, NULL, 0), ENOTDIR);
    XT_EXPECT_ERRNO(t, binary_sysctl(name, 0, buf, &len, NULL, 0), ENOTDIR);
    XT_EXPECT_ERRNO(t, binary_sysctl(name, 10, buf, &len, NULL, 0), ENOTDIR);
}

XTEST_SUITE(proc_user, XTEST_CASE(self_status), XTEST_CASE(maps_after_mmaps),
            XTEST_CASE(fd_links), XTEST_CASE(settings_round_trip),
            XTEST_CASE(reads_past_the_end), XTEST_CASE(files_of_a_gone_process),
            XTEST_CASE(binary_sysctl_call), XTEST_CASE(seq_files_far_positions),
            XTEST_CASE(maps_name_the_vdso), XTEST_CASE(auxv_checked_at_read),
            XTEST_CASE(times_write_lengths));
