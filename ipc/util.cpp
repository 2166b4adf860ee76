// System V IPC's common layer: the one IPC space, the object tables with
// their keys, ids and sequence numbers, the get-or-create path, the
// permission test, locking by index and id, object memory freed after a
// grace period, the automatic message-queue count, the /proc/sysvipc
// iterator and start-up.
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/nsproxy.h>
#include <xumel/printk.h>
#include <xumel/proc_fs.h>
#include <xumel/sched.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <xumel/vmstat.h>
#include <xumel/workqueue.h>

#include "util_internal.h"

extern "C" {
// The image holds zeros; the kinds' start-up fills in the limits.
ipc_space init_ipc_space = { .count = ATOMIC_INIT(1) };
BLOCKING_NOTIFIER_HEAD(ipcns_chain);
}

extern "C" ipc_space *current_ipc_space(void) { return current->ns_set->ipc_ns; }

extern "C" void ipc_ids_init(ipc_id_table *ids) {
    __init_anon_rwsem(&ids->rw_mutex, "&ids->rw_mutex", nullptr);
    ids->in_use = 0;
    ids->seq = 0;
    ids->seq_max = 65535;
    idr_init(&ids->ipcs_idr);
}

// Tables.

// Whether an object has key: true with it in *out and locked.
static bool ipc_find_key(ipc_id_table *ids, key_t key, ipc_object_perm **out)
    TRY_ACQUIRE(true, (*out)->lock) {
    for (int index = 0, seen = 0; seen < ids->in_use; index++) {
        ipc_object_perm *p = (ipc_object_perm *)idr_find(&ids->ipcs_idr, index);
        if (!p)
            continue;
        if (p->key != key) {
            seen++;
            continue;
        }
        ipc_lock_by_ptr(p);
        *out = p;
        return true;
    }
    return false;
}

extern "C" int ipc_add_id(ipc_id_table *ids, ipc_object_perm *perm, int limit) {
    if (limit > IPCMNI)
        limit = IPCMNI;
    if (ids->in_use >= limit)
        return -ENOSPC;
    __spin_lock_init(&perm->lock, "&(&new->lock)->rlock");
    perm->deleted = 0;
    ipc_lock_by_ptr(perm);
    int index;
    int err = idr_get_new(&ids->ipcs_idr, perm, &index);
    if (err) {
        ipc_unlock(perm);
        return err;
    }
    ids->in_use++;
    const cred *c = current_cred();
    perm->cuid = perm->uid = c->euid;
    perm->gid = perm->cgid = c->egid;
    perm->seq = ids->seq;
    ids->seq = ids->seq >= ids->seq_max ? 0 : ids->seq + 1;
    perm->id = ipc_build_id(index, perm->seq);
    return 0;
}

extern "C" void ipc_remove_id(ipc_id_table *ids, ipc_object_perm *perm) {
    idr_remove(&ids->ipcs_idr, ipc_id_index(perm->id));
    ids->in_use--;
    perm->deleted = 1;
}

extern "C" int ipc_get_or_create(ipc_space *ns, ipc_id_table *ids, const ipc_ops *ops,
                                 ipc_params *params) {
    int err;
    if (params->key == IPC_PRIVATE) {
        do {
            if (!idr_pre_get(&ids->ipcs_idr, GFP_KERNEL))
                return -ENOMEM;
            rwsem_write_guard g(&ids->rw_mutex);
            err = ops->create(ns, params);
        } while (err == -EAGAIN);
        return err;
    }
    do {
        bool prealloc_failed = !idr_pre_get(&ids->ipcs_idr, GFP_KERNEL);
        rwsem_write_guard g(&ids->rw_mutex);
        ipc_object_perm *p;
        if (!ipc_find_key(ids, params->key, &p)) {
            if (!(params->flags & IPC_CREAT))
                err = -ENOENT;
            else if (prealloc_failed)
                err = -ENOMEM;
            else
                err = ops->create(ns, params);
            continue;
        }
        if ((params->flags & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL)) {
            err = -EEXIST;
        } else {
            err = ops->more_checks ? ops->more_checks(p, params) : 0;
            if (!err && ipc_access_check(p, params->flags))
                err = -EACCES;
            if (!err)
                err = ops->associate(p, params->flags);
            if (!err)
                err = p->id;
        }
        ipc_unlock(p);
    } while (err == -EAGAIN);
    return err;
}

// The lock is held in an RCU read-side section.
extern "C" int ipc_lock_index(ipc_id_table *ids, int id, ipc_object_perm **out) {
    rcu_read_lock();
    ipc_object_perm *p = (ipc_object_perm *)idr_find(&ids->ipcs_idr, ipc_id_index(id));
    if (!p) {
        rcu_read_unlock();
        return -EINVAL;
    }
    spin_lock(&p->lock);
    // Removed after our lookup: the memory lasts until the grace period.
    if (p->deleted) {
        ipc_unlock(p);
        return -EINVAL;
    }
    *out = p;
    return 0;
}

