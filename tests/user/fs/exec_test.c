// Program execution seen from user space: the stack a program starts with
// (arguments, environment, the auxiliary vector), the size limits of the
// strings, "#!" scripts and their nesting limit, exec from a thread of a
// multi-threaded process, the set-id rules, damaged ELF files that must
// fail cleanly or kill only the program, libraries mapped by uselib, and
// the flags and robust-futex list a program does not inherit.
#include <xtest.h>

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define HELPER "/xtest/fs/exec_helper"

struct run {
    int status;     // as waitpid gives it
    int exec_errno; // when execve returned
    char out[16384];
};

// Runs path in a child with its output collected; before, the child calls
// pre (identity changes). The child reports a failed execve as a line.
static void run_prog(struct run *r, const char *path, char *const argv[], char *const envp[],
                     void (*pre)(void)) {
    memset(r, 0, sizeof(*r));
    int fds[2];
    if (pipe(fds)) {
        r->status = -1;
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (pre)
            pre();
        execve(path, argv, envp);
        dprintf(1, "execve-errno %d\n", errno);
        _exit(127);
    }
    close(fds[1]);
    size_t len = 0;
    ssize_t n;
    while ((n = read(fds[0], r->out + len, sizeof(r->out) - 1 - len)) > 0)
        len += (size_t)n;
    r->out[len] = '\0';
    close(fds[0]);
    waitpid(pid, &r->status, 0);
    const char *e = strstr(r->out, "execve-errno ");
    if (e)
        r->exec_errno = atoi(e + 13);
}

// The rest of the line that starts with key, or NULL.
static const char *field(const struct run *r, const char *key) {
    size_t klen = strlen(key);
    for (const char *l = r->out; *l; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : l + strlen(l))
        if (!strncmp(l, key, klen) && l[klen] == ' ')
            return l + klen + 1;
    return NULL;
}

static long field_num(const struct run *r, const char *key) {
    const char *v = field(r, key);
    return v ? (long)strtoul(v, NULL, 0) : -1;
}

// The value of auxiliary entry type, -1 when absent.
static long aux_value(const struct run *r, unsigned type) {
    char key[32];
    snprintf(key, sizeof(key), "aux %u", type);
    return field_num(r, key);
}

static int field_is(const struct run *r, const char *key, const char *want) {
    const char *v = field(r, key);
    return v && !strncmp(v, want, strlen(want)) && (v[strlen(want)] == '\n' || !v[strlen(want)]);
}

static int write_file(const char *path, const void *data, size_t len, mode_t mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, data, len);
    fchmod(fd, mode);
    close(fd);
    return n == (ssize_t)len ? 0 : -1;
}

// Writes a program image to path and runs it with its name alone as its
// argument and no environment.
static void run_image(struct xtest *t, struct run *r, const char *path, const void *img, size_t len) {
    XT_EXPECT_EQ(t, write_file(path, img, len, 0755), 0);
    char *argv[] = { (char *)strrchr(path, '/') + 1, NULL };
    char *envp[] = { NULL };
    run_prog(r, path, argv, envp, NULL);
}

// run_image of a program that exits with status.
static void run_image_exits(struct xtest *t, struct run *r, const char *path, const void *img, size_t len,
                            int status) {
    run_image(t, r, path, img, len);
    XT_EXPECT_EQ(t, r->exec_errno, 0);
    XT_EXPECT(t, WIFEXITED(r->status));
    XT_EXPECT_EQ(t, WEXITSTATUS(r->status), status);
}

// A program exiting with the top byte of the word at 0x10000000 + off:
// lis r4,0x1000; lwz r3,off(r4); srwi r3,r3,24; li r0,1; sc
static void probe_code_fill(uint32_t code[5], uint32_t off) {
    const uint32_t insns[5] = { 0x3c801000, 0x80640000 | off, 0x5463463e, 0x38000001, 0x44000002 };
    memcpy(code, insns, sizeof(insns));
}

static size_t read_helper(unsigned char **buf) {
    int fd = open(HELPER, O_RDONLY);
    if (fd < 0)
        return 0;
    struct stat st;
    fstat(fd, &st);
    *buf = malloc((size_t)st.st_size);
    size_t len = (size_t)read(fd, *buf, (size_t)st.st_size);
    close(fd);
    return len;
}

