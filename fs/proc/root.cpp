// The root of /proc and its start-up.
//
// Stand-in until /proc exists: no file-system type is registered or
// mounted; start-up makes the boot-time entries of the static tree.
#include <xumel/proc_fs.h>

extern "C" void procfs_init(void) {
    static const char *const dirs[] = { "sysvipc", "fs", "driver", "fs/nfsd" };
    for (const char *d : dirs)
        proc_mkdir_with_mode(d, 0555, nullptr);
    proc_devtree_setup();
    proc_mkdir("bus", nullptr);
}
