// System V message queues: typed messages in page-sized blocks, senders
// that sleep while the queue is full, receivers that sleep for a type and
// are handed a message straight from a sender, and the control commands.
//
// A receiver's slot is written by the sender after the wake-up (NULL
// first): the receiver reads it without the queue lock and takes the lock
// only while it still says -EAGAIN.
#include <asm/uaccess.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/seq_file.h>
#include <xumel/slab.h>
#include <xumel/time.h>
#include <xumel/wait.h>

#include "util_internal.h"

// Overflow block of a long message. The blocks form a singly linked chain whose last next is null,
// and free_msg depends on that end mark.
struct msg_segment {
    msg_segment *next;
    // then up to DATALEN_SEG bytes of text
};

// Header of a message, with the start of its text directly behind it in the same allocation.
// Whoever takes it off q_messages, or is handed it through r_msg, owns it and must free the whole
// chain with free_msg.
struct msg_record {
    list_head m_list;
    long m_type;
    int m_ts; // text size
    msg_segment *next;
    void *security;
    // then up to DATALEN_MSG bytes of text
};
// DATALEN_MSG is derived from this size, so a change of layout would shift how the text is split
// between the blocks.
static_assert(sizeof(msg_record) == 24);

// Text that fits in one page after the header. With 4096-byte pages that is 4072 bytes here and
// 4092 in each further segment, so an 8192-byte message is cut into 4072 + 4092 + 28.
#define DATALEN_MSG ((int)PAGE_SIZE - (int)sizeof(msg_record))
#define DATALEN_SEG ((int)PAGE_SIZE - (int)sizeof(msg_segment))

// One queue. Its counters and three lists change under q_perm.lock, and ns->msg_bytes and
// ns->msg_hdrs keep the matching totals for the whole space.
struct msg_queue_record {
    ipc_object_perm q_perm;
    u32 q_stime, q_rtime, q_ctime;
    // Text bytes held in q_messages. A message handed straight to a receiver is never counted
    // here.
    unsigned long q_cbytes;
    unsigned long q_qnum;
    // Bounds the bytes and also the number of messages, see the test in msg_send.
    unsigned long q_qbytes;
    pid_t q_lspid, q_lrpid;
    list_head q_messages;
    list_head q_receivers;
    list_head q_senders;
};

// How a receiver picks by type; search_mode_of derives it from the sign of the requested type and
// the flags.
enum search_mode { SEARCH_ANY = 1, SEARCH_EQUAL, SEARCH_NOTEQUAL, SEARCH_LESSEQUAL };

// Lives on the stack of the sleeping receiver, so it is valid only until that receiver sees a
// final value in r_msg.
struct msg_receiver {
    list_head r_list;
    task_struct *r_tsk;
    long r_msgtype;
    int r_mode;
    // Largest text accepted: the buffer size, or INT_MAX with MSG_NOERROR, where the text is cut
    // to fit instead.
    int r_maxsize;
    // Holds -EAGAIN while nothing has arrived, null while a waker is between its two stores, and
    // then the message or an error. It is volatile because the receiver polls it without the lock.
    msg_record *volatile r_msg;
};

// Lives on the stack of a sender waiting for room, which unlinks it itself after an ordinary
// wake-up.
struct msg_sender {
    list_head list; // next is null once the queue went away
    task_struct *tsk;
};

// The limits of the record formats.
#define MSGPOOL 256
// These values are only reported by IPC_LIMITS; sending and receiving do not check against them.
#define MSGMAP 16384
#define MSGTQL 16384
#define MSGSSZ 16
#define MSGSEG 16384

static inline ipc_id_table *msg_ids(ipc_space *ns) { return &ns->ids[IPC_MSG_IDS]; }

// The look-ups below cast a msg_queue_record ** to an ipc_object_perm **, which is valid only
// while q_perm is the first member.
static_assert(offsetof(msg_queue_record, q_perm) == 0);

