// System V semaphore sets: arrays of counters changed by arrays of
// operations all or nothing, the pending operations that sleep until they
// can proceed, the per-process undo records of SEM_UNDO applied at exit,
// and the control commands.
//
// Waiters sleep without a lock: the waker applies their operations, wakes
// them and writes their status last, so a woken waiter that sees a final
// status needs no lock. Undo records are linked into their process's list
// (RCU) and into the set's; lock order: set, then undo list.
#include <asm/uaccess.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/nsproxy.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/wait.h>

#include "util_internal.h"

#define SEMVMX 32767 // largest value
#define SEMAEM SEMVMX // largest adjustment
#define SEMMAP 32000
#define SEMMNU 32000
#define SEMUME 32
#define SEMUSZ 20
// With the default limit of 32 operations per call set in sem_space_init, the stack array is
// enough; the heap path runs when sc_semopm has been raised above 64.
#define SEMOPM_FAST 64  // operations kept on the stack
#define SEMMSL_FAST 256 // values kept on the stack by GETALL and SETALL

#define SEM_IN_WAKEUP 1 // status while the waker is between its stores

struct sem_entry {
    int semval;
    int sempid;
};

// One list serves all tasks that share it, and refcnt counts those tasks. The last one to exit
// applies the adjustments and frees the list.
struct sem_undo_list {
    atomic_t refcnt;
    spinlock_t lock;
    list_head list_proc;
};

// A record sits on two lists at once, so unlinking takes both the set's lock and ulp->lock. It is
// freed through call_rcu, because undo_find_or_create hands it out protected by no more than an
// RCU read section.
struct sem_undo_record {
    list_head list_proc; // in the owner's list (RCU)
    rcu_head rcu;
    sem_undo_list *ulp;
    list_head list_id; // in the set's list
    int semid;         // -1 once the set is gone
    short *semadj;     // one adjustment per semaphore, after the record
};
static_assert(sizeof(sem_undo_record) == 36);

// The set and its sem_nsems counters are one allocation, and sem_nsems stays as sem_set_create
// stored it. Code that has dropped the lock may therefore go on using a copy of the count, but
// must check sem_perm.deleted after locking again.
struct sem_set_record {
    ipc_object_perm sem_perm;
    u32 sem_otime, sem_ctime;
    sem_entry *sem_base; // right after the record
    list_head sem_pending;
    list_head list_id; // undo records of the set
    int sem_nsems;
};
static_assert(sizeof(sem_set_record) == 11 * 8);

// Lives on the stack of the sleeping task in sem_timed_op_syscall. It must be off sem_pending
// before that function returns, and a waker must not touch it after storing the final status.
struct sem_waiter {
    list_head list;
    task_struct *sleeper;
    sem_undo_record *undo;
    int pid;
    // -EINTR means nobody has finished the wait yet, SEM_IN_WAKEUP that a waker is busy with it,
    // and any other value is the result to return. It is volatile because the sleeper polls it
    // without a lock.
    volatile int status;
    sembuf *sops;
    int nsops;
    int alter;
};

static inline ipc_id_table *sem_ids(ipc_space *ns) { return &ns->ids[IPC_SEM_IDS]; }

// The wrappers below cast sem_set_record ** to ipc_object_perm **, which works only while sem_perm
// is the first member.
static_assert(offsetof(sem_set_record, sem_perm) == 0);

// The look-ups typed: 0 with the set in *s and locked, or the error.
static int sem_lock_id(ipc_space *ns, int id, sem_set_record **s)
    TRY_ACQUIRE(0, (*s)->sem_perm.lock) {
    return ipc_lock_id(sem_ids(ns), id, (ipc_object_perm **)s);
}
static int sem_lock_index(ipc_space *ns, int id, sem_set_record **s)
    TRY_ACQUIRE(0, (*s)->sem_perm.lock) {
    return ipc_lock_index(sem_ids(ns), id, (ipc_object_perm **)s);
}
static int sem_lock_checked(ipc_space *ns, int id, bool by_slot, int flag, sem_set_record **s)
    TRY_ACQUIRE(0, (*s)->sem_perm.lock) {
    return ipc_lock_checked(sem_ids(ns), id, by_slot, flag, (ipc_object_perm **)s);
}
static int sem_lock_for_change(ipc_space *ns, int id, sem_set_record **s)
    REQUIRES(&sem_ids(ns)->rw_mutex) TRY_ACQUIRE(0, (*s)->sem_perm.lock) {
    return ipc_lock_for_change(sem_ids(ns), id, (ipc_object_perm **)s);
}
static void sem_unlock(sem_set_record *s) RELEASE(s->sem_perm.lock) { ipc_unlock(&s->sem_perm); }

