// Socket control messages: the socket-level messages of a send (passed
// descriptors and identities), the delivery of passed descriptors and the
// appending of any message to a receive's control buffer.
#include <net/scm.h>
#include <net/sock.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/pid.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <asm/uaccess.h>

// Turns the socket-level control messages of a send into an scm_record, and gives the record's
// files to a receiver as new descriptors. __scm_send walks the messages and fills the record with
// referenced files, a pid and a cred; on failure it releases everything the record holds. On the
// receiving side, scm_detach_fds installs the files and then drops the list, while put_cmsg
// appends one message; both move msg_control and msg_controllen past what they wrote. Each file in
// a list holds one reference, taken by fget or scm_fp_dup and dropped in __scm_destroy, which uses
// the task's scm_work pointer to avoid nesting.
static bool scm_may_pass(const ucred *creds) {
    const cred *cr = current_cred();
    if (creds->pid != task_tgid_vnr(current) && !capable(PRIV_ADMIN))
        return false;
    if (creds->uid != cr->uid && creds->uid != cr->euid && creds->uid != cr->suid &&
        !capable(PRIV_SET_UID))
        return false;
    if (creds->gid != cr->gid && creds->gid != cr->egid && creds->gid != cr->sgid &&
        !capable(PRIV_SET_GID))
        return false;
    return true;
}

// Appends to the list left by an earlier SCM_RIGHTS message of the same send, so that all of them
// share one SCM_MAX_FD limit. On an error the files already taken stay counted in the list, and
// the caller's __scm_destroy drops them.
static int scm_fp_copy(const cmsghdr *cmsg, const u8 *data, scm_file_list **fplp) {
    // The division drops a partial descriptor at the end: 11 bytes of data give 2 descriptors of 4
    // bytes.
    int num = (int)((cmsg->cmsg_len - sizeof(cmsghdr)) / sizeof(int));
    if (num <= 0)
        return 0;
    if (num > SCM_MAX_FD)
        return -EINVAL;
    scm_file_list *fpl = *fplp;
    if (!fpl) {
        fpl = (scm_file_list *)kmalloc(sizeof(*fpl), GFP_KERNEL);
        if (!fpl)
            return -ENOMEM;
        *fplp = fpl;
        fpl->count = 0;
        fpl->max = SCM_MAX_FD;
    }
    if (fpl->count + num > fpl->max)
        return -EINVAL;
    for (int i = 0; i < num; i++) {
        int fd;
        memcpy(&fd, data + i * sizeof(int), sizeof(fd));
        file *f;
        if (fd < 0 || !(f = fget((unsigned)fd)))
            return -EBADF;
        fpl->fp[fpl->count++] = f;
    }
    return num;
}

// Keeps the record's pid and cred where they already match the passed numbers and replaces them
// otherwise, dropping the old reference only once the new object is in hand.
static int scm_take_identity(scm_record *p, const u8 *data) {
    memcpy(&p->creds, data, sizeof(ucred));
    if (!scm_may_pass(&p->creds))
        return -EPERM;
    if (!p->pid || pid_vnr(p->pid) != p->creds.pid) {
        pid *found;
        rcu_read_lock();
        // The reference must be taken before rcu_read_unlock, as the pid found could be freed
        // after it.
        found = get_pid(find_vpid(p->creds.pid));
        rcu_read_unlock();
        if (!found)
            return -ESRCH;
        put_pid(p->pid);
        p->pid = found;
    }
    if (!p->cred || p->cred->euid != p->creds.uid || p->cred->egid != p->creds.gid) {
        // Starts from a copy of the current task's credentials; only the real and effective ids
        // are overwritten.
        cred *c = prepare_creds();
        if (!c)
            return -ENOMEM;
        c->uid = c->euid = p->creds.uid;
        c->gid = c->egid = p->creds.gid;
        if (p->cred)
            put_cred(p->cred);
        p->cred = c;
    }
    return 0;
}

static void scm_release_ids(scm_record *p) {
    put_pid(p->pid);
    p->pid = nullptr;
    if (p->cred)
        put_cred(p->cred);
    p->cred = nullptr;
}

extern "C" int __scm_send(socket *sock, msghdr *msg, scm_record *p) {
    // The control data lies in kernel memory here (the send call copied it).
    u8 *ctl = (u8 *)msg->msg_control;
    u32 left = msg->msg_controllen;
    int err = 0;
    while (ctl && left >= sizeof(cmsghdr)) {
        cmsghdr cmsg;
        memcpy(&cmsg, ctl, sizeof(cmsg));
        // The upper bound keeps the data inside the buffer. The lower one keeps the subtraction in
        // scm_fp_copy from wrapping and guarantees that the walk moves forward.
        if (cmsg.cmsg_len < sizeof(cmsghdr) || cmsg.cmsg_len > left) {
            err = -EINVAL;
            goto error;
        }
        // Messages of other levels are stepped over, not refused.
        if (cmsg.cmsg_level == SOL_SOCKET) {
            const u8 *data = ctl + sizeof(cmsghdr);
            switch (cmsg.cmsg_type) {
            case SCM_RIGHTS:
                if (!sock->ops || sock->ops->family != AF_UNIX) {
                    err = -EINVAL;
                    goto error;
                }
                err = scm_fp_copy(&cmsg, data, &p->fp);
                if (err < 0)
                    goto error;
                break;
            case SCM_IDENTITY:
                if (cmsg.cmsg_len != CMSG_LEN(sizeof(ucred))) {
                    err = -EINVAL;
                    goto error;
                }
                err = scm_take_identity(p, data);
                if (err)
                    goto error;
                break;
            default:
                err = -EINVAL;
                goto error;
            }
        }
        // The next header starts at an aligned offset: with 8-byte alignment a length of 20 steps
        // by 24. The last message may lack its padding, so a step that reaches or passes the end
        // stops the walk before left could wrap.
        u32 step = CMSG_ALIGN(cmsg.cmsg_len);
        if (step >= left)
            break;
        ctl += step;
        left -= step;
    }
    if (p->fp && !p->fp->count) {
        kfree(p->fp);
        p->fp = nullptr;
    }
    return 0;
error:
    scm_release_ids(p);
    __scm_destroy(p);
    return err;
}
EXPORT_KSYM(__scm_send);

