// Virtual terminals.
//
// Stand-in until the virtual terminals exist: there is no screen to
// unblank, no tty driver for tty1 to tty63 and no /dev/tty0.
#include <xumel/vt_kern.h>
#include "tty_internal.h"

tty_driver *vt_console_driver;
int fg_console;

extern "C" void vt_unblank_screen(void) {}

extern "C" void vt_tty_driver_init(void) {}
