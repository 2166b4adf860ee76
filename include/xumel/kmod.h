// Asking user space to load a module, and running helper programs
// (kernel/kmod.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/gfp.h>
#include <xumel/workqueue.h>

struct completion;
struct cred;
struct file;

// How long call_usermodehelper_exec waits: not at all, until the program
// was started, or until it ended.
enum umh_wait : int {
    UMH_NO_WAIT = -1,
    UMH_WAIT_EXEC = 0,
    UMH_WAIT_PROC = 1,
};

// One request to run a helper program.
struct subprocess_info {
    work_item work; // starts it in "khelper"
    completion *complete;
    cred *cred; // root's, prepared for the program
    char *path;
    char **argv;
    char **envp;
    int wait;
    int retval;
    file *stdin;
    void (*cleanup)(char **argv, char **envp);
};

extern "C" {
// The module loader's path (sysctl "modprobe").
extern char modprobe_command[256];

__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);

subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp, gfp_t gfp);
void call_usermodehelper_setcleanup(subprocess_info *info,
                                    void (*cleanup)(char **argv, char **envp));
void call_usermodehelper_setkeys(subprocess_info *info, void *keyring);
// A pipe whose write end the caller gets in *filp and whose read end is the
// program's standard input: 0 or the pipe's error.
int call_usermodehelper_stdinpipe(subprocess_info *info, file **filp);
int call_usermodehelper_exec(subprocess_info *info, int wait);
int call_usermodehelper_pipe(char *path, char **argv, char **envp, file **filp);
void call_usermodehelper_freeinfo(subprocess_info *info);
// Start-up: the single-threaded "khelper" queue.
void usermode_helper_init(void);
}

#define request_module(mod...) __request_module(true, mod)
