// What the System V IPC files share: the IPC space with its three object
// tables and limits, the permission record every object starts with, the
// get-or-create path, locking by index and id, reference-counted object
// memory freed after a grace period, and the /proc/sysvipc iterator
// (ipc/util.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/idr.h>
#include <xumel/ipc.h>
#include <xumel/notifier.h>
#include <xumel/rcupdate.h>
#include <xumel/rwsem.h>
#include <xumel/spinlock.h>

struct seq_file;
struct file;

#define IPCMNI 32768 // indexes per table; an id is seq * IPCMNI + index

enum { IPC_SEM_IDS = 0, IPC_MSG_IDS = 1, IPC_SHM_IDS = 2 };

struct ipc_id_table {
    int in_use;
    unsigned short seq;
    unsigned short seq_max;
    // Read by lookups that must not race with creation or removal, written
    // by creation, IPC_SET and IPC_RMID; taken before an object's lock.
    anon_rwsem rw_mutex;
    idr ipcs_idr;
};

// The first member of every object.
struct ipc_object_perm {
    spinlock_t lock;
    int deleted;
    int id;
    key_t key;
    uid_t uid;
    gid_t gid;
    uid_t cuid;
    gid_t cgid;
    u32 mode; // rwx bits, and the kind's flags above them
    unsigned long seq;
    void *security;
};

struct ipc_space {
    atomic_t count;
    ipc_id_table ids[3];
    int sem_ctls[4]; // semmsl, semmns, semopm, semmni
    int used_sems;
    int msg_ctlmax;
    int msg_ctlmnb;
    int msg_ctlmni;
    atomic_t msg_bytes;
    atomic_t msg_hdrs;
    int auto_msgmni;
    size_t shm_ctlmax;
    size_t shm_ctlall;
    int shm_ctlmni;
    int shm_tot; // pages
    notifier_entry ipcns_nb;
};

// Bounds of the semaphore limits: a set of SEMMSL_MAX fits the 16-bit
// semaphore numbers; used_sems stays an int with one more set of it.
#define SEMMSL_MAX 65536
#define SEMMNS_MAX (0x7fffffff - SEMMSL_MAX)
#define SEMOPM_MAX 65536
#define sc_semmsl sem_ctls[0]
#define sc_semmns sem_ctls[1]
#define sc_semopm sem_ctls[2]
#define sc_semmni sem_ctls[3]

struct ipc_params {
    key_t key;
    int flags;
    union {
        size_t size; // shared memory
        int nsems;   // semaphores
    } u;
};

struct ipc_ops {
    int (*create)(ipc_space *ns, ipc_params *params);
    int (*associate)(ipc_object_perm *perm, int flags);
    int (*more_checks)(ipc_object_perm *perm, ipc_params *params); // may be null
};

// A /proc/sysvipc file.
struct ipc_proc_iface {
    const char *path;
    const char *header;
    int ids;
    int (*show)(seq_file *s, void *obj);
};

