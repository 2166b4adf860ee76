// Restart, halt and power-off, and the reboot notifier chain
// (kernel/sys.cpp, kernel/notifier.cpp).
#pragma once

#include <xumel/compiler.h>

struct notifier_entry;

// Events of the reboot chain; the data is the command text or null.
#define SYS_RESTART 1
#define SYS_HALT 2
#define SYS_POWER_OFF 3

extern "C" {
int register_reboot_notifier(notifier_entry *nb);
int unregister_reboot_notifier(notifier_entry *nb);
// Restarts the machine at once, without shutting anything down.
__noreturn void emergency_restart(void);
}
