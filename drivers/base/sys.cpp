// System devices.
//
// Stand-in until the device model exists: there are no system devices to
// shut down.
#include <xumel/sysdev.h>

extern "C" void sysdev_shutdown_all(void) {}
