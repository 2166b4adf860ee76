// System V IPC from user space through musl and the multiplexer: the
// message-size limit, the operation count of semop, timed operations,
// SEM_UNDO taken back when a child process exits, a semaphore named twice
// with SEM_UNDO, the undo list left by unshare, the bounds of kernel.sem,
// the segment-size limit, attaching at an unaligned address, calls on
// removed ids, and the limits as settings beside the /proc/sysvipc
// listing.
#define _GNU_SOURCE // semtimedop
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static struct {
    long mtype;
    char mtext[8200];
} msg;

static void msg_size_limit(struct xtest *t) {
    int q = msgget(IPC_PRIVATE, 0600);
    XT_ASSERT(t, q >= 0);
    msg.mtype = 1;
    XT_EXPECT_OK(t, msgsnd(q, &msg, 8192, IPC_NOWAIT));
    XT_EXPECT_ERRNO(t, msgsnd(q, &msg, 8193, IPC_NOWAIT), EINVAL);
    XT_EXPECT_EQ(t, (long)msgrcv(q, &msg, sizeof(msg.mtext), 0, 0), 8192L);
    XT_EXPECT_OK(t, msgctl(q, IPC_RMID, NULL));
    XT_EXPECT_ERRNO(t, msgsnd(q, &msg, 1, IPC_NOWAIT), EINVAL);
}

static void sem_op_count(struct xtest *t) {
    int s = semget(IPC_PRIVATE, 1, 0600);
    XT_ASSERT(t, s >= 0);
    struct sembuf ops[33];
    for (int i = 0; i < 33; i++)
        ops[i] = (struct sembuf){ 0, 1, 0 };
    XT_EXPECT_ERRNO(t, semop(s, ops, 33), E2BIG);
    XT_EXPECT_OK(t, semop(s, ops, 32));
    XT_EXPECT_EQ(t, semctl(s, 0, GETVAL), 32);
    XT_EXPECT_OK(t, semctl(s, 0, IPC_RMID));
    XT_EXPECT_ERRNO(t, semop(s, ops, 1), EINVAL);
}

// semtimedop through musl: a decrement of 0 waits out its time, a zero
// wait on 0 passes at once, and a bad time-out or semaphore number is
// refused with nothing changed.
static void sem_timed_ops(struct xtest *t) {
    int s = semget(IPC_PRIVATE, 1, 0600);
    XT_ASSERT(t, s >= 0);
    struct sembuf down = { 0, -1, 0 }, zero = { 0, 0, 0 }, beyond = { 1, 1, 0 };
    struct timespec wait = { 0, 30000000 }, bad = { 0, 1000000000 };
    XT_EXPECT_ERRNO(t, semtimedop(s, &down, 1, &wait), EAGAIN);
    XT_EXPECT_OK(t, semtimedop(s, &zero, 1, &wait));
    XT_EXPECT_ERRNO(t, semtimedop(s, &down, 1, &bad), EINVAL);
    XT_EXPECT_ERRNO(t, semtimedop(s, &beyond, 1, NULL), EFBIG);
    XT_EXPECT_EQ(t, semctl(s, 0, GETVAL), 0);
    XT_EXPECT_OK(t, semctl(s, 0, IPC_RMID));
}

// semctl's fourth argument is this union, which the caller declares
// (an aggregate: passed by address on this processor).
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// A child adds 1 with SEM_UNDO and exits: the value is what it was.
static void sem_undo_at_exit(struct xtest *t) {
    int s = semget(IPC_PRIVATE, 1, 0600);
    XT_ASSERT(t, s >= 0);
    XT_EXPECT_OK(t, semctl(s, 0, SETVAL, (union semun){ .val = 2 }));
    pid_t child = fork();
    XT_ASSERT(t, child >= 0);
    if (child == 0) {
        struct sembuf up = { 0, 1, SEM_UNDO };
        _exit(semop(s, &up, 1) == 0 && semctl(s, 0, GETVAL) == 3 ? 0 : 1);
    }
    int status;
    XT_ASSERT(t, waitpid(child, &status, 0) == child);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    XT_EXPECT_EQ(t, semctl(s, 0, GETVAL), 2);
    XT_EXPECT_EQ(t, semctl(s, 0, GETPID), (int)child);
    XT_EXPECT_OK(t, semctl(s, 0, IPC_RMID));
}

// Files of /proc, read and written whole.
static int file_put(const char *path, const char *s) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, s, strlen(s));
    close(fd);
    return n == (ssize_t)strlen(s) ? 0 : -1;
}

