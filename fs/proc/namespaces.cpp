// /proc namespace files.
//
// Stand-in until /proc and open files exist: no descriptor names a file.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/proc_ns.h>

extern "C" file *proc_ns_file_get(int fd) { return (file *)ERR_PTR(-EBADF); }

extern "C" const proc_ns_operations *proc_ns_file_ops(file *f, void **ns) { return nullptr; }

// The file layer's own release replaces this once open files exist.
extern "C" __attribute__((weak)) void fput(file *f) {}