extern "C" int ipc_lock_id(ipc_id_table *ids, int id, ipc_object_perm **out) {
    ipc_object_perm *p;
    if (int err = ipc_lock_index(ids, id, &p))
        return err;
    if (ipc_id_stale(p, id)) {
        ipc_unlock(p);
        return -EIDRM;
    }
    *out = p;
    return 0;
}

extern "C" int ipc_lock_checked(ipc_id_table *ids, int id, bool by_slot, int flag,
                                ipc_object_perm **out) {
    ipc_object_perm *p;
    if (int err = by_slot ? ipc_lock_index(ids, id, &p) : ipc_lock_id(ids, id, &p))
        return err;
    if (ipc_access_check(p, flag)) {
        ipc_unlock(p);
        return -EACCES;
    }
    *out = p;
    return 0;
}

extern "C" int ipc_lock_for_change(ipc_id_table *ids, int id, ipc_object_perm **out) {
    ipc_object_perm *p;
    if (int err = ipc_lock_id(ids, id, &p))
        return err;
    uid_t euid = current_cred()->euid;
    if (euid != p->cuid && euid != p->uid && !capable(PRIV_ADMIN)) {
        ipc_unlock(p);
        return -EPERM;
    }
    *out = p;
    return 0;
}

extern "C" int ipc_access_check(ipc_object_perm *perm, int flag) {
    int requested = ((flag >> 6) | (flag >> 3) | flag) & 7;
    u32 granted = perm->mode;
    uid_t euid = current_cred()->euid;
    if (euid == perm->cuid || euid == perm->uid)
        granted >>= 6;
    else if (in_group_p(perm->cgid) || in_group_p(perm->gid))
        granted >>= 3;
    if ((requested & ~granted & 7) && !capable(PRIV_IPC_OWNER))
        return -1;
    return 0;
}

extern "C" int ipc_cmd_version(int *cmd) {
    if (*cmd & IPC_64) {
        *cmd ^= IPC_64;
        return IPC_64;
    }
    return IPC_OLD;
}

extern "C" int ipc_highest_index(ipc_id_table *ids) {
    if (ids->in_use == 0)
        return -1;
    if (ids->in_use == IPCMNI)
        return IPCMNI - 1;
    int highest = -1;
    for (int index = 0, seen = 0; index < IPCMNI && seen < ids->in_use; index++) {
        if (idr_find(&ids->ipcs_idr, index)) {
            highest = index;
            seen++;
        }
    }
    return highest;
}

// Records.

extern "C" void ipc_perm_to_user64(const ipc_object_perm *in, ipc64_perm *out) {
    *out = {};
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = (u32)in->seq;
}

extern "C" void ipc_perm64_to_old(const ipc64_perm *in, ipc_old_perm *out) {
    *out = {};
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = (u16)in->seq;
}

extern "C" void ipc_perm_update(const ipc64_perm *in, ipc_object_perm *out) {
    out->uid = in->uid;
    out->gid = in->gid;
    out->mode = (out->mode & ~0777u) | (in->mode & 0777u);
}

// Object memory. A small object has an 8-byte header (count and kind),
// which becomes its grace-period record at the end; one of more than a
// page less that comes from the area allocator with a 16-byte header,
// which becomes the work item that frees it, since the area allocator
// may sleep.

struct ipc_ref_hdr {
    int refcount;
    int is_vmalloc;
};
struct ipc_ref_grace {
    rcu_head rcu;
};
struct ipc_ref_sched {
    work_item work;
};
static_assert(sizeof(ipc_ref_hdr) == 8 && sizeof(ipc_ref_grace) == 8);
static_assert(sizeof(ipc_ref_sched) == 16);

#define IPC_HDR_SMALL 8
#define IPC_HDR_LARGE 16

static inline ipc_ref_hdr *ref_hdr(void *ptr) { return (ipc_ref_hdr *)ptr - 1; }
static inline bool ipc_use_vmalloc(int size) { return IPC_HDR_SMALL + size > (int)PAGE_SIZE; }

extern "C" void *ipc_ref_alloc(int size) {
    char *out;
    if (ipc_use_vmalloc(size)) {
        out = (char *)vmalloc(IPC_HDR_LARGE + size);
        if (!out)
            return nullptr;
        out += IPC_HDR_LARGE;
        ref_hdr(out)->is_vmalloc = 1;
    } else {
        out = (char *)__kmalloc(IPC_HDR_SMALL + size, GFP_KERNEL);
        if (!out)
            return nullptr;
        out += IPC_HDR_SMALL;
        ref_hdr(out)->is_vmalloc = 0;
    }
    ref_hdr(out)->refcount = 1;
    return out;
}

