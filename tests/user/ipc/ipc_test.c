// System V IPC from user space through musl and the multiplexer: the
// message-size limit, the operation count of semop, SEM_UNDO taken back
// when a child process exits, and calls on removed ids.
#include <xtest.h>

#include <errno.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/wait.h>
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

// A child adds 1 with SEM_UNDO and exits: the value is what it was.
static void sem_undo_at_exit(struct xtest *t) {
    int s = semget(IPC_PRIVATE, 1, 0600);
    XT_ASSERT(t, s >= 0);
    XT_EXPECT_OK(t, semctl(s, 0, SETVAL, 2));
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

XTEST_SUITE(ipc_user, XTEST_CASE(msg_size_limit), XTEST_CASE(sem_op_count),
            XTEST_CASE(sem_undo_at_exit));