// The look-ups typed: 0 with the queue in *q and locked, or the error.
static int msg_lock_id(ipc_space *ns, int id, msg_queue_record **q)
    TRY_ACQUIRE(0, (*q)->q_perm.lock) {
    return ipc_lock_id(msg_ids(ns), id, (ipc_object_perm **)q);
}
static int msg_lock_checked(ipc_space *ns, int id, bool by_slot, int flag, msg_queue_record **q)
    TRY_ACQUIRE(0, (*q)->q_perm.lock) {
    return ipc_lock_checked(msg_ids(ns), id, by_slot, flag, (ipc_object_perm **)q);
}
static int msg_lock_for_change(ipc_space *ns, int id, msg_queue_record **q)
    REQUIRES(&msg_ids(ns)->rw_mutex) TRY_ACQUIRE(0, (*q)->q_perm.lock) {
    return ipc_lock_for_change(msg_ids(ns), id, (ipc_object_perm **)q);
}

static void msg_unlock(msg_queue_record *q) RELEASE(q->q_perm.lock) { ipc_unlock(&q->q_perm); }

// Messages.

static void free_msg(msg_record *msg) {
    // The link is read before the header is freed, and likewise for each segment. A partly built
    // chain from load_msg is fine too, as its last next is null.
    msg_segment *seg = msg->next;
    kfree(msg);
    while (seg) {
        msg_segment *next = seg->next;
        kfree(seg);
        seg = next;
    }
}

// Copies len bytes of user text into a fresh chain and returns it or an ERR_PTR. It can sleep in
// the allocation and in the user copy, so it must be called without the queue lock. The caller
// fills in m_type and m_ts.
static msg_record *load_msg(const char *src, int len) {
    int alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    msg_record *msg = (msg_record *)__kmalloc(sizeof(*msg) + alen, GFP_KERNEL);
    if (!msg)
        return (msg_record *)ERR_PTR(-ENOMEM);
    // Set before the first copy, since the error path walks this link in free_msg.
    msg->next = nullptr;
    msg->security = nullptr;
    int err = 0;
    if (copy_from_user(msg + 1, src, alen)) {
        err = -EFAULT;
        goto out_err;
    }
    len -= alen;
    src += alen;
    {
        msg_segment **pseg = &msg->next;
        while (len > 0) {
            alen = len < DATALEN_SEG ? len : DATALEN_SEG;
            msg_segment *seg = (msg_segment *)__kmalloc(sizeof(*seg) + alen, GFP_KERNEL);
            if (!seg) {
                err = -ENOMEM;
                goto out_err;
            }
            *pseg = seg;
            // The segment is already linked in, so its next must be null before a failing copy
            // sends the chain to free_msg.
            seg->next = nullptr;
            if (copy_from_user(seg + 1, src, alen)) {
                err = -EFAULT;
                goto out_err;
            }
            pseg = &seg->next;
            len -= alen;
            src += alen;
        }
    }
    return msg;
out_err:
    free_msg(msg);
    return (msg_record *)ERR_PTR(err);
}

// Mirror of load_msg: the same split over the blocks. len must not exceed m_ts, or the walk would
// run past the last segment; msg_receive clamps it first.
static int store_msg(char *dest, msg_record *msg, int len) {
    int alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    if (copy_to_user(dest, msg + 1, alen))
        return -1;
    len -= alen;
    dest += alen;
    for (msg_segment *seg = msg->next; len > 0; seg = seg->next) {
        alen = len < DATALEN_SEG ? len : DATALEN_SEG;
        if (copy_to_user(dest, seg + 1, alen))
            return -1;
        len -= alen;
        dest += alen;
    }
    return 0;
}

// Expects a type already made positive by search_mode_of. SEARCH_ANY ignores it.
static bool msg_matches(const msg_record *msg, long type, int mode) {
    switch (mode) {
    case SEARCH_ANY:
        return true;
    case SEARCH_LESSEQUAL:
        return msg->m_type <= type;
    case SEARCH_EQUAL:
        return msg->m_type == type;
    case SEARCH_NOTEQUAL:
        return msg->m_type != type;
    }
    return false;
}

// Queues.

static void senders_wake(list_head *h, bool kill) {
    msg_sender *s, *n;
    list_for_each_entry_safe(s, n, h, list) {
        if (kill)
            s->list.next = nullptr;
        wake_up_process(s->tsk);
    }
}

