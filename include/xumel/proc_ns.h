// /proc namespace files: each bound to one namespace and the operations
// of its kind (fs/proc/namespaces.cpp).
#pragma once

#include <xumel/types.h>

struct nsproxy;
struct task_struct;
struct file;

struct proc_ns_operations {
    unsigned int name_len;
    const char *name; // "mnt", "net"
    int kind;         // 0 for both kinds
    void *(*get)(task_struct *task);
    void (*put)(void *ns);
    int (*install)(nsproxy *set, void *ns); // 0 or an error
};

extern "C" {
// The file of descriptor fd, when it is a /proc namespace file: -EBADF
// without a file, -EINVAL for another kind of file.
file *proc_ns_file_get(int fd);
// Its namespace and the operations of its kind.
const proc_ns_operations *proc_ns_file_ops(file *f, void **ns);
void fput(file *f);
}
