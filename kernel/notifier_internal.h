// The chains the notifier file owns behind its register and call
// operations.
#pragma once

#include <xumel/notifier.h>

extern "C" {
extern atomic_notifier_chain die_chain;
extern atomic_notifier_chain idle_chain;
extern blocking_notifier_chain reboot_chain;
}
