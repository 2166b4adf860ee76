// Restart, halt and power-off, and the reboot notifier chain
// (kernel/sys.cpp, kernel/notifier.cpp).
#pragma once

#include <xumel/compiler.h>

struct notifier_entry;
struct pid;

// Events of the reboot chain; the data is the command text or null.
#define SYS_RESTART 1
#define SYS_HALT 2
#define SYS_POWER_OFF 3

// The reboot call's guard numbers and commands.
#define REBOOT_MAGIC1 0xfee1deadu
#define REBOOT_MAGIC2 672274793u // 0x28121969
#define REBOOT_MAGIC2A 85072278u
#define REBOOT_MAGIC2B 369367448u
#define REBOOT_MAGIC2C 537993216u

enum : unsigned {
    REBOOT_CMD_RESTART = 0x01234567,
    REBOOT_CMD_HALT = 0xcdef0123,
    REBOOT_CMD_CAD_ON = 0x89abcdef,
    REBOOT_CMD_CAD_OFF = 0x00000000,
    REBOOT_CMD_POWER_OFF = 0x4321fedc,
    REBOOT_CMD_RESTART2 = 0xa1b2c3d4,
    REBOOT_CMD_KEXEC = 0x45584543,
};

extern "C" {
int register_reboot_notifier(notifier_entry *nb);
int unregister_reboot_notifier(notifier_entry *nb);

// The platform's power-off routine (none: power-off halts), and a hook run
// right before it.
extern void (*pm_power_off)(void);
extern void (*power_off_prepare_hook)(void);
// Ctrl-Alt-Del restarts at once when set, else sends SIGINT to cad_pid,
// the first thread's process until set otherwise (init/main.cpp).
extern int C_A_D;
extern pid *cad_pid;

#define POWEROFF_CMD_LEN 256
extern char poweroff_cmd[POWEROFF_CMD_LEN];
// Starts the power-off program; when it cannot be started and force is
// set, syncs and powers off at once. 0 or the error.
int orderly_poweroff(bool force);

long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg);
// The notifier chain and device shutdown, then the platform routine: none
// returns.
__noreturn void kernel_restart(char *cmd);
__noreturn void kernel_halt(void);
__noreturn void kernel_power_off(void);
// Restarts the machine at once, without shutting anything down.
__noreturn void emergency_restart(void);
}
