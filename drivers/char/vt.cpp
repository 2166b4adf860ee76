// Virtual terminals.
//
// Stand-in until the virtual terminals exist: there is no screen to unblank.
#include <xumel/vt_kern.h>

extern "C" void vt_unblank_screen(void) {}