// Ends the sleep of every receiver with res but leaves them linked. With -EAGAIN each one takes
// the lock, unlinks itself and searches again; with -EIDRM it returns without touching the queue.
// The next entry is fetched beforehand, since r may vanish with its stack frame after the last
// store.
static void receivers_wake_all(msg_queue_record *q, int res) {
    msg_receiver *r, *n;
    list_for_each_entry_safe(r, n, &q->q_receivers, r_list) {
        r->r_msg = nullptr;
        wake_up_process(r->r_tsk);
        // Keeps the final store behind the wake-up. Once the receiver sees a non-null slot it may
        // return, and r->r_tsk would no longer be there to read.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        r->r_msg = (msg_record *)ERR_PTR(res);
    }
}

static int msg_queue_create(ipc_space *ns, ipc_params *params) {
    msg_queue_record *q = (msg_queue_record *)ipc_ref_alloc(sizeof(*q));
    if (!q)
        return -ENOMEM;
    q->q_perm.mode = params->flags & 0777;
    q->q_perm.key = params->key;
    q->q_perm.security = nullptr;
    // On success the queue comes back locked, so the fields below can be filled in although the id
    // is already in the table; msg_unlock ends that. On failure it is in no table and dropping the
    // reference is enough.
    if (int err = ipc_add_id(msg_ids(ns), &q->q_perm, ns->msg_ctlmni)) {
        ipc_ref_put(q);
        return err;
    }
    q->q_stime = q->q_rtime = 0;
    q->q_ctime = (u32)get_seconds();
    q->q_cbytes = q->q_qnum = 0;
    // Each queue takes the space's limit as it is now; a later change of msg_ctlmnb does not reach
    // existing queues.
    q->q_qbytes = ns->msg_ctlmnb;
    q->q_lspid = q->q_lrpid = 0;
    INIT_LIST_HEAD(&q->q_messages);
    INIT_LIST_HEAD(&q->q_receivers);
    INIT_LIST_HEAD(&q->q_senders);
    msg_unlock(q);
    return q->q_perm.id;
}

// No condition beyond the generic ones for opening an existing queue.
static int msg_associate(ipc_object_perm *perm, int flags) { return 0; }

static const ipc_ops msg_ops = { .create = msg_queue_create, .associate = msg_associate };

extern "C" long msg_get_syscall(key_t key, int flags) {
    ipc_space *ns = current_ipc_space();
    ipc_params params = { key, flags, {} };
    return ipc_get_or_create(ns, msg_ids(ns), &msg_ops, &params);
}

// A waiting receiver takes the message straight away: true when one did.
static bool pipelined_send(msg_queue_record *q, msg_record *msg) {
    msg_receiver *r, *n;
    list_for_each_entry_safe(r, n, &q->q_receivers, r_list) {
        if (!msg_matches(msg, r->r_msgtype, r->r_mode))
            continue;
        // Unlinked by the sender, so a receiver that finds a message or -E2BIG in its slot needs
        // neither the lock nor a list_del.
        list_del(&r->r_list);
        // A receiver whose buffer is too small is sent off with -E2BIG and the search goes on. For
        // a 100-byte message, one that accepts 50 bytes fails and the next matching one that
        // accepts 100 gets it.
        if (r->r_maxsize < msg->m_ts) {
            r->r_msg = nullptr;
            wake_up_process(r->r_tsk);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            r->r_msg = (msg_record *)ERR_PTR(-E2BIG);
            continue;
        }
        r->r_msg = nullptr;
        // Everything needed from r is read before the message is stored, as r belongs to the
        // receiver's stack from then on.
        q->q_lrpid = task_pid_vnr(r->r_tsk);
        q->q_rtime = (u32)get_seconds();
        wake_up_process(r->r_tsk);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        r->r_msg = msg;
        return true;
    }
    return false;
}

