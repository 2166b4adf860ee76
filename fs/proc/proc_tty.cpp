// /proc/tty: the directories where terminal drivers and line disciplines
// publish their files.
//
// Stand-in until the terminal layer exists: the directories only; the
// ldiscs and drivers lists come with it.
#include "internal.h"

static proc_dir_entry *proc_tty_ldisc_dir, *proc_tty_driver_dir;

extern "C" void proc_tty_setup(void) {
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_tty_ldisc_dir = proc_mkdir("tty/ldisc", nullptr);
    proc_tty_driver_dir = proc_mkdir_with_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
}
