// The start-up sequence's own state: the first program's arguments and
// environment, the commands the boot options chose, the panic they put
// off, and the steps its tests drive one by one.
#pragma once

#include <xumel/init.h>
#include <xumel/types.h>

extern "C" {
// The fall-back of the boot option parser for words that are no kernel
// parameter: boot options, then the first program's arguments and
// environment.
int boot_word_unclaimed(char *param, char *val);
int initcall_run_one(initcall_t fn);
extern const char *init_argv[34], *init_envp[34];
extern const char *init_command, *initramfs_command;
extern const char *boot_deferred_panic, *boot_deferred_panic_arg;
}

// The initial RAM file system (init/initramfs.cpp): unpacks concatenated,
// possibly compressed, newc archives into the current root; a message, or
// none on success.
extern "C" {
const char *cpio_unpack(const char *buf, unsigned long len);
void initrd_memory_release(void);
extern int initrd_retain;

extern int initrd_enabled;
dev_t root_name_to_devnum(const char *name);
void root_fs_mount_try(const char *name, int flags);
void root_device_mount(void);
int initrd_root_load(void);
int ramdisk_image_load(const char *from);
int ramdisk_disk_load(int n);
void root_namespace_prepare(void);
// Runs the program at path with the first program's arguments and
// environment; returns only when it could not be executed.
int init_program_run(const char *path);
}