extern "C" {
extern blocking_notifier_chain ipcns_chain;

ipc_space *current_ipc_space(void);
void ipc_ids_init(ipc_id_table *ids);

int ipc_get_or_create(ipc_space *ns, ipc_id_table *ids, const ipc_ops *ops, ipc_params *params);
// 0 with the object in the table and locked, or the error.
int ipc_add_id(ipc_id_table *ids, ipc_object_perm *perm, int limit) TRY_ACQUIRE(0, perm->lock);
void ipc_remove_id(ipc_id_table *ids, ipc_object_perm *perm);
// The look-ups answer 0 with the object in *out and locked, or -EINVAL
// (absent, deleted) or -EIDRM (stale id).
int ipc_lock_index(ipc_id_table *ids, int id, ipc_object_perm **out) TRY_ACQUIRE(0, (*out)->lock);
int ipc_lock_id(ipc_id_table *ids, int id, ipc_object_perm **out) TRY_ACQUIRE(0, (*out)->lock);
// ... for the creator or owner or PRIV_ADMIN only; the caller holds
// rw_mutex for writing.
int ipc_lock_for_change(ipc_id_table *ids, int id, ipc_object_perm **out)
    REQUIRES(&ids->rw_mutex) TRY_ACQUIRE(0, (*out)->lock);
int ipc_access_check(ipc_object_perm *perm, int flag);
// ... that the caller may access as flag asks, found by its slot or by
// its id (-EACCES when refused).
int ipc_lock_checked(ipc_id_table *ids, int id, bool by_slot, int flag, ipc_object_perm **out)
    TRY_ACQUIRE(0, (*out)->lock);
int ipc_cmd_version(int *cmd);
int ipc_highest_index(ipc_id_table *ids);

void ipc_perm_to_user64(const ipc_object_perm *in, ipc64_perm *out);
void ipc_perm64_to_old(const ipc64_perm *in, ipc_old_perm *out);
void ipc_perm_update(const ipc64_perm *in, ipc_object_perm *out);

// Object memory with a hidden reference count (1 at first): the last put
// frees it after a grace period.
void *ipc_ref_alloc(int size);
void ipc_ref_get(void *ptr);
void ipc_ref_put(void *ptr);
void *ipc_buffer_alloc(int size);
void ipc_buffer_free(void *ptr, int size);

void msgmni_recompute(ipc_space *ns);
void ipc_space_notifier_on(ipc_space *ns);
void ipc_space_notifier_on_cond(ipc_space *ns);
void ipc_space_notifier_off(ipc_space *ns);

// Makes /proc/<path> (0444), whose text is header and a line by show for
// each object of the table.
void sysvipc_proc_register(const char *path, const char *header, int ids,
                           int (*show)(seq_file *s, void *obj));
// Opens f as the sequential file of iface.
int sysvipc_proc_open(const ipc_proc_iface *iface, file *f);
int sysvipc_proc_release(file *f);

// The kinds' start-up and /proc lines (ipc/sem.cpp, ipc/msg.cpp,
// ipc/shm.cpp).
void sem_space_init(ipc_space *ns);
void msg_space_init(ipc_space *ns);
void shm_space_init(ipc_space *ns);
int sem_proc_show(seq_file *s, void *obj);
int msg_proc_show(seq_file *s, void *obj);
int shm_proc_show(seq_file *s, void *obj);
}

// The kernel/ settings of the IPC space (ipc/ipc_sysctl.cpp), ended by an
// empty entry.
struct sysctl_table;
extern "C" {
extern sysctl_table ipc_kern_table[];
}

static inline int ipc_id_index(int id) { return id % IPCMNI; }
static inline int ipc_build_id(int index, unsigned long seq) { return (int)(seq * IPCMNI + index); }
// A record's lock, taken and let go with the RCU read side; ipc_guard
// holds it, taken or adopted from a look-up that answered 0.
static inline void ipc_lock_raw(spinlock_t *l) ACQUIRE(l) {
    rcu_read_lock();
    spin_lock(l);
}
static inline void ipc_unlock_raw(spinlock_t *l) RELEASE(l) {
    spin_unlock(l);
    rcu_read_unlock();
}
using ipc_guard = lock_guard<plain_lock_ops<spinlock_t, ipc_lock_raw, ipc_unlock_raw>>;

static inline void ipc_lock_by_ptr(ipc_object_perm *perm) ACQUIRE(perm->lock) {
    ipc_lock_raw(&perm->lock);
}
static inline void ipc_unlock(ipc_object_perm *perm) RELEASE(perm->lock) {
    ipc_unlock_raw(&perm->lock);
}

// The id is not the object's any more: checked under its lock.
static inline bool ipc_id_stale(const ipc_object_perm *perm, int id) {
    return (unsigned long)(id / IPCMNI) != perm->seq;
}
