// Helpers for the System V IPC suites: message and semaphore calls on
// kernel buffers (test threads have the kernel's address limit), the
// /proc/sysvipc text of a table, and the settings by name.
#pragma once

#include <ipc/util.h>
#include <tests/kernel/kernel/futex_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <xumel/fs.h>
#include <xumel/ipc.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>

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

// The whole text of /proc/<path> as a reader would see it, in buf.
static inline long sysvipc_text(const char *path, char *buf, size_t size) {
    const ipc_proc_iface *iface = sysvipc_proc_find(path);
    if (!iface)
        return -ENOENT;
    file f = {};
    long err = sysvipc_proc_open(iface, &f);
    if (err)
        return err;
    loff_t pos = 0;
    size_t total = 0;
    for (;;) {
        ssize_t n = seq_read(&f, buf + total, size - 1 - total, &pos);
        if (n <= 0) {
            err = n;
            break;
        }
        total += n;
    }
    buf[total] = '\0';
    sysvipc_proc_release(&f);
    return err < 0 ? err : (long)total;
}

// A kernel/ setting read or written through its handler.
static inline long ipc_setting(const char *name, int write, long *values, unsigned count) {
    const ipc_sysctl_entry *e = ipc_sysctl_find(name);
    return e ? e->handler(e, write, values, count) : -ENOENT;
}
static inline long ipc_setting_get(const char *name) {
    long v = 0;
    ipc_setting(name, 0, &v, 1);
    return v;
}
static inline void ipc_setting_set(const char *name, long v) { ipc_setting(name, 1, &v, 1); }