// The stack of a new program: argc, the vectors, and the auxiliary vector
// that begins with the two type-22 pairs and names the program's own
// headers, entry, identity, the vDSO and 16 random bytes right below the
// platform strings.
static void exec_start_stack(struct xtest *t) {
    char *argv[] = { "exec_helper", "x", NULL };
    char *envp[] = { "A=1", "B=2", NULL };
    static struct run r;
    run_prog(&r, HELPER, argv, envp, NULL);
    XT_ASSERT(t, WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    XT_EXPECT_EQ(t, field_num(&r, "argc"), 2);
    XT_EXPECT(t, field_is(&r, "arg 0", "exec_helper") && field_is(&r, "arg 1", "x"));
    XT_EXPECT_EQ(t, field_num(&r, "envc"), 2);
    const char *first = strstr(r.out, "aux ");
    XT_EXPECT(t, first && !strncmp(first, "aux 22 22\naux 22 22\n", 20));
    XT_EXPECT_EQ(t, aux_value(&r, AT_PAGESZ), 4096);
    XT_EXPECT_EQ(t, aux_value(&r, AT_PHENT), (long)sizeof(Elf32_Phdr));
    XT_EXPECT_EQ(t, aux_value(&r, AT_BASE), 0); // static: no interpreter
    XT_EXPECT_EQ(t, aux_value(&r, AT_UID), 0);
    XT_EXPECT_EQ(t, aux_value(&r, AT_EUID), 0);
    XT_EXPECT_EQ(t, aux_value(&r, AT_SECURE), 0);
    XT_EXPECT(t, aux_value(&r, AT_SYSINFO_EHDR) > 0);
    unsigned char *img;
    size_t len = read_helper(&img);
    XT_ASSERT(t, len > sizeof(Elf32_Ehdr));
    Elf32_Ehdr h;
    memcpy(&h, img, sizeof(h));
    free(img);
    XT_EXPECT_EQ(t, (unsigned long)aux_value(&r, AT_ENTRY), h.e_entry);
    XT_EXPECT_EQ(t, aux_value(&r, AT_PHNUM), h.e_phnum);
    XT_EXPECT(t, field_is(&r, "execfn", HELPER));
    XT_EXPECT(t, field(&r, "platform") && field(&r, "platform")[0] != '\n');
    XT_EXPECT(t, field_is(&r, "vdso", "ELF"));
    XT_EXPECT_EQ(t, field_num(&r, "random"), 1);
    XT_EXPECT_EQ(t, field_num(&r, "below_strings"), 1);
    XT_EXPECT(t, field_is(&r, "base_platform", "ppc8548") && field_is(&r, "platform", "ppc8548"));
    XT_EXPECT_EQ(t, field_num(&r, "align"), 0);
    // Forked, then executed: the forked-without-exec flag (0x40) is gone.
    XT_EXPECT_EQ(t, field_num(&r, "flags") & 0x40, 0);
    pid_t child = fork();
    if (child == 0) {
        const char *st = strrchr(xtest_file_text("/proc/self/stat"), ')');
        for (int i = 0; st && i < 7; i++)
            st = strchr(st + 1, ' ');
        _exit(st && (strtoul(st + 1, NULL, 10) & 0x40) ? 0 : 1);
    }
    int status = -1;
    XT_EXPECT_EQ(t, waitpid(child, &status, 0), child);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void file_put(const char *path, int mode) {
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
    if (fd >= 0) {
        write(fd, "text\n", 5);
        close(fd);
    }
}

// The program's open refuses what is no executable regular file: none, a
// path through a file, a directory, a file without an execute bit, one on a
// mount without execution; the same file elsewhere passes the open and
// fails as no format's.
static void exec_open_refusals(struct xtest *t) {
    mkdir("/tmp/xo-dir", 0755);
    mkdir("/tmp/xo-nx", 0755);
    XT_ASSERT(t, mount("tmpfs", "/tmp/xo-nx", "tmpfs", MS_NOEXEC, NULL) == 0);
    file_put("/tmp/xo-plain", 0644);
    file_put("/tmp/xo-text", 0755);
    file_put("/tmp/xo-nx/text", 0755);
    static const struct { const char *what, *path; int err; } rows[] = {
        { "missing", "/tmp/xo-none", ENOENT },
        { "through a file", "/tmp/xo-plain/x", ENOTDIR },
        { "a directory", "/tmp/xo-dir", EACCES },
        { "no execute bit", "/tmp/xo-plain", EACCES },
        { "a mount without execution", "/tmp/xo-nx/text", EACCES },
        { "no format's", "/tmp/xo-text", ENOEXEC },
    };
    static struct run r;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        char *argv[] = { "x", NULL }, *envp[] = { NULL };
        run_prog(&r, rows[i].path, argv, envp, NULL);
        XT_EXPECT_EQ(t, r.exec_errno, rows[i].err);
    }
    t->row = NULL;
    XT_EXPECT_OK(t, umount("/tmp/xo-nx"));
    unlink("/tmp/xo-plain");
    unlink("/tmp/xo-text");
    rmdir("/tmp/xo-dir");
    rmdir("/tmp/xo-nx");
}

// One string of 131072 bytes with its terminator is accepted, one byte more
// is -E2BIG, in the arguments and in the environment alike.
static void exec_string_limits(struct xtest *t) {
    static const struct { const char *what; int env; size_t len; int err; } rows[] = {
        { "argument at the limit", 0, 131071, 0 },
        { "argument past the limit", 0, 131072, E2BIG },
        { "environment at the limit", 1, 131071, 0 },
        { "environment past the limit", 1, 131072, E2BIG },
    };
    char *big = malloc(131073);
    XT_ASSERT(t, big);
    static struct run r;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        memset(big, 'a', rows[i].len);
        big[rows[i].len] = '\0';
        if (rows[i].env)
            big[0] = 'V', big[1] = '=';
        char *argv[] = { "exec_helper", rows[i].env ? "e" : big, NULL };
        char *envp[] = { rows[i].env ? big : "A=1", NULL };
        run_prog(&r, HELPER, argv, envp, NULL);
        XT_EXPECT_EQ(t, r.exec_errno, rows[i].err);
        if (!rows[i].err && !rows[i].env) {
            char want[32];
            snprintf(want, sizeof(want), "len %lu", (unsigned long)rows[i].len);
            XT_EXPECT(t, field_is(&r, "arg 1", want));
        }
    }
    t->row = NULL;
    free(big);
}

// The program's name is the first string copied, into the stack's first
// page below the top word: a name that fills that room to its last byte,
// one a byte longer, and one near PATH_MAX cross into the next page; each
// arrives whole as AT_EXECFN. The names are the helper's path with extra
// slashes after "/xtest/fs".
static void exec_long_names(struct xtest *t) {
    static const struct { const char *what; size_t len; } rows[] = {
        { "the room to its last byte", 4091 },
        { "a byte past the room", 4092 },
        { "near PATH_MAX", 4094 },
    };
    static char name[PATH_MAX];
    static struct run r;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        size_t slashes = rows[i].len - strlen(HELPER) + 1;
        memcpy(name, "/xtest/fs", 9);
        memset(name + 9, '/', slashes);
        strcpy(name + 9 + slashes, "exec_helper");
        XT_ASSERT(t, strlen(name) == rows[i].len);
        char *argv[] = { "exec_helper", NULL };
        char *envp[] = { NULL };
        run_prog(&r, name, argv, envp, NULL);
        XT_EXPECT_EQ(t, r.exec_errno, 0);
        XT_EXPECT(t, field_is(&r, "execfn", name));
    }
    t->row = NULL;
}

// Short strings that fill more than two stack pages arrive whole and in
// their order, those that cross from one page into the next as they are
// copied among them.
static void exec_many_strings(struct xtest *t) {
    enum { N = 500 };
    static char text[N][16];
    static char *argv[N + 2];
    argv[0] = "exec_helper";
    for (int i = 0; i < N; i++) {
        snprintf(text[i], sizeof(text[i]), "s%03d-%.*s", i, 3 + i % 7, "abcdefghij");
        argv[i + 1] = text[i];
    }
    argv[N + 1] = NULL;
    char *envp[] = { NULL };
    static struct run r;
    run_prog(&r, HELPER, argv, envp, NULL);
    XT_ASSERT(t, WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    XT_EXPECT_EQ(t, field_num(&r, "argc"), N + 1);
    for (int i = 0; i < N; i++) {
        char key[16];
        snprintf(key, sizeof(key), "arg %d", i + 1);
        XT_EXPECT(t, field_is(&r, key, text[i]));
    }
}

// The command name is the last component of the name given to execve,
// cut to 15 characters, a symbolic link's own name where one is given.
static void chdir_helper_dir(void) {
    if (chdir("/xtest/fs"))
        _exit(126);
}

static void exec_command_name(struct xtest *t) {
    static const struct {
        const char *what, *path, *comm;
        void (*pre)(void);
    } rows[] = {
        { "the program's own name", HELPER, "exec_helper", NULL },
        { "a name of 15 characters", "/tmp/abcdefghijklmno", "abcdefghijklmno", NULL },
        { "a longer name", "/tmp/abcdefghijklmnopqrs", "abcdefghijklmno", NULL },
        { "a one-character name", "/tmp/q", "q", NULL },
        { "a name of four characters", "/tmp/wxyz", "wxyz", NULL },
        { "a name of eight characters", "/tmp/stuvwxyz", "stuvwxyz", NULL },
        { "a name without a slash", "exec_helper", "exec_helper", chdir_helper_dir },
        // The name is scanned by words from the start of its copy.
        { "a slash ending a word", "/tmp/../tmp/q", "q", NULL },
        { "two slashes in a word", "/tmp//q", "q", NULL },
        { "a slash two words before the end", "/tmp/../tmp/abcdefg", "abcdefg", NULL },
        { "a slash in the middle of a word", "/tmp/./qr", "qr", NULL },
    };
    static struct run r;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        const char *path = rows[i].path;
        int link = path[0] == '/' && strncmp(path, "/xtest/", 7);
        if (link) {
            unlink(path);
            XT_ASSERT(t, symlink(HELPER, path) == 0);
        }
        char *argv[] = { "exec_helper", NULL };
        char *envp[] = { NULL };
        run_prog(&r, path, argv, envp, rows[i].pre);
        XT_EXPECT_EQ(t, r.exec_errno, 0);
        XT_EXPECT(t, field_is(&r, "comm", rows[i].comm));
        if (link)
            unlink(path);
    }
    t->row = NULL;
}

