// Helpers for the System V IPC suites: message and semaphore calls on
// kernel buffers (test threads have the kernel's address limit) and the
// settings by name.
#pragma once

#include <ipc/util_internal.h>
#include <tests/kernel/framework/proc_tree.h>
#include <tests/kernel/kernel/futex_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <xumel/fs.h>
#include <xumel/ipc.h>
#include <xumel/seq_file.h>
#include <xumel/cmdline.h>
#include <xumel/string.h>
#include <xumel/sysctl.h>

struct test_msg {
    long mtype;
    char mtext[10000];
};

static inline long msgsnd_text(int id, long type, const char *text, size_t len, int flags = 0) {
    static test_msg m;
    m.mtype = type;
    memcpy(m.mtext, text, len < sizeof(m.mtext) ? len : sizeof(m.mtext));
    return msg_send_syscall(id, &m, len, flags);
}

// The message's type is left in *type.
static inline long msgrcv_into(int id, test_msg *m, size_t size, long type, int flags = 0) {
    return msg_receive_syscall(id, m, size, type, flags);
}

static inline long semop1(int id, u16 num, s16 op, s16 flags = 0) {
    sembuf b = { num, op, flags };
    return sem_timed_op_syscall(id, &b, 1, nullptr);
}

static inline long semval(int id, int num) { return sem_control_syscall(id, num, GETVAL, 0); }

// A kernel/ setting, read or written as text through its handler:
// count numbers separated by blanks.
static inline sysctl_table *ipc_key(const char *name) {
    for (sysctl_table *e = ipc_kern_table; e->name; e++)
        if (!strcmp(e->name, name))
            return e;
    return nullptr;
}

static inline long ipc_setting(const char *name, int write, long *values, unsigned count) {
    sysctl_table *e = ipc_key(name);
    if (!e)
        return -ENOENT;
    char text[64];
    size_t len = sizeof(text) - 1;
    loff_t pos = 0;
    if (write) {
        len = 0;
        for (unsigned i = 0; i < count; i++)
            len += snprintf(text + len, sizeof(text) - len, "%ld%c", values[i],
                            i + 1 < count ? ' ' : '\n');
        return e->text_handler(e, 1, text, &len, &pos);
    }
    int err = e->text_handler(e, 0, text, &len, &pos);
    if (err)
        return err;
    text[len] = '\0';
    char *p = text;
    for (unsigned i = 0; i < count; i++) {
        while (*p == ' ' || *p == '\t')
            p++;
        values[i] = simple_strtol(p, &p, 10);
    }
    return 0;
}
static inline long ipc_setting_get(const char *name) {
    long v = 0;
    ipc_setting(name, 0, &v, 1);
    return v;
}
static inline void ipc_setting_set(const char *name, long v) { ipc_setting(name, 1, &v, 1); }