// Drops the reference that kept the set's memory while its lock was let go.
static void sem_putref(sem_set_record *s) {
    ipc_lock_by_ptr(&s->sem_perm);
    ipc_ref_put(s);
    sem_unlock(s);
}

static int sem_set_create(ipc_space *ns, ipc_params *params) {
    int nsems = params->u.nsems;
    // A count of zero is valid when opening an existing set, where sem_size_check accepts it, but
    // a new set needs at least one semaphore.
    if (!nsems)
        return -EINVAL;
    // The limit covers the whole namespace: with sc_semmns at 32000 and 31990 in use, a request
    // for 20 fails and one for 10 succeeds.
    if (ns->used_sems + nsems > ns->sc_semmns)
        return -ENOSPC;
    int size = (int)sizeof(sem_set_record) + nsems * (int)sizeof(sem_entry);
    sem_set_record *s = (sem_set_record *)ipc_ref_alloc(size);
    if (!s)
        return -ENOMEM;
    memset(s, 0, size);
    s->sem_perm.mode = params->flags & 0777;
    s->sem_perm.key = params->key;
    s->sem_perm.security = nullptr;
    // On success the set comes back locked, so a task that finds the new id waits until the lists
    // and sem_base below are set up.
    if (int err = ipc_add_id(sem_ids(ns), &s->sem_perm, ns->sc_semmni)) {
        ipc_ref_put(s);
        return err;
    }
    // Counted once the set is in the table, so the failure paths above have nothing to take back.
    // sem_set_free subtracts the same number.
    ns->used_sems += nsems;
    s->sem_base = (sem_entry *)(s + 1);
    INIT_LIST_HEAD(&s->sem_pending);
    INIT_LIST_HEAD(&s->list_id);
    s->sem_nsems = nsems;
    s->sem_ctime = (u32)get_seconds();
    sem_unlock(s);
    return s->sem_perm.id;
}

static int sem_associate(ipc_object_perm *perm, int flags) { return 0; }

// Runs for a key that already exists. Asking for fewer semaphores than the set has is fine, asking
// for more is not: 5 against a set of 4 gives -EINVAL.
static int sem_size_check(ipc_object_perm *perm, ipc_params *params) {
    sem_set_record *s = container_of(perm, sem_set_record, sem_perm);
    return params->u.nsems > s->sem_nsems ? -EINVAL : 0;
}

static const ipc_ops sem_ops = {
    .create = sem_set_create, .associate = sem_associate, .more_checks = sem_size_check
};

extern "C" long sem_get_syscall(key_t key, int count, int flags) {
    ipc_space *ns = current_ipc_space();
    if (count < 0 || count > ns->sc_semmsl)
        return -EINVAL;
    ipc_params params = { key, flags, {} };
    params.u.nsems = count;
    return ipc_get_or_create(ns, sem_ids(ns), &sem_ops, &params);
}

// Applies the operations in order: 0 when all went through (pids
// recorded), 1 when one must wait, -EAGAIN when that one has IPC_NOWAIT,
// -ERANGE; the values and adjustments are as before on any failure. Each
// adjustment is checked as it stands after the operations before it, so
// that a semaphore named twice cannot take it past its range.
static int sem_try_ops(sem_set_record *s, sembuf *sops, int nsops, sem_undo_record *un, int pid) {
    sembuf *sop;
    int result;
    for (sop = sops; sop < sops + nsops; sop++) {
        sem_entry *curr = s->sem_base + sop->sem_num;
        int op = sop->sem_op;
        result = curr->semval;
        // A zero operation waits for the value to become 0. When it is 0 already, the code below
        // adds nothing and goes on to the next operation.
        if (!op && result)
            goto would_block;
        result += op;
        if (result < 0)
            goto would_block;
        if (result > SEMVMX)
            goto out_of_range;
        if (sop->sem_flg & SEM_UNDO) {
            // The adjustment is the negated sum of the operations, so taking 1 from a semaphore
            // raises it from 0 to 1 and exit gives that 1 back. The range check, -32768 to 32767,
            // is that of the short it is stored in.
            int undo = un->semadj[sop->sem_num] - op;
            if (undo < -SEMAEM - 1 || undo > SEMAEM)
                goto out_of_range;
            un->semadj[sop->sem_num] = (short)undo;
        }
        curr->semval = result;
    }
    // Pids are written only after every operation has succeeded, so the undo path has no old pids
    // to restore.
    for (sop--; sop >= sops; sop--)
        s->sem_base[sop->sem_num].sempid = pid;
    s->sem_otime = (u32)get_seconds();
    return 0;

out_of_range:
    result = -ERANGE;
    goto undo;
would_block:
    result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
    // The failing operation changed nothing, so the walk back starts one before it. With values
    // {2, 0} and operations -1 on each, the first makes 2 into 1, the second would give -1, and
    // this loop puts the 2 back before 1 is returned.
    for (sop--; sop >= sops; sop--) {
        s->sem_base[sop->sem_num].semval -= sop->sem_op;
        if (sop->sem_flg & SEM_UNDO)
            un->semadj[sop->sem_num] += sop->sem_op;
    }
    return result;
}

