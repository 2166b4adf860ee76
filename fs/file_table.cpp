// Open files.
//
// Least form until open files exist: callers make their file records, and
// the last reference only ends the count.
#include <xumel/fs.h>

extern "C" void fput(file *f) { __atomic_fetch_sub(&f->f_count.counter, 1, __ATOMIC_ACQ_REL); }

// No task has a descriptor table yet.
extern "C" file *fget(unsigned int fd) { return nullptr; }