// Builds the message first, then waits under the queue lock until there is room, and hands it to a
// receiver or queues it. msg stays non-null as long as this function owns it, which is what the
// exit path goes by.
static long msg_send(int id, long mtype, const char *mtext, size_t size, int flags) {
    ipc_space *ns = current_ipc_space();
    if (size > (size_t)ns->msg_ctlmax || (long)size < 0 || id < 0)
        return -EINVAL;
    if (mtype < 1)
        return -EINVAL;
    // Done before the lock is taken because it can sleep. The checks above keep size within an
    // int.
    msg_record *msg = load_msg(mtext, (int)size);
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    msg->m_type = mtype;
    msg->m_ts = (int)size;

    msg_queue_record *q;
    long err = msg_lock_id(ns, id, &q);
    if (err)
        goto out_free;
    for (;;) {
        // Checked on each pass, because IPC_SET may have changed the permissions during the sleep.
        err = -EACCES;
        if (ipc_access_check(&q->q_perm, 0222))
            goto out_unlock_free;
        // The count is held to q_qbytes as well, so empty messages cannot pile up without end.
        // With a limit of 16384 and 16000 bytes queued, a 400-byte message waits since 16400 is
        // too much.
        if (size + q->q_cbytes <= q->q_qbytes && 1 + q->q_qnum <= q->q_qbytes)
            break;
        err = -EAGAIN;
        if (flags & IPC_NOWAIT)
            goto out_unlock_free;
        msg_sender s;
        s.tsk = current;
        list_add_tail(&s.list, &q->q_senders);
        // Set before the lock is let go: a wake-up that comes before schedule() makes the task
        // runnable again and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        // Keeps the queue's memory during the sleep, so that its lock can be taken by pointer even
        // after a removal.
        ipc_ref_get(q);
        msg_unlock(q);
        schedule();
        ipc_lock_by_ptr(&q->q_perm);
        ipc_ref_put(q);
        // Tested before the list entry is touched, as the removal has already cut it loose.
        if (q->q_perm.deleted) {
            err = -EIDRM;
            goto out_unlock_free;
        }
        // An ordinary wake-up leaves the entry linked. It must come off here, since s ends with
        // this pass and the next pass adds a new one.
        if (s.list.next)
            list_del(&s.list);
        if (task_sigpending_flag(current)) {
            err = -ERESTART_NO_HANDLER;
            goto out_unlock_free;
        }
    }
    q->q_lspid = task_tgid_vnr(current);
    q->q_stime = (u32)get_seconds();
    // A message taken by a waiting receiver never enters the list or the counters, and the
    // receiver frees it.
    if (!pipelined_send(q, msg)) {
        list_add_tail(&msg->m_list, &q->q_messages);
        q->q_cbytes += size;
        q->q_qnum++;
        atomic_add((int)size, &ns->msg_bytes);
        atomic_inc(&ns->msg_hdrs);
    }
    err = 0;
    // The message now belongs to the queue or the receiver, so the exit path must not free it.
    msg = nullptr;
out_unlock_free:
    msg_unlock(q);
out_free:
    if (msg)
        free_msg(msg);
    return err;
}

extern "C" long msg_send_syscall(int id, void *umsg, size_t size, int flags) {
    long mtype;
    if (get_user(mtype, (long *)umsg))
        return -EFAULT;
    // The user's buffer is a long with the type, followed directly by the text; size counts the
    // text only.
    return msg_send(id, mtype, (const char *)umsg + sizeof(long), size, flags);
}

// Turns the requested type into a mode and a positive bound: 0 takes any message, -5 becomes 5
// with SEARCH_LESSEQUAL, and 5 means equal, or anything but 5 with MSG_ANY_BUT.
static int search_mode_of(long *type, int flags) {
    if (*type == 0)
        return SEARCH_ANY;
    if (*type < 0) {
        *type = -*type;
        return SEARCH_LESSEQUAL;
    }
    if (flags & MSG_ANY_BUT)
        return SEARCH_NOTEQUAL;
    return SEARCH_EQUAL;
}

