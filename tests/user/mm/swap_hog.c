// A long hog run against a region disk holding a host mkswap image: three
// hogs larger than memory together, one on private anonymous memory, one
// on a System V shared-memory segment, one on a shared mapping of a tmpfs
// file, rewrite and check random pages generation by generation, while
// forked children check their copies (and, on the private memory, break
// them by writing). Once two hogs have ended, swapoff drains the third back
// while it waits, and it checks every page again. Seeded and
// replayable: "swap_hog_seed=N" and "swap_hog_steps=N" (boot words).
#include <xtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#define MB (1024L * 1024)
#define HOG_SIZE (56 * MB)
#define HOG_PAGES (HOG_SIZE / 4096)
#define DISK "/dev/xtr0"
#define TOUCHES 64    // pages rewritten a step
#define CHECKS 64     // pages checked a step
#define CHILD_EVERY 50
// The tmpfs hog's own mount: /tmp's default size, half of memory, is
// smaller than the hog.
#define HOG_DIR "/tmp/swaphog.d"

enum { HOG_ANON, HOG_SHM, HOG_TMPFS, HOGS };

static unsigned long seed = 1, steps = 300;

static uint32_t rnd_next(uint32_t *s) {
    uint32_t x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *s = x;
}

static uint32_t word_of(int hog, uint32_t page, uint8_t gen, uint32_t w) {
    uint32_t x = (uint32_t)hog * 0x9e3779b9u ^ page * 0x85ebca6bu ^ gen * 0x27d4eb2fu ^ w * 0xc2b2ae35u;
    return x ^ (x >> 15);
}

static void page_fill(uint32_t *p, int hog, uint32_t page, uint8_t gen) {
    for (uint32_t w = 0; w < 1024; w++)
        p[w] = word_of(hog, page, gen, w);
}

static int page_good(const uint32_t *p, int hog, uint32_t page, uint8_t gen) {
    for (uint32_t w = 0; w < 1024; w++)
        if (p[w] != word_of(hog, page, gen, w))
            return 0;
    return 1;
}

static uint8_t gens[HOG_PAGES];

// A child's look at its copy: every page it checks holds the generation of
// the fork; on private memory it rewrites some and reads them back.
static int child_check(uint32_t *mem, int hog, uint32_t s) {
    int bad = 0;
    for (int i = 0; i < 4 * CHECKS; i++) {
        uint32_t pg = rnd_next(&s) % HOG_PAGES;
        bad += !page_good(mem + pg * 1024, hog, pg, gens[pg]);
    }
    if (hog != HOG_ANON)
        return bad;
    for (int i = 0; i < TOUCHES; i++) {
        uint32_t pg = rnd_next(&s) % HOG_PAGES;
        page_fill(mem + pg * 1024, hog, pg, (uint8_t)(gens[pg] + 100));
        bad += !page_good(mem + pg * 1024, hog, pg, (uint8_t)(gens[pg] + 100));
    }
    return bad;
}

static uint32_t *hog_map(int hog) {
    if (hog == HOG_ANON) {
        void *m = mmap(NULL, HOG_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return m == MAP_FAILED ? NULL : m;
    }
    if (hog == HOG_SHM) {
        int id = shmget(IPC_PRIVATE, HOG_SIZE, IPC_CREAT | 0600);
        if (id < 0)
            return NULL;
        void *m = shmat(id, NULL, 0);
        shmctl(id, IPC_RMID, NULL);
        return m == (void *)-1 ? NULL : m;
    }
    int fd = open(HOG_DIR "/swaphog", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, HOG_SIZE))
        return NULL;
    unlink(HOG_DIR "/swaphog");
    void *m = mmap(NULL, HOG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return m == MAP_FAILED ? NULL : m;
}

// One hog's run; its exit status is the count of bad pages (at most 255),
// or 255 when it could not start. With a gate, it says it is done with its
// steps and waits for the word before its last check.
static int hog_run(int hog, int done_fd, int go_fd) {
    uint32_t *mem = hog_map(hog);
    if (!mem)
        return 255;
    for (uint32_t pg = 0; pg < HOG_PAGES; pg++)
        page_fill(mem + pg * 1024, hog, pg, 0);
    uint32_t s = (uint32_t)(seed * 2654435761u + (unsigned)hog * 40503u) | 1;
    long bad = 0;
    for (unsigned long step = 0; step < steps && bad < 255; step++) {
        for (int i = 0; i < TOUCHES; i++) {
            uint32_t pg = rnd_next(&s) % HOG_PAGES;
            page_fill(mem + pg * 1024, hog, pg, ++gens[pg]);
        }
        for (int i = 0; i < CHECKS; i++) {
            uint32_t pg = rnd_next(&s) % HOG_PAGES;
            if (!page_good(mem + pg * 1024, hog, pg, gens[pg])) {
                fprintf(stderr, "swap_hog: hog %d page %u bad at step %lu (seed %lu)\n", hog, pg, step, seed);
                bad++;
            }
        }
        if (step % CHILD_EVERY == CHILD_EVERY - 1) {
            uint32_t cs = rnd_next(&s);
            pid_t pid = fork();
            if (pid == 0)
                _exit(child_check(mem, hog, cs) ? 1 : 0);
            int st = 0;
            if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st)) {
                fprintf(stderr, "swap_hog: hog %d child at step %lu failed (status %#x)\n", hog, step, st);
                bad++;
            }
        }
    }
    char c = 0;
    if (done_fd >= 0 && (write(done_fd, &c, 1) != 1 || read(go_fd, &c, 1) != 1))
        bad++;
    for (uint32_t pg = 0; pg < HOG_PAGES && bad < 255; pg++)
        bad += !page_good(mem + pg * 1024, hog, pg, gens[pg]);
    return bad > 255 ? 255 : (int)bad;
}