// A vector or a string the exec cannot read whole is refused with -EFAULT
// before any of it is copied: one at a kernel address, one that runs into an
// unmapped page without its null pointer or its NUL (a vector's entries
// there readable strings or not), in the arguments and in the environment
// alike.
static void exec_unreadable_strings(struct xtest *t) {
    long page = sysconf(_SC_PAGESIZE);
    char *area = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, area != MAP_FAILED);
    XT_ASSERT(t, munmap(area + page, page) == 0);
    memset(area, 'a', page);
    char *cut = area + page - 16; // no NUL, nor a null pointer, before the hole
    // Four good entries, then the hole: the same bytes, the last rows.
    char **good_cut = (char **)(area + page) - 4;
    enum { string_kernel, string_cut, vector_kernel, vector_cut, vector_good_cut };
    static const struct { const char *what; int env; int kind; } rows[] = {
        { "argument at a kernel address", 0, string_kernel },
        { "argument into a hole", 0, string_cut },
        { "environment at a kernel address", 1, string_kernel },
        { "environment into a hole", 1, string_cut },
        { "argument vector at a kernel address", 0, vector_kernel },
        { "argument vector into a hole", 0, vector_cut },
        { "environment vector at a kernel address", 1, vector_kernel },
        { "environment vector into a hole", 1, vector_cut },
        { "argument vector of good strings into a hole", 0, vector_good_cut },
        { "environment vector of good strings into a hole", 1, vector_good_cut },
    };
    static struct run r;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        int kind = rows[i].kind;
        char *bad = kind == string_cut ? cut : (char *)0xc0000000;
        char *argv[] = { "exec_helper", rows[i].env ? "e" : bad, NULL };
        char *envp[] = { rows[i].env ? bad : "A=1", NULL };
        char **badv = kind == vector_cut ? (char **)cut : (char **)0xc0000000;
        if (kind == vector_good_cut) {
            for (int j = 0; j < 4; j++)
                good_cut[j] = j ? "x" : "exec_helper";
            badv = good_cut;
        }
        char **av = argv, **ev = envp;
        if (kind >= vector_kernel) {
            argv[1] = "x";
            envp[0] = "A=1";
            if (rows[i].env)
                ev = badv;
            else
                av = badv;
        }
        run_prog(&r, HELPER, av, ev, NULL);
        XT_EXPECT_EQ(t, r.exec_errno, EFAULT);
    }
    t->row = NULL;
    munmap(area, page);
}