// One call naming a semaphore twice with SEM_UNDO: the adjustment is
// checked as it grows. After +30000 with SEM_UNDO and -30000 without, two
// more of +2000 would take it past -32768: refused (-ERANGE) with nothing
// changed, and the exit's undo then takes the value to 0 as it was. Two
// of -1 with SEM_UNDO are put back at exit.
static void sem_undo_repeated(struct xtest *t) {
    int s = semget(IPC_PRIVATE, 2, 0600);
    XT_ASSERT(t, s >= 0);
    XT_EXPECT_OK(t, semctl(s, 1, SETVAL, (union semun){ .val = 5 }));
    pid_t child = fork();
    XT_ASSERT(t, child >= 0);
    if (child == 0) {
        struct sembuf up = { 0, 30000, SEM_UNDO }, down = { 0, -30000, 0 };
        struct sembuf twice[2] = { { 0, 2000, SEM_UNDO }, { 0, 2000, SEM_UNDO } };
        struct sembuf take[2] = { { 1, -1, SEM_UNDO }, { 1, -1, SEM_UNDO } };
        if (semop(s, &up, 1) || semop(s, &down, 1))
            _exit(10);
        errno = 0;
        if (semop(s, twice, 2) != -1 || errno != ERANGE)
            _exit(11);
        if (semctl(s, 0, GETVAL) != 0)
            _exit(12);
        if (semop(s, take, 2) || semctl(s, 1, GETVAL) != 3)
            _exit(13);
        _exit(0);
    }
    int status;
    XT_ASSERT(t, waitpid(child, &status, 0) == child);
    XT_EXPECT(t, WIFEXITED(status));
    XT_EXPECT_EQ(t, WEXITSTATUS(status), 0);
    XT_EXPECT_EQ(t, semctl(s, 0, GETVAL), 0);
    XT_EXPECT_EQ(t, semctl(s, 1, GETVAL), 5);
    XT_EXPECT_OK(t, semctl(s, 0, IPC_RMID));
}

// A child made with CLONE_SYSVSEM shares its parent's undo list; after
// unshare(CLONE_SYSVSEM) it has its own, applied at its exit. Without the
// unshare its adjustment stays in the shared list.
static void sem_unshare_undo(struct xtest *t) {
    static const struct { const char *name; int unshare, after; } rows[] = {
        { "unshared", 1, 0 },
        { "shared", 0, 1 },
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].name;
        int s = semget(IPC_PRIVATE, 1, 0600);
        XT_ASSERT(t, s >= 0);
        pid_t child = (pid_t)syscall(SYS_clone, CLONE_SYSVSEM | SIGCHLD, 0, 0, 0, 0);
        XT_ASSERT(t, child >= 0);
        if (child == 0) {
            if (rows[i].unshare && syscall(SYS_unshare, CLONE_SYSVSEM))
                _exit(2);
            struct sembuf up = { 0, 1, SEM_UNDO };
            _exit(semop(s, &up, 1) ? 3 : 0);
        }
        int status;
        XT_ASSERT(t, waitpid(child, &status, 0) == child);
        XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
        XT_EXPECT_EQ(t, semctl(s, 0, GETVAL), rows[i].after);
        XT_EXPECT_OK(t, semctl(s, 0, IPC_RMID));
    }
    t->row = NULL;
}

// kernel.sem's four limits stay within bounds that keep a set's size and
// an operation array's size from overflowing: a write with a value past
// them, or below 0, is refused whole.
static void sem_limits_bounded(struct xtest *t) {
    char before[64];
    snprintf(before, sizeof(before), "%s", xtest_file_text("/proc/sys/kernel/sem"));
    XT_EXPECT_STREQ(t, before, "250\t32000\t32\t128\n");
    static const char *bad[] = {
        "536870912 2147483647 32 128\n", "250 2147483647 32 128\n",
        "250 32000 1073741824 128\n", "250 32000 32 40000\n", "-1 32000 32 128\n",
        "250 32000 -5 128\n",
    };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        t->row = bad[i];
        errno = 0;
        XT_EXPECT(t, file_put("/proc/sys/kernel/sem", bad[i]) == -1 && errno == EINVAL);
        XT_EXPECT_STREQ(t, xtest_file_text("/proc/sys/kernel/sem"), before);
        file_put("/proc/sys/kernel/sem", before);
    }
    t->row = NULL;
    XT_EXPECT_OK(t, file_put("/proc/sys/kernel/sem", "300 32000 40 128\n"));
    int s = semget(IPC_PRIVATE, 300, 0600);
    XT_EXPECT(t, s >= 0);
    if (s >= 0)
        XT_EXPECT_OK(t, semctl(s, 0, IPC_RMID));
    XT_EXPECT_OK(t, file_put("/proc/sys/kernel/sem", before));
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/sys/kernel/sem"), before);
}

