// The root of /proc and its start-up.
//
// Stand-in until /proc exists: no file-system type is registered or
// mounted; start-up makes the boot-time entries of the static tree.
#include <xumel/proc_fs.h>

extern "C" void procfs_init(void) { proc_devtree_setup(); }
