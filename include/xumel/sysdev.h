// System devices: the devices of the processor and its SoC that are not on
// any bus (drivers/base/sys.cpp).
#pragma once

extern "C" {
// Shuts every system device down, last registered class first.
void sysdev_shutdown_all(void);
}
