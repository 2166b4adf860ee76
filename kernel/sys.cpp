// Restart, halt and power-off of the whole system.
//
// Grows with the reboot system call; for now the one entry a dying system
// needs.
#include <asm/machdep.h>
#include <xumel/reboot.h>

extern "C" void emergency_restart(void) { machine_restart_and_spin(nullptr); }

