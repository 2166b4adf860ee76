// Name operations.
//
// Least form until opening by path exists: the writer count of an inode
// that deny-write mappings use.
#include <xumel/errno.h>
#include <xumel/fs.h>

// A negative writer count means writing is denied.
extern "C" int inode_deny_write(file *f) {
    atomic_t *w = &file_inode(f)->i_writecount;
    int v = __atomic_load_n(&w->counter, __ATOMIC_RELAXED);
    do {
        if (v > 0)
            return -ETXTBSY;
    } while (!__atomic_compare_exchange_n(&w->counter, &v, v - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    return 0;
}

extern "C" void inode_allow_write(file *f) {
    __atomic_fetch_add(&file_inode(f)->i_writecount.counter, 1, __ATOMIC_RELAXED);
}