// The object's lock (or the only reference) guards the count.
extern "C" void ipc_ref_get(void *ptr) { ref_hdr(ptr)->refcount++; }

static void ipc_free_small(rcu_head *head) { kfree(head); }

static void ipc_free_large_work(work_item *work) { vfree(work); }

static void ipc_free_large(rcu_head *head) {
    // The grace record sits right before the object: the work item covers
    // the whole 16-byte header.
    ipc_ref_sched *sched = (ipc_ref_sched *)((char *)head + IPC_HDR_SMALL - IPC_HDR_LARGE);
    INIT_WORK(&sched->work, ipc_free_large_work);
    schedule_work(&sched->work);
}

extern "C" void ipc_ref_put(void *ptr) {
    ipc_ref_hdr *h = ref_hdr(ptr);
    if (--h->refcount > 0)
        return;
    ipc_ref_grace *g = (ipc_ref_grace *)h;
    call_rcu(&g->rcu, h->is_vmalloc ? ipc_free_large : ipc_free_small);
}

extern "C" void *ipc_buffer_alloc(int size) {
    return size > (int)PAGE_SIZE ? vmalloc(size) : __kmalloc(size, GFP_KERNEL);
}

extern "C" void ipc_buffer_free(void *ptr, int size) {
    if (size > (int)PAGE_SIZE)
        vfree(ptr);
    else
        kfree(ptr);
}

// The message-queue count follows the memory: a 32nd of the low memory,
// in queues of the default capacity, between 16 and IPCMNI.

#define MSG_MEM_SCALE 32
#define MSGMNI_MIN 16

extern "C" void msgmni_recompute(ipc_space *ns) {
    sysinfo i;
    si_meminfo(&i);
    unsigned long allowed = ((i.totalram - i.totalhigh) / MSG_MEM_SCALE * i.mem_unit) / 16384;
    int spaces = 1;
    allowed /= spaces;
    if (allowed < MSGMNI_MIN)
        ns->msg_ctlmni = MSGMNI_MIN;
    else if (allowed > (unsigned long)(IPCMNI / spaces))
        ns->msg_ctlmni = IPCMNI / spaces;
    else
        ns->msg_ctlmni = (int)allowed;
}

static int ipcns_callback(notifier_entry *nb, unsigned long event, void *data) {
    ipc_space *ns = container_of(nb, ipc_space, ipcns_nb);
    switch (event) {
    case 1: // memory changed
    case 2: // space created
    case 3: // space removed
        msgmni_recompute(ns);
        break;
    }
    return NOTIFY_OK;
}

static void ipcns_register(ipc_space *ns,
                           int (*reg)(blocking_notifier_chain *, notifier_entry *)) {
    ns->ipcns_nb.notifier_call = ipcns_callback;
    ns->ipcns_nb.priority = 0;
    if (!reg(&ipcns_chain, &ns->ipcns_nb))
        ns->auto_msgmni = 1;
}

extern "C" void ipc_space_notifier_on(ipc_space *ns) {
    ipcns_register(ns, blocking_notifier_chain_register);
}

// Unless it is registered already.
extern "C" void ipc_space_notifier_on_cond(ipc_space *ns) {
    ipcns_register(ns, blocking_notifier_chain_cond_register);
}

extern "C" void ipc_space_notifier_off(ipc_space *ns) {
    if (!blocking_notifier_chain_unregister(&ipcns_chain, &ns->ipcns_nb))
        ns->auto_msgmni = 0;
}

// /proc/sysvipc: position 0 is the header; position n shows the object
// found from index n - 1 upward, and the next position is its index + 1.
// The table's rw_mutex is held for reading from start to stop.

static ipc_proc_iface proc_ifaces[3];
static int proc_iface_count;

#define SYSVIPC_HEADER ((void *)1)

struct sysvipc_iter {
    const ipc_proc_iface *iface;
    ipc_space *ns;
};

static int sysvipc_file_open(inode *ino, file *f) {
    return sysvipc_proc_open((const ipc_proc_iface *)PDE(ino)->data, f);
}

static int sysvipc_file_release(inode *ino, file *f) { return sysvipc_proc_release(f); }

static const file_operations sysvipc_proc_fops = {
    .seek = seq_lseek,
    .read = seq_read,
    .open = sysvipc_file_open,
    .release = sysvipc_file_release,
};

extern "C" void sysvipc_proc_register(const char *path, const char *header, int ids,
                                      int (*show)(seq_file *s, void *obj)) {
    if (proc_iface_count == ARRAY_SIZE(proc_ifaces))
        return;
    ipc_proc_iface *iface = &proc_ifaces[proc_iface_count++];
    *iface = { path, header, ids, show };
    proc_create_data(path, 0444, nullptr, &sysvipc_proc_fops, iface);
}

