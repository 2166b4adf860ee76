// File locks.
//
// Least form until file locks exist: no lock or lease is ever held. A test
// finds every range unlocked, unlocking always succeeds, a request for a
// lock or a lease is refused with -ENOLCK rather than granted unrecorded,
// and no lock conflicts with a mapping, a truncation or an open.
#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/fs.h>
#include <xumel/uaccess.h>

#include "internal.h"

enum : short { F_RDLCK = 0, F_WRLCK = 1, F_UNLCK = 2 };

extern "C" int mandatory_lock_conflict(inode *i) { return 0; }

// The type is the first half-word of both records.
static int lock_test_none(void *ufl) {
    short type;
    if (get_user(type, (short *)ufl))
        return -EFAULT;
    if (type != F_RDLCK && type != F_WRLCK)
        return -EINVAL;
    return put_user((short)F_UNLCK, (short *)ufl);
}

static int lock_set_none(void *ufl) {
    short type;
    if (get_user(type, (short *)ufl))
        return -EFAULT;
    if (type == F_UNLCK)
        return 0;
    return type == F_RDLCK || type == F_WRLCK ? -ENOLCK : -EINVAL;
}

extern "C" int fcntl_test_lock32(file *f, void *ufl) { return lock_test_none(ufl); }
extern "C" int fcntl_test_lock64(file *f, void *ufl) { return lock_test_none(ufl); }
extern "C" int fcntl_set_lock32(unsigned int fd, file *f, unsigned int cmd, void *ufl) {
    return lock_set_none(ufl);
}
extern "C" int fcntl_set_lock64(unsigned int fd, file *f, unsigned int cmd, void *ufl) {
    return lock_set_none(ufl);
}

extern "C" int fcntl_lease_set(unsigned int fd, file *f, long type) {
    if (type < 0 || type > F_UNLCK)
        return -EINVAL;
    return type == F_UNLCK ? 0 : -ENOLCK;
}

extern "C" int fcntl_lease_query(file *f) { return F_UNLCK; }

extern "C" int locks_mandatory_area(int read_write, inode *ino, file *filp, loff_t offset,
                                    size_t count) {
    return 0;
}

extern "C" int __break_lease(inode *ino, unsigned int mode) { return 0; }