// Lets every pending waiter through that can go now; after one that
// altered values, the walk restarts at the head for the zero-waiters.
static void sem_wake_pending(sem_set_record *s) {
    sem_waiter *q = list_entry(s->sem_pending.next, sem_waiter, list);
    while (&q->list != &s->sem_pending) {
        int error = sem_try_ops(s, q->sops, q->nsops, q->undo, q->pid);
        if (error > 0) {
            q = list_entry(q->list.next, sem_waiter, list);
            continue;
        }
        sem_waiter *n;
        if (q->alter) {
            list_del(&q->list);
            // Zero-waiters queue at the head, so the restart tries them first. Say the value is 1
            // and a zero-waiter stands before a waiter for -1: the first is passed over, the
            // second brings the value to 0, and the restart lets the first one through.
            n = list_entry(s->sem_pending.next, sem_waiter, list);
        } else {
            // No value changed, so waiters already passed over still cannot go and the walk moves
            // on. The next entry is read before q is unlinked.
            n = list_entry(q->list.next, sem_waiter, list);
            list_del(&q->list);
        }
        // Set before the wake-up, so a sleeper that runs at once spins on this value and does not
        // take -EINTR for its result. Its stack holds q, which is still needed for q->sleeper.
        q->status = SEM_IN_WAKEUP;
        wake_up_process(q->sleeper);
        // From this store on the waiter may return and q disappear.
        __atomic_thread_fence(__ATOMIC_RELEASE);
        q->status = error;
        q = n;
    }
}

// Undo lists and records.

static int undo_list_get(sem_undo_list **ulpp) {
    // No lock is needed: a task creates its own list, and sem_undo_share hands it to a child that
    // is still being created.
    sem_undo_list *ulp = current->sem_undo;
    if (!ulp) {
        ulp = (sem_undo_list *)kzalloc(sizeof(*ulp), GFP_KERNEL);
        if (!ulp)
            return -ENOMEM;
        __spin_lock_init(&ulp->lock, "&(&undo_list->lock)->rlock");
        atomic_set(&ulp->refcnt, 1);
        INIT_LIST_HEAD(&ulp->list_proc);
        current->sem_undo = ulp;
    }
    *ulpp = ulp;
    return 0;
}

// The caller holds either ulp->lock or the lock of the set it asks about; removing that set's
// record takes both. A record whose set is gone carries -1 and matches no valid id.
static sem_undo_record *undo_lookup(sem_undo_list *ulp, int semid) {
    sem_undo_record *un;
    list_for_each_entry(un, &ulp->list_proc, list_proc)
        if (un->semid == semid)
            return un;
    return nullptr;
}

static void undo_free_rcu(rcu_head *head) {
    kfree(container_of(head, sem_undo_record, rcu));
}