// 32 MB is the largest segment; one attached at an unaligned address is
// refused unless rounded down; a forked child shares it; a keyed one is
// backed by a file named after its key.
static void shm_segments(struct xtest *t) {
    XT_EXPECT_ERRNO(t, shmget(IPC_PRIVATE, 32 * 1024 * 1024 + 1, 0600), EINVAL);
    int id = shmget(IPC_PRIVATE, 32 * 1024 * 1024, 0600);
    XT_ASSERT(t, id >= 0);
    char *p = shmat(id, NULL, 0);
    XT_ASSERT(t, p != (char *)-1);
    XT_EXPECT_OK(t, shmdt(p)); // p starts a free range of 32 MB now
    errno = 0;
    XT_EXPECT(t, shmat(id, p + 100, 0) == (void *)-1 && errno == EINVAL);
    char *r = shmat(id, p + 100, SHM_RND);
    XT_ASSERT(t, r == p);
    r[0] = 'x';
    pid_t child = fork();
    XT_ASSERT(t, child >= 0);
    if (child == 0) {
        r[1] = 'y';
        _exit(r[0] == 'x' ? 0 : 1);
    }
    int status;
    XT_ASSERT(t, waitpid(child, &status, 0) == child);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    XT_EXPECT_EQ(t, r[1], 'y');
    struct shmid_ds ds;
    XT_EXPECT_OK(t, shmctl(id, IPC_STAT, &ds));
    XT_EXPECT_EQ(t, (long)ds.shm_nattch, 1L);
    XT_EXPECT_OK(t, shmdt(r));
    XT_EXPECT_OK(t, shmctl(id, IPC_RMID, NULL));
    errno = 0;
    XT_EXPECT(t, shmat(id, NULL, 0) == (void *)-1 && errno == EINVAL);

    // A keyed segment's backing file carries the key in its name.
    int k = shmget(0x1234, 4096, IPC_CREAT | 0600);
    XT_ASSERT(t, k >= 0);
    char *kp = shmat(k, NULL, 0);
    XT_ASSERT(t, kp != (char *)-1);
    XT_EXPECT(t, strstr(xtest_file_text("/proc/self/maps"), "SYSV00001234") != NULL);
    XT_EXPECT_OK(t, shmdt(kp));
    XT_EXPECT_OK(t, shmctl(k, IPC_RMID, NULL));
}

// The limits as settings and the objects in /proc: a larger shmmax admits
// the segment one byte over 32 MB, a smaller msgmax refuses a message
// that fit, and a queue made with a key is listed with its id.
static void ipc_settings_and_proc(struct xtest *t) {
    XT_EXPECT_STREQ(t, xtest_file_text("/proc/sys/kernel/shmmax"), "33554432\n");
    XT_ASSERT(t, file_put("/proc/sys/kernel/shmmax", "67108864\n") == 0);
    int id = shmget(IPC_PRIVATE, 32 * 1024 * 1024 + 1, 0600);
    XT_EXPECT(t, id >= 0);
    if (id >= 0)
        XT_EXPECT_OK(t, shmctl(id, IPC_RMID, NULL));
    XT_ASSERT(t, file_put("/proc/sys/kernel/shmmax", "33554432\n") == 0);
    XT_EXPECT_ERRNO(t, shmget(IPC_PRIVATE, 32 * 1024 * 1024 + 1, 0600), EINVAL);

    int q = msgget(0x1234, IPC_CREAT | 0600);
    XT_ASSERT(t, q >= 0);
    XT_ASSERT(t, file_put("/proc/sys/kernel/msgmax", "100\n") == 0);
    msg.mtype = 1;
    XT_EXPECT_ERRNO(t, msgsnd(q, &msg, 101, IPC_NOWAIT), EINVAL);
    XT_EXPECT_OK(t, msgsnd(q, &msg, 100, IPC_NOWAIT));
    XT_ASSERT(t, file_put("/proc/sys/kernel/msgmax", "8192\n") == 0);
    char line[32];
    snprintf(line, sizeof(line), "\n      4660 %10d  ", q);
    XT_EXPECT(t, strstr(xtest_file_text("/proc/sysvipc/msg"), line) != NULL);
    XT_EXPECT_OK(t, msgctl(q, IPC_RMID, NULL));
    XT_EXPECT(t, strstr(xtest_file_text("/proc/sysvipc/msg"), line) == NULL);
}

XTEST_SUITE(ipc_user, XTEST_CASE(msg_size_limit), XTEST_CASE(sem_op_count),
            XTEST_CASE(sem_timed_ops), XTEST_CASE(sem_undo_at_exit),
            XTEST_CASE(sem_undo_repeated), XTEST_CASE(sem_unshare_undo),
            XTEST_CASE(sem_limits_bounded), XTEST_CASE(shm_segments),
            XTEST_CASE(ipc_settings_and_proc));
