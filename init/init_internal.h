// The start-up sequence's own state: the first program's arguments and
// environment, the commands the boot options chose, the panic they put
// off, and the steps its tests drive one by one.
#pragma once

#include <xumel/init.h>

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