// A script runs its interpreter with the optional argument and its own
// path before the caller's arguments; scripts may name scripts five deep,
// a sixth level is -ENOEXEC.
static void exec_script_chain(struct xtest *t) {
    char text[64], path[32];
    XT_ASSERT(t, write_file("/tmp/xs1", "#!" HELPER " one\n", strlen("#!" HELPER " one\n"), 0755) == 0);
    for (int i = 2; i <= 6; i++) {
        snprintf(text, sizeof(text), "#!/tmp/xs%d\n", i - 1);
        snprintf(path, sizeof(path), "/tmp/xs%d", i);
        XT_ASSERT(t, write_file(path, text, strlen(text), 0755) == 0);
    }
    static struct run r;
    char *argv[] = { "xs1", "x", NULL };
    char *envp[] = { NULL };
    run_prog(&r, "/tmp/xs1", argv, envp, NULL);
    XT_ASSERT(t, WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    XT_EXPECT_EQ(t, field_num(&r, "argc"), 4);
    XT_EXPECT(t, field_is(&r, "arg 0", HELPER) && field_is(&r, "arg 1", "one") &&
                     field_is(&r, "arg 2", "/tmp/xs1") && field_is(&r, "arg 3", "x"));

    char *argv5[] = { "xs5", NULL };
    run_prog(&r, "/tmp/xs5", argv5, envp, NULL);
    XT_EXPECT(t, WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    XT_EXPECT_EQ(t, r.exec_errno, 0);
    char *argv6[] = { "xs6", NULL };
    run_prog(&r, "/tmp/xs6", argv6, envp, NULL);
    XT_EXPECT_EQ(t, r.exec_errno, ENOEXEC);
    // A line of only "#!" names nothing.
    XT_ASSERT(t, write_file("/tmp/xs0", "#!  \n", 5, 0755) == 0);
    run_prog(&r, "/tmp/xs0", argv6, envp, NULL);
    XT_EXPECT_EQ(t, r.exec_errno, ENOEXEC);
    for (int i = 0; i <= 6; i++) {
        snprintf(path, sizeof(path), "/tmp/xs%d", i);
        unlink(path);
    }
}

// exec from a thread that is not the leader: the other threads go, the
// program runs alone under the process's id.
static void *exec_from_thread(void *arg) {
    char *argv[] = { "exec_helper", NULL };
    char *envp[] = { NULL };
    execve(HELPER, argv, envp);
    dprintf(1, "execve-errno %d\n", errno);
    _exit(127);
}

static void *sleeper(void *arg) {
    for (;;)
        pause();
}

static void exec_multithreaded(struct xtest *t) {
    int fds[2];
    XT_ASSERT(t, pipe(fds) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        pthread_t a, b;
        pthread_create(&a, NULL, sleeper, NULL);
        pthread_create(&b, NULL, exec_from_thread, NULL);
        for (;;)
            pause();
    }
    close(fds[1]);
    static struct run r;
    memset(&r, 0, sizeof(r));
    size_t len = 0;
    ssize_t n;
    while ((n = read(fds[0], r.out + len, sizeof(r.out) - 1 - len)) > 0)
        len += (size_t)n;
    close(fds[0]);
    int status;
    XT_EXPECT_EQ(t, waitpid(pid, &status, 0), pid);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    XT_EXPECT_EQ(t, field_num(&r, "pid"), pid);
}

// Set-id files: the effective ids become the file's, the real ones stay,
// and the program is told to be careful (AT_SECURE); without the bits
// nothing changes.
static void become_user(void) {
    if (setgid(3000) || setuid(2000))
        _exit(126);
}

static void exec_setid_rules(struct xtest *t) {
    static const struct {
        const char *what;
        mode_t mode;
        void (*pre)(void);
        const char *ids;
        int secure;
    } rows[] = {
        { "set-uid and set-gid", 06755, become_user, "2000 1000 3000 1001", 1 },
        { "set-uid only", 04755, become_user, "2000 1000 3000 3000", 1 },
        { "no set-id bits", 0755, become_user, "2000 2000 3000 3000", 0 },
        { "root running a set-uid file", 04755, NULL, "0 1000 0 0", 1 },
    };
    unsigned char *img;
    size_t len = read_helper(&img);
    XT_ASSERT(t, len > 0);
    static struct run r;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        unlink("/tmp/xsid");
        XT_ASSERT(t, write_file("/tmp/xsid", img, len, 0755) == 0);
        XT_ASSERT(t, chown("/tmp/xsid", 1000, 1001) == 0);
        XT_ASSERT(t, chmod("/tmp/xsid", rows[i].mode) == 0);
        char *argv[] = { "xsid", NULL };
        char *envp[] = { NULL };
        run_prog(&r, "/tmp/xsid", argv, envp, rows[i].pre);
        XT_EXPECT(t, WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
        XT_EXPECT(t, field_is(&r, "ids", rows[i].ids));
        XT_EXPECT_EQ(t, aux_value(&r, AT_SECURE), rows[i].secure);
    }
    t->row = NULL;
    unlink("/tmp/xsid");
    free(img);
}

// Damaged headers: a few hundred variants of a real program, truncated or
// with header and program-header fields changed. Before the point of no
// return exec fails with an error; after it only the program dies, by
// SIGKILL or SIGSEGV (or it runs, when the change did not matter); the
// kernel lives on and keeps no memory of them.
static unsigned long lcg = 12345;
static unsigned long rnd(void) {
    lcg = lcg * 1103515245 + 12345;
    return (lcg >> 8) & 0xffffff;
}

static unsigned long free_kb(void) {
    struct sysinfo si;
    sysinfo(&si);
    return (unsigned long)((unsigned long long)si.freeram * si.mem_unit / 1024);
}

static void exec_damaged_elf(struct xtest *t) {
    unsigned char *img, *buf;
    size_t len = read_helper(&img);
    XT_ASSERT(t, len > 4096);
    buf = malloc(len);
    XT_ASSERT(t, buf);
    Elf32_Ehdr h;
    memcpy(&h, img, sizeof(h));
    static const int errors[] = { ENOEXEC, EINVAL, ENOMEM, EIO, EFAULT, EACCES, ELIBBAD, E2BIG,
                                  EPERM, ENOENT };
    static const unsigned long extremes[] = { 0, 1, 0xffffffff, 0x7fffffff, 0x80000000, 0xc0000000,
                                              0xbffff000, 0x1000, 0xfff };
    unsigned long before = 0;
    int ran = 0, refused = 0, killed = 0;
    for (int i = 0; i < 320; i++) {
        memcpy(buf, img, len);
        size_t n = len;
        unsigned kind = i % 5;
        unsigned long v = (i / 5) % 2 ? rnd() : extremes[rnd() % 9];
        if (kind == 0) {
            n = rnd() % (h.e_phoff + h.e_phnum * sizeof(Elf32_Phdr) + 64);
        } else if (kind == 1) {
            buf[rnd() % sizeof(Elf32_Ehdr)] = (unsigned char)rnd();
        } else if (kind == 2) {
            Elf32_Ehdr *e = (Elf32_Ehdr *)buf;
            switch (rnd() % 4) {
            case 0: e->e_phoff = (Elf32_Off)v; break;
            case 1: e->e_phnum = (Elf32_Half)v; break;
            case 2: e->e_phentsize = (Elf32_Half)v; break;
            default: e->e_entry = (Elf32_Addr)v; break;
            }
        } else {
            Elf32_Phdr *p = (Elf32_Phdr *)(buf + h.e_phoff) + rnd() % h.e_phnum;
            switch (rnd() % 7) {
            case 0: p->p_type = (Elf32_Word)v; break;
            case 1: p->p_offset = (Elf32_Off)v; break;
            case 2: p->p_vaddr = (Elf32_Addr)v; break;
            case 3: p->p_filesz = (Elf32_Word)v; break;
            case 4: p->p_memsz = (Elf32_Word)v; break;
            case 5: p->p_flags = (Elf32_Word)v; break;
            default: p->p_align = (Elf32_Word)v; break;
            }
        }
        char row[48];
        snprintf(row, sizeof(row), "variant %d, kind %u", i, kind);
        t->row = row;
        XT_ASSERT(t, write_file("/tmp/xfz", buf, n, 0755) == 0);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/tmp/xfz.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 1);
            dup2(null, 2);
            alarm(2);
            char *argv[] = { "xfz", NULL };
            char *envp[] = { NULL };
            execve("/tmp/xfz", argv, envp);
            _exit(errno < 100 ? 100 + errno : 99);
        }
        int status;
        XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
        if (WIFEXITED(status) && WEXITSTATUS(status) > 100) {
            int err = WEXITSTATUS(status) - 100, known = 0;
            for (size_t k = 0; k < sizeof(errors) / sizeof(errors[0]); k++)
                known |= err == errors[k];
            if (!known)
                XT_FAIL(t, "execve failed with errno %d", err);
            refused++;
        } else if (WIFSIGNALED(status)) {
            int sig = WTERMSIG(status);
            // A program that got to run may end any way a broken program can.
            if (sig != SIGKILL && sig != SIGSEGV && sig != SIGBUS && sig != SIGILL &&
                sig != SIGALRM && sig != SIGTRAP && sig != SIGFPE)
                XT_FAIL(t, "killed by signal %d", sig);
            killed++;
        } else {
            ran++;
        }
        // The first variants warm the caches the rest reuse.
        if (i == 19)
            before = free_kb();
    }
    t->row = NULL;
    unlink("/tmp/xfz");
    unlink("/tmp/xfz.out");
    unsigned long after = free_kb();
    if (after + 512 < before)
        XT_FAIL(t, "free memory %lu KB before, %lu KB after", before, after);
    XT_EXPECT(t, refused > 0 && killed > 0 && ran > 0);
    printf("exec: %d damaged files refused, %d killed, %d ran\n", refused, killed, ran);
    free(buf);
    free(img);
}

// The ELF header of a 32-bit big-endian PowerPC file whose program headers
// follow it at phoff.
static void elf_header_fill(Elf32_Ehdr *h, Elf32_Half type, Elf32_Off phoff, Elf32_Half phnum) {
    memcpy(h->e_ident, ELFMAG, SELFMAG);
    h->e_ident[EI_CLASS] = ELFCLASS32;
    h->e_ident[EI_DATA] = ELFDATA2MSB;
    h->e_ident[EI_VERSION] = EV_CURRENT;
    h->e_type = type;
    h->e_machine = EM_PPC;
    h->e_version = EV_CURRENT;
    h->e_phoff = phoff;
    h->e_ehsize = sizeof(Elf32_Ehdr);
    h->e_phentsize = sizeof(Elf32_Phdr);
    h->e_phnum = phnum;
}

