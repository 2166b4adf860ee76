// The IPC limits as kernel/ settings: each acts on the caller's IPC space,
// msgmni written by hand stops its automatic recomputation, auto_msgmni
// turns it back on.
//
// The table is registered under kernel/ (binary id 1, mode 0555) once the
// sysctl tree exists; until then the handlers are reached through
// ipc_sysctl_find.
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/string.h>

#include "util.h"

// The same field of the caller's space.
extern "C" void *ipc_sysctl_data(const ipc_sysctl_entry *e) {
    char *which = (char *)current_ipc_space();
    return which + ((char *)e->data - (char *)&init_ipc_space);
}

static int ipc_int_handler(const ipc_sysctl_entry *e, int write, long *values,
                           unsigned int count) {
    int *field = (int *)ipc_sysctl_data(e);
    unsigned int n = (unsigned int)e->maxlen / sizeof(int);
    if (count > n)
        count = n;
    for (unsigned int i = 0; i < count; i++) {
        if (write)
            field[i] = (int)values[i];
        else
            values[i] = field[i];
    }
    return 0;
}

static int ipc_ulong_handler(const ipc_sysctl_entry *e, int write, long *values,
                             unsigned int count) {
    unsigned long *field = (unsigned long *)ipc_sysctl_data(e);
    unsigned int n = (unsigned int)e->maxlen / sizeof(unsigned long);
    if (count > n)
        count = n;
    for (unsigned int i = 0; i < count; i++) {
        if (write)
            field[i] = (unsigned long)values[i];
        else
            values[i] = (long)field[i];
    }
    return 0;
}

// Setting msgmni by hand: no more recomputation.
static int ipc_msgmni_handler(const ipc_sysctl_entry *e, int write, long *values,
                              unsigned int count) {
    int ret = ipc_int_handler(e, write, values, count);
    if (write && !ret && count)
        ipc_space_notifier_off(current_ipc_space());
    return ret;
}

static int ipc_auto_msgmni_handler(const ipc_sysctl_entry *e, int write, long *values,
                                   unsigned int count) {
    ipc_space *ns = current_ipc_space();
    int old = ns->auto_msgmni;
    if (write && count && (values[0] < 0 || values[0] > 1))
        return -EINVAL;
    int ret = ipc_int_handler(e, write, values, count);
    if (!write || ret || !count || ns->auto_msgmni == old)
        return ret;
    if (ns->auto_msgmni) {
        msgmni_recompute(ns);
        ipc_space_notifier_on_cond(ns);
    } else {
        ipc_space_notifier_off(ns);
    }
    return 0;
}

// The binary call: the old value out, clamped to its length, then the new
// one in; 1, or an error.
static int ipc_data_strategy(const ipc_sysctl_entry *e, void *oldval, size_t *oldlenp,
                             const void *newval, size_t newlen) {
    if (!e->data || !e->maxlen)
        return -ENOTDIR;
    void *data = ipc_sysctl_data(e);
    if (oldval && oldlenp) {
        size_t len;
        if (get_user(len, oldlenp))
            return -EFAULT;
        if (len) {
            if (len > (size_t)e->maxlen)
                len = e->maxlen;
            if (copy_to_user(oldval, data, len))
                return -EFAULT;
            if (put_user(len, oldlenp))
                return -EFAULT;
        }
    }
    if (newval && newlen) {
        size_t len = newlen > (size_t)e->maxlen ? e->maxlen : newlen;
        if (copy_from_user(data, newval, len))
            return -EFAULT;
    }
    return 1;
}

static int ipc_msgmni_strategy(const ipc_sysctl_entry *e, void *oldval, size_t *oldlenp,
                               const void *newval, size_t newlen) {
    int ret = ipc_data_strategy(e, oldval, oldlenp, newval, newlen);
    if (newval && newlen && ret > 0)
        ipc_space_notifier_off(current_ipc_space());
    return ret;
}

#define IPC_FIELD(f) (void *)&init_ipc_space.f, (int)sizeof(init_ipc_space.f)

extern "C" {
const ipc_sysctl_entry ipc_kern_table[] = {
    { "shmmax", 34, 0644, IPC_FIELD(shm_ctlmax), ipc_ulong_handler, ipc_data_strategy },
    { "shmall", 41, 0644, IPC_FIELD(shm_ctlall), ipc_ulong_handler, ipc_data_strategy },
    { "shmmni", 45, 0644, IPC_FIELD(shm_ctlmni), ipc_int_handler, ipc_data_strategy },
    { "msgmax", 35, 0644, IPC_FIELD(msg_ctlmax), ipc_int_handler, ipc_data_strategy },
    { "msgmni", 42, 0644, IPC_FIELD(msg_ctlmni), ipc_msgmni_handler, ipc_msgmni_strategy },
    { "msgmnb", 36, 0644, IPC_FIELD(msg_ctlmnb), ipc_int_handler, ipc_data_strategy },
    { "sem", 43, 0644, IPC_FIELD(sem_ctls), ipc_int_handler, ipc_data_strategy },
    { "auto_msgmni", 0, 0644, IPC_FIELD(auto_msgmni), ipc_auto_msgmni_handler, nullptr },
};
const unsigned int ipc_kern_table_size = ARRAY_SIZE(ipc_kern_table);
}

extern "C" const ipc_sysctl_entry *ipc_sysctl_find(const char *name) {
    for (const ipc_sysctl_entry &e : ipc_kern_table)
        if (!strcmp(e.name, name))
            return &e;
    return nullptr;
}