// The caller's undo record for the set, made when missing; returned with
// rcu_read_lock held, which keeps it until the set is locked (an error
// comes back without).
static sem_undo_record *undo_find_or_create(ipc_space *ns, int semid) {
    sem_undo_list *ulp;
    int err = undo_list_get(&ulp);
    if (err)
        return (sem_undo_record *)ERR_PTR(err);
    rcu_read_lock();
    sem_undo_record *un;
    {
        spin_guard g(&ulp->lock);
        un = undo_lookup(ulp, semid);
    }
    if (un)
        return un;
    rcu_read_unlock();

    sem_set_record *s;
    err = sem_lock_id(ns, semid, &s);
    if (err)
        return (sem_undo_record *)ERR_PTR(err);
    ipc_guard g(&s->sem_perm.lock, guard_adopt);
    int nsems = s->sem_nsems;
    // The allocation below may sleep, which is not allowed under a spinlock. The reference keeps
    // the set's memory valid while it is unlocked, but does not stop its removal, hence the check
    // of deleted afterwards.
    ipc_ref_get(s);
    g.unlock();
    sem_undo_record *fresh =
        (sem_undo_record *)kzalloc(sizeof(*fresh) + sizeof(short) * nsems, GFP_KERNEL);
    g.relock();
    ipc_ref_put(s);
    if (!fresh)
        return (sem_undo_record *)ERR_PTR(-ENOMEM);
    if (s->sem_perm.deleted) {
        g.unlock();
        kfree(fresh);
        return (sem_undo_record *)ERR_PTR(-EIDRM);
    }
    spin_lock(&ulp->lock);
    // Looked up again because a thread sharing the list may have added a record while the set was
    // unlocked. A second record for one set would split its adjustments.
    un = undo_lookup(ulp, semid);
    if (un) {
        kfree(fresh); // another thread of ours made it meanwhile
    } else {
        // kzalloc has zeroed the array, so every adjustment starts at 0.
        fresh->semadj = (short *)(fresh + 1);
        fresh->ulp = ulp;
        fresh->semid = semid;
        list_add_rcu(&fresh->list_proc, &ulp->list_proc);
        list_add(&fresh->list_id, &s->list_id);
        un = fresh;
    }
    spin_unlock(&ulp->lock);
    // Once the set is unlocked, a removal can unlink the record and queue it for freeing. The read
    // section opened here delays that until the caller has locked the set itself.
    rcu_read_lock(); // before the set's lock is let go
    return un;
}

extern "C" long sem_timed_op_syscall(int id, sembuf *tsops, unsigned nsops,
                                     const timespec *timeout) {
    ipc_space *ns = current_ipc_space();
    if (nsops < 1 || id < 0)
        return -EINVAL;
    if (nsops > (unsigned)ns->sc_semopm)
        return -E2BIG;
    sembuf fast_sops[SEMOPM_FAST];
    sembuf *sops = fast_sops;
    if (nsops > SEMOPM_FAST) {
        sops = (sembuf *)__kmalloc(sizeof(*sops) * nsops, GFP_KERNEL);
        if (!sops)
            return -ENOMEM;
    }
    long error;
    long jiffies_left = 0;
    int max = 0;
    bool undos = false, alter = false;
    sem_undo_record *un = nullptr;
    sem_set_record *s;
    sem_waiter queue;

    if (copy_from_user(sops, tsops, nsops * sizeof(*tsops))) {
        error = -EFAULT;
        goto out_free;
    }
    if (timeout) {
        timespec ts;
        if (copy_from_user(&ts, timeout, sizeof(ts))) {
            error = -EFAULT;
            goto out_free;
        }
        if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC) {
            error = -EINVAL;
            goto out_free;
        }
        jiffies_left = (long)timespec_to_jiffies(&ts);
    }
    // One pass gathers what is needed before locking: the highest semaphore number for the bounds
    // check, whether an undo record is needed, and whether any value may change.
    for (sembuf *sop = sops; sop < sops + nsops; sop++) {
        if (sop->sem_num >= max)
            max = sop->sem_num;
        if (sop->sem_flg & SEM_UNDO)
            undos = true;
        if (sop->sem_op != 0)
            alter = true;
    }
    if (undos) {
        un = undo_find_or_create(ns, id);
        if (IS_ERR(un)) {
            error = PTR_ERR(un);
            goto out_free;
        }
    }
    error = sem_lock_id(ns, id, &s);
    if (un)
        rcu_read_unlock(); // the set's lock keeps the record from here on
    if (error)
        goto out_free;
    // The set may have been removed between finding the record and taking this lock. A record
    // marked -1 is detached and must take no more adjustments.
    error = -EIDRM;
    if (un && un->semid == -1)
        goto out_unlock_free;
    error = -EFBIG;
    // Checking the highest number covers all operations, so sem_try_ops can index sem_base and
    // semadj without checks. In a set of 4 the highest valid number is 3.
    if (max >= s->sem_nsems)
        goto out_unlock_free;
    error = -EACCES;
    // Waiting for zero needs read permission; any nonzero operation needs write permission.
    if (ipc_access_check(&s->sem_perm, alter ? 0222 : 0444))
        goto out_unlock_free;

    // Zero or a negative error ends the call here, and 1 means sleep. Pending waiters are tried
    // again only if the operations went through and changed values.
    error = sem_try_ops(s, sops, (int)nsops, un, task_tgid_vnr(current));
    if (error <= 0) {
        if (alter && error == 0)
            sem_wake_pending(s);
        goto out_unlock_free;
    }

    // Sleep: alterers queue at the tail, pure zero-waiters at the head.
    queue.sops = sops;
    queue.nsops = (int)nsops;
    queue.undo = un;
    queue.pid = task_tgid_vnr(current);
    queue.alter = alter;
    if (alter)
        list_add_tail(&queue.list, &s->sem_pending);
    else
        list_add(&queue.list, &s->sem_pending);
    // Status, sleeper and task state are all set before the lock is released. A waker that runs
    // right after the unlock then makes the task runnable again, and schedule() does not sleep
    // through the wake-up.
    queue.status = -EINTR;
    queue.sleeper = current;
    set_current_state(TASK_INTERRUPTIBLE);
    sem_unlock(s);
    if (timeout)
        jiffies_left = schedule_timeout(jiffies_left);
    else
        schedule();

    error = queue.status;
    // The waker is between its two stores and still uses queue, which is on this stack, so
    // returning now would pull it away. The wait lasts a few instructions of the waker.
    while (error == SEM_IN_WAKEUP)
        error = queue.status;
    if (error != -EINTR)
        goto out_free; // the waker applied the operations, or the set went
    // Nobody had finished the wait, so a signal or the timeout ended the sleep. The queue entry
    // can only be unlinked under the set's lock, and if the set can no longer be locked it has
    // been removed.
    if (sem_lock_index(ns, id, &s)) {
        error = -EIDRM;
        goto out_free;
    }
    // A waker may have finished meanwhile.
    error = queue.status;
    if (error != -EINTR)
        goto out_unlock_free;
    // schedule_timeout returns 0 when the time has run out, which gives -EAGAIN. Otherwise a
    // signal came first and -EINTR stands.
    if (timeout && jiffies_left == 0)
        error = -EAGAIN;
    // Still queued, since no waker has finished it. It has to be unlinked before this stack frame
    // goes away.
    list_del(&queue.list);