// A loadable segment of the file's start at vaddr, page-aligned.
static void load_phdr_fill(Elf32_Phdr *ph, Elf32_Addr vaddr, Elf32_Word filesz, Elf32_Word memsz,
                           Elf32_Word flags) {
    ph->p_type = PT_LOAD;
    ph->p_vaddr = ph->p_paddr = vaddr;
    ph->p_filesz = filesz;
    ph->p_memsz = memsz;
    ph->p_flags = flags;
    ph->p_align = 0x1000;
}

// A running program's file takes no writer: this program's own, whose
// exec let go of its deny once the segments were mapped.
static void exec_running_text_busy(struct xtest *t) {
    errno = 0;
    XT_EXPECT_EQ(t, open("/proc/self/exe", O_WRONLY), -1);
    XT_EXPECT_EQ(t, errno, ETXTBSY);
    int fd = open("/proc/self/exe", O_RDONLY);
    XT_EXPECT(t, fd >= 0);
    if (fd >= 0)
        close(fd);
}

// A program with an interpreter: both are made here, each a page of code
// that exits at once, the program with status 7, the interpreter (a
// position-independent file) with 42. The interpreter runs first. Its
// segment is writable: the loader zeroes the rest of its last page.
struct tiny_elf {
    Elf32_Ehdr h;
    Elf32_Phdr ph[2];
    char tail[64];
};

static size_t tiny_build(struct tiny_elf *e, int dyn, const char *interp, int exit_code) {
    memset(e, 0, sizeof(*e));
    elf_header_fill(&e->h, dyn ? ET_DYN : ET_EXEC, offsetof(struct tiny_elf, ph), interp ? 2 : 1);
    unsigned long base = dyn ? 0 : 0x10000000;
    size_t code = offsetof(struct tiny_elf, tail);
    uint32_t insns[3] = { 0x38000001, 0x38600000 | (uint32_t)exit_code, 0x44000002 };
    memcpy(e->tail, insns, sizeof(insns)); // li r0,1; li r3,code; sc
    size_t len = code + sizeof(insns);
    Elf32_Phdr *load = &e->ph[0];
    if (interp) {
        Elf32_Phdr *pi = &e->ph[0];
        pi->p_type = PT_INTERP;
        pi->p_offset = (Elf32_Off)len;
        pi->p_filesz = (Elf32_Word)strlen(interp) + 1;
        memcpy((char *)e + len, interp, strlen(interp) + 1);
        len += strlen(interp) + 1;
        load = &e->ph[1];
    }
    load_phdr_fill(load, (Elf32_Addr)base, (Elf32_Word)len, (Elf32_Word)len,
                   dyn ? PF_R | PF_W | PF_X : PF_R | PF_X);
    e->h.e_entry = (Elf32_Addr)(base + code);
    return len;
}

static void exec_interpreter(struct xtest *t) {
    static struct tiny_elf e;
    size_t n = tiny_build(&e, 1, NULL, 42);
    XT_ASSERT(t, write_file("/tmp/xinterp", &e, n, 0755) == 0);
    static char text[200];
    memset(text, 'x', sizeof(text));
    XT_ASSERT(t, write_file("/tmp/xtext", text, sizeof(text), 0755) == 0);
    XT_ASSERT(t, write_file("/tmp/xshort", text, 40, 0755) == 0);
    static const struct { const char *what, *interp; int err, status; } rows[] = {
        { "interpreter runs first", "/tmp/xinterp", 0, 42 },
        { "no such interpreter", "/tmp/xnone", ENOENT, 0 },
        { "interpreter not ELF", "/tmp/xtext", ELIBBAD, 0 },
        { "interpreter shorter than a header", "/tmp/xshort", EIO, 0 },
    };
    static struct run r;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        n = tiny_build(&e, 0, rows[i].interp, 7);
        run_image(t, &r, "/tmp/xprog", &e, n);
        XT_EXPECT_EQ(t, r.exec_errno, rows[i].err);
        if (!rows[i].err)
            XT_EXPECT_EQ(t, r.status, rows[i].status << 8);
    }
    t->row = NULL;
    // The interpreter's name must end within its program header.
    n = tiny_build(&e, 0, "/tmp/xinterp", 7);
    e.ph[0].p_filesz -= 1;
    run_image(t, &r, "/tmp/xprog", &e, n);
    XT_EXPECT_EQ(t, r.exec_errno, ENOEXEC);
    unlink("/tmp/xprog");
    unlink("/tmp/xinterp");
    unlink("/tmp/xtext");
    unlink("/tmp/xshort");
}

// The program headers are read whole however many there are: a program
// whose load header comes last, after empty ones, runs and exits with 9.
struct many_elf {
    Elf32_Ehdr h;
    Elf32_Phdr ph[20];
    uint32_t code[3];
};

static void exec_many_headers(struct xtest *t) {
    static const int counts[] = { 1, 8, 9, 20 };
    static struct many_elf e;
    static struct run r;
    for (size_t i = 0; i < sizeof(counts) / sizeof(counts[0]); i++) {
        int n = counts[i];
        memset(&e, 0, sizeof(e));
        elf_header_fill(&e.h, ET_EXEC, offsetof(struct many_elf, ph), (Elf32_Half)n);
        uint32_t code = offsetof(struct many_elf, code);
        uint32_t insns[3] = { 0x38000001, 0x38600009, 0x44000002 }; // li r0,1; li r3,9; sc
        memcpy(e.code, insns, sizeof(insns));
        load_phdr_fill(&e.ph[n - 1], 0x10000000, sizeof(e), sizeof(e), PF_R | PF_X);
        e.h.e_entry = 0x10000000 + code;
        run_image(t, &r, "/tmp/xmany", &e, sizeof(e));
        XT_EXPECT_EQ(t, r.exec_errno, 0);
        XT_EXPECT_EQ(t, r.status, 9 << 8);
        if (r.exec_errno || r.status != 9 << 8)
            printf("exec: %d program headers: errno %d, status %#x\n", n, r.exec_errno, r.status);
    }
    unlink("/tmp/xmany");
}

// A program of n load segments, each the file's first page, one page after
// the other from 0x10000000: the code in the last reads the code's first
// word through the one before it and exits with its top byte (0x3c). Eight
// segments are mapped in one run, a ninth after them.
struct segs_elf {
    Elf32_Ehdr h;
    Elf32_Phdr ph[9];
    uint32_t code[5];
};

