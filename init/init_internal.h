// The start-up sequence's own state: the first program's arguments and
// environment, the commands the boot options chose, the panic they put
// off, and the steps its tests drive one by one.
#pragma once

#include <xumel/init.h>
#include <xumel/kdev_t.h>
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

// The root mount (init/do_mounts.cpp).
#define Root_RAM0 MKDEV(1, 0)
extern int root_mount_flags;
dev_t root_name_to_devnum(const char *name);
void root_fs_mount_try(const char *name, int flags);
void root_device_mount(void);
void root_namespace_prepare(void);
// Makes name a block node of dev (mode 0600), replacing what was there.
long devnode_create(const char *name, dev_t dev);

// RAM-disk images (init/do_mounts_rd.cpp): load_ramdisk= and the image's
// first 1 KB block (ramdisk_start=); 1 when the image was copied into
// /dev/ram.
extern int ramdisk_load_enabled;
extern int ramdisk_image_start;
int ramdisk_image_load(const char *from);
int ramdisk_disk_load(int n);
void media_change_prompt(const char *fmt, ...);

// The old-style initial RAM disk and its staged start-up
// (init/do_mounts_initrd.cpp).
extern int initrd_enabled;
int initrd_root_load(void);
// Runs the program at path with the first program's arguments and
// environment; returns only when it could not be executed.
int init_program_run(const char *path);
}