out_unlock_free:
    sem_unlock(s);
out_free:
    if (sops != fast_sops)
        kfree(sops);
    return error;
}

// Control.

static long semid_copy_to_user(void *buf, const semid64_ds *in, int version) {
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    // The old layout has narrower fields, so the semaphore count is cut to 16 bits. Zeroing the
    // structure first keeps stack contents from reaching user space.
    semid_old_ds out = {};
    ipc_perm64_to_old(&in->sem_perm, &out.sem_perm);
    out.sem_otime = in->sem_otime;
    out.sem_ctime = in->sem_ctime;
    out.sem_nsems = (u16)in->sem_nsems;
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

static long semid_copy_from_user(semid64_ds *out, const void *buf, int version) {
    if (version == IPC_64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    semid_old_ds in;
    if (copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    // Only the owner, group and mode are taken over from the old layout. The other fields of out
    // keep what the caller put there, zeros in sem_control_change.
    out->sem_perm.uid = in.sem_perm.uid;
    out->sem_perm.gid = in.sem_perm.gid;
    out->sem_perm.mode = in.sem_perm.mode;
    return 0;
}

static long sem_control_info(ipc_space *ns, int id, int cmd, int version, unsigned long arg) {
    if (cmd == IPC_LIMITS || cmd == SEM_USAGE) {
        seminfo info = {};
        info.semmni = ns->sc_semmni;
        info.semmns = ns->sc_semmns;
        info.semmsl = ns->sc_semmsl;
        info.semopm = ns->sc_semopm;
        info.semvmx = SEMVMX;
        info.semmnu = SEMMNU;
        info.semmap = SEMMAP;
        info.semume = SEMUME;
        int highest;
        {
            rwsem_read_guard g(&sem_ids(ns)->rw_mutex);
            // SEM_USAGE reuses two fields of the limits for live numbers: semusz for the sets in
            // use and semaem for the semaphores in them. The mutex keeps them consistent with the
            // highest index.
            if (cmd == SEM_USAGE) {
                info.semusz = sem_ids(ns)->in_use;
                info.semaem = ns->used_sems;
            } else {
                info.semusz = SEMUSZ;
                info.semaem = SEMAEM;
            }
            highest = ipc_highest_index(sem_ids(ns));
        }
        if (copy_to_user((void *)arg, &info, sizeof(info)))
            return -EFAULT;
        // The highest used index lets a caller walk the slots with SEM_STAT_BY_SLOT. An empty
        // table gives a negative index, reported as 0.
        return highest < 0 ? 0 : highest;
    }
    // IPC_STAT and SEM_STAT_BY_SLOT.
    if (version != IPC_64 && version != IPC_OLD)
        return -EINVAL;
    sem_set_record *s;
    bool by_slot = cmd == SEM_STAT_BY_SLOT;
    if (int err = sem_lock_checked(ns, id, by_slot, 0444, &s))
        return err;
    // A caller that went by slot does not know the id yet, so it is the return value; IPC_STAT
    // returns 0.
    long ret = by_slot ? s->sem_perm.id : 0;
    semid64_ds out = {};
    ipc_perm_to_user64(&s->sem_perm, &out.sem_perm);
    out.sem_otime = s->sem_otime;
    out.sem_ctime = s->sem_ctime;
    out.sem_nsems = s->sem_nsems;
    // The values are copied into out under the lock and sent on after it is released, because
    // copy_to_user may fault and sleep.
    sem_unlock(s);
    long err = semid_copy_to_user((void *)arg, &out, version);
    return err ? err : ret;
}

// Counts matching operations, not waiting tasks: one waiter with two -1 operations on semnum adds
// 2. GETZCNT passes zero as true, GETNCNT as false.
static int sem_count_waiting(sem_set_record *s, int semnum, bool zero) {
    int n = 0;
    sem_waiter *q;
    list_for_each_entry(q, &s->sem_pending, list) {
        for (int i = 0; i < q->nsops; i++) {
            const sembuf *sop = &q->sops[i];
            if (sop->sem_num == semnum && (zero ? sop->sem_op == 0 : sop->sem_op < 0) &&
                !(sop->sem_flg & IPC_NOWAIT))
                n++;
        }
    }
    return n;
}

static long sem_control_values(ipc_space *ns, int id, int semnum, int cmd, unsigned long arg) {
    u16 fast_io[SEMMSL_FAST];
    u16 *io = fast_io;
    int flag = (cmd == SETVAL || cmd == SETALL) ? 0222 : 0444;
    sem_set_record *s;
    long err = sem_lock_checked(ns, id, false, flag, &s);
    if (err)
        return err;
    ipc_guard g(&s->sem_perm.lock, guard_adopt);
    int nsems = s->sem_nsems;

    switch (cmd) {
    case GETALL:
        // Up to 256 values fit on the stack and the lock is held throughout. A larger set needs a
        // buffer whose allocation may sleep, so the lock is dropped and the set checked for
        // removal afterwards.
        if (nsems > SEMMSL_FAST) {
            ipc_ref_get(s); // keeps the set's memory while its lock is dropped
            g.unlock();
            io = (u16 *)ipc_buffer_alloc(sizeof(u16) * nsems);
            g.relock();
            ipc_ref_put(s);
            if (!io)
                return -ENOMEM;
            if (s->sem_perm.deleted) {
                g.unlock();
                err = -EIDRM;
                goto out_free;
            }
        }
        for (int i = 0; i < s->sem_nsems; i++)
            io[i] = (u16)s->sem_base[i].semval;
        g.unlock();
        err = copy_to_user((void *)arg, io, nsems * sizeof(u16)) ? -EFAULT : 0;
        goto out_free;
    case SETALL: {
        // Reading from user memory may sleep, so the lock is dropped for sets of every size, with
        // a reference to keep the memory.
        ipc_ref_get(s);
        g.unlock();
        if (nsems > SEMMSL_FAST) {
            io = (u16 *)ipc_buffer_alloc(sizeof(u16) * nsems);
            if (!io) {
                sem_putref(s);
                return -ENOMEM;
            }
        }
        if (copy_from_user(io, (const void *)arg, nsems * sizeof(u16))) {
            sem_putref(s);
            err = -EFAULT;
            goto out_free;
        }
        // All values are checked before the first is stored, so a bad one leaves the set
        // untouched. They are unsigned here: a -1 from the user reads as 65535 and fails with
        // -ERANGE.
        for (int i = 0; i < nsems; i++) {
            if (io[i] > SEMVMX) {
                sem_putref(s);
                err = -ERANGE;
                goto out_free;
            }
        }
        g.relock();
        ipc_ref_put(s);
        if (s->sem_perm.deleted) {
            g.unlock();
            err = -EIDRM;
            goto out_free;
        }
        for (int i = 0; i < nsems; i++)
            s->sem_base[i].semval = io[i];
        sem_undo_record *un;
        // The new values are absolute. Adjustments recorded against the old ones are cleared, or a
        // process exiting later would shift values it had no part in.
        list_for_each_entry(un, &s->list_id, list_id)
            memset(un->semadj, 0, nsems * sizeof(short));
        s->sem_ctime = (u32)get_seconds();
        sem_wake_pending(s);
        err = 0;
        goto out_unlock;
    }
    }

    // The remaining commands address one semaphore and run entirely under the lock taken above.
    err = -EINVAL;
    if (semnum < 0 || semnum >= nsems)
        goto out_unlock;
    {
        sem_entry *curr = &s->sem_base[semnum];
        switch (cmd) {
        case GETVAL:
            err = curr->semval;
            break;
        case GETPID:
            err = curr->sempid;
            break;
        case GETNCNT:
            err = sem_count_waiting(s, semnum, false);
            break;
        case GETZCNT:
            err = sem_count_waiting(s, semnum, true);
            break;
        case SETVAL: {
            int val = (int)arg;
            err = -ERANGE;
            if (val > SEMVMX || val < 0)
                break;
            sem_undo_record *un;
            // As in SETALL, but just this semaphore's adjustment is dropped in each record; those
            // for the others still apply at exit.
            list_for_each_entry(un, &s->list_id, list_id)
                un->semadj[semnum] = 0;
            curr->semval = val;
            curr->sempid = task_tgid_vnr(current);
            s->sem_ctime = (u32)get_seconds();
            sem_wake_pending(s);
            err = 0;
            break;
        }
        }
    }
out_unlock:
    g.unlock();
out_free:
    if (io != fast_io)
        ipc_buffer_free(io, sizeof(u16) * nsems);
    return err;
}

// Detaches the undo records, fails the waiters and takes the set out of
// the table; the caller lets go of its lock and then of its memory
// (sem_set_free).
static void sem_set_remove(ipc_space *ns, sem_set_record *s) REQUIRES(s->sem_perm.lock) {
    sem_undo_record *un, *tu;
    // Each record leaves both lists here and is freed after a grace period. The mark -1 tells a
    // task that found the record earlier, and is now waiting for the set's lock, that it is dead.
    list_for_each_entry_safe(un, tu, &s->list_id, list_id) {
        list_del(&un->list_id);
        spin_lock(&un->ulp->lock);
        un->semid = -1;
        list_del_rcu(&un->list_proc);
        spin_unlock(&un->ulp->lock);
        call_rcu(&un->rcu, undo_free_rcu);
    }
    sem_waiter *q, *tq;
    // Same order of stores as in sem_wake_pending. The safe form of the walk fetches the next
    // waiter beforehand, since q may vanish once its final status is written.
    list_for_each_entry_safe(q, tq, &s->sem_pending, list) {
        list_del(&q->list);
        q->status = SEM_IN_WAKEUP;
        wake_up_process(q->sleeper);
        __atomic_thread_fence(__ATOMIC_RELEASE);
        q->status = -EIDRM;
    }
    ipc_remove_id(sem_ids(ns), &s->sem_perm);
}

// The count is read before the reference is dropped, as that may free the set. A task that holds
// its own reference can keep the memory longer and finds deleted set.
static void sem_set_free(ipc_space *ns, sem_set_record *s) {
    ns->used_sems -= s->sem_nsems;
    ipc_ref_put(s);
}

static long sem_control_change(ipc_space *ns, int id, int cmd, int version, unsigned long arg) {
    semid64_ds in = {};
    // User memory is read before any lock is taken, so a page fault cannot stall others waiting
    // for the table.
    if (cmd == IPC_SET && semid_copy_from_user(&in, (const void *)arg, version))
        return -EFAULT;
    rwsem_write_guard g(&sem_ids(ns)->rw_mutex);
    sem_set_record *s;
    if (int err = sem_lock_for_change(ns, id, &s))
        return err;
    ipc_guard lk(&s->sem_perm.lock, guard_adopt);
    if (cmd == IPC_RMID) {
        sem_set_remove(ns, s);
        // The lock lies inside the set, so it is released before sem_set_free may free that
        // memory.
        lk.unlock();
        sem_set_free(ns, s);
        return 0;
    }
    ipc_perm_update(&in.sem_perm, &s->sem_perm);
    s->sem_ctime = (u32)get_seconds();
    return 0;
}

extern "C" long sem_control_syscall(int id, int semnum, int cmd, unsigned long arg) {
    if (id < 0)
        return -EINVAL;
    int version = ipc_cmd_version(&cmd);
    ipc_space *ns = current_ipc_space();
    switch (cmd) {
    case IPC_LIMITS:
    case SEM_USAGE:
    case IPC_STAT:
    case SEM_STAT_BY_SLOT:
        return sem_control_info(ns, id, cmd, version, arg);
    case GETALL:
    case GETVAL:
    case GETPID:
    case GETNCNT:
    case GETZCNT:
    case SETVAL:
    case SETALL:
        return sem_control_values(ns, id, semnum, cmd, arg);
    case IPC_RMID:
    case IPC_SET:
        return sem_control_change(ns, id, cmd, version, arg);
    default:
        return -EINVAL;
    }
}

// Task creation and exit.

extern "C" int sem_undo_share(unsigned long clone_flags, task_struct *tsk) {
    if (clone_flags & SPAWN_SYSVSEM) {
        sem_undo_list *ulp;
        // Creates the parent's list if it has none yet, so that parent and child share one from
        // the start and do not each make their own later.
        int err = undo_list_get(&ulp);
        if (err)
            return err;
        atomic_inc(&ulp->refcnt);
        tsk->sem_undo = ulp;
    } else {
        tsk->sem_undo = nullptr;
    }
    return 0;
}

extern "C" void sem_exit_undo(task_struct *tsk) {
    sem_undo_list *ulp = tsk->sem_undo;
    if (!ulp)
        return;
    tsk->sem_undo = nullptr;
    // Other tasks still use the list, so the adjustments stay pending until the last of them
    // exits.
    if (!atomic_dec_and_test(&ulp->refcnt))
        return;
    ipc_space *ns = tsk->ns_set->ipc_ns;
    for (;;) {
        int semid;
        // The lock order is set before list, so the first record's semid is only peeked at here.
        // The set is then locked by that id and the record looked up again, as it may have gone in
        // between.
        rcu_read_lock();
        list_head *first = __atomic_load_n(&ulp->list_proc.next, __ATOMIC_ACQUIRE);
        semid = first == &ulp->list_proc ? -1 : list_entry(first, sem_undo_record, list_proc)->semid;
        rcu_read_unlock();
        if (semid == -1)
            break;
        sem_set_record *s;
        // Removed meanwhile: the removal unlinks the record.
        if (sem_lock_id(ns, semid, &s))
            continue;
        ipc_guard g(&s->sem_perm.lock, guard_adopt);
        sem_undo_record *un = undo_lookup(ulp, semid);
        if (!un)
            continue;
        list_del(&un->list_id);
        spin_lock(&ulp->lock);
        list_del_rcu(&un->list_proc);
        spin_unlock(&ulp->lock);
        for (int i = 0; i < s->sem_nsems; i++) {
            sem_entry *e = &s->sem_base[i];
            // Semaphores without an adjustment keep their value and their last pid.
            if (!un->semadj[i])
                continue;
            e->semval += un->semadj[i];
            // Others may have changed the value since, so the sum is clamped and exit never waits:
            // a value of 1 with an adjustment of -3 becomes 0, not -2.
            if (e->semval < 0)
                e->semval = 0;
            if (e->semval > SEMVMX)
                e->semval = SEMVMX;
            e->sempid = task_tgid_vnr(current);
        }
        s->sem_otime = (u32)get_seconds();
        // Values given back may let sleepers proceed, so this runs before the set is unlocked.
        sem_wake_pending(s);
        g.unlock();
        call_rcu(&un->rcu, undo_free_rcu);
    }
    kfree(ulp);
}

extern "C" int sem_proc_show(seq_file *m, void *obj) {
    sem_set_record *s = (sem_set_record *)obj;
    return seq_printf(m, "%10d %10d  %4o %10lu %5u %5u %5u %5u %10lu %10lu\n", s->sem_perm.key,
                      s->sem_perm.id, s->sem_perm.mode, (unsigned long)s->sem_nsems,
                      s->sem_perm.uid, s->sem_perm.gid, s->sem_perm.cuid, s->sem_perm.cgid,
                      (unsigned long)s->sem_otime, (unsigned long)s->sem_ctime);
}

extern "C" void sem_space_init(ipc_space *ns) {
    // The defaults fit together: 128 sets of 250 semaphores make exactly the 32000 allowed in the
    // namespace. At 250 per set, GETALL and SETALL also stay within their stack buffer of 256.
    ns->sc_semmsl = 250;
    ns->sc_semmns = 32000;
    ns->sc_semopm = 32;
    ns->sc_semmni = 128;
    ns->used_sems = 0;
    ipc_ids_init(sem_ids(ns));
}