static void exec_many_segments(struct xtest *t) {
    static const int counts[] = { 1, 8, 9 };
    static struct segs_elf e;
    static struct run r;
    for (size_t i = 0; i < sizeof(counts) / sizeof(counts[0]); i++) {
        int n = counts[i];
        memset(&e, 0, sizeof(e));
        elf_header_fill(&e.h, ET_EXEC, offsetof(struct segs_elf, ph), (Elf32_Half)n);
        uint32_t code = offsetof(struct segs_elf, code);
        probe_code_fill(e.code, (uint32_t)(n > 1 ? n - 2 : 0) * 0x1000 + code);
        for (int k = 0; k < n; k++)
            load_phdr_fill(&e.ph[k], 0x10000000 + (Elf32_Addr)k * 0x1000, sizeof(e), sizeof(e),
                           PF_R | PF_X);
        e.h.e_entry = 0x10000000 + (Elf32_Addr)(n - 1) * 0x1000 + code;
        run_image_exits(t, &r, "/tmp/xsegs", &e, sizeof(e), 0x3c);
        if (r.exec_errno || r.status != 0x3c << 8)
            printf("exec: %d load segments: errno %d, status %#x\n", n, r.exec_errno, r.status);
    }
    unlink("/tmp/xsegs");
}

// A writable segment whose memory runs past its file data, followed by
// another segment: the loader zeroes the gap's part of its last page before
// it maps the next one. Both segments map the file's first page; the code
// runs from the second and reads the first word past the first segment's
// file data (there the file holds the code's first instruction), exiting
// with its top byte: 0 when zeroed, 0x3c (the instruction's) when not. The
// row without a gap shows the file's word.
struct gap_elf {
    Elf32_Ehdr h;
    Elf32_Phdr ph[2];
    uint32_t code[5];
};

static void exec_segment_gap(struct xtest *t) {
    static const struct { const char *what; uint32_t bss; int status; } rows[] = {
        { "gap zeroed", 0x40, 0 },
        { "no gap", 0, 0x3c },
    };
    static struct gap_elf e;
    static struct run r;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        memset(&e, 0, sizeof(e));
        elf_header_fill(&e.h, ET_EXEC, offsetof(struct gap_elf, ph), 2);
        uint32_t code = offsetof(struct gap_elf, code);
        probe_code_fill(e.code, code);
        load_phdr_fill(&e.ph[0], 0x10000000, code, code + rows[i].bss, PF_R | PF_W);
        load_phdr_fill(&e.ph[1], 0x10010000, sizeof(e), sizeof(e), PF_R | PF_X);
        e.h.e_entry = 0x10010000 + code;
        run_image_exits(t, &r, "/tmp/xgap", &e, sizeof(e), rows[i].status);
    }
    t->row = NULL;
    unlink("/tmp/xgap");
}

// The zeroed tail of a segment whose memory runs past its file data, with
// the file's bytes around it: a two-page file, every byte not the header's
// or the code's 0x5a, whose first page is a writable segment of 0x100 file
// bytes and whose second page, the code, is the next segment, mapped at
// the page after the first. The bss ends within the first page, or runs
// 0x20 bytes into the next segment's page. The code exits with the top
// byte of the word it probes: 0 where zeroed, 0x5a where the file's filler
// lies, 0x3c at the code's first instruction. A clear too short leaves
// filler in the bss; one too long takes the file's bytes past it.
struct gap_page_elf {
    Elf32_Ehdr h;
    Elf32_Phdr ph[2];
    unsigned char fill[0x1000 - sizeof(Elf32_Ehdr) - 2 * sizeof(Elf32_Phdr)];
    uint32_t code[5];
    unsigned char fill2[0x1000 - 5 * sizeof(uint32_t)];
};

_Static_assert(offsetof(struct gap_page_elf, code) == 0x1000, "the code opens the second page");

static void exec_segment_gap_bounds(struct xtest *t) {
    static const struct { const char *what; uint32_t memsz, probe; int status; } rows[] = {
        { "bss within the page: its first word", 0x140, 0x100, 0 },
        { "bss within the page: its last word", 0x140, 0x13c, 0 },
        { "bss within the page: the file's word past it", 0x140, 0x140, 0x5a },
        { "bss within the page: the next page", 0x140, 0x1000, 0x3c },
        { "bss into the next page: the first page's last word", 0x1020, 0xffc, 0 },
        { "bss into the next page: the next segment's first word", 0x1020, 0x1000, 0x3c },
        { "bss into the next page: the next segment's word in the bss", 0x1020, 0x101c, 0x5a },
    };
    static struct gap_page_elf e;
    static struct run r;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        memset(&e, 0x5a, sizeof(e));
        memset(&e.h, 0, sizeof(e.h) + sizeof(e.ph));
        elf_header_fill(&e.h, ET_EXEC, offsetof(struct gap_page_elf, ph), 2);
        probe_code_fill(e.code, rows[i].probe);
        load_phdr_fill(&e.ph[0], 0x10000000, 0x100, rows[i].memsz, PF_R | PF_W);
        load_phdr_fill(&e.ph[1], 0x10001000, 0x1000, 0x1000, PF_R | PF_X);
        e.ph[1].p_offset = 0x1000;
        e.h.e_entry = 0x10001000;
        run_image_exits(t, &r, "/tmp/xgap2", &e, sizeof(e), rows[i].status);
    }
    t->row = NULL;
    unlink("/tmp/xgap2");
}

// A program without a stack header reads as executable (the personality's
// read-implies-exec flag), one with it does not, wherever the header lies,
// also after more load segments than one run of them holds. The program
// exits with the flag's bit from personality(0xffffffff). Its load
// segments map the file's first page one page after the other.
struct stack_elf {
    Elf32_Ehdr h;
    Elf32_Phdr ph[10];
    uint32_t code[6];
};

static void exec_stack_header(struct xtest *t) {
    static const struct { const char *what; int headers, stack_at; uint32_t flags; int status; } rows[] = {
        { "no stack header", 1, -1, 0, 1 },
        { "stack header without execute", 2, 1, PF_R | PF_W, 0 },
        { "stack header with execute", 2, 1, PF_R | PF_W | PF_X, 0 },
        { "stack header first", 2, 0, PF_R | PF_W, 0 },
        { "stack header after nine load segments", 10, 9, PF_R | PF_W, 0 },
    };
    XT_ASSERT(t, !(personality(0xffffffff) & READ_IMPLIES_EXEC));
    static struct stack_elf e;
    static struct run r;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        memset(&e, 0, sizeof(e));
        elf_header_fill(&e.h, ET_EXEC, offsetof(struct stack_elf, ph), (Elf32_Half)rows[i].headers);
        uint32_t code = offsetof(struct stack_elf, code);
        // li r0,SYS_personality; li r3,-1; sc; rlwinm r3,r3,10,31,31; li r0,1; sc
        uint32_t insns[6] = { 0x38000000 | SYS_personality, 0x3860ffff, 0x44000002,
                              0x546357fe, 0x38000001, 0x44000002 };
        memcpy(e.code, insns, sizeof(insns));
        int at = rows[i].stack_at;
        for (int k = 0, page = 0; k < rows[i].headers; k++)
            if (k != at)
                load_phdr_fill(&e.ph[k], 0x10000000 + (Elf32_Addr)page++ * 0x1000, sizeof(e),
                               sizeof(e), PF_R | PF_X);
        if (at >= 0) {
            e.ph[at].p_type = PT_GNU_STACK;
            e.ph[at].p_flags = rows[i].flags;
        }
        e.h.e_entry = 0x10000000 + code;
        run_image_exits(t, &r, "/tmp/xstack", &e, sizeof(e), rows[i].status);
    }
    t->row = NULL;
    unlink("/tmp/xstack");
}

