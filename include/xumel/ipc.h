// System V IPC (ipc/): the flags, commands and records user space passes,
// the entry points the multiplexer system call reaches, and the hooks of
// task creation and exit.
#pragma once

#include <xumel/types.h>

struct task_struct;
struct timespec;
struct ipc_space;

typedef int key_t;

#define IPC_PRIVATE 0

// Flags and commands, in one enumeration so that they combine: flags of
// the get calls and operations; control commands common to the three
// kinds (IPC_64 marks the 64-bit record layout); those of message queues
// and semaphore sets.
enum : int {
    IPC_CREAT = 0x200,
    IPC_EXCL = 0x400,
    IPC_NOWAIT = 0x800,

    IPC_RMID = 0,
    IPC_SET = 1,
    IPC_STAT = 2,
    IPC_LIMITS = 3,
    IPC_64 = 0x100,
    IPC_OLD = 0,

    MSG_NOERROR = 0x1000,
    MSG_ANY_BUT = 0x2000,
    MSG_STAT_BY_SLOT = 11,
    MSG_USAGE = 12,

    SEM_UNDO = 0x1000,
    GETPID = 11,
    GETVAL = 12,
    GETALL = 13,
    GETNCNT = 14,
    GETZCNT = 15,
    SETVAL = 16,
    SETALL = 17,
    SEM_STAT_BY_SLOT = 18,
    SEM_USAGE = 19,

    // Shared memory: the mode bits beside the permissions, the get and
    // attach flags, the commands.
    SHM_REMOVED = 0x200, // remove at the last detach
    SHM_PINNED = 0x400,  // pages locked in memory
    SHM_HUGE_PAGES = 0x800,
    SHM_NO_COMMIT = 0x1000,
    SHM_RDONLY = 0x1000,
    SHM_RND = 0x2000,
    SHM_REPLACE = 0x4000,
    SHM_EXECUTABLE = 0x8000,
    SHM_PIN = 11,
    SHM_UNPIN = 12,
    SHM_STAT_BY_SLOT = 13,
    SHM_USAGE = 14,
};

// The calls of the multiplexer, system call 117.
enum : int {
    IPCCALL_SEMOP = 1,
    IPCCALL_SEMGET = 2,
    IPCCALL_SEMCTL = 3,
    IPCCALL_SEMTIMEDOP = 4,
    IPCCALL_MSGSND = 11,
    IPCCALL_MSGRCV = 12,
    IPCCALL_MSGGET = 13,
    IPCCALL_MSGCTL = 14,
    IPCCALL_SHMAT = 21,
    IPCCALL_SHMDT = 22,
    IPCCALL_SHMGET = 23,
    IPCCALL_SHMCTL = 24,
};

// The permission record of the 64-bit layout, and of the old one.
struct ipc64_perm {
    key_t key;
    uid_t uid;
    gid_t gid;
    uid_t cuid;
    gid_t cgid;
    u32 mode;
    u32 seq;
    u32 pad1;
    u64 unused1, unused2;
};
static_assert(sizeof(ipc64_perm) == 48);

struct ipc_old_perm {
    key_t key;
    uid_t uid;
    gid_t gid;
    uid_t cuid;
    gid_t cgid;
    u32 mode;
    u16 seq;
};
static_assert(sizeof(ipc_old_perm) == 28);

struct msqid64_ds {
    ipc64_perm msg_perm;
    u32 unused1;
    u32 msg_stime;
    u32 unused2;
    u32 msg_rtime;
    u32 unused3;
    u32 msg_ctime;
    u32 msg_cbytes;
    u32 msg_qnum;
    u32 msg_qbytes;
    pid_t msg_lspid;
    pid_t msg_lrpid;
    u32 unused4, unused5;
};
static_assert(sizeof(msqid64_ds) == 104);

struct msqid_old_ds {
    ipc_old_perm msg_perm;
    u32 msg_first, msg_last; // not used
    u32 msg_stime, msg_rtime, msg_ctime;
    u32 msg_lcbytes, msg_lqbytes;
    u16 msg_cbytes, msg_qnum, msg_qbytes;
    u16 msg_lspid, msg_lrpid;
};
static_assert(sizeof(msqid_old_ds) == 68);

struct msginfo {
    int msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
    u16 msgseg;
};
static_assert(sizeof(msginfo) == 32);

struct semid64_ds {
    ipc64_perm sem_perm;
    u32 unused1;
    u32 sem_otime;
    u32 unused2;
    u32 sem_ctime;
    u32 sem_nsems;
    u32 unused3, unused4;
};
static_assert(sizeof(semid64_ds) == 80);

struct semid_old_ds {
    ipc_old_perm sem_perm;
    u32 sem_otime, sem_ctime;
    u32 sem_base, sem_pending, sem_pending_last, undo; // not used
    u16 sem_nsems;
};
static_assert(sizeof(semid_old_ds) == 56);

struct seminfo {
    int semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(seminfo) == 40);

// One operation of semop.
struct sembuf {
    u16 sem_num;
    s16 sem_op;
    s16 sem_flg;
};
static_assert(sizeof(sembuf) == 6);

struct shmid64_ds {
    ipc64_perm shm_perm;
    u32 unused1;
    u32 shm_atime;
    u32 unused2;
    u32 shm_dtime;
    u32 unused3;
    u32 shm_ctime;
    u32 unused4;
    u32 shm_segsz;
    pid_t shm_cpid;
    pid_t shm_lpid;
    u32 shm_nattch;
    u32 unused5, unused6;
};
static_assert(sizeof(shmid64_ds) == 104);

struct shmid_old_ds {
    ipc_old_perm shm_perm;
    int shm_segsz;
    u32 shm_atime, shm_dtime, shm_ctime;
    u16 shm_cpid, shm_lpid;
    u16 shm_nattch, shm_unused;
    u32 shm_unused2, shm_unused3;
};
static_assert(sizeof(shmid_old_ds) == 60);

struct shminfo {
    int shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(shminfo) == 20);

struct shminfo64 {
    u32 shmmax, shmmin, shmmni, shmseg, shmall;
    u32 unused1, unused2, unused3, unused4;
};
static_assert(sizeof(shminfo64) == 36);

struct shm_usage_info {
    int used_ids;
    u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_usage_info) == 24);

extern "C" {
// The one IPC space, which every namespace set names.
extern ipc_space init_ipc_space;

long msg_get_syscall(key_t key, int flags);
long msg_send_syscall(int id, void *umsg, size_t size, int flags);
long msg_receive_syscall(int id, void *umsg, size_t size, long type, int flags);
long msg_control_syscall(int id, int cmd, void *buf);

long sem_get_syscall(key_t key, int count, int flags);
long sem_timed_op_syscall(int id, sembuf *ops, unsigned count, const timespec *timeout);
long sem_control_syscall(int id, int semnum, int cmd, unsigned long arg);
// Task creation shares the undo list with SPAWN_SYSVSEM (0 or -ENOMEM);
// the last task to leave it applies it.
int sem_undo_share(unsigned long clone_flags, task_struct *tsk);
void sem_exit_undo(task_struct *tsk);

long shm_get_syscall(key_t key, size_t size, int flags);
// The address attached is left in *raddr.
long shm_attach(int id, void *addr, int flags, unsigned long *raddr);
long shm_detach_syscall(void *addr);
long shm_control_syscall(int id, int cmd, void *buf);
}