// Searches the queue under its lock, else sleeps with a slot on q_receivers. The message arrives
// off the queue's list either way, so the copy to the user and the free run without the lock.
static long msg_receive(int id, long *ptype, char *mtext, size_t size, long type, int flags) {
    if (id < 0 || (long)size < 0)
        return -EINVAL;
    ipc_space *ns = current_ipc_space();
    int mode = search_mode_of(&type, flags);
    msg_queue_record *q;
    if (int err = msg_lock_id(ns, id, &q))
        return err;

    msg_record *msg;
    {
        // Adopts the lock msg_lock_id took, so each break out of the loop releases it at the end
        // of this block.
        ipc_guard g(&q->q_perm.lock, guard_adopt);
        for (;;) {
            msg = (msg_record *)ERR_PTR(-EACCES);
            if (ipc_access_check(&q->q_perm, 0444))
                break;
            msg = (msg_record *)ERR_PTR(-EAGAIN);
            // The list is in order of arrival. For less-or-equal the bound drops below each match:
            // with types 5, 3, 4, 2 and bound 4, it picks 3, lowers the bound to 2, passes over 4
            // and ends with 2. Among equal types the oldest wins.
            for (list_head *pos = q->q_messages.next; pos != &q->q_messages; pos = pos->next) {
                msg_record *walk = list_entry(pos, msg_record, m_list);
                if (!msg_matches(walk, type, mode))
                    continue;
                msg = walk;
                // Less-or-equal looks on for a lower type; 1 is the lowest.
                if (mode == SEARCH_LESSEQUAL && walk->m_type != 1)
                    type = walk->m_type - 1;
                else
                    break;
            }
            if (!IS_ERR(msg)) {
                // The message stays queued and the counters are untouched, so the caller can try
                // again with a larger buffer.
                if (size < (size_t)msg->m_ts && !(flags & MSG_NOERROR)) {
                    msg = (msg_record *)ERR_PTR(-E2BIG);
                    break;
                }
                list_del(&msg->m_list);
                q->q_qnum--;
                q->q_rtime = (u32)get_seconds();
                q->q_lrpid = task_tgid_vnr(current);
                q->q_cbytes -= msg->m_ts;
                atomic_sub(msg->m_ts, &ns->msg_bytes);
                atomic_dec(&ns->msg_hdrs);
                // Room was made, so waiting senders test the capacity again.
                senders_wake(&q->q_senders, false);
                break;
            }
            if (flags & IPC_NOWAIT) {
                msg = (msg_record *)ERR_PTR(-ENOMSG);
                break;
            }
            msg_receiver r;
            list_add_tail(&r.r_list, &q->q_receivers);
            r.r_tsk = current;
            r.r_msgtype = type;
            r.r_mode = mode;
            r.r_maxsize = (flags & MSG_NOERROR) ? INT_MAX : (int)size;
            // The slot must be complete before the lock is let go, because a sender can find it
            // right after.
            r.r_msg = (msg_record *)ERR_PTR(-EAGAIN);
            set_current_state(TASK_INTERRUPTIBLE);
            g.unlock();
            schedule();

            // Without the lock first: a sender or the removal may have filled
            // the slot (null while it is between its two stores).
            rcu_read_lock();
            // The read section starts before the slot is read and ends only once the lock is held.
            // A receiver takes no reference as a sleeping sender does, so this has to cover the
            // step from seeing -EAGAIN to locking the queue.
            msg = r.r_msg;
            while (!msg)
                msg = r.r_msg;
            if (msg != ERR_PTR(-EAGAIN)) {
                rcu_read_unlock();
                goto got; // the lock let go
            }
            g.relock();
            rcu_read_unlock();
            // Read again, as a sender or the removal may have filled the slot before the lock was
            // taken. Both stores are made under the lock, so null cannot be seen here.
            msg = r.r_msg;
            if (msg != ERR_PTR(-EAGAIN))
                break;
            // Still linked, since only a sender that fills the slot unlinks it. Without this the
            // list would keep pointing at a stack slot that ends with this pass.
            list_del(&r.r_list);
            if (task_sigpending_flag(current)) {
                msg = (msg_record *)ERR_PTR(-ERESTART_NO_HANDLER);
                break;
            }
        }
    }
got:
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    // Returns the real length, or the size of the buffer when MSG_NOERROR lets a longer text be
    // cut.
    if (size > (size_t)msg->m_ts)
        size = msg->m_ts;
    *ptype = msg->m_type;
    long ret = (long)size;
    if (store_msg(mtext, msg, (int)size))
        ret = -EFAULT;
    // The message is already off the queue, so it is freed even when the copy failed.
    free_msg(msg);
    return ret;
}

extern "C" long msg_receive_syscall(int id, void *umsg, size_t size, long type, int flags) {
    long mtype;
    long ret = msg_receive(id, &mtype, (char *)umsg + sizeof(long), size, type, flags);
    // mtype is set only when msg_receive succeeded, so it must not be stored after an error.
    if (ret >= 0 && put_user(mtype, (long *)umsg))
        ret = -EFAULT;
    return ret;
}