// The personality survives exec, its no-randomisation flag fixing where
// the stack lands; a set-uid program loses the flags that weaken it.
static void set_no_randomize(void) { personality(ADDR_NO_RANDOMIZE); }
static void set_no_randomize_user(void) {
    personality(ADDR_NO_RANDOMIZE);
    become_user();
}

// The base domain's number: no behaviour flags, the native system calls.
#define PERSONA_BASE 0

static void exec_personality(struct xtest *t) {
    XT_EXPECT_EQ(t, personality(0xffffffff), PERSONA_BASE);
    char *argv[] = { "exec_helper", NULL };
    char *envp[] = { NULL };
    static struct run r;
    unsigned long fixed[2], random[2];
    for (int i = 0; i < 2; i++) {
        run_prog(&r, HELPER, argv, envp, set_no_randomize);
        XT_EXPECT_EQ(t, field_num(&r, "persona"), ADDR_NO_RANDOMIZE);
        fixed[i] = (unsigned long)field_num(&r, "argv");
        run_prog(&r, HELPER, argv, envp, NULL);
        XT_EXPECT_EQ(t, field_num(&r, "persona"), 0);
        random[i] = (unsigned long)field_num(&r, "argv");
    }
    XT_EXPECT(t, fixed[0] == fixed[1]);
    if (random[0] == random[1])
        XT_FAIL(t, "the stack did not move: %#lx, fixed %#lx %#lx", random[0], fixed[0], fixed[1]);

    unsigned char *img;
    size_t len = read_helper(&img);
    XT_ASSERT(t, len > 0 && write_file("/tmp/xsid", img, len, 0755) == 0);
    free(img);
    XT_ASSERT(t, chown("/tmp/xsid", 1000, 1001) == 0 && chmod("/tmp/xsid", 04755) == 0);
    char *sargv[] = { "xsid", NULL };
    run_prog(&r, "/tmp/xsid", sargv, envp, set_no_randomize_user);
    XT_EXPECT_EQ(t, field_num(&r, "persona"), 0);
    unlink("/tmp/xsid");
    XT_EXPECT_EQ(t, personality(0xffffffff), PERSONA_BASE);
}

// A program starts under any stack limit that holds its arguments and the
// first pages of its stack: one at or below the 20 pages the stack is
// first given room for stays within it.
static rlim_t stack_limit;
static void set_stack_limit(void) {
    struct rlimit rl = { stack_limit, stack_limit };
    setrlimit(RLIMIT_STACK, &rl);
}

static void exec_stack_limits(struct xtest *t) {
    static const rlim_t limits[] = { 32 * 1024, 64 * 1024, 80 * 1024, 256 * 1024 };
    char *argv[] = { "exec_helper", "x", NULL };
    char *envp[] = { "A=1", NULL };
    static struct run r;
    for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); i++) {
        stack_limit = limits[i];
        run_prog(&r, HELPER, argv, envp, set_stack_limit);
        if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0 || field_num(&r, "argc") != 2)
            XT_FAIL(t, "stack limit %lu: status %#x", (unsigned long)limits[i], r.status);
    }
}

// The robust-futex list of the old program is walked at exec and then
// forgotten: the new program maps the same shared file where the old list
// was, with the list's futex word holding its own id, and exits; the word
// is left alone (a walk at its exit would mark the owner dead).
#define ROBUST_FILE "/tmp/xrobust"
#define ROBUST_AT 0x38000000UL
static void robust_list_set(void) {
    int fd = open(ROBUST_FILE, O_RDWR);
    unsigned long *page = mmap((void *)ROBUST_AT, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page != (unsigned long *)ROBUST_AT)
        _exit(120);
    // Head {next, futex offset, pending} at 0, one entry at 16 whose word
    // (entry + 16) is 0 at exec, so the walk then leaves it.
    page[0] = ROBUST_AT + 16;
    page[1] = 16;
    page[2] = 0;
    page[4] = ROBUST_AT;
    page[8] = 0;
    if (syscall(SYS_set_robust_list, page, 12))
        _exit(121);
}

static void exec_robust_list_dropped(struct xtest *t) {
    static const unsigned char zeros[4096];
    XT_ASSERT(t, write_file(ROBUST_FILE, zeros, sizeof(zeros), 0600) == 0);
    char at[16];
    snprintf(at, sizeof(at), "%#lx", ROBUST_AT);
    char *argv[] = { "exec_helper", "robust", ROBUST_FILE, at, "32", NULL };
    char *envp[] = { NULL };
    static struct run r;
    run_prog(&r, HELPER, argv, envp, robust_list_set);
    XT_EXPECT(t, WIFEXITED(r.status));
    XT_EXPECT_EQ(t, WEXITSTATUS(r.status), 0);
    int fd = open(ROBUST_FILE, O_RDONLY);
    XT_ASSERT(t, fd >= 0);
    unsigned long word = 0;
    XT_EXPECT_EQ(t, pread(fd, &word, sizeof(word), 32), (ssize_t)sizeof(word));
    close(fd);
    // Only the program's pid: no owner-died bit.
    XT_EXPECT(t, word != 0 && !(word & 0x40000000UL));
    unlink(ROBUST_FILE);
}

// The old program's POSIX timers go at exec: one armed before it is no
// longer known to the new program.
static char timer_env[32];
static void timer_arm(void) {
    struct sigevent ev = { .sigev_notify = SIGEV_NONE };
    struct itimerspec its = { .it_value = { 100, 0 } };
    timer_t id;
    if (timer_create(CLOCK_MONOTONIC, &ev, &id) || timer_settime(id, 0, &its, NULL) ||
        timer_gettime(id, &its))
        _exit(122);
    snprintf(timer_env, sizeof(timer_env), "TIMER=%ld", (long)(intptr_t)id);
}

#define PROBE "/xtest/fs/exec_probe_helper"

static void exec_timers_dropped(struct xtest *t) {
    char *argv[] = { "exec_probe_helper", NULL };
    char *envp[] = { timer_env, NULL };
    static struct run r;
    run_prog(&r, PROBE, argv, envp, timer_arm);
    XT_EXPECT(t, WIFEXITED(r.status));
    XT_EXPECT_EQ(t, WEXITSTATUS(r.status), 0);
    XT_EXPECT_EQ(t, field_num(&r, "timer"), EINVAL);
}

// Exec closes the descriptors marked close-on-exec, in every word of the
// marks, and keeps the others: marks from the first word on, and marks
// only past it (the first word's descriptors all kept).
static int cloexec_dup(int fd, int to, int flags) { return dup3(fd, to, flags) == to ? 0 : -1; }

