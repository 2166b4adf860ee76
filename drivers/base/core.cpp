// The device core.
//
// Stand-in until the device model exists: no device is registered, so
// shutting every device down has nothing to do.
#include <xumel/device.h>

extern "C" void devices_shutdown_all(void) {}
