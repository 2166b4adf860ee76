// The IPC limits as kernel/ settings: each acts on the same field of the
// caller's IPC space, msgmni written by hand stops its automatic
// recomputation, and auto_msgmni turns it back on.
#include <xumel/init.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>

#include "util_internal.h"

// The entry with its data moved to the same field of the caller's space.
static sysctl_table ipc_entry_of_caller(const sysctl_table *table) {
    sysctl_table t = *table;
    size_t offset = (size_t)((char *)table->data - (char *)&init_ipc_space);
    t.data = (char *)current_ipc_space() + offset;
    return t;
}

static int ipc_int_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                           loff_t *ppos) {
    sysctl_table t = ipc_entry_of_caller(table);
    return proc_dointvec(&t, write, buffer, lenp, ppos);
}

static int ipc_ulong_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                             loff_t *ppos) {
    sysctl_table t = ipc_entry_of_caller(table);
    return proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
}

// Setting msgmni by hand, with the whole input taken: no more
// recomputation.
static int ipc_msgmni_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                              loff_t *ppos) {
    size_t len = *lenp;
    sysctl_table t = ipc_entry_of_caller(table);
    int rc = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (write && !rc && len == *lenp)
        ipc_space_notifier_off(current_ipc_space());
    return rc;
}

static int ipc_auto_msgmni_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                   loff_t *ppos) {
    size_t len = *lenp;
    sysctl_table t = ipc_entry_of_caller(table);
    int old = *(int *)t.data;
    int rc = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (!write || rc || len != *lenp || *(int *)t.data == old)
        return rc;
    ipc_space *ns = current_ipc_space();
    if (*(int *)t.data) {
        msgmni_recompute(ns);
        ipc_space_notifier_on_cond(ns);
    } else {
        ipc_space_notifier_off(ns);
    }
    return rc;
}

static int ipc_data_strategy(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                             size_t newlen) {
    sysctl_table t = ipc_entry_of_caller(table);
    return sysctl_data(&t, oldval, oldlenp, newval, newlen);
}

static int ipc_msgmni_strategy(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                               size_t newlen) {
    int rc = ipc_data_strategy(table, oldval, oldlenp, newval, newlen);
    if (newval && newlen && rc > 0)
        ipc_space_notifier_off(current_ipc_space());
    return rc;
}

// kernel.sem: semmsl, semmns, semopm and semmni, each from 0 to its bound,
// and written together or not at all. The bounds keep a set's allocation,
// the system's count with one more set, and an operation array's size
// within the words they are computed in.
static const int sem_ctl_max[4] = { SEMMSL_MAX, SEMMNS_MAX, SEMOPM_MAX, IPCMNI };

static bool sem_ctls_valid(const int *v) {
    for (int i = 0; i < 4; i++)
        if (v[i] < 0 || v[i] > sem_ctl_max[i])
            return false;
    return true;
}

static int ipc_sem_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                           loff_t *ppos) {
    sysctl_table t = ipc_entry_of_caller(table);
    int *live = (int *)t.data, vals[4];
    memcpy(vals, live, sizeof(vals));
    t.data = vals;
    int rc = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (!write || rc)
        return rc;
    if (!sem_ctls_valid(vals))
        return -EINVAL;
    memcpy(live, vals, sizeof(vals));
    return 0;
}

static int ipc_sem_strategy(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
                            size_t newlen) {
    sysctl_table t = ipc_entry_of_caller(table);
    int *live = (int *)t.data, vals[4];
    memcpy(vals, live, sizeof(vals));
    t.data = vals;
    int rc = sysctl_data(&t, oldval, oldlenp, newval, newlen);
    if (rc < 0 || !newval || !newlen)
        return rc;
    if (!sem_ctls_valid(vals))
        return -EINVAL;
    memcpy(live, vals, sizeof(vals));
    return rc;
}

static int ipc_zero = 0, ipc_one = 1;

#define IPC_KEY(id, nm, field, handler, strategy)                                               \
    { .binary_id = (id), .name = (nm), .data = &init_ipc_space.field,                          \
      .max_length = (int)sizeof(init_ipc_space.field), .mode = 0644, .text_handler = (handler), \
      .binary_strategy = (strategy) }

extern "C" {
sysctl_table ipc_kern_table[] = {
    IPC_KEY(34, "shmmax", shm_ctlmax, ipc_ulong_handler, ipc_data_strategy),
    IPC_KEY(41, "shmall", shm_ctlall, ipc_ulong_handler, ipc_data_strategy),
    IPC_KEY(45, "shmmni", shm_ctlmni, ipc_int_handler, ipc_data_strategy),
    IPC_KEY(35, "msgmax", msg_ctlmax, ipc_int_handler, ipc_data_strategy),
    IPC_KEY(42, "msgmni", msg_ctlmni, ipc_msgmni_handler, ipc_msgmni_strategy),
    IPC_KEY(36, "msgmnb", msg_ctlmnb, ipc_int_handler, ipc_data_strategy),
    IPC_KEY(43, "sem", sem_ctls, ipc_sem_handler, ipc_sem_strategy),
    { .binary_id = 0, .name = "auto_msgmni", .data = &init_ipc_space.auto_msgmni,
      .max_length = (int)sizeof(int), .mode = 0644, .text_handler = ipc_auto_msgmni_handler,
      .extra_a = &ipc_zero, .extra_b = &ipc_one },
    {},
};
}

static sysctl_table ipc_root_table[] = {
    { .binary_id = 1, .name = "kernel", .mode = 0555, .child = ipc_kern_table },
    {},
};

// After the IPC space has its limits (ipc_start, an earlier call).
static int __init ipc_sysctl_init(void) {
    register_sysctl_table(ipc_root_table);
    return 0;
}
late_initcall(ipc_sysctl_init);
