// File locks.
//
// Least form until file locks exist: no lock is ever held, so none
// conflicts with a mapping.
#include <xumel/fs.h>

extern "C" int mandatory_lock_conflict(inode *i) { return 0; }
