// The sysfs file system's start-up.
//
// Stand-in until the file system exists: the tree needs no mount to be
// kept and searched, so starting it always succeeds.
#include <xumel/sysfs.h>

extern "C" int sysfs_fs_init(void) { return 0; }
