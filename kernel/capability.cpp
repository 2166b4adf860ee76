// The privilege test, and the capget and capset calls with their three
// versions of the user record.
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/sched_signal.h>

// Tests the current task's effective set for one capability, and copies whole sets between
// credentials and user memory. Both system calls first settle from the header's version how many
// 32-bit words the user's record has, then check the pid, and only then touch the data. capget can
// read another task's sets; capset builds new credentials and commits them in one step.
extern "C" bool capable(int cap) {
    if (unlikely(!cap_valid(cap))) {
        printk(KERN_CRIT "capable() called with invalid cap=%u\n", cap);
        BUG();
    }
    if (cap_raised(current_cred()->cap_effective, cap)) {
        // Records that the task has used a privilege; a refused test leaves the flag alone.
        current->task_flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}
EXPORT_KSYM(capable);

// Once a boot each; a second report in a race is harmless.
static int warned_legacy, warned_v2;

// The number of 32-bit words the header's version carries; an unknown
// version is answered with the current one.
static int cap_validate_version(cap_user_header *header, unsigned *tocopy) {
    u32 version;
    if (get_user(version, &header->version))
        return -EFAULT;
    switch (version) {
    case _XUMEL_CAPABILITY_VERSION_1:
        if (!warned_legacy) {
            warned_legacy = 1;
            printk(KERN_INFO "warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                   current->cmd_name);
        }
        *tocopy = _XUMEL_CAPABILITY_U32S_1;
        return 0;
    case _XUMEL_CAPABILITY_VERSION_2:
        if (!warned_v2) {
            warned_v2 = 1;
            printk(KERN_INFO "warning: `%s' uses deprecated v2 capabilities in a way that may be "
                             "insecure.\n",
                   current->cmd_name);
        }
        *tocopy = _XUMEL_CAPABILITY_U32S_2;
        return 0;
    case _XUMEL_CAPABILITY_VERSION_3:
        *tocopy = _XUMEL_CAPABILITY_U32S_3;
        return 0;
    default:
        // The call still fails with -EINVAL, but the caller can read the version from its header
        // and try again with it.
        if (put_user((u32)_XUMEL_CAPABILITY_VERSION_3, &header->version))
            return -EFAULT;
        return -EINVAL;
    }
}

extern "C" long sys_capget(cap_user_header *header, cap_user_data *dataptr) {
    unsigned tocopy;
    int ret = cap_validate_version(header, &tocopy);
    if (ret)
        return ret;
    pid_t pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;

    kernel_cap_t e, i, p;
    if (pid && pid != task_pid_vnr(current)) {
        // The RCU read side keeps the found task from being freed while its sets are read. It ends
        // before copy_to_user, which may sleep on a page fault.
        rcu_read_lock();
        task_struct *target = find_task_by_vpid(pid);
        ret = target ? cap_capget(target, &e, &i, &p) : -ESRCH;
        rcu_read_unlock();
    } else {
        ret = cap_capget(current, &e, &i, &p);
    }
    if (ret)
        return ret;

    cap_user_data kdata[_XUMEL_CAPABILITY_U32S_3];
    // A version with fewer words gets the low ones, and the higher capabilities are dropped
    // without an error.
    for (unsigned n = 0; n < tocopy; n++)
        kdata[n] = { e.cap[n], p.cap[n], i.cap[n] };
    if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    return 0;
}

// Only the caller's own sets can be changed.
extern "C" long sys_capset(cap_user_header *header, const cap_user_data *data) {
    unsigned tocopy;
    int ret = cap_validate_version(header, &tocopy);
    if (ret)
        return ret;
    pid_t pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    if (pid != 0 && pid != task_pid_vnr(current))
        return -EPERM;

    // Zeroed because a short record fills only its first words: a caller with 32-bit sets thus
    // asks for capabilities 32 and up to be cleared.
    cap_user_data kdata[_XUMEL_CAPABILITY_U32S_3] = {};
    if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    kernel_cap_t e, i, p;
    // Both words are taken whatever the version, so none of the three sets is passed on partly
    // uninitialised.
    for (unsigned n = 0; n < 2; n++) {
        e.cap[n] = kdata[n].effective;
        p.cap[n] = kdata[n].permitted;
        i.cap[n] = kdata[n].inheritable;
    }

    // A private copy, which must end in either abort_creds or commit_creds. Until the commit the
    // task keeps its old sets, so a refusal by cap_capset changes nothing.
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    ret = cap_capset(n, current_cred(), &e, &i, &p);
    if (ret < 0) {
        abort_creds(n);
        return ret;
    }
    return commit_creds(n);
}