static ipc_id_table *iter_ids(seq_file *s) {
    sysvipc_iter *it = (sysvipc_iter *)s->private_data;
    return &it->ns->ids[it->iface->ids];
}

// The record at pos or after, locked, or null; the iterator hands it on to
// next or stop, which let go of it, through the table: unchecked.
static void *sysvipc_find(ipc_id_table *ids, loff_t pos, loff_t *new_pos)
    NO_THREAD_SAFETY_ANALYSIS {
    int seen = 0;
    for (int index = 0; index < pos && seen < ids->in_use; index++)
        if (idr_find(&ids->ipcs_idr, index))
            seen++;
    if (seen >= ids->in_use)
        return nullptr;
    for (; pos < IPCMNI; pos++) {
        ipc_object_perm *p = (ipc_object_perm *)idr_find(&ids->ipcs_idr, (int)pos);
        if (p) {
            *new_pos = pos + 1;
            ipc_lock_by_ptr(p);
            return p;
        }
    }
    return nullptr;
}

// Takes the table's rw_mutex shared, let go in stop; a record found comes
// locked (sysvipc_find).
static void *sysvipc_start(seq_file *s, loff_t *pos) ACQUIRE_SHARED(iter_ids(s)->rw_mutex) {
    anon_down_read(&iter_ids(s)->rw_mutex);
    if (*pos < 0)
        return nullptr;
    if (*pos == 0)
        return SYSVIPC_HEADER;
    return sysvipc_find(iter_ids(s), *pos - 1, pos);
}

static void *sysvipc_next(seq_file *s, void *v, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS {
    if (v && v != SYSVIPC_HEADER)
        ipc_unlock((ipc_object_perm *)v);
    return sysvipc_find(iter_ids(s), *pos, pos);
}

// Lets go of what start and next left held: the record's lock, which
// rides in v (unchecked), and the table's rw_mutex.
static void sysvipc_stop(seq_file *s, void *v) RELEASE_SHARED(iter_ids(s)->rw_mutex)
    NO_THREAD_SAFETY_ANALYSIS {
    if (v && v != SYSVIPC_HEADER)
        ipc_unlock((ipc_object_perm *)v);
    anon_up_read(&iter_ids(s)->rw_mutex);
}

static int sysvipc_show(seq_file *s, void *v) {
    sysvipc_iter *it = (sysvipc_iter *)s->private_data;
    if (v == SYSVIPC_HEADER)
        return seq_puts(s, it->iface->header);
    return it->iface->show(s, v);
}

static const seq_iter_ops sysvipc_seq_ops = {
    .start = sysvipc_start,
    .stop = sysvipc_stop,
    .next = sysvipc_next,
    .show = sysvipc_show,
};

extern "C" int sysvipc_proc_open(const ipc_proc_iface *iface, file *f) {
    sysvipc_iter *it = (sysvipc_iter *)__seq_open_private(f, &sysvipc_seq_ops, sizeof(*it));
    if (!it)
        return -ENOMEM;
    it->iface = iface;
    it->ns = current_ipc_space();
    atomic_inc(&it->ns->count);
    return 0;
}

extern "C" int sysvipc_proc_release(file *f) {
    seq_file *s = (seq_file *)f->private_data;
    sysvipc_iter *it = (sysvipc_iter *)s->private_data;
    atomic_dec(&it->ns->count);
    return seq_release_private(nullptr, f);
}

static int __init ipc_start(void) {
    sem_space_init(&init_ipc_space);
    sysvipc_proc_register("sysvipc/sem",
                          "       key      semid perms      nsems   uid   gid  cuid  cgid      "
                          "otime      ctime\n",
                          IPC_SEM_IDS, sem_proc_show);
    msg_space_init(&init_ipc_space);
    printk(KERN_INFO "msgmni has been set to %d\n", init_ipc_space.msg_ctlmni);
    sysvipc_proc_register("sysvipc/msg",
                          "       key      msqid perms      cbytes       qnum lspid lrpid   uid   "
                          "gid  cuid  cgid      stime      rtime      ctime\n",
                          IPC_MSG_IDS, msg_proc_show);
    shm_space_init(&init_ipc_space);
    sysvipc_proc_register("sysvipc/shm",
                          "       key      shmid perms       size  cpid  lpid nattch   uid   gid  "
                          "cuid  cgid      atime      dtime      ctime\n",
                          IPC_SHM_IDS, shm_proc_show);
    ipc_space_notifier_on(&init_ipc_space);
    return 0;
}
device_initcall(ipc_start);