// Control.

static long msg_copy_to_user(void *buf, const msqid64_ds *in, int version) {
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    msqid_old_ds out = {};
    ipc_perm64_to_old(&in->msg_perm, &out.msg_perm);
    out.msg_stime = in->msg_stime;
    out.msg_rtime = in->msg_rtime;
    out.msg_ctime = in->msg_ctime;
    // The old format has 16-bit fields: 70000 bytes show as 65535 here, with the full number in
    // msg_lcbytes.
    out.msg_cbytes = in->msg_cbytes > 0xffff ? 0xffff : (u16)in->msg_cbytes;
    out.msg_lcbytes = in->msg_cbytes;
    out.msg_qnum = in->msg_qnum > 0xffff ? 0xffff : (u16)in->msg_qnum;
    out.msg_qbytes = in->msg_qbytes > 0xffff ? 0xffff : (u16)in->msg_qbytes;
    out.msg_lqbytes = in->msg_qbytes;
    out.msg_lspid = (u16)in->msg_lspid;
    out.msg_lrpid = (u16)in->msg_lrpid;
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

static long msg_copy_from_user(msqid64_ds *out, const void *buf, int version) {
    if (version == IPC_64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    msqid_old_ds in;
    if (copy_from_user(&in, buf, sizeof(in)))
        return -EFAULT;
    out->msg_perm.uid = in.msg_perm.uid;
    out->msg_perm.gid = in.msg_perm.gid;
    out->msg_perm.mode = in.msg_perm.mode;
    // A zero in the 16-bit field means the limit is in the wide one, which allows values above
    // 65535.
    out->msg_qbytes = in.msg_qbytes ? in.msg_qbytes : in.msg_lqbytes;
    return 0;
}

// Wakes the waiters and takes the queue out of the table...
static void msg_queue_remove(ipc_space *ns, msg_queue_record *q) REQUIRES(q->q_perm.lock) {
    // Both lists are emptied of sleepers before the id goes. Receivers get -EIDRM in their slot,
    // while senders find q_perm.deleted once they have the lock.
    receivers_wake_all(q, -EIDRM);
    senders_wake(&q->q_senders, true);
    ipc_remove_id(msg_ids(ns), &q->q_perm);
}

// ... and frees it, its lock let go.
static void msg_queue_free(ipc_space *ns, msg_queue_record *q) {
    msg_record *m, *n;
    list_for_each_entry_safe(m, n, &q->q_messages, m_list) {
        atomic_dec(&ns->msg_hdrs);
        free_msg(m);
    }
    // Taken off in one step for all messages, which works because q_cbytes is the sum of their
    // sizes; the headers were counted off one by one above.
    atomic_sub((int)q->q_cbytes, &ns->msg_bytes);
    // Drops the queue's own reference. Senders still waking up hold theirs, so the memory lasts
    // until the last of them is done.
    ipc_ref_put(q);
}

static long msg_control_change(ipc_space *ns, int id, int cmd, void *buf, int version) {
    msqid64_ds in = {};
    // Read before any lock is taken, since a user copy can sleep.
    if (cmd == IPC_SET && msg_copy_from_user(&in, buf, version))
        return -EFAULT;
    rwsem_write_guard g(&msg_ids(ns)->rw_mutex);
    msg_queue_record *q;
    long err = msg_lock_for_change(ns, id, &q);
    if (err)
        return err;
    // Declared after the mutex guard and so released before it, the reverse of the order of
    // locking.
    ipc_guard lk(&q->q_perm.lock, guard_adopt);
    if (cmd == IPC_RMID) {
        msg_queue_remove(ns, q);
        // The lock lies inside the queue, so it must be released before msg_queue_free can give up
        // that memory.
        lk.unlock();
        msg_queue_free(ns, q);
        return 0;
    }
    // Raising a queue above the space's limit needs the privilege; lowering it or staying within
    // the limit does not.
    if (in.msg_qbytes > (u32)ns->msg_ctlmnb && !capable(PRIV_RESOURCES)) {
        err = -EPERM;
    } else {
        q->q_qbytes = in.msg_qbytes;
        ipc_perm_update(&in.msg_perm, &q->q_perm);
        q->q_ctime = (u32)get_seconds();
        // Receivers look again; senders check the new capacity.
        receivers_wake_all(q, -EAGAIN);
        senders_wake(&q->q_senders, false);
    }
    return err;
}

extern "C" long msg_control_syscall(int id, int cmd, void *buf) {
    if (id < 0 || cmd < 0)
        return -EINVAL;
    // Runs before the switch because it gets cmd by address and may change it.
    int version = ipc_cmd_version(&cmd);
    ipc_space *ns = current_ipc_space();
    switch (cmd) {
    case IPC_LIMITS:
    case MSG_USAGE: {
        msginfo info = {};
        info.msgmni = ns->msg_ctlmni;
        info.msgmax = ns->msg_ctlmax;
        info.msgmnb = ns->msg_ctlmnb;
        info.msgssz = MSGSSZ;
        info.msgseg = MSGSEG;
        int highest;
        {
            rwsem_read_guard g(&msg_ids(ns)->rw_mutex);
            // The same fields carry current use for MSG_USAGE: queues, messages and text bytes in
            // the space. IPC_LIMITS puts the fixed numbers there.
            if (cmd == MSG_USAGE) {
                info.msgpool = msg_ids(ns)->in_use;
                info.msgmap = atomic_read(&ns->msg_hdrs);
                info.msgtql = atomic_read(&ns->msg_bytes);
            } else {
                info.msgmap = MSGMAP;
                info.msgpool = MSGPOOL;
                info.msgtql = MSGTQL;
            }
            highest = ipc_highest_index(msg_ids(ns));
        }
        if (copy_to_user(buf, &info, sizeof(info)))
            return -EFAULT;
        // The highest slot in use, by which a caller can walk the queues with MSG_STAT_BY_SLOT. An
        // empty table also gives 0.
        return highest < 0 ? 0 : highest;
    }
    case MSG_STAT_BY_SLOT:
    case IPC_STAT: {
        if (!buf)
            return -EFAULT;
        bool by_slot = cmd == MSG_STAT_BY_SLOT;
        msg_queue_record *q;
        if (int err = msg_lock_checked(ns, id, by_slot, 0444, &q))
            return err;
        // A look-up by slot returns the queue's id, which the caller does not know yet.
        long ret = by_slot ? q->q_perm.id : 0;
        // Cleared first, so fields not set below reach the user as zero. The copy is filled under
        // the lock and handed out after the unlock, as the user copy can sleep.
        msqid64_ds out = {};
        ipc_perm_to_user64(&q->q_perm, &out.msg_perm);
        out.msg_stime = q->q_stime;
        out.msg_rtime = q->q_rtime;
        out.msg_ctime = q->q_ctime;
        out.msg_cbytes = q->q_cbytes;
        out.msg_qnum = q->q_qnum;
        out.msg_qbytes = q->q_qbytes;
        out.msg_lspid = q->q_lspid;
        out.msg_lrpid = q->q_lrpid;
        msg_unlock(q);
        long err = msg_copy_to_user(buf, &out, version);
        return err ? err : ret;
    }
    case IPC_SET:
    case IPC_RMID:
        return msg_control_change(ns, id, cmd, buf, version);
    default:
        return -EINVAL;
    }
}

// Prints one queue as one line; obj must point at a msg_queue_record.
extern "C" int msg_proc_show(seq_file *s, void *obj) {
    msg_queue_record *q = (msg_queue_record *)obj;
    return seq_printf(s,
                      "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n",
                      q->q_perm.key, q->q_perm.id, q->q_perm.mode, q->q_cbytes, q->q_qnum,
                      q->q_lspid, q->q_lrpid, q->q_perm.uid, q->q_perm.gid, q->q_perm.cuid,
                      q->q_perm.cgid, (unsigned long)q->q_stime, (unsigned long)q->q_rtime,
                      (unsigned long)q->q_ctime);
}

extern "C" void msg_space_init(ipc_space *ns) {
    // The default longest message is half of a queue's default capacity, so two of them fill a
    // queue.
    ns->msg_ctlmax = 8192;
    ns->msg_ctlmnb = 16384;
    msgmni_recompute(ns);
    atomic_set(&ns->msg_bytes, 0);
    atomic_set(&ns->msg_hdrs, 0);
    ipc_ids_init(msg_ids(ns));
}