static long swap_used_kb(void) {
    static char text[4096];
    if (xtest_file_read("/proc/swaps", text, sizeof(text)) < 0)
        return -1;
    char *line = strstr(text, DISK " ");
    long size, used;
    return line && sscanf(line, DISK " %*s %ld %ld", &size, &used) == 2 ? used : -1;
}

static void hogs(struct xtest *t) {
    const char *v = getenv("swap_hog_seed");
    if (v)
        seed = strtoul(v, NULL, 0);
    v = getenv("swap_hog_steps");
    if (v)
        steps = strtoul(v, NULL, 0);
    unlink(DISK);
    XT_ASSERT(t, mknod(DISK, S_IFBLK | 0600, makedev(240, 0)) == 0);
    XT_ASSERT(t, syscall(SYS_swapon, DISK, 0) == 0);
    XT_ASSERT(t, HOGS * HOG_SIZE / 1024 > xtest_file_number("/proc/meminfo", "MemTotal:"));
    XT_ASSERT(t, xtest_file_write("/proc/sys/kernel/shmmax", "67108864") == 0);
    XT_ASSERT(t, mkdir(HOG_DIR, 0700) == 0 && mount("tmpfs", HOG_DIR, "tmpfs", 0, "size=64m") == 0);
    int done[2], go[2];
    XT_ASSERT(t, pipe(done) == 0 && pipe(go) == 0);
    pid_t pids[HOGS];
    for (int h = 0; h < HOGS; h++) {
        pids[h] = fork();
        if (pids[h] == 0)
            _exit(h == HOG_ANON ? hog_run(h, done[1], go[0]) : hog_run(h, -1, -1));
        XT_ASSERT(t, pids[h] > 0);
    }
    // The shared hogs end first; the private one waits at its gate.
    for (int h = HOGS - 1; h >= 0; h--) {
        if (h == HOG_ANON) {
            char c;
            XT_EXPECT_EQ(t, read(done[0], &c, 1), 1L);
            XT_EXPECT(t, swap_used_kb() > 0);
            XT_EXPECT_OK(t, syscall(SYS_swapoff, DISK));
            XT_EXPECT_EQ(t, swap_used_kb(), -1L);
            XT_EXPECT_EQ(t, write(go[1], &c, 1), 1L);
        }
        int st = 0;
        XT_EXPECT_EQ(t, waitpid(pids[h], &st, 0), pids[h]);
        if (WIFSIGNALED(st))
            XT_FAIL(t, "hog %d: killed by signal %d (seed %lu, %lu steps)", h, WTERMSIG(st), seed, steps);
        else if (WEXITSTATUS(st))
            XT_FAIL(t, "hog %d: status %d (seed %lu, %lu steps)", h, WEXITSTATUS(st), seed, steps);
    }
    XT_EXPECT_OK(t, umount(HOG_DIR));
    long in = xtest_file_number("/proc/vmstat", "pswpin"), out = xtest_file_number("/proc/vmstat", "pswpout");
    printf("swap_hog: %lu steps, %ld pages swapped out, %ld in\n", steps, out, in);
    XT_EXPECT(t, in > 0 && out > 0);
}

XTEST_SUITE(swap_hog, XTEST_CASE(hogs));