static void cloexec_mark_from_first(void) {
    int fd = open(PROBE, O_RDONLY);
    if (fd < 0 || cloexec_dup(fd, 5, O_CLOEXEC) || cloexec_dup(fd, 40, O_CLOEXEC) ||
        cloexec_dup(fd, 41, 0) || cloexec_dup(fd, 70, O_CLOEXEC) || cloexec_dup(fd, 100, 0))
        _exit(123);
    close(fd);
}

static void cloexec_mark_past_first(void) {
    int fd = open(PROBE, O_RDONLY);
    if (fd < 0 || cloexec_dup(fd, 5, 0) || cloexec_dup(fd, 40, O_CLOEXEC) ||
        cloexec_dup(fd, 41, 0) || cloexec_dup(fd, 70, O_CLOEXEC) || cloexec_dup(fd, 100, 0))
        _exit(123);
    close(fd);
}

static void exec_close_on_exec(struct xtest *t) {
    static const struct {
        const char *what;
        void (*pre)(void);
        int open5;
    } rows[] = {
        { "marks from the first word", cloexec_mark_from_first, 0 },
        { "marks past the first word", cloexec_mark_past_first, 1 },
    };
    char *argv[] = { "exec_probe_helper", NULL };
    char *envp[] = { NULL };
    static struct run r;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        run_prog(&r, PROBE, argv, envp, rows[i].pre);
        XT_EXPECT(t, WIFEXITED(r.status));
        XT_EXPECT_EQ(t, WEXITSTATUS(r.status), 0);
        const int fds[] = { 5, 40, 41, 70, 100 }, open[] = { rows[i].open5, 0, 1, 0, 1 };
        for (size_t k = 0; k < sizeof(fds) / sizeof(fds[0]); k++) {
            char key[16];
            snprintf(key, sizeof(key), "open %d", fds[k]);
            if ((field(&r, key) != NULL) != open[k])
                XT_FAIL(t, "descriptor %d: open %d, want %d", fds[k], !open[k], open[k]);
        }
    }
    t->row = NULL;
}

// uselib takes its name from user memory like every path call: a bad
// pointer is refused; a file no format accepts, or no regular file, is not
// mapped.
static void exec_uselib_refusals(struct xtest *t) {
    int fd = open("/tmp/uselib-text", O_WRONLY | O_CREAT | O_TRUNC, 0755);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, write(fd, "not a library\n", 14), 14);
    close(fd);
    static const struct { const char *what, *name; int err; } rows[] = {
        { "kernel address", (const char *)0xc0000000, EFAULT },
        { "NULL", NULL, EFAULT },
        { "missing", "/tmp/uselib-missing", ENOENT },
        { "directory", "/tmp", EINVAL },
        { "text file", "/tmp/uselib-text", ENOEXEC },
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].what;
        XT_EXPECT_ERRNO(t, syscall(SYS_uselib, rows[i].name), rows[i].err);
    }
    t->row = NULL;
    unlink("/tmp/uselib-text");
}

// A library image for uselib: one load segment at 0x30000000 holding the
// headers and 16 bytes of data, its bss running to memsz.
struct lib_elf {
    Elf32_Ehdr h;
    Elf32_Phdr ph;
    char data[16];
};

static void lib_build(struct lib_elf *e, Elf32_Off offset, Elf32_Word memsz) {
    memset(e, 0, sizeof(*e));
    elf_header_fill(&e->h, ET_EXEC, offsetof(struct lib_elf, ph), 1);
    load_phdr_fill(&e->ph, 0x30000000, sizeof(*e), memsz, PF_R | PF_W);
    e->ph.p_offset = offset;
    memcpy(e->data, "library data....", 16);
}

// Whether maps has a line starting with this address range.
static int mapped(const char *range) {
    const char *maps = xtest_file_text("/proc/self/maps");
    const char *at = strstr(maps, range);
    return at && (at == maps || at[-1] == '\n');
}

// uselib maps the segment at its address and its bss after it, zeroed; a
// segment whose offset and address disagree within a page is refused
// before anything is mapped, so what was there stays.
static void exec_uselib_maps(struct xtest *t) {
    static struct lib_elf e;
    lib_build(&e, 0, 0x3000);
    XT_ASSERT(t, write_file("/tmp/uselib-lib", &e, sizeof(e), 0755) == 0);
    XT_EXPECT_OK(t, syscall(SYS_uselib, "/tmp/uselib-lib"));
    XT_EXPECT(t, mapped("30000000-30001000 rwxp 00000000 "));
    XT_EXPECT(t, mapped("30001000-30003000 rw"));
    const char *base = (const char *)0x30000000;
    if (mapped("30001000-30003000 rw")) {
        XT_EXPECT(t, !memcmp(base + offsetof(struct lib_elf, data), "library data....", 16));
        XT_EXPECT_EQ(t, base[sizeof(e)] | base[0xfff] | base[0x1000] | base[0x2fff], 0);
    }
    munmap((void *)base, 0x3000);

    char *marker = mmap((void *)base, 0x1000, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    XT_ASSERT(t, marker == base);
    strcpy(marker, "still here");
    lib_build(&e, 0x10, 0x3000);
    XT_ASSERT(t, write_file("/tmp/uselib-lib", &e, sizeof(e), 0755) == 0);
    XT_EXPECT_ERRNO(t, syscall(SYS_uselib, "/tmp/uselib-lib"), EINVAL);
    XT_EXPECT(t, mapped("30000000-30001000 rw-p 00000000 00:00 0 "));
    XT_EXPECT_STREQ(t, marker, "still here");
    munmap(marker, 0x1000);
    unlink("/tmp/uselib-lib");
}

XTEST_SUITE(exec,
    XTEST_CASE(exec_start_stack),
    XTEST_CASE(exec_stack_limits),
    XTEST_CASE(exec_string_limits),
    XTEST_CASE(exec_open_refusals),
    XTEST_CASE(exec_long_names),
    XTEST_CASE(exec_many_strings),
    XTEST_CASE(exec_unreadable_strings),
    XTEST_CASE(exec_command_name),
    XTEST_CASE(exec_script_chain),
    XTEST_CASE(exec_multithreaded),
    XTEST_CASE(exec_setid_rules),
    XTEST_CASE(exec_interpreter),
    XTEST_CASE(exec_running_text_busy),
    XTEST_CASE(exec_segment_gap),
    XTEST_CASE(exec_segment_gap_bounds),
    XTEST_CASE(exec_many_headers),
    XTEST_CASE(exec_many_segments),
    XTEST_CASE(exec_stack_header),
    XTEST_CASE(exec_personality),
    XTEST_CASE(exec_damaged_elf),
    XTEST_CASE(exec_uselib_refusals),
    XTEST_CASE(exec_uselib_maps),
    XTEST_CASE(exec_robust_list_dropped),
    XTEST_CASE(exec_timers_dropped),
    XTEST_CASE(exec_close_on_exec));
