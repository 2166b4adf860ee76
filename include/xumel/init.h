// Start-up sections: code and data used only while the system starts.
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __init_or_module __init

// Initcalls: run by level in the order of the linker script's table.
typedef int (*initcall_t)(void);
// The boot option that times every initcall (init/main.cpp).
extern bool initcall_debug;
#define __define_initcall(level, fn, id) \
    static initcall_t __initcall_##fn##id __used __section(".initcall" level ".init") = fn
#define early_initcall(fn) __define_initcall("early", fn, early)
#define core_initcall(fn) __define_initcall("1", fn, 1)
#define core_initcall_sync(fn) __define_initcall("1s", fn, 1s)
#define postcore_initcall(fn) __define_initcall("2", fn, 2)
#define arch_initcall(fn) __define_initcall("3", fn, 3)
#define subsys_initcall(fn) __define_initcall("4", fn, 4)
#define fs_initcall(fn) __define_initcall("5", fn, 5)
// The initial root's contents, after the file systems, before the devices.
#define rootfs_initcall(fn) __define_initcall("rootfs", fn, rootfs)
#define device_initcall(fn) __define_initcall("6", fn, 6)
// A device initcall that must run in a fixed order with others of other
// files: after the level's plain ones, by rank (three digits).
#define device_initcall_ranked(fn, rank) __define_initcall("6.rank." #rank, fn, 6)
// After every device initcall (a driver whose probe needs their services).
#define device_initcall_sync(fn) __define_initcall("6s", fn, 6s)
#define late_initcall(fn) __define_initcall("7", fn, 7)
// Console initcalls run when the console layer starts, before the others.
#define console_initcall(fn) \
    static initcall_t __initcall_##fn __used __section(".con_initcall.init") = fn

// Boot options: "name=" handlers, found by prefix in the command line.
// Early ones run from the early-option parser before memory is up; the
// others when start-up parses the command line.
struct obs_kernel_param {
    const char *str;
    int (*setup_func)(char *value);
    int early;
};

#define __setup_param(str, unique_id, fn, early)                                 \
    static const char __setup_str_##unique_id[] __initconst = str;               \
    __attribute__((section(".init.setup"), used, aligned(4)))                    \
    static const obs_kernel_param __setup_##unique_id = { __setup_str_##unique_id, fn, early }

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" {
extern initcall_t __initcall_start[], __initcall_early_end[], __initcall_end[];
extern initcall_t __con_initcall_start[], __con_initcall_end[];
extern const obs_kernel_param __setup_start[], __setup_end[];
extern char boot_command_line[];
// The command line as the boot loader gave it, kept for /proc/cmdline.
extern char *saved_command_line;
void boot_early_params_parse(void);
void early_options_parse(char *cmdline);
extern int reset_devices;
}

// The device the root file system was mounted from (init/do_mounts.cpp).
extern "C" dev_t root_devnum;
// The real root's device, encoded, that a staged start-up program may
// change ("real-root-dev", init/do_mounts_initrd.cpp).
extern "C" int real_root_dev;