// A missing or short buffer is not an error: the message is cut or dropped, MSG_CTRUNC is set and
// 0 is returned. Only a failed copy to the user gives -EFAULT.
extern "C" int put_cmsg(msghdr *msg, int level, int type, int len, void *data) {
    u8 *cm = (u8 *)msg->msg_control;
    if (!cm || msg->msg_controllen < sizeof(cmsghdr)) {
        msg->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    u32 cmlen = CMSG_LEN((u32)len);
    if (msg->msg_controllen < cmlen) {
        msg->msg_flags |= MSG_CTRUNC;
        // With a 16-byte header, 24 bytes left and len 12, the full 28 is cut to 24, so 8 data
        // bytes are copied and the header says 24.
        cmlen = msg->msg_controllen;
    }
    cmsghdr h = { cmlen, level, type };
    if (copy_to_user(cm, &h, sizeof(h)))
        return -EFAULT;
    if (copy_to_user(cm + sizeof(h), data, cmlen - sizeof(h)))
        return -EFAULT;
    u32 step = CMSG_SPACE((u32)len);
    if (step > msg->msg_controllen)
        step = msg->msg_controllen;
    msg->msg_control = cm + step;
    msg->msg_controllen -= step;
    return 0;
}
EXPORT_KSYM(put_cmsg);

extern "C" void scm_detach_fds(msghdr *msg, scm_record *scm) {
    u8 *cm = (u8 *)msg->msg_control;
    int fdmax = 0;
    if (msg->msg_controllen > sizeof(cmsghdr))
        fdmax = (int)((msg->msg_controllen - sizeof(cmsghdr)) / sizeof(int));
    int fdnum = scm->fp ? scm->fp->count : 0;
    int i = 0;
    for (; i < fdmax && i < fdnum; i++) {
        // The number is reserved first and the file installed last, because a reserved number can
        // still be given back if writing it to the user fails.
        int fd = fd_alloc_from(0, msg->msg_flags & MSG_CMSG_CLOEXEC ? O_CLOEXEC : 0);
        if (fd < 0)
            break;
        if (put_user(fd, (int *)(cm + sizeof(cmsghdr)) + i)) {
            put_unused_fd((unsigned)fd);
            break;
        }
        file *f = scm->fp->fp[i];
        // The descriptor needs a reference of its own, since __scm_destroy below drops the list's.
        atomic_inc(&f->f_count);
        fd_install((unsigned)fd, f);
    }
    // The header follows the descriptors because only now is it known how many were delivered.
    if (i > 0) {
        u32 cmlen = CMSG_LEN((u32)(i * sizeof(int)));
        cmsghdr h = { cmlen, SOL_SOCKET, SCM_RIGHTS };
        if (!copy_to_user(cm, &h, sizeof(h))) {
            u32 step = CMSG_SPACE((u32)(i * sizeof(int)));
            if (step > msg->msg_controllen)
                step = msg->msg_controllen;
            msg->msg_control = cm + step;
            msg->msg_controllen -= step;
        }
    }
    if (i < fdnum)
        msg->msg_flags |= MSG_CTRUNC;
    __scm_destroy(scm);
}
EXPORT_KSYM(scm_detach_fds);

// Releasing a list's files can release a socket whose queued buffers
// carry lists of their own: those join the outermost call's work list, so
// that a chain of passed sockets is released in a loop, not by recursion.
extern "C" void __scm_destroy(scm_record *scm) {
    scm_file_list *fpl = scm->fp;
    if (!fpl)
        return;
    // Cleared before any file is released, so a second call on the same record finds nothing to
    // do.
    scm->fp = nullptr;
    task_struct *t = current;
    if (t->scm_work) {
        list_add_tail(&fpl->list, t->scm_work);
        return;
    }
    LIST_HEAD(work);
    // The list head lives on this stack frame, so scm_work must be null again before returning.
    t->scm_work = &work;
    list_add(&fpl->list, &work);
    while (!list_empty(&work)) {
        fpl = list_first_entry(&work, scm_file_list, list);
        list_del(&fpl->list);
        // fput may re-enter this function, which then appends to work; the outer loop picks that
        // list up on a later pass.
        for (int i = fpl->count - 1; i >= 0; i--)
            fput(fpl->fp[i]);
        kfree(fpl);
    }
    t->scm_work = nullptr;
}
EXPORT_KSYM(__scm_destroy);

// Returns null both for a null list and when memory runs out. Otherwise the copy holds its own
// reference to each file.
extern "C" scm_file_list *scm_fp_dup(scm_file_list *fpl) {
    if (!fpl)
        return nullptr;
    size_t used = offsetof(scm_file_list, fp) + fpl->count * sizeof(file *);
    scm_file_list *n = (scm_file_list *)kmalloc(sizeof(*n), GFP_KERNEL);
    if (!n)
        return nullptr;
    memcpy(n, fpl, used);
    for (int i = 0; i < fpl->count; i++)
        atomic_inc(&fpl->fp[i]->f_count);
    // With max equal to count, scm_fp_copy can append nothing more to the copy.
    n->max = n->count;
    return n;
}
EXPORT_KSYM(scm_fp_dup);
